// Host flags, events between windows and the caller stamp, through the real dispatcher.
#include "bridge/bridge_threads.h"
#include "bridge/dispatcher.h"
#include "shell/channel_bridge.h"
#include "shell/events.h"
#include "shell/host_state.h"
#include "shell/scheme.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kelvra {
namespace {

// Runs posted tasks when told to, like an event loop turn.
struct ManualUiThread final : UiThread {
    std::deque<std::function<void()>> tasks;
    // Only queues, even when the caller is on the test's own thread, so a test can look at the
    // state before delivery.
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    // Takes a task off the queue before calling it, so a task may post more; those run in the same
    // call.
    void runAll() {
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
        }
    }
};

// Follows both flags through dispatched commands, and the callback that applies capture
// protection.
TEST(HostState, flagsStartAsSpecifiedAndFollowTheCommands) {
    HostState state;
    EXPECT_TRUE(state.closeToTray.load());
    EXPECT_FALSE(state.captureProtection.load());

    Dispatcher table;
    std::vector<bool> applied;
    bindHostStateCommands(table, state, [&](bool on) { applied.push_back(on); });

    // A pop-out may change this flag too: the label is not the main window's and the call still
    // succeeds.
    EXPECT_TRUE(table.dispatch("set_close_to_tray", R"({"enabled":false})", "popout-0a1b2c3d").ok);
    EXPECT_FALSE(state.closeToTray.load());
    EXPECT_TRUE(table.dispatch("set_capture_protection", R"({"enabled":true})", "main").ok);
    EXPECT_TRUE(state.captureProtection.load());
    // One entry, not two: the close-to-tray command before it did not reach the callback.
    EXPECT_EQ(applied, std::vector<bool>{true});

    // Only the argument can make them fail, and then nothing changes.
    const Outcome bad = table.dispatch("set_close_to_tray", R"({"enabled":"yes"})", "main");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.error.find("`enabled`"), std::string::npos);
    EXPECT_NE(bad.error.find("`set_close_to_tray`"), std::string::npos);
    EXPECT_FALSE(state.closeToTray.load());
    // A missing argument fails like one of the wrong type, and the callback is not run, so the
    // count below stays at 1.
    EXPECT_FALSE(table.dispatch("set_capture_protection", "{}", "main").ok);
    EXPECT_EQ(applied.size(), 1U);
}

