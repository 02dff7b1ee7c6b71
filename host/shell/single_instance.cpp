#include "shell/single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <cstdio>

namespace kelvra {
namespace {

// A running instance acknowledges once its event loop runs; while it is still loading its first
// page, or busy, that can take a while. A launch keeps trying this long before it gives up.
constexpr int kHandOverPatienceMs = 60000;
constexpr int kConnectTimeoutMs = 1000;
constexpr int kAnswerTimeoutMs = 5000;
constexpr int kRetryLockWaitMs = 200;
const QByteArray kShowMessage = "show\n";

bool handOver(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write(kShowMessage);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return false;
    // Wait for the running instance's acknowledgement so that it really took the launch.
    return socket.waitForReadyRead(kAnswerTimeoutMs) && socket.readAll().startsWith("ok");
}

// The user's private runtime folder; Qt checks that it is the user's own and 0700 (and makes a
// private one when $XDG_RUNTIME_DIR is unset).
QString runtimeFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    return folder;
}

} // namespace

SingleInstance::SingleInstance(const std::string& identifier)
    : name_(QString::fromStdString(identifier + "-" + currentUserKey())), folder_(runtimeFolder()) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() const { return folder_ + "/" + name_ + ".socket"; }

bool SingleInstance::handOverOrListen(std::function<void()> onSecondLaunch) {
    // Whoever holds the lock is the running instance (a lock whose process died is stale at once).
    auto lock = std::make_unique<QLockFile>(folder_ + "/" + name_ + ".lock");
    lock->setStaleLockTime(0);
    const QDeadlineTimer patience(kHandOverPatienceMs);
    bool locked = lock->tryLock(0);
    while (!locked) {
        if (handOver(socketPath())) return true;
        if (patience.hasExpired()) {
            std::fprintf(stderr, "Kelvra Zav is already running but does not answer; this launch ends\n");
            return true;
        }
        locked = lock->tryLock(kRetryLockWaitMs); // the running instance may just have ended
    }
    lock_ = std::move(lock);

    onSecondLaunch_ = std::move(onSecondLaunch);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Holding the lock, any socket left here belongs to a process that is gone.
    QLocalServer::removeServer(socketPath());
    if (!server_->listen(socketPath()))
        std::fprintf(stderr, "Kelvra Zav: second launches cannot reach this instance: %s\n",
                     server_->errorString().toLocal8Bit().constData());
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = server_->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (!client->readAll().startsWith("show")) return;
                client->write("ok\n");
                client->flush();
                if (onSecondLaunch_) onSecondLaunch_();
            });
        }
    });
    return false;
}

} // namespace kelvra
