// Posting work to the Qt event loop's thread (the UI thread).
#pragma once

#include "bridge/command.h"

#include <QObject>
#include <QPointer>

#include <functional>

namespace kelvra {

class QtUiThread final : public UiThread {
public:
    // `context` lives on the UI thread; tasks posted after it is gone are dropped.
    explicit QtUiThread(QObject* context) : context_(context) {}
    void post(std::function<void()> task) override;

    bool onUiThread() const;
    // Runs `task` on the UI thread and waits for it; runs it directly when already there. Never
    // call while holding a lock the UI thread may take.
    void runAndWait(const std::function<void()>& task);

private:
    QPointer<QObject> context_;
};

} // namespace kelvra
