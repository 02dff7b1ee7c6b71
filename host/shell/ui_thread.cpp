#include "shell/ui_thread.h"

#include <QThread>

namespace kelvra {

void QtUiThread::post(std::function<void()> task) {
    QObject* context = context_.data();
    if (context == nullptr) return;
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

bool QtUiThread::onUiThread() const {
    QObject* context = context_.data();
    return context != nullptr && QThread::currentThread() == context->thread();
}

void QtUiThread::runAndWait(const std::function<void()>& task) {
    if (onUiThread()) {
        task();
        return;
    }
    QObject* context = context_.data();
    if (context != nullptr) QMetaObject::invokeMethod(context, task, Qt::BlockingQueuedConnection);
}

} // namespace kelvra
