// The XEmbed tray's selection owner is tracked by Qt's platform plugin from the X events it already
// receives, so asking QSystemTrayIcon costs no round trip: a one-second check follows it. Whether a
// StatusNotifier host is registered is asked of the watcher when the watcher appears, and followed
// through its own signals afterwards; nothing is asked on the bus at each tick.
#include "shell/tray_presence.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariant>

namespace kelvra {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
constexpr int kRecheckMs = 1000;
constexpr int kAskMs = 500; // a watcher that does not answer counts as no tray

bool askStatusNotifierHost() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    if (!bus.interface()->isServiceRegistered(kWatcherService)) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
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
    bool statusNotifierHost = false;
};

TrayPresence::TrayPresence() : watch_(std::make_unique<Watch>()) {
    watch_->statusNotifierHost = askStatusNotifierHost();
    available_ = QSystemTrayIcon::isSystemTrayAvailable() || watch_->statusNotifierHost;
    watch_->timer.setInterval(kRecheckMs);
    connect(&watch_->timer, &QTimer::timeout, this, &TrayPresence::recheck);
    watch_->timer.start();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    watch_->bus = std::make_unique<QDBusServiceWatcher>(kWatcherService, bus, QDBusServiceWatcher::WatchForOwnerChange);
    connect(watch_->bus.get(), &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayPresence::askAgain);
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus.connect(kWatcherService, kWatcherPath, kWatcherService, QLatin1String(signal), this, SLOT(askAgain()));
}

TrayPresence::~TrayPresence() = default;

void TrayPresence::askAgain() {
    watch_->statusNotifierHost = askStatusNotifierHost();
    recheck();
}

void TrayPresence::recheck() {
    const bool now = QSystemTrayIcon::isSystemTrayAvailable() || watch_->statusNotifierHost;
    if (now == available_) return;
    available_ = now;
    Q_EMIT changed(now);
}

} // namespace kelvra
