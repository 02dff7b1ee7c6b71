// Notifications through the freedesktop notification service. Calls are asynchronous: the bridge
// call returns at once and a failure is reported on standard error when the reply comes.
#include "services/notifications.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kelvra {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

class FreedesktopNotifier final : public DesktopNotifier {
public:
    bool available() override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || bus.interface() == nullptr) return false;
        // A service that is not running yet still counts when the bus can start it on demand, so
        // the activatable names are asked for as well.
        if (bus.interface()->isServiceRegistered(kService)) return true;
        const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
        return activatable.isValid() && activatable.value().contains(kService);
    }

    void show(const std::string& title, const std::string& body) override {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            std::fprintf(stderr, "уведомление: нет сеансовой шины D-Bus\n");
            return;
        }
        // Only the body is escaped, and only for servers that read markup; others would show the
        // entities literally.
        const std::string text = readsMarkup(bus) ? escapeNotificationMarkup(body) : body;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // Order and integer types must match the signature of Notify: program name, id to replace
        // (0 for a new notification), icon, title, body, actions, hints and timeout, where -1
        // leaves the duration to the server.
        call << QStringLiteral("Kelvra Zav") << quint32(0) << QString() << QString::fromStdString(title)
             << QString::fromStdString(text) << QStringList()
             << QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("app.kelvra.vid")},
                            {QStringLiteral("category"), QStringLiteral("im.received")}}
             << qint32(-1);
        // The watcher has no parent and frees itself in the handler. deleteLater is needed because
        // the handler runs inside the watcher's own signal.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<quint32> reply = *w;
            if (reply.isError())
                std::fprintf(stderr, "уведомление не показано: %s\n",
                             reply.error().message().toLocal8Bit().constData());
            w->deleteLater();
        });
    }

private:
    // Asked once: whether the server reads markup in bodies (then message text must be escaped).
    bool readsMarkup(QDBusConnection& bus) {
        // The first notification waits here for up to 2000 ms; calls arriving meanwhile wait for
        // the same answer, and later ones reuse it.
        std::call_once(capabilitiesOnce_, [&] {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
            const QDBusReply<QStringList> reply = bus.call(call, QDBus::Block, 2000);
            // No valid reply counts as reading markup: stray entities in the text do less harm
            // than message text taken as tags.
            markup_ = !reply.isValid() || reply.value().contains(QStringLiteral("body-markup"));
        });
        return markup_;
    }

    std::once_flag capabilitiesOnce_;
    std::atomic<bool> markup_{true};
};

} // namespace

std::unique_ptr<DesktopNotifier> makePlatformNotifier() { return std::make_unique<FreedesktopNotifier>(); }

} // namespace kelvra
