// Posting work to the Qt event loop's thread (the UI thread).
#pragma once

#include "bridge/command.h"

#include <QObject>
#include <QPointer>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvra {

class QtUiThread final : public UiThread {
public:
    // `context` lives on the UI thread; tasks posted after it is gone are dropped.
    explicit QtUiThread(QObject* context) : context_(context) {}
    void post(std::function<void()> task) override;

    bool onUiThread() const;
    // Runs `task` on the UI thread and waits for it; runs it directly when already there. Returns
    // false, without running it, once the event loop has ended (see close()). Never call while
    // holding a lock the UI thread may take.
    bool runAndWait(const std::function<void()>& task);

    // The event loop has ended: callers waiting in runAndWait return false now, and tasks that
    // have not started yet never run. Called on the UI thread at shut-down.
    void close();

private:
    struct Waiter;

    QPointer<QObject> context_;
    std::mutex mutex_; // guards closed_ and waiters_; taken before a Waiter's lock
    bool closed_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

} // namespace kelvra
