// The XEmbed tray's selection owner is tracked by Qt's platform plugin from the X events it already
// receives, so asking QSystemTrayIcon is cheap: a one-second check follows it. A StatusNotifier
// watcher appearing or going is reported by the bus itself; whether a host is registered with it is
// asked again each time and on every tick.
#include "shell/tray_presence.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariant>

namespace kelvra {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int kRecheckMs = 1000;
constexpr int kAskMs = 500; // a watcher that does not answer counts as no tray

bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    if (!bus.interface()->isServiceRegistered(kWatcherService)) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusReply<QDBusVariant> registered = bus.call(get, QDBus::Block, kAskMs);
    return registered.isValid() && registered.value().variant().toBool();
}

} // namespace

struct TrayPresence::Watch {
    QTimer timer;
    std::unique_ptr<QDBusServiceWatcher> bus;
};

TrayPresence::TrayPresence() : watch_(std::make_unique<Watch>()) {
    available_ = QSystemTrayIcon::isSystemTrayAvailable() || statusNotifierHostRegistered();
    watch_->timer.setInterval(kRecheckMs);
    connect(&watch_->timer, &QTimer::timeout, this, &TrayPresence::recheck);
    watch_->timer.start();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        watch_->bus = std::make_unique<QDBusServiceWatcher>(
            kWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange);
        connect(watch_->bus.get(), &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayPresence::recheck);
    }
}

TrayPresence::~TrayPresence() = default;

void TrayPresence::recheck() {
    const bool now = QSystemTrayIcon::isSystemTrayAvailable() || statusNotifierHostRegistered();
    if (now == available_) return;
    available_ = now;
    Q_EMIT changed(now);
}

} // namespace kelvra
