/*
 * Carries a page's calls to the bridge and returns each outcome as one tagged string. The answer
 * callback runs on the UI thread, encodes the outcome, emits it, then wipes the encoded copy,
 * because the route wipes only the outcome itself.
 */
#include "shell/channel_bridge.h"

#include "vault/secret_text.h"

#include <QPointer>

namespace kelvra {
namespace {

// Detaching first gives this string its own buffer, so zeroing never alters text another QString
// shares.
void wipe(QString& text) noexcept {
    text.detach();
    secureZero(text.data(), std::size_t(text.size()) * sizeof(QChar));
    text.clear();
}

} // namespace

ChannelBridge::ChannelBridge(const BridgeRoute& route, std::string windowLabel, QObject* parent)
    : QObject(parent), route_(route), label_(std::move(windowLabel)) {}

QString ChannelBridge::encode(const Outcome& outcome) {
    if (!outcome.ok) return QLatin1Char('e') + QString::fromStdString(outcome.error);
    if (const auto* bytes = std::get_if<Bytes>(&outcome.answer)) {
        QString out(qsizetype(bytes->size() + 1), Qt::Uninitialized);
        QChar* p = out.data();
        *p++ = QLatin1Char('b');
        // One UTF-16 unit per byte, so 0xFF becomes U+00FF and no byte sequence can be invalid.
        for (std::uint8_t b : *bytes) *p++ = QChar(char16_t(b));
        return out;
    }
    return QLatin1Char('j') + QString::fromStdString(std::get<Json>(outcome.answer).dump());
}

void ChannelBridge::submit(int id, const QString& command, const QString& argsJson) {
    // Becomes null when this object is destroyed, which the callback tests before touching any
    // member.
    QPointer<ChannelBridge> self(this);
    const std::uint64_t document = document_;
    route_.call(command.toStdString(), argsJson.toStdString(), label_, [self, id, document](Outcome& outcome) {
        // The window went away, or its page loaded another document, while the call ran.
        if (!self || self->document_ != document) return;
        QString reply = encode(outcome);
        Q_EMIT self->answered(id, reply);
        wipe(reply);
    });
}

} // namespace kelvra
