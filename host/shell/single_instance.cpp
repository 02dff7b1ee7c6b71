#include "shell/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

namespace kelvra {
namespace {

constexpr int kConnectTimeoutMs = 1500;
const QByteArray kShowMessage = "show\n";

bool handOver(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
    socket.write(kShowMessage);
    if (!socket.waitForBytesWritten(kConnectTimeoutMs)) return false;
    // Wait for the running instance's acknowledgement so that it really took the launch.
    return socket.waitForReadyRead(kConnectTimeoutMs) && socket.readAll().startsWith("ok");
}

} // namespace

SingleInstance::SingleInstance(const std::string& identifier)
    : name_(QString::fromStdString(identifier + "-" + currentUserKey())) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::handOverOrListen(std::function<void()> onSecondLaunch) {
    // Serialise concurrent launches: the winner checks, then listens, before the next one checks.
    // The socket of a relative name lives in the temporary folder too.
    QLockFile lock(QDir::tempPath() + "/" + name_ + ".lock");
    lock.setStaleLockTime(0);
    lock.tryLock(5000);

    if (handOver(name_)) return true;

    onSecondLaunch_ = std::move(onSecondLaunch);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        // A stale socket from a process that died: nobody answered above, so it is safe to remove.
        QLocalServer::removeServer(name_);
        server_->listen(name_);
    }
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
