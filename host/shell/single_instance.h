// One running instance per user. The running instance holds a lock file for its whole life and
// listens on a local socket, both in the user's private runtime folder ($XDG_RUNTIME_DIR, 0700), so
// no other local user can create them first. A later launch that finds the lock held connects, says
// "show", waits for the acknowledgement (the running instance may still be starting, or busy) and
// ends; the running process calls its handler on the UI thread. The new process's arguments and
// directory are not looked at.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLockFile;

namespace kelvra {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // `identifier` e.g. "app.kelvra.vid".
    explicit SingleInstance(const std::string& identifier);
    ~SingleInstance() override;

    // True when another instance is running and took the hand-over (this process should end).
    // Otherwise this process becomes the instance and `onSecondLaunch` runs for every later launch.
    bool handOverOrListen(std::function<void()> onSecondLaunch);

    // The socket name: identifier + "-" + the user's key.
    const QString& name() const { return name_; }
    // The socket's full path in the runtime folder.
    QString socketPath() const;

private:
    QString name_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_; // held while this process is the instance
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onSecondLaunch_;
};

// A key for the current user that no other user shares (the numeric user id on Linux).
std::string currentUserKey();

} // namespace kelvra
