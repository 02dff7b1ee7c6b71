// The bridge does not serialise calls: handlers run on whichever thread delivers them. The table and
// the decoders must hold up under that (run in the ThreadSanitizer tree).
#include "bridge/bridge_threads.h"
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra {
namespace {

// Four threads share one table without a lock. That is allowed because both `add` calls finish
// before the first thread starts, and from then on the table is only read.
TEST(Dispatcher, servesCallsFromManyThreads) {
    Dispatcher table;
    std::atomic<std::uint64_t> sum{0};
    std::atomic<bool> flag{false};
    table.add("screen_frame", [&sum](Args& a, const CallContext&) -> Answer {
        // Handlers run at the same time, so whatever they share has to be atomic or locked. For
        // the negative `since`, `u32` throws before the addition, so the refused calls add nothing
        // to the sum.
        sum += a.u32("since");
        return Bytes(4, 0);
    });
    table.add("set_close_to_tray", [&flag](Args& a, const CallContext&) -> Answer {
        flag.store(a.boolean("enabled"), std::memory_order_relaxed);
        return nullptr;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&table, t] {
            for (int i = 0; i < 300; ++i) {
                const Outcome frame = table.dispatch("screen_frame", R"({"id":1,"since":2})", "main");
                const Outcome tray = table.dispatch(
                    "set_close_to_tray", t % 2 ? R"({"enabled":true})" : R"({"enabled":false})", "popout-0a1b2c3d");
                const Outcome bad = table.dispatch("screen_frame", R"({"id":1,"since":-2})", "main");
                // In a thread's lambda a failed ASSERT only leaves that lambda. The other threads
                // carry on and the joins below still complete.
                ASSERT_TRUE(frame.ok && tray.ok && !bad.ok);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each of the 4 threads makes 300 good frame calls that add 2, which gives 2400. A lost update
    // or a refused call that still counted would change the total.
    EXPECT_EQ(sum.load(), 4U * 300U * 2U);
}

} // namespace
} // namespace kelvra

namespace kelvra {
namespace {

// A gate the test opens; handlers wait on it (a condition, not a clock).
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // Counts arrivals and is not lowered when a waiter leaves, so `waitForWaiters(2)` also holds
    // if the two have already gone through.
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        // Handlers and the test wait on the same condition variable for different things, so
        // everyone is woken and each rechecks its own predicate.
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void waitForWaiters(int n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        // Set under the mutex, so a waiter that has just found the gate closed cannot miss the
        // notification. The gate stays open from here on, and later calls to `pass` return at
        // once.
        open = true;
        changed.notify_all();
    }
};

struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    void add(std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
        changed.notify_all();
    }
    void waitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return order.size() >= n; });
    }
};

TEST(BridgeThreads, aHeldCallNeverDelaysTheNextCaller) {
    Dispatcher table;
    Gate gate;
    table.add("stop_screen", [&gate](Args&, const CallContext&) -> Answer {
        gate.pass();
        return nullptr;
    });
    table.add("screen_frame",
              [](Args& a, const CallContext&) -> Answer { return Bytes(4, std::uint8_t(a.u32("id"))); });
    BridgeThreads threads(table);
    Answers answers;
    // Two held calls at once: the pool grows past them.
    for (int i = 0; i < 2; ++i)
        threads.call("stop_screen", R"({"id":2})", "main", [&](Outcome&) { answers.add("stop"); });
    // Both held calls must be inside their handlers first; otherwise the frames might be served
    // before any thread is blocked.
    gate.waitForWaiters(2);
    for (int i = 0; i < 20; ++i)
        threads.call("screen_frame", R"({"id":1,"since":0})", "main",
                     [&](Outcome& o) { answers.add(o.ok ? "frame" : o.error); });
    // Returns only if all 20 frames are answered while the two stops are still held. A refused
    // frame would add its error text, which the loop below then reports.
    answers.waitFor(20);
    {
        std::lock_guard lock(answers.mutex);
        for (const std::string& a : answers.order) EXPECT_EQ(a, "frame");
    }
    gate.release();
    // 2 stops and 20 frames make 22. The completions refer to `answers`, so all of them must have
    // run before this test leaves its scope.
    answers.waitFor(22);
    EXPECT_LE(threads.threadCount(), BridgeThreads::kDefaultMaxThreads);
}

