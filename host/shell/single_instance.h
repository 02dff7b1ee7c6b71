// One running instance per user. The first process listens on a local socket named after the
// identifier and the user; a later launch connects, says "show" and ends, and the running process
// calls its handler on the UI thread. The new process's arguments and directory are not looked at.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

class QLocalServer;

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

private:
    QString name_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> onSecondLaunch_;
};

// A key for the current user that no other user shares (the numeric user id on Linux).
std::string currentUserKey();

} // namespace kelvra
