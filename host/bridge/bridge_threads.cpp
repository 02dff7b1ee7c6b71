/*
 * Runs queued calls on worker threads started on demand, and wipes a call's arguments and outcome
 * when it is done with them. A worker takes the oldest job, dispatches it and hands the outcome to
 * the completion. One mutex guards the queue, counters, thread list and stop flag, and is released
 * while a call runs. Stopping is final: new calls are refused, queued ones are dropped without
 * their completion, and running ones are waited for.
 */
#include "bridge/bridge_threads.h"

#include "screen/thread_name.h"
#include "vault/secret_text.h"

namespace kelvra {
namespace {

void wipeJson(Json& value) noexcept {
    if (value.is_string()) {
        wipeString(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (Json& item : value) wipeJson(item);
    }
}

} // namespace

void wipeOutcome(Outcome& outcome) noexcept {
    wipeString(outcome.error);
    if (Json* json = std::get_if<Json>(&outcome.answer)) wipeJson(*json);
}

// A maximum of 0 becomes 1, since without a worker queued jobs would never run.
BridgeThreads::BridgeThreads(const Dispatcher& dispatcher, unsigned maxThreads)
    : dispatcher_(dispatcher), maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

BridgeThreads::~BridgeThreads() { stop(); }

bool BridgeThreads::call(std::string command, std::string argsJson, std::string windowLabel, Completion done) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(Job{std::move(command), std::move(argsJson), std::move(windowLabel), std::move(done)});
    // Every idle thread may already be spoken for by an earlier job: grow while jobs outnumber them.
    if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
        // With one idle thread, a second queued job (2 > 1) gets here, a single one does not.
        const std::size_t index = threads_.size();
        threads_.emplace_back([this, index] {
            setCurrentThreadName("bridge-" + std::to_string(index));
            workerLoop();
        });
    }
    wake_.notify_one();
    return true;
}

void BridgeThreads::run(Job& job) const {
    Outcome outcome = dispatcher_.dispatch(job.command, job.args, job.label);
    wipeString(job.args);
    if (job.done) job.done(outcome);
    // The completion must take what it needs before returning.
    wipeOutcome(outcome);
}

void BridgeThreads::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        run(job);
        // Destroys the completion and its captures outside the lock and before `running_` drops,
        // so a finished stop leaves none alive.
        job = Job{};
        lock.lock();
        --running_;
        callEnded_.notify_all();
    }
}

void BridgeThreads::stop() {
    while (!stopWithin(std::chrono::minutes(1))) {}
}

// After false, stopping stays in force and the threads stay listed, so a later call can finish the
// join. Calling it from inside a job cannot succeed, as that job counts as running.
bool BridgeThreads::stopWithin(std::chrono::milliseconds patience) {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (Job& job : dropped) wipeString(job.args);
    dropped.clear(); // before the wait: what a queued call holds goes now

    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        if (!callEnded_.wait_for(lock, patience, [this] { return running_ == 0; })) return false;
        threads.swap(threads_);
    }
    // Every thread is between calls and sees `stopping_`: the joins are short.
    for (std::thread& t : threads) t.join();
    return true;
}

std::size_t BridgeThreads::threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

} // namespace kelvra