// Needs `stop()` to drop the queue before it waits for the running call: dropping the second call
// is what opens the gate for the first. In the other order the test would hang.
TEST(BridgeThreads, stopWaitsForRunningCallsAndDropsTheRest) {
    Dispatcher table;
    Gate gate;
    std::atomic<int> finished{0};
    table.add("session_save", [&](Args&, const CallContext&) -> Answer {
        gate.pass();
        finished.fetch_add(1);
        return nullptr;
    });
    BridgeThreads threads(table, 1); // one thread: the second call stays queued
    std::atomic<int> answered{0};
    threads.call("session_save", R"({"refreshToken":"a"})", "main", [&](Outcome&) { answered.fetch_add(1); });
    gate.waitForWaiters(1);
    // The queued call's completion tells when stop() dropped it; only then is the running one let go.
    Gate dropped;
    // Reports the destruction of a completion: when the last reference goes, the destructor opens
    // the gate.
    struct OnDrop {
        Gate* gate = nullptr;
        ~OnDrop() {
            if (gate != nullptr) gate->release();
        }
    };
    auto marker = std::make_shared<OnDrop>();
    marker->gate = &dropped;
    threads.call("session_save", R"({"refreshToken":"b"})", "main",
                 [&answered, marker](Outcome&) { answered.fetch_add(1); });
    // Leaves the queued completion as the only owner, so the marker dies exactly when that call is
    // dropped.
    marker.reset();
    // Needs a thread of its own, because `stop()` blocks this one until the running handler gets
    // through the gate.
    std::thread releaser([&] {
        {
            std::unique_lock lock(dropped.mutex);
            dropped.changed.wait(lock, [&] { return dropped.open; });
        }
        gate.release();
    });
    threads.stop();
    releaser.join();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(answered.load(), 1);
    EXPECT_FALSE(threads.call("session_save", "{}", "main", [&](Outcome&) { answered.fetch_add(1); }));
}

TEST(BridgeThreads, stopGivesUpOnACallThatDoesNotEnd) {
    Dispatcher table;
    Gate gate;
    table.add("session_save", [&gate](Args&, const CallContext&) -> Answer {
        gate.pass(); // a keyring prompt nobody answers
        return nullptr;
    });
    BridgeThreads threads(table);
    std::atomic<int> answered{0};
    threads.call("session_save", R"({"refreshToken":"a"})", "main", [&](Outcome&) { answered.fetch_add(1); });
    gate.waitForWaiters(1);
    // The handler is stuck at the gate, so the 50 ms run out. The pool is already stopping by
    // then, which is why the next call is refused.
    EXPECT_FALSE(threads.stopWithin(std::chrono::milliseconds(50)));
    EXPECT_FALSE(threads.call("session_save", "{}", "main", [&](Outcome&) { answered.fetch_add(1); }))
        << "a stopping pool takes no more calls";
    gate.release();
    EXPECT_TRUE(threads.stopWithin(std::chrono::minutes(1)));
    // The held call still delivers its answer after the first wait gave up; the refused one
    // delivers none.
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(threads.threadCount(), 0U);
}

TEST(BridgeThreads, wipesSecretAnswersAfterUse) {
    Outcome outcome = Outcome::success(Json{{"token", "secret-value"}, {"list", {"secret-too"}}});
    wipeOutcome(outcome);
    // Strings are blanked at every depth, while keys, their order and the array's length stay as
    // they were.
    EXPECT_EQ(std::get<Json>(outcome.answer).dump(), R"({"token":"","list":[""]})");
    Outcome failed = Outcome::failure("text");
    wipeOutcome(failed);
    EXPECT_TRUE(failed.error.empty());
}

} // namespace
} // namespace kelvra
