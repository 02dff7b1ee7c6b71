// A frame request that waits for the next frame: the slot's wait (woken by a publish, bounded, ended
// for good by endWaits) and the session's (ended by a stop, a closed source or the host quitting),
// and on the bridge's threads, where a waiting request holds up no other call.
#include "bridge/bridge_threads.h"
#include "bridge/dispatcher.h"
#include "screen/capture.h"
#include "screen/frame_slot.h"
#include "screen/screen_commands.h"
#include "screen/tests/fake_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeSources;
using testing::StreamScript;

// Long enough that a wait which is not woken is never mistaken for one that is.
constexpr auto kForever = 60s;
// How long a test waits for something that should happen at once before it calls it a failure.
constexpr auto kPatience = 20s;

Bytes jpegOf(std::size_t size) { return Bytes(size, 0xAB); }

std::uint32_t seqOf(const Bytes& record) {
    return record[0] | (record[1] << 8) | (record[2] << 16) | (static_cast<std::uint32_t>(record[3]) << 24);
}

// Until `n` threads sleep in the slot's wait (a condition, polled).
void untilWaiting(const FrameSlot& slot, std::size_t n) {
    while (slot.waitingForTest() < n) std::this_thread::sleep_for(1ms);
}

// ---------------------------------------------------------------------------------------------
// The slot's wait

struct WaitCase {
    const char* name;
    std::function<void(FrameSlot&)> before;
    std::uint32_t since;
    std::chrono::milliseconds timeout;
    FrameWait expected;
};

class SlotWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SlotWait, SettlesWithoutAPublish) {
    const WaitCase& c = GetParam();
    FrameSlot slot;
    c.before(slot);
    EXPECT_EQ(slot.waitNewer(c.since, c.timeout), c.expected);
}

const auto nothing = [](FrameSlot&) {};
const auto oneFrame = [](FrameSlot& s) { s.publish(jpegOf(8), 2, 2); };

