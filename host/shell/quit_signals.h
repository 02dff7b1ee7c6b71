// Ending the program cleanly when the desktop session asks it to (SIGTERM at log-out, SIGINT, SIGHUP):
// the event loop ends with status 0, so pages and their web storage are closed and written as on
// "Выйти", instead of the process dying mid-write.
#pragma once

#include <memory>

class QSocketNotifier;

namespace kelvra {

// While an instance exists, the termination signals end the event loop with status 0. One instance
// per process, created on the UI thread after the application object.
class QuitOnSignals final {
public:
    QuitOnSignals();
    ~QuitOnSignals();
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kelvra
