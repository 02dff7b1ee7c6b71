/*
 * Hands tasks to the Qt event loop's thread and, on request, blocks the caller until they are
 * done. runAndWait registers a shared Waiter, posts the task and sleeps on the Waiter's flags,
 * which the posted task or close() changes. Registration and close() use the same mutex, so a
 * caller is either refused or woken.
 */
#include "shell/ui_thread.h"

#include <QThread>

#include <algorithm>

namespace kelvra {

struct QtUiThread::Waiter {
    std::mutex mutex; // guards the flags below
    std::condition_variable changed;
    bool running = false;
    bool done = false;
    bool abandoned = false; // the caller gave up: the task must not start any more
};

// Queued even when called on the UI thread, so the task does not run inside the caller.
void QtUiThread::post(std::function<void()> task) {
    QObject* context = context_.data();
    if (context == nullptr) return;
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

bool QtUiThread::onUiThread() const {
    QObject* context = context_.data();
    return context != nullptr && QThread::currentThread() == context->thread();
}

bool QtUiThread::runAndWait(const std::function<void()>& task) {
    if (onUiThread()) {
        task();
        return true;
    }
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        waiters_.push_back(waiter);
    }
    // The task is held by reference: runAndWait does not return while it runs, and an abandoned
    // one is not touched. The shared Waiter outlives the caller.
    post([waiter, &task] {
        {
            std::lock_guard lock(waiter->mutex);
            if (waiter->abandoned) return;
            waiter->running = true;
        }
        task();
        std::lock_guard lock(waiter->mutex);
        waiter->done = true;
        waiter->changed.notify_all();
    });
    bool ran = false;
    {
        std::unique_lock lock(waiter->mutex);
        // close() sets `abandoned` on a task that has not started; one that runs is waited for.
        waiter->changed.wait(lock, [&] { return waiter->done || (waiter->abandoned && !waiter->running); });
        ran = waiter->done;
    }
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
    return ran;
}

void QtUiThread::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const std::shared_ptr<Waiter>& waiter : waiters_) {
        std::lock_guard waiterLock(waiter->mutex);
        waiter->abandoned = true;
        waiter->changed.notify_all();
    }
}

} // namespace kelvra
