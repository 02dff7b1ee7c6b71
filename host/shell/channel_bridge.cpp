#include "shell/channel_bridge.h"

namespace kelvra {

ChannelBridge::ChannelBridge(const Dispatcher& dispatcher, std::string windowLabel, QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), label_(std::move(windowLabel)) {}

QString ChannelBridge::encode(const Outcome& outcome) {
    if (!outcome.ok) return QLatin1Char('e') + QString::fromStdString(outcome.error);
    if (const auto* bytes = std::get_if<Bytes>(&outcome.answer)) {
        QString out(qsizetype(bytes->size() + 1), Qt::Uninitialized);
        QChar* p = out.data();
        *p++ = QLatin1Char('b');
        for (std::uint8_t b : *bytes) *p++ = QChar(char16_t(b));
        return out;
    }
    return QLatin1Char('j') + QString::fromStdString(std::get<Json>(outcome.answer).dump());
}

QString ChannelBridge::call(const QString& command, const QString& argsJson) const {
    const std::string name = command.toStdString();
    const std::string args = argsJson.toStdString();
    return encode(dispatcher_.dispatch(name, args, label_));
}

} // namespace kelvra
