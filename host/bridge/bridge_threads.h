// The bridge's own threads: every call from a page is handed over here, runs its handler on one of
// a small pool of threads named "bridge-<n>", and answers through a completion the transport gave,
// from that thread. A slow handler (a keyring prompt, a capture stop) holds one thread only; the pool
// grows on demand up to its limit, so another caller finds a free thread.
//
// Owned by the application object; `stop()` (or destruction) waits for running calls and drops the
// queued ones before anything a handler uses goes away.
#pragma once

#include "bridge/dispatcher.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra {

class BridgeThreads {
public:
    // Runs on the bridge thread that ran the handler; it must not block for long.
    using Completion = std::function<void(Outcome&)>;

    static constexpr unsigned kDefaultMaxThreads = 16;

    explicit BridgeThreads(const Dispatcher& dispatcher, unsigned maxThreads = kDefaultMaxThreads);
    ~BridgeThreads();
    BridgeThreads(const BridgeThreads&) = delete;
    BridgeThreads& operator=(const BridgeThreads&) = delete;

    // Queues one call. The argument text is wiped after the handler ran (it may hold a refresh
    // token), and so is the outcome after `done` returned. False when the pool has stopped: the
    // call is dropped and `done` never runs.
    bool call(std::string command, std::string argsJson, std::string windowLabel, Completion done);

    // Waits for the calls that are running, drops the queued ones, joins every thread. Idempotent.
    void stop();

    // The same, but gives up waiting after `patience`: false when a call is still running then (it
    // waits on something outside the program, such as a keyring prompt nobody answers). The threads
    // are joined only when it returns true; call again, or stop(), to wait more.
    bool stopWithin(std::chrono::milliseconds patience);

    std::size_t threadCount() const;

private:
    struct Job {
        std::string command;
        std::string args;
        std::string label;
        Completion done;
    };

    void run(Job& job) const;
    void workerLoop();

    const Dispatcher& dispatcher_;
    const unsigned maxThreads_;
    mutable std::mutex mutex_; // guards everything below; taken alone, never held while a call runs
    std::condition_variable wake_;
    std::condition_variable callEnded_;
    std::deque<Job> jobs_;
    unsigned idle_ = 0;
    unsigned running_ = 0; // calls taken off the queue and not finished yet
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Overwrites the bytes of an outcome that may hold a secret (a JSON string answer, an error text).
void wipeOutcome(Outcome& outcome) noexcept;

} // namespace kelvra
