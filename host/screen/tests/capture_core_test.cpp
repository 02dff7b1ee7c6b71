// The platform-neutral core with fake seams: window ids, source listing and bounds, capture
// parameters, frame pacing, and the session table's start / poll / stop rules and outcomes.
#include "bridge/dispatcher.h"
#include "screen/screen_commands.h"
#include "screen/capture.h"
#include "screen/tests/fake_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeFrame;
using testing::FakeSources;
using testing::FakeWindow;
using testing::StreamScript;

// ---------------------------------------------------------------------------------------------
// Window ids

TEST(WindowRegistry, IdsStartAtTheWindowRangeAndAHandleKeepsItsId) {
    // The fourth distinct handle gets 0x40000003 although five lookups came before it: asking
    // again for 100 returns its id and uses up no number.
    WindowRegistry registry;
    auto scan = registry.beginScan();
    EXPECT_EQ(scan.idFor(100), 0x40000000U);
    EXPECT_EQ(scan.idFor(200), 0x40000001U);
    EXPECT_EQ(scan.idFor(100), 0x40000000U);
    EXPECT_EQ(scan.idFor(300), 0x40000002U);
    EXPECT_EQ(scan.idFor(400), 0x40000003U) << "the 4th new window";
}

// Monitor ids are small numbers, so a counter that wrapped past 0xFFFFFFFF would hand windows the
// ids of monitors.
TEST(WindowRegistry, IdsSaturateInsteadOfWrappingIntoMonitorIds) {
    // The argument is an offset into the window range: 0x40000000 + 0xBFFFFFFE = 0xFFFFFFFE, which
    // leaves two distinct ids before the limit.
    WindowRegistry registry(0xBFFFFFFEU);
    auto scan = registry.beginScan();
    EXPECT_EQ(scan.idFor(1), 0xFFFFFFFEU);
    EXPECT_EQ(scan.idFor(2), 0xFFFFFFFFU);
    // Handles 2 and 3 now share the last id. Past the limit ids are no longer unique, but they
    // stay inside the window range.
    EXPECT_EQ(scan.idFor(3), 0xFFFFFFFFU);
    EXPECT_EQ(scan.idFor(1), 0xFFFFFFFEU);
}

// ---------------------------------------------------------------------------------------------
// Sources

MonitorDesc monitor(std::uint32_t id, std::string name, DesktopRect rect, bool primary) {
    MonitorDesc m;
    // The size is derived from the rect, so the listing and the bounds of a fake monitor agree
    // unless a test changes one of them.
    m.info = ScreenInfo{id, std::move(name), static_cast<std::uint32_t>(rect.right - rect.left),
                        static_cast<std::uint32_t>(rect.bottom - rect.top), primary};
    // The handle differs from the id on purpose: a test can then see which of the two reached the
    // backend, as with 1002 for monitor 2.
    m.handle = 1000 + id;
    m.rect = rect;
    return m;
}

// The defaults describe a window that passes the listing filter, so a test changes just the one
// fact it is about. The rect matches the facts: 410 - 10 = 400 wide, 320 - 20 = 300 high.
FakeWindow window(WindowHandle handle, std::string title, ProcessId process = 77,
                  std::optional<std::string> image = "app") {
    FakeWindow w;
    w.handle = handle;
    w.facts.title = std::move(title);
    w.facts.width = 400;
    w.facts.height = 300;
    w.facts.process = process;
    w.image = std::move(image);
    w.rect = DesktopRect{10, 20, 410, 320};
    return w;
}

// `capture` holds on to the members above it and its callback writes to `diagnostics`, so it must
// stay the last one declared: it is then built after them and destroyed before them.
struct Desk {
    FakeSources sources;
    FakeBackend backend;
    WindowRegistry registry;
    std::vector<std::string> diagnostics;
    std::mutex diagnosticsMutex;
    ScreenCapture capture{sources, backend, registry, [this](std::string_view line) {
                              // Stops may run on several threads at once, as in the concurrent
                              // test, so the callback and `lines()` share this mutex.
                              std::lock_guard lock(diagnosticsMutex);
                              diagnostics.emplace_back(line);
                          }};
    Desk() {
        // A monitor left of the primary one, enumerated first.
        sources.monitorList = {monitor(1, "Left", {0, 0, 1280, 1024}, false),
                               monitor(2, "Main", {1280, 0, 3200, 1080}, true)};
        // The top left corner of the primary monitor. Source bounds are given relative to it,
        // which puts the left monitor at x = 0 - 1280 = -1280.
        sources.origin = {1280, 0};
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(diagnosticsMutex);
        return diagnostics;
    }
};

// Returns the message of a CommandError, or a marker that differs from an empty message. An
// exception of another type passes through and fails the test.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