// Walks one hub through listen, emit, emit_to, unlisten and forgetWindow, running the queued
// deliveries by hand after each step.
TEST(EventHub, deliversOncePerListeningWindowOnTheUiThread) {
    ManualUiThread ui;
    std::vector<std::string> delivered;
    EventHub hub(ui, [&](const std::string& label, const std::string& event, const Json& payload) {
        delivered.push_back(label + " " + event + " " + payload.dump());
    });
    Dispatcher table;
    bindEventService(table, hub);

    ASSERT_TRUE(table.dispatch("event:listen", R"({"event":"updater://progress"})", "main").ok);
    // The same window listens to the same event a second time. The emit below must still reach it
    // once.
    ASSERT_TRUE(table.dispatch("event:listen", R"({"event":"updater://progress"})", "main").ok);
    // The id in this answer is needed later to stop listening to this one event.
    const Outcome id = table.dispatch("event:listen", R"({"event":"chat"})", "main");
    ASSERT_TRUE(id.ok);

    hub.emit("updater://progress", Json{{"chunkLength", 10}});
    EXPECT_TRUE(delivered.empty()); // not before the UI thread runs
    ui.runAll();
    EXPECT_EQ(delivered, std::vector<std::string>{"main updater://progress {\"chunkLength\":10}"});

    delivered.clear();
    ASSERT_TRUE(table.dispatch("event:emit_to", R"({"target":"main","event":"chat","payload":[1]})", "main").ok);
    // No window called "other" listens, so the command succeeds but adds no delivery; the list
    // below holds the first one alone.
    ASSERT_TRUE(table.dispatch("event:emit_to", R"({"target":"other","event":"chat"})", "main").ok);
    ui.runAll();
    EXPECT_EQ(delivered, std::vector<std::string>{"main chat [1]"});

    delivered.clear();
    // The answer is a variant that holds JSON here; dumping it puts the id into the argument text
    // in the form the hub gave it.
    const std::string unlisten = "{\"id\":" + std::get<Json>(id.answer).dump() + "}";
    ASSERT_TRUE(table.dispatch("event:unlisten", unlisten, "main").ok);
    ASSERT_TRUE(table.dispatch("event:emit", R"({"event":"chat"})", "main").ok);
    ui.runAll();
    EXPECT_TRUE(delivered.empty());

    // Both registrations for the progress event are still in place, since only "chat" was
    // unlistened. Forgetting the window must drop them together.
    hub.forgetWindow("main");
    hub.emit("updater://progress", nullptr);
    ui.runAll();
    EXPECT_TRUE(delivered.empty());
}

// Refused names are empty, hold a blank or a quote, are not a string or are missing.
TEST(EventHub, refusesBadEventNamesAndPopouts) {
    ManualUiThread ui;
    EventHub hub(ui, [](const std::string&, const std::string&, const Json&) {});
    Dispatcher table;
    bindEventService(table, hub);
    for (const char* args : {R"({"event":""})", R"({"event":"a b"})", R"({"event":"x\"y"})", R"({"event":1})", "{}"})
        EXPECT_FALSE(table.dispatch("event:listen", args, "main").ok) << args;
    // The name is valid here, so the refusal comes from the pop-out label.
    EXPECT_FALSE(table.dispatch("event:listen", R"({"event":"ok"})", "popout-0a1b2c3d").ok);
    EXPECT_FALSE(table.dispatch("event:emit", R"({"event":"ok"})", "popout-0a1b2c3d").ok);
}

// A header names a window when it is the exact secret, one blank and the label. A changed last
// character, a secret one character short or no secret at all gives an empty label.
TEST(CallerStamp, onlyTheHostSecretNamesAWindow) {
    const QByteArray secret = "0123456789abcdef";
    struct Case {
        QByteArray header;
        std::string label;
    };
    for (const Case& c :
         {Case{"0123456789abcdef main", "main"}, Case{"0123456789abcdef popout-0a1b2c3d", "popout-0a1b2c3d"},
          Case{"0123456789abcdeX main", ""}, Case{"0123456789abcde main", ""}, Case{"main", ""}, Case{"", ""},
          Case{" main", ""}})
        EXPECT_EQ(callerLabel(c.header, secret), c.label) << c.header.toStdString();
    // With an empty secret, " main" would fit the pattern of secret, blank and label. It must
    // still name no window.
    EXPECT_EQ(callerLabel(" main", ""), "");
}

// Tasks posted from any thread, run on the test's thread when it waits for them.
struct QueuedUiThread final : UiThread {
    // Guards tasks, which the bridge threads fill while the test's thread empties it.
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;
    void post(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        posted.notify_all();
    }
    // Runs posted tasks until `done()` holds.
    void runUntil(const std::function<bool()>& done) {
        // The condition is checked again after each task, without the lock held. If it already
        // holds, no task is run.
        while (!done()) {
            std::unique_lock lock(mutex);
            posted.wait(lock, [&] { return !tasks.empty(); });
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // The lock is released before the task runs: a task that posts another would otherwise
            // lock the same mutex twice on one thread.
            lock.unlock();
            task();
        }
    }
    // Runs what is queued now, without waiting for more.
    void drain() {
        for (;;) {
            std::unique_lock lock(mutex);
            if (tasks.empty()) return;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
        }
    }
};

// Two bridges share one route but carry different labels, so the same command can succeed for one
// and be refused for the other.
TEST(ChannelBridge, answersAsTheWindowItWasMadeForFromTheBridgeThreads) {
    Dispatcher table;
    // Handlers may run on several bridge threads at once, so the set needs its own lock.
    std::mutex threadsSeen;
    std::set<std::thread::id> handlerThreads;
    table.add("window:hide", [&](Args&, const CallContext&) -> Answer {
        std::lock_guard lock(threadsSeen);
        handlerThreads.insert(std::this_thread::get_id());
        return nullptr;
    });
    // Returns every byte value once, from 0 to 255, to show that zero and values above 127 survive
    // the trip through a string.
    table.add("bytes", [](Args&, const CallContext&) -> Answer {
        Bytes all(256);
        for (int i = 0; i < 256; ++i) all[std::size_t(i)] = std::uint8_t(i);
        return all;
    });
    QueuedUiThread ui;
    BridgeThreads threads(table);
    const BridgeRoute route(threads, ui);
    ChannelBridge main(route, "main");
    ChannelBridge popout(route, "popout-0a1b2c3d");
    std::map<int, QString> replies;
    // Both bridges write into one map. The calls below use the ids 1 to 5 without repeats, so no
    // reply overwrites another.
    for (ChannelBridge* b : {&main, &popout})
        QObject::connect(b, &ChannelBridge::answered, [&](int id, const QString& reply) { replies[id] = reply; });

    main.submit(1, "window:hide", "{}");
    popout.submit(2, "window:hide", "{}");
    main.submit(3, "nope", "{}");
    // Broken JSON: the command exists and is allowed for this window, so what fails is reading the
    // arguments.
    main.submit(4, "window:hide", "[");
    popout.submit(5, "bytes", "");
    ui.runUntil([&] { return replies.size() == 5; });

    // The first character gives the kind of reply: j for JSON, e for an error, b for bytes.
    EXPECT_EQ(replies[1], "jnull");
    EXPECT_EQ(replies[2], "ecommand window:hide not allowed for window popout-0a1b2c3d");
    EXPECT_EQ(replies[3], "ecommand nope not found");
    EXPECT_TRUE(replies[4].startsWith("einvalid args for command `window:hide`"));
    const QString& bytes = replies[5];
    // One prefix character and 256 bytes make 257. Byte i sits at index i + 1 as the code unit
    // with the same value.
    ASSERT_EQ(bytes.size(), 257);
    EXPECT_EQ(bytes[0], QLatin1Char('b'));
    for (int i = 0; i < 256; ++i) EXPECT_EQ(bytes[i + 1].unicode(), i);
    // Stopped first, so that no handler can still be writing to the set when it is read without
    // its lock.
    threads.stop();
    EXPECT_EQ(handlerThreads.count(std::this_thread::get_id()), 0U);
}

// The reply to a call made before a page change must be dropped, or the new document could take it
// for the answer to a call of its own with the same id.
TEST(ChannelBridge, answersNoCallOfAnEarlierDocument) {
    Dispatcher table;
    table.add("window:hide", [](Args&, const CallContext&) -> Answer { return nullptr; });
    QueuedUiThread ui;
    BridgeThreads threads(table);
    const BridgeRoute route(threads, ui);
    ChannelBridge bridge(route, "main");
    std::map<int, QString> replies;
    QObject::connect(&bridge, &ChannelBridge::answered, [&](int id, const QString& reply) { replies[id] = reply; });

    bridge.submit(1, "window:hide", "{}");
    bridge.pageChanged(); // a reload: the new document numbers its calls from 1 again
    bridge.submit(2, "window:hide", "{}");
    ui.runUntil([&] { return replies.contains(2); });
    threads.stop(); // the first call was taken before the second: it has finished now
    // Runs whatever the first call may have queued, so a late reply would show up in the map
    // before it is counted.
    ui.drain();
    EXPECT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[2], "jnull");
}

// Cyrillic text must come out as it is, not as escape sequences. An error message follows its
// prefix as plain text, without JSON quotes.
TEST(ChannelBridge, jsonAnswerKeepsUnicode) {
    EXPECT_EQ(ChannelBridge::encode(Outcome::success(Json("Окно не найдено"))),
              QString::fromUtf8("j\"Окно не найдено\""));
    EXPECT_EQ(ChannelBridge::encode(Outcome::failure("SOURCE_CLOSED")), "eSOURCE_CLOSED");
}

} // namespace
} // namespace kelvra