INSTANTIATE_TEST_SUITE_P(
    FrameSlot, SlotWait,
    ::testing::Values(
        WaitCase{"a_newer_frame_is_there_at_once", oneFrame, 0, kForever, FrameWait::newer},
        WaitCase{"any_other_seq_counts_as_newer", oneFrame, 7, kForever, FrameWait::newer},
        WaitCase{"the_same_frame_waits_out_the_bound", oneFrame, 1, 5ms, FrameWait::timedOut},
        WaitCase{"no_frame_yet_waits_out_the_bound", nothing, 0, 5ms, FrameWait::timedOut},
        WaitCase{"an_empty_picture_is_not_a_frame", [](FrameSlot& s) { s.publish({}, 0, 0); }, 0, 5ms,
                 FrameWait::timedOut},
        WaitCase{"ended_waits_return_at_once", [](FrameSlot& s) { s.endWaits(); }, 0, kForever, FrameWait::ended},
        WaitCase{"a_frame_beats_the_end", [](FrameSlot& s) { oneFrame(s), s.endWaits(); }, 0, kForever,
                 FrameWait::newer},
        WaitCase{"the_seq_wraps_and_still_differs",
                 [](FrameSlot& s) {
                     s.setSeqForTest(0xFFFFFFFFU);
                     oneFrame(s);
                 },
                 0xFFFFFFFFU, kForever, FrameWait::newer}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// Several requests asleep on one slot: one publish wakes them all, and each then gets that frame.
TEST(FrameSlot, OnePublishWakesEveryWaiter) {
    FrameSlot slot;
    slot.publish(jpegOf(8), 2, 2);
    std::vector<std::future<FrameWait>> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(std::async(std::launch::async, [&slot] { return slot.waitNewer(1, kForever); }));
    untilWaiting(slot, 3);
    slot.publish(jpegOf(16), 4, 2);
    for (auto& wait : waits) {
        ASSERT_EQ(wait.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(wait.get(), FrameWait::newer);
    }
    const Bytes record = slot.record(1);
    EXPECT_EQ(seqOf(record), 2U);
    EXPECT_EQ(record.size(), 12U + 16U);
}

TEST(FrameSlot, EndWaitsWakesTheSleepersAndKeepsLaterWaitsFromSleeping) {
    FrameSlot slot;
    std::vector<std::future<FrameWait>> waits;
    for (int i = 0; i < 2; ++i)
        waits.push_back(std::async(std::launch::async, [&slot] { return slot.waitNewer(0, kForever); }));
    untilWaiting(slot, 2);
    slot.endWaits();
    for (auto& wait : waits) {
        ASSERT_EQ(wait.wait_for(kPatience), std::future_status::ready);
        EXPECT_EQ(wait.get(), FrameWait::ended);
    }
    EXPECT_EQ(slot.waitNewer(0, kForever), FrameWait::ended);
    slot.publish(jpegOf(8), 2, 2);
    EXPECT_EQ(slot.record(0).size(), 12U + 8U) << "publishing goes on after the waits ended";
}

// ---------------------------------------------------------------------------------------------
// A session's frame request

struct Desk {
    FakeSources sources;
    FakeBackend backend;
    WindowRegistry registry;
    ScreenCapture capture{sources, backend, registry, [](std::string_view) {}};
    Desk() {
        MonitorDesc m;
        m.info = ScreenInfo{1, "Main", 1920, 1080, true};
        m.handle = 1001;
        m.rect = {0, 0, 1920, 1080};
        sources.monitorList = {m};
    }
    // Until `n` frame requests of monitor 1 sleep in their wait.
    void untilWaiting(std::size_t n) {
        while (capture.frameWaitersForTest(1) < n) std::this_thread::sleep_for(1ms);
    }
    // Starts monitor 1 at one frame a second and returns its first frame's seq: after it, nothing is
    // published for about a second, or ever with `firstFrameOnly`.
    std::uint32_t startSlow(StreamScript script = StreamScript::frames) {
        backend.nextScript = script;
        capture.start(1, CaptureParams::from(640, 360, 1, 72));
        for (;;) {
            const Bytes record = capture.frame(1, 0, kForever);
            if (record.size() > 4) return seqOf(record);
        }
    }
};

std::string outcomeOf(const std::function<Bytes()>& call) {
    try {
        const Bytes record = call();
        return record.size() > 4 ? "frame " + std::to_string(seqOf(record)) : "unchanged";
    } catch (const CommandError& e) {
        return e.what();
    }
}

TEST(FrameRequest, WaitsForTheNextFrame) {
    Desk desk;
    desk.capture.setMaxFrameWaitForTest(kForever);
    const std::uint32_t first = desk.startSlow();
    EXPECT_EQ(outcomeOf([&] { return desk.capture.frame(1, first, kForever); }), "frame " + std::to_string(first + 1));
    desk.capture.stop(1);
}

TEST(FrameRequest, TheHostCapsThePagesWaitAndAnswersUnchanged) {
    Desk desk; // the cap as shipped, far below the second until the next frame
    const std::uint32_t first = desk.startSlow();
    EXPECT_EQ(outcomeOf([&] { return desk.capture.frame(1, first, 4294967295ms); }), "unchanged");
    EXPECT_EQ(outcomeOf([&] { return desk.capture.frame(1, first); }), "unchanged") << "no wait: at once";
    desk.capture.stop(1);
}

// What ends a request that waits with no bound in sight, and what it answers then.
struct EndCase {
    const char* name;
    std::function<void(Desk&)> end;
    const char* answer;
};

class FrameRequestEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(FrameRequestEnd, EndsTheWaitAtOnce) {
    const EndCase& c = GetParam();
    Desk desk;
    desk.capture.setMaxFrameWaitForTest(kForever);
    const std::uint32_t first = desk.startSlow(StreamScript::firstFrameOnly); // no frame will end the wait
    auto waiting =
        std::async(std::launch::async, [&] { return outcomeOf([&] { return desk.capture.frame(1, first, kForever); }); });
    desk.untilWaiting(1);
    c.end(desk);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready) << "the wait outlived its end";
    EXPECT_EQ(waiting.get(), c.answer);
    desk.capture.stop(1);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, FrameRequestEnd,
    ::testing::Values(EndCase{"the_session_stops", [](Desk& d) { d.capture.stop(1); }, "Захват экрана не запущен"},
                      EndCase{"the_host_quits", [](Desk& d) { d.capture.endFrameWaits(); }, "unchanged"},
                      EndCase{"another_start_replaces_the_session",
                              [](Desk& d) { d.capture.start(1, CaptureParams::from(640, 360, 2, 72)); },
                              "Захват экрана не запущен"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The session then answers SOURCE_CLOSED (see capture_core_test); here, that the close wakes the wait.
TEST(FrameRequest, AClosedSourceEndsTheWait) {
    auto shared = std::make_shared<SessionShared>();
    FrameHandler handler(CaptureParams::from(640, 360, 30, 72), shared);
    auto waiting = std::async(std::launch::async, [&] { return shared->slot.waitNewer(0, kForever); });
    untilWaiting(shared->slot, 1);
    handler.itemClosed();
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), FrameWait::ended);
    EXPECT_TRUE(shared->closed.load());
}

// On the bridge's threads: the caller hands the call over and goes on; while one request waits,
// other calls are answered, and a stop_screen ends the wait.
TEST(FrameRequest, AWaitingRequestHoldsOnlyItsOwnBridgeThread) {
    Desk desk;
    desk.capture.setMaxFrameWaitForTest(kForever);
    const std::uint32_t first = desk.startSlow(StreamScript::firstFrameOnly);
    Dispatcher table;
    bindScreenCommands(table, desk.capture);
    BridgeThreads threads(table);

    std::promise<std::string> frameAnswer;
    const std::string args = R"({"id":1,"since":)" + std::to_string(first) + R"(,"wait":4294967295})";
    ASSERT_TRUE(threads.call("screen_frame", args, "main", [&](Outcome& o) {
        frameAnswer.set_value(o.ok ? "frame" : o.error);
    }));
    auto frameDone = frameAnswer.get_future();
    desk.untilWaiting(1);
    std::promise<bool> listAnswer;
    threads.call("list_screens", "{}", "main", [&](Outcome& o) { listAnswer.set_value(o.ok); });
    auto listDone = listAnswer.get_future();
    ASSERT_EQ(listDone.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(listDone.get());

    EXPECT_EQ(frameDone.wait_for(0s), std::future_status::timeout) << "answered with no new frame";

    std::promise<bool> stopAnswer;
    threads.call("stop_screen", R"({"id":1})", "main", [&](Outcome& o) { stopAnswer.set_value(o.ok); });
    ASSERT_EQ(frameDone.wait_for(kPatience), std::future_status::ready);
    const std::string frame = frameDone.get();
    EXPECT_EQ(frame, "Захват экрана не запущен");
    auto stopDone = stopAnswer.get_future();
    ASSERT_EQ(stopDone.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(stopDone.get());
}

} // namespace
} // namespace kelvra
