// How the two transports (the web channel and the scheme's requests) hand a call to the bridge
// threads and get its outcome back on the UI thread, where the web engine wants the answer.
#pragma once

#include "bridge/bridge_threads.h"
#include "bridge/command.h"

#include <functional>
#include <string>

namespace kelvra {

class BridgeRoute {
public:
    // Runs on the UI thread with the call's outcome, which is wiped after it returns.
    using Answer = std::function<void(Outcome&)>;

    BridgeRoute(BridgeThreads& threads, UiThread& ui) : threads_(threads), ui_(ui) {}

    // Hands the call over and returns at once. When the program is shutting down the call is
    // dropped and `answer` never runs (the page is going away with it).
    void call(std::string command, std::string argsJson, std::string windowLabel, Answer answer) const;

private:
    BridgeThreads& threads_;
    UiThread& ui_;
};

} // namespace kelvra