// Five of the fourteen windows survive: handles 1, 2, 3, 12 and 13. The others each break one rule
// of the filter, so a rule that stops working shows up as an extra row.
TEST(ListSources, FiltersSortsAndIdsWindows) {
    Desk desk;
    auto& w = desk.sources.windows;
    w.push_back(window(1, "b"));
    w.push_back(window(2, "B"));
    w.push_back(window(3, "a"));
    w.push_back(window(4, ""));             // untitled
    w.push_back(window(5, "   \t"));        // white space only
    w.push_back(window(6, "\u00A0\u3000")); // Unicode white space only
    w.push_back(window(7, "Minimised"));
    w.back().facts.minimised = true;
    w.push_back(window(8, "Elsewhere"));
    w.back().facts.hidden = true;
    w.push_back(window(9, "Thin"));
    // One pixel is below the two-pixel minimum that bounds and frames are held to as well.
    w.back().facts.width = 1;
    // Windows of the host's own process are left out.
    w.push_back(window(10, "Ours", desk.sources.own));
    w.push_back(window(11, "No process", 0));
    // A missing or blank image name does not remove the window; it only leaves `appName` empty.
    // The padding around the title is trimmed before sorting, otherwise this row would come first.
    w.push_back(window(12, "  Padded  ", 88, std::nullopt)); // process image unreadable
    w.push_back(window(13, "b", 89, "  "));                  // blank image name
    w.push_back(window(14, "Off list"));
    w.back().listed = false;

    const auto sources = desk.capture.listSources();
    // Monitors come first, in the order they were enumerated and not with the primary one in
    // front; the sorted windows follow.
    ASSERT_EQ(sources.size(), 2U + 5U);
    EXPECT_FALSE(sources[0].window);
    EXPECT_EQ(sources[0].name, "Left");
    EXPECT_FALSE(sources[0].primary);
    EXPECT_TRUE(sources[1].primary);
    std::vector<std::string> names;
    for (std::size_t i = 2; i < sources.size(); ++i) names.push_back(sources[i].name);
    // Capitals sort before small letters, so "Padded" stands between "B" and "a".
    EXPECT_EQ(names, (std::vector<std::string>{"B", "Padded", "a", "b", "b"}));
    // ids in order of first listing: b, B, a, Padded, second b
    EXPECT_EQ(sources[2].id, 0x40000001U);
    EXPECT_EQ(sources[4].id, 0x40000002U);
    EXPECT_EQ(sources[5].id, 0x40000000U);
    EXPECT_EQ(sources[6].id, 0x40000004U) << "equal names sort by id";
    EXPECT_FALSE(sources[3].appName.has_value());
    EXPECT_FALSE(sources[6].appName.has_value());
    EXPECT_EQ(sources[2].appName, "app");
    EXPECT_EQ(sources[2].pid, 77U);

    // A second listing gives the same ids; a window shown later gets the next new id.
    desk.sources.find(7).facts.minimised = false;
    const auto again = desk.capture.listSources();
    // The rows are sorted, but the ids stem from the first listing, so "B" is still the second id.
    EXPECT_EQ(again[2].id, 0x40000001U);
    // Without this flag the loop would pass silently if the window were missing altogether.
    bool found = false;
    for (const auto& s : again) {
        if (s.name == "Minimised") {
            // Id 5 follows directly on the five windows listed before: a window that the filter
            // rejects uses up no id.
            EXPECT_EQ(s.id, 0x40000005U);
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(ListSources, FailedEnumerationFailsTheCommandWithItsText) {
    Desk desk;
    desk.sources.failEnumeration = true;
    EXPECT_EQ(errorOf([&] { desk.capture.listSources(); }), "An X11 call failed: RRGetMonitors (error 1)");
    EXPECT_EQ(errorOf([&] { desk.capture.listScreens(); }), "An X11 call failed: RRGetMonitors (error 1)");
}

// One row of the bounds table. The label also becomes part of the test's name, so labels must stay
// distinct once their punctuation is replaced.
struct BoundsCase {
    const char* label;
    std::uint32_t id;
    // Runs after the window was listed, so a case can change or remove a source whose id is
    // already known.
    std::function<void(FakeSources&)> arrange;
    std::string error; // empty: success with the values below
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

class SourceBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

// The listing must come first, since a window id means nothing until a listing has given it out;
// "never listed" relies on just that.
TEST_P(SourceBoundsTest, AnswersOrFails) {
    const BoundsCase& c = GetParam();
    Desk desk;
    desk.sources.windows.push_back(window(1, "Editor"));
    desk.capture.listSources(); // registers the window as 0x40000000
    if (c.arrange) c.arrange(desk.sources);
    if (!c.error.empty()) {
        EXPECT_EQ(errorOf([&] { desk.capture.sourceBounds(c.id); }), c.error);
        return;
    }
    const SourceBounds b = desk.capture.sourceBounds(c.id);
    EXPECT_EQ(b.x, c.x);
    EXPECT_EQ(b.y, c.y);
    EXPECT_EQ(b.width, c.width);
    EXPECT_EQ(b.height, c.height);
}

// Windows are shifted by the primary's origin like monitors: the window at x = 10 answers 10 -
// 1280 = -1270. An id that was never given out and a window that is no longer a candidate answer
// with the same text, while a rect that can't be read has its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceBoundsTest,
    ::testing::Values(BoundsCase{"primary", 2, {}, "", 0, 0, 1920, 1080},
                      BoundsCase{"left of primary", 1, {}, "", -1280, 0, 1280, 1024},
                      BoundsCase{"window", 0x40000000U, {}, "", 10 - 1280, 20, 400, 300},
                      BoundsCase{"monitor zero", 0, {}, "The monitor index must be greater than zero."},
                      BoundsCase{"past the last monitor", 3, {}, "Failed to find the specified monitor."},
                      BoundsCase{"monitor rect unreadable", 1, [](FakeSources& s) { s.monitorList[0].rect.reset(); },
                                 "Не удалось узнать размер экрана"},
                      BoundsCase{"never listed", 0x40000009U, {}, "Окно не найдено"},
                      BoundsCase{"no longer a candidate", 0x40000000U,
                                 [](FakeSources& s) { s.windows[0].listed = false; }, "Окно не найдено"},
                      BoundsCase{"window rect unreadable", 0x40000000U,
                                 [](FakeSources& s) { s.windows[0].rect.reset(); }, "Не удалось узнать размер окна"},
                      BoundsCase{"one pixel wide", 0x40000000U,
                                 [](FakeSources& s) {
                                     // The width is 6 - 5 = 1. The height of 95 would do, so the
                                     // width alone causes the refusal.
                                     s.windows[0].rect = DesktopRect{5, 5, 6, 100};
                                 },
                                 "Источник слишком мал"},
                      BoundsCase{"minimised is not re-checked", 0x40000000U,
                                 [](FakeSources& s) { s.windows[0].facts.minimised = true; }, "", 10 - 1280, 20, 400,
                                 300},
                      BoundsCase{"huge rect saturates", 0x40000000U,
                                 [](FakeSources& s) {
                                     // The left edge, -2^40 - 1280, lies below the 32-bit range
                                     // and becomes INT32_MIN. The width of 2^41 is capped at
                                     // 0x7FFFFFFF, the signed maximum, though the field is
                                     // unsigned. The height of 10 stays exact.
                                     s.windows[0].rect = DesktopRect{-(1LL << 40), 0, 1LL << 40, 10};
                                 },
                                 "", INT32_MIN, 0, 0x7FFFFFFFU, 10}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) {
        // Test names in googletest may not contain spaces, so "left of primary" becomes
        // "left_of_primary". The cast is needed because `isalnum` is undefined for negative
        // values.
        std::string name = info.param.label;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// ---------------------------------------------------------------------------------------------
// Parameters and pacing

TEST(CaptureParams, ClampsFpsAndQualityAndDerivesTheInterval) {
    struct Case {
        std::uint32_t fps;
        std::optional<std::uint8_t> quality;
        std::uint32_t expectedFps;
        std::uint8_t expectedQuality;
        std::chrono::milliseconds interval;
    };
    // Frame rates are held to 1..60 and quality to 1..100, with 72 when none is given. A quality
    // of 0 is a value, not an absence, and becomes 1. The interval is cut to whole milliseconds:
    // 1000 / 30 gives 33 and 1000 / 60 gives 16.
    for (const Case& c : {Case{0, std::nullopt, 1, 72, 1000ms}, Case{1, 0, 1, 1, 1000ms}, Case{2, 90, 2, 90, 500ms},
                          Case{30, 100, 30, 100, 33ms}, Case{60, 255, 60, 100, 16ms}, Case{144, 72, 60, 72, 16ms}}) {
        const CaptureParams p = CaptureParams::from(1280, 720, c.fps, c.quality);
        EXPECT_EQ(p.fps, c.expectedFps);
        EXPECT_EQ(p.quality, c.expectedQuality);
        EXPECT_EQ(p.interval(), c.interval) << "fps " << c.fps;
    }
}

// At 30 fps the interval is 33 ms. Frames at 0, 33 and 70 ms pass. The last one shows what the
// time is measured from: 70 - 33 = 37 is enough, whereas counting from the dropped frame at 40 ms
// would give 30 and drop it.
TEST(FrameHandler, PacesFromTheLastAcceptedArrivalAndDropsBeforeReadingPixels) {
    auto shared = std::make_shared<SessionShared>();
    SteadyClock::time_point now{std::chrono::seconds(100)};
    // The clock reads `now` by reference, so assigning to `now` moves the handler's time without
    // any waiting.
    FrameHandler handler(CaptureParams::from(640, 360, 30, 72), shared, [&now] { return now; });
    struct Step {
        std::chrono::milliseconds at;
        bool accepted;
    };
    const SteadyClock::time_point start = now;
    int published = 0;
    for (const Step step : {Step{0ms, true}, Step{10ms, false}, Step{32ms, false}, Step{33ms, true}, Step{40ms, false},
                            Step{20ms, false} /* clock behind: elapsed 0 */, Step{70ms, true}}) {
        now = start + step.at;
        // A new frame for each step makes its read count start at zero. A dropped frame must cost
        // no pixel read at all.
        FakeFrame frame(64, 32, 9);
        handler.frameArrived(frame);
        EXPECT_EQ(frame.reads, step.accepted ? 1 : 0) << "at " << step.at.count() << " ms";
        if (step.accepted) ++published;
        // The sequence number counts published pictures only; dropped arrivals leave no gap in it.
        EXPECT_EQ(shared->slot.seq(), static_cast<std::uint32_t>(published));
    }
    EXPECT_EQ(handler.lastAccepted(), start + 70ms);

    // The clock moves a full second on, so pacing would let this frame through. Only the halt flag
    // can explain that its pixels are not read.
    shared->halt = true;
    now += 1s;
    FakeFrame ignored(64, 32, 1);
    handler.frameArrived(ignored);
    EXPECT_EQ(ignored.reads, 0) << "a halted session ignores frames";
}

// The clock stands still throughout. Had the 5 × 1 frame counted as accepted, the 2 × 2 frame
// would arrive 0 ms after it and be dropped, so its publication proves that the skipped one left
// the pacing alone.
TEST(FrameHandler, FramesBelowTwoPixelsAreSkippedWithoutTouchingThePacing) {
    auto shared = std::make_shared<SessionShared>();
    SteadyClock::time_point now{std::chrono::seconds(5)};
    FrameHandler handler(CaptureParams::from(640, 360, 60, 72), shared, [&now] { return now; });
    const auto before = handler.lastAccepted();
    FakeFrame thin(5, 1, 0);
    handler.frameArrived(thin);
    EXPECT_EQ(shared->slot.seq(), 0U);
    EXPECT_EQ(handler.lastAccepted(), before);
    FakeFrame tiny(2, 2, 0);
    handler.frameArrived(tiny);
    EXPECT_EQ(shared->slot.seq(), 1U);
}

// ---------------------------------------------------------------------------------------------
// Sessions

// Waits (briefly) until the session of `id` has published a frame; returns its record.
Bytes waitForFrame(ScreenCapture& capture, std::uint32_t id, std::uint32_t since) {
    // 500 rounds of at least 2 ms give the stream thread a second or more before the wait is given
    // up.
    for (int i = 0; i < 500; ++i) {
        Bytes record = capture.frame(id, since);
        // A record of four bytes is the sequence number alone, with no picture.
        if (record.size() > 4) return record;
        std::this_thread::sleep_for(2ms);
    }
    // An empty record means that time ran out. Callers check for it before `seqOf`, which reads
    // four bytes unconditionally.
    return {};
}

// The number is stored with its lowest byte first: 01 02 00 00 reads as 1 + 2 × 256 = 513. The
// last byte is widened to unsigned before the shift, so a value of 0x80 or more doesn't land in
// the sign bit of an int.
std::uint32_t seqOf(const Bytes& record) {
    return record[0] | (record[1] << 8) | (record[2] << 16) | (static_cast<std::uint32_t>(record[3]) << 24);
}

TEST(Sessions, StartPollStop) {
    Desk desk;
    const auto params = CaptureParams::from(1280, 720, 60, std::nullopt);
    EXPECT_EQ(errorOf([&] { desk.capture.frame(2, 0); }), "Захват экрана не запущен");
    desk.capture.start(2, params);
    // The backend gets the platform handle, 1000 + 2, and not the id the page uses.
    EXPECT_EQ(desk.backend.lastTarget.monitorHandle, 1002U);
    EXPECT_EQ(desk.backend.lastInterval, 16ms);
    const Bytes first = waitForFrame(desk.capture, 2, 0);
    ASSERT_GT(first.size(), 12U);
    EXPECT_GE(seqOf(first), 1U);
    EXPECT_EQ(first[4], 64) << "width of the picture";
    // Polling with the returned seq answers the seq alone unless a newer frame came in between.
    const Bytes next = desk.capture.frame(2, seqOf(first));
    // The stream keeps running between the two polls, so a newer picture is as right an answer as
    // the bare number; the test has to accept both.
    EXPECT_TRUE(next.size() == 4 || seqOf(next) != seqOf(first));

    EXPECT_NO_THROW(desk.capture.stop(2));
    EXPECT_EQ(errorOf([&] { desk.capture.frame(2, 0); }), "Захват экрана не запущен");
    EXPECT_NO_THROW(desk.capture.stop(2)) << "stopping what is not running answers null";
    // This id was never given to a window. Stop does not look the source up, so it answers as for
    // a session that has already ended.
    EXPECT_NO_THROW(desk.capture.stop(0x40000123U));
    EXPECT_TRUE(desk.lines().empty());
}

TEST(Sessions, IdenticalStartReusesDifferentStartRestarts) {
    Desk desk;
    desk.capture.start(1, CaptureParams::from(1280, 720, 30, 72));
    ASSERT_FALSE(waitForFrame(desk.capture, 1, 0).empty());
    desk.capture.start(1, CaptureParams::from(1280, 720, 30, std::nullopt)); // same params: 72 is the default
    // The missing quality was filled in before the comparison, so both starts carry equal
    // parameters and the backend is not opened again.
    EXPECT_EQ(desk.backend.openCount(), 1);
    desk.capture.start(1, CaptureParams::from(1280, 720, 60, 72));
    EXPECT_EQ(desk.backend.openCount(), 2);
    // The restarted session replaces the old one under the same id instead of joining it.
    EXPECT_EQ(desk.capture.sessionCount(), 1U);
    // A start value that the young session has not reached, so its current picture counts as new.
    // It also shows that polling asks for a different number, not a greater one.
    const Bytes fresh = waitForFrame(desk.capture, 1, 0xFFFFFFFFU);
    ASSERT_FALSE(fresh.empty());
    // The number need not be exactly 1, because the stream may publish more pictures before the
    // poll sees one.
    EXPECT_LE(seqOf(fresh), 3U) << "a new session numbers from 1 again";
    desk.capture.stop(1);
}

TEST(Sessions, ClosedSourceAnswersSourceClosedUntilStopped) {
    Desk desk;
    desk.backend.nextScript = StreamScript::closeAtOnce;
    desk.capture.start(1, CaptureParams::from(1280, 720, 30, 72));
    std::string error;
    // The stream closes on its own thread after `start` has returned, so early polls may still
    // succeed; the loop retries until the closure shows.
    for (int i = 0; i < 500 && error != "SOURCE_CLOSED"; ++i) {
        error = errorOf([&] { desk.capture.frame(1, 0); });
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(error, "SOURCE_CLOSED");
    desk.capture.start(1, CaptureParams::from(1280, 720, 30, 72)); // identical: left as it is, still closed
    EXPECT_EQ(errorOf([&] { desk.capture.frame(1, 0); }), "SOURCE_CLOSED");
    // Stopping a closed session is no error. It removes the entry, and the next poll answers that
    // nothing is running.
    EXPECT_NO_THROW(desk.capture.stop(1));
    EXPECT_EQ(errorOf([&] { desk.capture.frame(1, 0); }), "Захват экрана не запущен");
}

// The windows receive 0x40000000 and 0x40000001 in the listing and are changed only afterwards, so
// their ids are known when the starts fail.
TEST(Sessions, FailedStartsLeaveNothingInTheTable) {
    Desk desk;
    desk.sources.windows.push_back(window(5, "Editor"));
    desk.sources.windows.push_back(window(6, "Player"));
    desk.capture.listSources();
    // Starting checks for minimised windows and answers SOURCE_CLOSED, unlike the bounds query,
    // which still answers for one.
    desk.sources.find(6).facts.minimised = true;
    desk.sources.find(5).listed = false;
    struct Case {
        std::uint32_t id;
        std::string error;
    };
    for (const Case& c : {Case{0, "The monitor index must be greater than zero."},
                          Case{3, "Failed to find the specified monitor."}, Case{0x40000000U, "Окно не найдено"},
                          Case{0x40000001U, "SOURCE_CLOSED"}, Case{0x40000077U, "Окно не найдено"}}) {
        EXPECT_EQ(errorOf([&] { desk.capture.start(c.id, CaptureParams::from(640, 360, 30, 72)); }), c.error) << c.id;
    }
    // Here the source is found and the failure comes from the backend, so this covers the later
    // stage of a start. No half-made session may remain.
    desk.backend.nextScript = StreamScript::failStart;
    EXPECT_EQ(errorOf([&] { desk.capture.start(1, CaptureParams::from(640, 360, 30, 72)); }),
              "Graphics capture error: no such item");
    EXPECT_EQ(desk.capture.sessionCount(), 0U);
    EXPECT_EQ(errorOf([&] { desk.capture.frame(1, 0); }), "Захват экрана не запущен");
}

struct StopCase {
    const char* label;
    StreamScript script;
    // How many attempts to post the quit request fail before one succeeds.
    int quitFailures;
    std::string answer; // empty: null
    std::vector<std::string> lines;
};

class StopOutcomeTest : public ::testing::TestWithParam<StopCase> {};

// The answer to the caller and the diagnostic lines are checked separately, since they differ: an
// earlier stream error is only logged, while a crash or a time-out is both logged and answered.
TEST_P(StopOutcomeTest, AnswersAndDiagnosticLines) {
    const StopCase& c = GetParam();
    Desk desk;
    desk.backend.nextScript = c.script;
    desk.backend.quitFailures = c.quitFailures;
    // A stream that ignores the quit request runs for 600 ms, well past the 200 ms the stop waits,
    // so that case reliably times out.
    desk.backend.hang = 600ms;
    desk.capture.setStopTimeoutForTest(200ms);
    desk.capture.start(1, CaptureParams::from(640, 360, 30, 72));
    // Gives a failing or crashing stream time to reach its end, so that the stop finds that
    // outcome and not a stream still running.
    if (c.script != StreamScript::ignoreQuit && c.script != StreamScript::frames) std::this_thread::sleep_for(20ms);
    const std::string answer = errorOf([&] { desk.capture.stop(1); });
    EXPECT_EQ(answer, c.answer.empty() ? "(no error)" : c.answer);
    EXPECT_EQ(desk.lines(), c.lines);
    // The entry is gone even when the stop answers an error, so the id can be started again.
    EXPECT_EQ(desk.capture.sessionCount(), 0U);
    EXPECT_EQ(errorOf([&] { desk.capture.frame(1, 0); }), "Захват экрана не запущен");
    // The stop came back after some 200 ms, and the desk with its fakes is destroyed when this
    // function returns.
    if (c.script == StreamScript::ignoreQuit) std::this_thread::sleep_for(600ms); // let the abandoned thread end
}

// Two failed quit posts give two lines, then the third attempt works and the answer is null. The 3
// s in the time-out line is fixed text and does not follow the shorter limit set by the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopOutcomeTest,
    ::testing::Values(
        StopCase{"normal", StreamScript::frames, 0, "", {}},
        StopCase{"ended_with_error",
                 StreamScript::errorAtOnce,
                 0,
                 "",
                 {"захват экрана завершился с ошибкой: Frame handler error: read-back failed"}},
        StopCase{"crashed", StreamScript::crashAtOnce, 0, "поток захвата экрана упал", {"поток захвата экрана упал"}},
        StopCase{
            "quit_post_fails_twice", StreamScript::frames, 2, "", {"eventfd: fake failure", "eventfd: fake failure"}},
        StopCase{"does_not_end_in_time",
                 StreamScript::ignoreQuit,
                 0,
                 "поток захвата экрана не завершился",
                 {"поток захвата экрана не завершился за 3 с"}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

TEST(Sessions, QuitThatCanNeverBePostedIsReportedAndTheStopGoesOn) {
    Desk desk;
    // Far more failures than there are attempts, so no post gets through.
    desk.backend.quitFailures = 1000;
    // The stream outlives the 40 attempts (40 × 25 ms) by far, even under ThreadSanitizer, and the
    // stop waits long enough for it to end by itself.
    desk.backend.nextScript = StreamScript::ignoreQuit;
    desk.backend.hang = 4000ms;
    desk.capture.setStopTimeoutForTest(30000ms);
    desk.capture.start(1, CaptureParams::from(640, 360, 30, 72));
    EXPECT_NO_THROW(desk.capture.stop(1));
    const auto lines = desk.lines();
    // One line for each of the 40 failed attempts and one for giving up. The stop itself still
    // answers null, because the stream ends within the waiting time.
    ASSERT_EQ(lines.size(), 41U);
    EXPECT_EQ(lines.back(), "остановка захвата экрана: не удалось остановить поток захвата");
}

// Concurrent start, stop and polling of a few ids (run under ThreadSanitizer too).
TEST(Sessions, ConcurrentStartStopAndPolling) {
    // In a given round threads 0 and 2 use the same id and frame rate, while thread 1 uses the
    // other id. The rate alternates between 30 and 31 so that, once the threads drift apart, a
    // start can meet a session with other parameters and has to restart it.
    Desk desk;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&desk, t] {
            for (int round = 0; round < 15; ++round) {
                const std::uint32_t id = 1 + static_cast<std::uint32_t>((t + round) % 2);
                try {
                    desk.capture.start(id,
                                       CaptureParams::from(640, 360, 30 + static_cast<std::uint32_t>(round % 2), 72));
                } catch (const CommandError&) {}
                std::this_thread::sleep_for(3ms);
                try {
                    desk.capture.stop(id);
                } catch (const CommandError&) {}
            }
        });
    }
    threads.emplace_back([&desk, &done] {
        std::uint32_t since = 0;
        while (!done.load()) {
            for (std::uint32_t id : {1U, 2U}) {
                try {
                    const Bytes record = desk.capture.frame(id, since);
                    // `since` is shared by both ids, so a picture may be skipped when their
                    // numbers happen to match. That does no harm here, as only errors are checked.
                    if (record.size() > 4) since = seqOf(record);
                } catch (const CommandError& e) {
                    // A poll may fall between a stop and the next start, but it must see no other
                    // error.
                    EXPECT_EQ(std::string(e.what()), "Захват экрана не запущен");
                }
            }
        }
    });
    // The poller, last in the list, runs until `done` is set. The workers are joined first so that
    // polling covers their whole run; joining the poller before setting the flag would never
    // return.
    for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
    done = true;
    threads.back().join();
    desk.capture.stop(1);
    desk.capture.stop(2);
    EXPECT_EQ(desk.capture.sessionCount(), 0U);
    EXPECT_TRUE(desk.lines().empty());
}

// ---------------------------------------------------------------------------------------------
// Commands on the bridge

TEST(ScreenCommands, DecodeArgumentsAndAnswerInTheirShapes) {
    Desk desk;
    desk.sources.windows.push_back(window(9, "Editor", 77, "editor"));
    Dispatcher dispatcher;
    bindScreenCommands(dispatcher, desk.capture);

    const Outcome screens = dispatcher.dispatch("list_screens", "{}", "main");
    ASSERT_TRUE(screens.ok) << screens.error;
    // Most commands answer with JSON; a frame answers with raw bytes in the same variant, and
    // `std::get` throws if the kind is wrong.
    const Json& list = std::get<Json>(screens.answer);
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[1]["primary"], true);
    EXPECT_EQ(list[0]["name"], "Left");

    const Outcome sources = dispatcher.dispatch("list_sources", "{}", "main");
    ASSERT_TRUE(sources.ok);
    const Json& all = std::get<Json>(sources.answer);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0]["kind"], "screen");
    // Fields that don't apply to a kind are left out altogether, not sent as null.
    EXPECT_FALSE(all[0].contains("pid"));
    EXPECT_FALSE(all[0].contains("appName"));
    EXPECT_EQ(all[2]["kind"], "window");
    EXPECT_EQ(all[2]["appName"], "editor");
    EXPECT_EQ(all[2]["pid"], 77);
    EXPECT_FALSE(all[2].contains("primary"));

    const Outcome bounds = dispatcher.dispatch("source_bounds", R"({"id":1})", "main");
    ASSERT_TRUE(bounds.ok);
    EXPECT_EQ(std::get<Json>(bounds.answer)["x"], -1280);
    EXPECT_EQ(std::get<Json>(bounds.answer)["physical"], true);

    struct Call {
        const char* command;
        const char* args;
        bool ok;
    };
    // Numbers are not converted: "30" and 30.0 are refused, as are -1 and a quality of 256, which
    // doesn't fit its byte. A null quality counts as absent, and a key the command doesn't know is
    // ignored. The order matters: the fifth row starts session 1 and the last one stops it.
    for (const Call& c :
         {Call{"start_screen", R"({"id":1,"maxWidth":640,"maxHeight":360,"fps":"30"})", false},
          Call{"start_screen", R"({"id":1,"maxWidth":640,"maxHeight":360,"fps":30.0})", false},
          Call{"start_screen", R"({"id":-1,"maxWidth":640,"maxHeight":360,"fps":30})", false},
          Call{"start_screen", R"({"id":1,"maxWidth":640,"maxHeight":360,"fps":30,"quality":256})", false},
          Call{"start_screen", R"({"id":1,"maxWidth":640,"maxHeight":360,"fps":30,"quality":null})", true},
          Call{"screen_frame", R"({"id":1})", false}, Call{"stop_screen", R"({"id":1,"quality":5})", true}}) {
        const Outcome outcome = dispatcher.dispatch(c.command, c.args, "main");
        EXPECT_EQ(outcome.ok, c.ok) << c.command << " " << c.args << ": " << outcome.error;
    }
    ASSERT_TRUE(dispatcher.dispatch("start_screen", R"({"id":2,"maxWidth":640,"maxHeight":360,"fps":30})", "main").ok);
    const Outcome frame = dispatcher.dispatch("screen_frame", R"({"id":2,"since":0})", "main");
    ASSERT_TRUE(frame.ok);
    EXPECT_TRUE(std::holds_alternative<Bytes>(frame.answer));
    EXPECT_EQ(dispatcher.dispatch("screen_frame", R"({"id":3,"since":0})", "main").error, "Захват экрана не запущен");
    EXPECT_TRUE(dispatcher.dispatch("stop_screen", R"({"id":2})", "main").ok);
}

// Where the system's dialog chooses the sources: its row first, what it added listed after (a
// window it gave is listed without a process), and the command's answers.
TEST(ScreenCommands, TheSystemDialogsRowAndPickSource) {
    Desk desk;
    Dispatcher dispatcher;
    bindScreenCommands(dispatcher, desk.capture);
    EXPECT_EQ(dispatcher.dispatch("pick_source", "{}", "main").error, "Системный выбор источника недоступен");

    desk.sources.picker = SystemPicker{true, false};
    // Process 0 would normally keep this window out of the listing; being chosen through the
    // dialog is what lets it in.
    FakeWindow chosen = window(5, "Окно 1", 0, std::nullopt);
    chosen.facts.chosenBySystem = true;
    desk.sources.windows.push_back(window(6, "Unknown process", 0, std::nullopt)); // still left out
    struct Pick {
        std::optional<FakeWindow> choice;
        bool fails;
        Json answer;
        std::string error;
        std::size_t listed; // rows afterwards
    };
    // The listing begins with the dialog's row and two monitors, which makes 3. A cancelled dialog
    // answers null and adds nothing, a failed one answers an error, and the chosen window brings
    // the count to 4.
    for (const Pick& p : {Pick{std::nullopt, false, Json(nullptr), "", 3},
                          Pick{std::nullopt, true, Json(), "Системный выбор источника не удался: Start: the request failed", 3},
                          Pick{chosen, false, Json("window"), "", 4}}) {
        desk.sources.dialogChoice = p.choice;
        desk.sources.failEnumeration = p.fails;
        const Outcome outcome = dispatcher.dispatch("pick_source", "{}", "main");
        // The flag that makes the dialog fail would also fail the listing below, so it is cleared
        // in between.
        desk.sources.failEnumeration = false;
        EXPECT_EQ(outcome.error, p.error);
        if (outcome.ok) {
            EXPECT_EQ(std::get<Json>(outcome.answer), p.answer);
        }
        const Outcome sources = dispatcher.dispatch("list_sources", "{}", "main");
        ASSERT_TRUE(sources.ok);
        const Json& all = std::get<Json>(sources.answer);
        ASSERT_EQ(all.size(), p.listed);
        EXPECT_EQ(all[0].dump(), R"({"kind":"portal","id":0,"name":"","width":0,"height":0,"windows":false})");
        EXPECT_EQ(all[1]["kind"], "screen");
    }
    const Json all = std::get<Json>(dispatcher.dispatch("list_sources", "{}", "main").answer);
    EXPECT_EQ(all[3]["name"], "Окно 1");
    // The process id is written even when it is 0, whereas a missing application name drops its
    // key.
    EXPECT_EQ(all[3]["pid"], 0);
    EXPECT_FALSE(all[3].contains("appName"));
    // One for each row of the table. The refused call at the top, made while no picker was
    // available, opened no dialog.
    EXPECT_EQ(desk.sources.dialogs, 3);
}

// The comparison is made on the serialised text because comparing parsed objects need not notice a
// changed key order. The window id appears in decimal: 0x40000000 is 1073741824.
TEST(ScreenCommands, ObjectKeysKeepThePagesOrder) {
    ScreenInfo screen{1, "Main", 1920, 1080, true};
    EXPECT_EQ(screenInfoJson(screen).dump(), R"({"id":1,"name":"Main","width":1920,"height":1080,"primary":true})");
    CaptureSource w;
    w.window = true;
    w.id = 0x40000000U;
    w.name = "Editor";
    w.appName = "editor";
    w.width = 400;
    w.height = 300;
    w.pid = 77;
    EXPECT_EQ(
        captureSourceJson(w).dump(),
        R"({"kind":"window","id":1073741824,"name":"Editor","appName":"editor","width":400,"height":300,"pid":77})");
    SourceBounds b{-1280, 0, 1280, 1024, 0, 0};
    EXPECT_EQ(sourceBoundsJson(b).dump(), R"({"x":-1280,"y":0,"width":1280,"height":1024,"physical":true})");
}

} // namespace
} // namespace kelvra
