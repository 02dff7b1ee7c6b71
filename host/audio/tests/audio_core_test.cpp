// The sound capture core without a sound server: chunk records, the 200 ms cap, the end marker,
// mode normalisation, start and stop rules, and the mixer of several streams.
#include "audio/audio_capture.h"
#include "audio/audio_commands.h"
#include "audio/pcm_buffer.h"
#include "audio/stream_mixer.h"
#include "audio/tests/fake_audio.h"
#include "bridge/args.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <numeric>
#include <thread>

namespace kelvra {
namespace {

using testing::FakeAudioBackend;

// The fixture's lookup knows the two windows but not kMonitor, so "app" on kMonitor takes the
// missing window path, while "system" works with all three ids.
constexpr std::uint32_t kMonitor = 1;
constexpr std::uint32_t kWindow = 0x40000002;
constexpr ProcessId kHost = 4242;
constexpr ProcessId kWindowOwner = 777;
// A window listed although the desktop does not say whose it is (process 0).
constexpr std::uint32_t kUnownedWindow = 0x40000003;

// `frames` stereo frames whose values count up from `first` (so the newest ones can be told apart).
std::vector<float> ramp(std::size_t frames, float first = 0.0F) {
    // Samples are interleaved, two values to a frame: ramp(2, 4) gives 4, 5, 6, 7. Whole numbers
    // this small are exact in a float, so the tests may compare them with ==.
    std::vector<float> out(frames * 2);
    std::iota(out.begin(), out.end(), first);
    return out;
}

// Turns the outcome of a call into text a test can compare. Exceptions other than CommandError
// pass through and fail the test.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CommandError& e) {
        return e.what();
    }
    return "(no error)";
}

// ---------------------------------------------------------------------------------------------
// The chunk sequence of one buffer

// One step: what the capture thread does, then one poll with `since`.
struct Step {
    std::size_t appendFrames = 0; // appended before the poll
    bool end = false;             // the capture ends before the poll
    std::uint32_t since = 0;
    // Expected answer: error text, or record size / seq / flags / number of float values.
    std::string error;
    std::size_t bytes = 0;
    std::uint32_t seq = 0;
    std::uint16_t flags = 0;
    std::size_t values = 0;
};

struct ChunkCase {
    const char* name;
    std::vector<Step> steps;
    friend void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }
};

class ChunkSequence : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkSequence, AnswersEachPollAsTheExchangeDefines) {
    PcmBuffer buffer;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        // Samples go in before the end is marked, so a step with both models a capture that
        // delivers its last samples and then ends: {480, true, 1} must answer with 960 values and
        // the end flag in one record.
        if (step.appendFrames > 0) buffer.append(ramp(step.appendFrames));
        if (step.end) buffer.markEnded();
        if (!step.error.empty()) {
            EXPECT_EQ(errorOf([&] { buffer.takeChunk(step.since); }), step.error);
            continue;
        }
        const Bytes record = buffer.takeChunk(step.since);
        ASSERT_EQ(record.size(), step.bytes);
        const ChunkView view = readChunk(record);
        EXPECT_EQ(view.seq, step.seq);
        // A four-byte record holds the sequence number alone, so rate, channels and flags are
        // compared only when the header is there.
        if (view.hasHeader) {
            EXPECT_EQ(view.sampleRate, 48000U);
            EXPECT_EQ(view.channels, 2U);
            EXPECT_EQ(view.flags, step.flags);
        }
        EXPECT_EQ(view.samples.size(), step.values);
    }
}

// Sizes follow from 48 000 Hz stereo float: 4800 frames are 9600 values, and 12 header bytes plus
// 9600 * 4 make 38412. An empty poll repeats the current number, so the samples after seq 1 get 2.
// After the end, a poll whose `since` equals the number of the marker already handed out gets
// SOURCE_CLOSED; another `since` gets a fresh marker with the next number. In the last case
// `since` and seq are both 0, yet the marker is still due.
INSTANTIATE_TEST_SUITE_P(
    Polls, ChunkSequence,
    ::testing::Values(
        ChunkCase{"nothing_yet_is_four_zero_bytes", {{0, false, 0, "", 4, 0, 0, 0}, {0, false, 0, "", 4, 0, 0, 0}}},
        ChunkCase{"hundred_ms_is_9600_values",
                  {{4800, false, 0, "", 12 + 9600 * 4, 1, 0, 9600},
                   {0, false, 1, "", 4, 1, 0, 0},
                   {480, false, 1, "", 12 + 960 * 4, 2, 0, 960}}},
        ChunkCase{"three_hundred_ms_unpolled_keeps_200_ms", {{14400, false, 0, "", 12 + 19200 * 4, 1, 0, 19200}}},
        ChunkCase{"end_with_samples_then_closed",
                  {{480, false, 0, "", 12 + 960 * 4, 1, 0, 960},
                   {480, true, 1, "", 12 + 960 * 4, 2, 1, 960},
                   {0, false, 2, "SOURCE_CLOSED"},
                   {0, false, 2, "SOURCE_CLOSED"}}},
        ChunkCase{"end_without_samples_is_the_marker", {{0, true, 0, "", 12, 1, 1, 0}, {0, false, 1, "SOURCE_CLOSED"}}},
        ChunkCase{"other_since_after_the_end_gets_a_new_marker",
                  {{0, true, 0, "", 12, 1, 1, 0}, {0, false, 0, "", 12, 2, 1, 0}, {0, false, 2, "SOURCE_CLOSED"}}},
        ChunkCase{"end_before_the_first_poll_with_since_equal_to_seq_still_gets_its_marker",
                  {{0, true, 0, "", 12, 1, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PcmBuffer, KeepsTheNewestValuesWhenOverfull) {
    PcmBuffer buffer;
    buffer.append(ramp(14400)); // 300 ms: values 0 … 28799
    const ChunkView view = readChunk(buffer.takeChunk(0));
    // 28800 values go in and 19200 fit, so the oldest 9600 (0 to 9599) are dropped. That is an
    // even count, so the buffer still begins with a left sample.
    ASSERT_EQ(view.samples.size(), kPcmBufferCapacity);
    EXPECT_EQ(view.samples.front(), 9600.0F);
    EXPECT_EQ(view.samples.back(), 28799.0F);
}

// The capture thread appends while pollers take: every value arrives once, in order.
TEST(PcmBuffer, ConcurrentAppendAndTakeLoseNothingBelowTheCap) {
    PcmBuffer buffer;
    constexpr int kBlocks = 2000;
    std::thread capture([&] {
        for (int i = 0; i < kBlocks; ++i) {
            // Block i carries 4i to 4i + 3, so the run counts from 0 to 7999 and a lost, doubled
            // or swapped value shows at its index. The total is below the capacity of 19200, so
            // the cap itself cannot drop anything.
            buffer.append(ramp(2, static_cast<float>(i * 4)));
            while (buffer.size() > kPcmBufferCapacity / 2) std::this_thread::yield();
        }
        buffer.markEnded();
    });
    std::vector<float> received;
    std::uint32_t since = 0;
    for (;;) {
        const ChunkView view = readChunk(buffer.takeChunk(since));
        since = view.seq;
        // Samples are taken over before the flag is tested, because the flagged chunk can carry
        // the last of them.
        received.insert(received.end(), view.samples.begin(), view.samples.end());
        if (view.flags & kChunkEndedFlag) break;
    }
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    capture.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kBlocks * 4));
    for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], static_cast<float>(i));
}

// ---------------------------------------------------------------------------------------------
// The table and its commands

struct TableFixture : ::testing::Test {
    // The backend, the lines and their mutex are declared before `table` and so destroyed after
    // it, because the table refers to the backend and its callback writes to the other two.
    FakeAudioBackend backend;
    std::vector<std::string> diagnostics;
    std::mutex diagnosticsMutex;
    // The lookup has three answers: an owner, process 0 for a window whose owner is not known, and
    // nothing for an id that is no window. "app" must report the last two differently.
    AudioTable table{backend,
                     [](std::uint32_t id) -> std::optional<ProcessId> {
                         if (id == kWindow) return kWindowOwner;
                         if (id == kUnownedWindow) return ProcessId{0};
                         return std::nullopt;
                     },
                     kHost,
                     [this](std::string_view line) {
                         std::lock_guard lock(diagnosticsMutex);
                         diagnostics.emplace_back(line);
                     }};
};

struct ModeCase {
    const char* mode;
    std::uint32_t sourceId;
    std::string error;     // empty: starts
    LoopbackTarget target; // when it starts
};

class ModeTable : public TableFixture, public ::testing::WithParamInterface<ModeCase> {};

// "system" must aim at the host with includeTree false, meaning everything but the host's tree,
// whatever the source id is. "app" must aim at the window's owner with includeTree true.
TEST_P(ModeTable, NormalisesTheModeAndPicksTheTarget) {
    const ModeCase& c = GetParam();
    const std::string error = errorOf([&] { table.start(c.sourceId, c.mode); });
    if (c.error.empty()) {
        EXPECT_EQ(error, "(no error)");
        ASSERT_EQ(backend.targets.size(), 1U);
        EXPECT_EQ(backend.targets[0], c.target);
        EXPECT_EQ(table.sessionCount(), 1U);
    } else {
        // The refusal has to come before the backend is opened and before a session is stored, so
        // both stay empty.
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(backend.targets.empty()); // nothing else happened
        EXPECT_EQ(table.sessionCount(), 0U);
    }
}

// Blanks at the ends and letter case do not matter, but a blank inside does: "sys tem" is refused.
// kUnownedWindow fails for "app" and starts for "system", which does not need an owner.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTable,
                         ::testing::Values(ModeCase{"system", kMonitor, "", {kHost, false}},
                                           ModeCase{"  system\t", kMonitor, "", {kHost, false}},
                                           ModeCase{"SyStEm", kWindow, "", {kHost, false}},
                                           ModeCase{"APP", kWindow, "", {kWindowOwner, true}},
                                           ModeCase{" app ", kWindow, "", {kWindowOwner, true}},
                                           ModeCase{"app", kMonitor, "Окно не найдено", {}},
                                           ModeCase{"app", 0x40000009, "Окно не найдено", {}},
                                           ModeCase{"app", kUnownedWindow,
                                                    "AUDIO_UNAVAILABLE: рабочий стол не сообщает, какой программе принадлежит окно", {}},
                                           ModeCase{"system", kUnownedWindow, "", {kHost, false}},
                                           ModeCase{"window", kWindow, "Неизвестный режим звука", {}},
                                           ModeCase{"", kMonitor, "Неизвестный режим звука", {}},
                                           ModeCase{"sys tem", kMonitor, "Неизвестный режим звука", {}}));

TEST_F(TableFixture, CaptureThreadIsNamedAfterTheSource) {
    table.start(7, "system");
    ASSERT_EQ(backend.threadNames.size(), 1U);
    EXPECT_EQ(backend.threadNames[0], "screen-audio-7");
}

TEST_F(TableFixture, ChunksComeFromTheRunningCaptureAndStopEndsIt) {
    EXPECT_EQ(errorOf([&] { table.chunk(kMonitor, 0); }), "Захват звука не запущен");
    table.start(kMonitor, "system");
    EXPECT_EQ(table.chunk(kMonitor, 0), Bytes({0, 0, 0, 0}));
    backend.play(ramp(4800));
    const ChunkView view = readChunk(table.chunk(kMonitor, 0));
    EXPECT_EQ(view.seq, 1U);
    EXPECT_EQ(view.samples.size(), 9600U);
    EXPECT_EQ(view.flags, 0U);

    table.stop(kMonitor);
    EXPECT_EQ(backend.stoppedStreams(), 1);
    EXPECT_EQ(table.sessionCount(), 0U);
    // Stopping removes the session, so the answer is that no capture runs. SOURCE_CLOSED belongs
    // to a capture that ended by itself and is still in the table.
    EXPECT_EQ(errorOf([&] { table.chunk(kMonitor, 1); }), "Захват звука не запущен");
    table.stop(kMonitor); // no session: nothing to do
}

TEST_F(TableFixture, ACaptureThatEndsReportsItThroughItsChunks) {
    table.start(kMonitor, "system");
    backend.play(ramp(10));
    backend.endCapture("захват звука демонстрации: устройство сброшено");
    // Wait for the thread to mark the end: the end shows in the next chunk that carries a header.
    ChunkView view;
    std::uint32_t since = 0;
    std::vector<float> received;
    // The 10 frames and the end may come in one chunk or in several, depending on when the polls
    // fall. Collecting until the flag shows makes the total of 20 values independent of that
    // split.
    do {
        view = readChunk(table.chunk(kMonitor, since));
        since = view.seq;
        received.insert(received.end(), view.samples.begin(), view.samples.end());
    } while ((view.flags & kChunkEndedFlag) == 0);
    EXPECT_EQ(received.size(), 20U);
    EXPECT_EQ(errorOf([&] { table.chunk(kMonitor, since); }), "SOURCE_CLOSED");
    EXPECT_EQ(table.sessionCount(), 1U); // kept until stopped
    {
        std::lock_guard lock(diagnosticsMutex);
        EXPECT_EQ(diagnostics, std::vector<std::string>{"захват звука демонстрации: устройство сброшено"});
    }
    table.stop(kMonitor);
    EXPECT_EQ(table.sessionCount(), 0U);
}

TEST_F(TableFixture, SecondStartReplacesTheFirst) {
    table.start(kMonitor, "system");
    backend.play(ramp(10));
    table.start(kMonitor, "system");
    EXPECT_EQ(backend.stoppedStreams(), 1);
    backend.waitRunning(1);
    EXPECT_EQ(table.chunk(kMonitor, 0), Bytes({0, 0, 0, 0})); // a new buffer, seq from 0
}

TEST_F(TableFixture, UnknownModeLeavesTheRunningCaptureAlone) {
    table.start(kWindow, "app");
    // The mode is checked before the old session is touched, so a bad second start does not cost
    // the running capture.
    EXPECT_EQ(errorOf([&] { table.start(kWindow, "window"); }), "Неизвестный режим звука");
    EXPECT_EQ(backend.stoppedStreams(), 0);
    EXPECT_EQ(table.sessionCount(), 1U);
}

struct StartFailureCase {
    const char* name;
    std::optional<std::string> openError;
    bool hang;
    std::string answer;
    friend void PrintTo(const StartFailureCase& c, std::ostream* out) { *out << c.name; }
};

class StartFailure : public TableFixture, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailure, AnswersAudioUnavailableAndKeepsNothing) {
    backend.openError = GetParam().openError;
    backend.hangUntilStopped = GetParam().hang;
    table.setStartTimeoutForTest(std::chrono::milliseconds(100));
    EXPECT_EQ(errorOf([&] { table.start(kMonitor, "system"); }), GetParam().answer);
    EXPECT_EQ(table.sessionCount(), 0U);
    EXPECT_EQ(errorOf([&] { table.chunk(kMonitor, 0); }), "Захват звука не запущен");
}

// The reason is trimmed before it is appended: "  Access denied \n" becomes "Access denied". When
// nothing is left of it, the answer is the bare code without a colon.
INSTANTIATE_TEST_SUITE_P(Starts, StartFailure,
                         ::testing::Values(StartFailureCase{"no_server", "Connection refused", false,
                                                            "AUDIO_UNAVAILABLE: Connection refused"},
                                           StartFailureCase{"description_trimmed", "  Access denied \n", false,
                                                            "AUDIO_UNAVAILABLE: Access denied"},
                                           StartFailureCase{"empty_description", " ", false, "AUDIO_UNAVAILABLE"},
                                           StartFailureCase{"no_report_in_time", std::nullopt, true,
                                                            "AUDIO_UNAVAILABLE: таймаут запуска"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Concurrent starts, polls and stops of a few ids: no race, no session left behind.
TEST_F(TableFixture, ConcurrentCommandsKeepTheTableConsistent) {
    std::vector<std::thread> callers;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        // Each thread keeps to its own id, so its polls find the session it has just started,
        // while the table is shared by all three. A CommandError here would leave the thread
        // function and terminate the program.
        callers.emplace_back([this, id] {
            for (int round = 0; round < 20; ++round) {
                table.start(id, "system");
                for (int poll = 0; poll < 5; ++poll) (void)table.chunk(id, 0);
                table.stop(id);
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(table.sessionCount(), 0U);
}

// The three commands through a command table: argument names and the byte answer.
struct RecordingTable final : CommandTable {
    std::map<std::string, Handler> handlers;
    // A second handler under the same name would replace the first, so the count of three checked
    // below also means three different names.
    void add(std::string name, Handler handler) override { handlers[std::move(name)] = std::move(handler); }
};

// Runs one bound command with its arguments as JSON text, decoded by the bridge's own decoder.
Answer call(RecordingTable& commands, const std::string& name, const std::string& args) {
    // `decoded` lives until the handler has returned. For a name that was not bound, `at` throws
    // std::out_of_range, which errorOf does not catch.
    JsonArgs decoded(name, parseArgs(name, args));
    return commands.handlers.at(name)(decoded, CallContext{name, "main"});
}

TEST_F(TableFixture, CommandsAreBoundByTheirNames) {
    RecordingTable commands;
    bindScreenAudioCommands(commands, table);
    ASSERT_EQ(commands.handlers.size(), 3U);
    EXPECT_EQ(std::get<Json>(call(commands, "start_screen_audio", R"({"sourceId":1,"mode":"system"})")), Json(nullptr));
    EXPECT_EQ(std::get<Bytes>(call(commands, "screen_audio_chunk", R"({"sourceId":1,"since":0})")),
              Bytes({0, 0, 0, 0}));
    // The extra `since` is ignored: strict decoding concerns the arguments a command asks for, not
    // additional ones.
    EXPECT_EQ(std::get<Json>(call(commands, "stop_screen_audio", R"({"sourceId":1,"since":3})")), Json(nullptr));
    // Arguments are decoded in order, strictly: the first bad one names itself.
    EXPECT_NE(
        errorOf([&] { call(commands, "start_screen_audio", R"({"sourceId":-1,"mode":"system"})"); }).find("sourceId"),
        std::string::npos);
    EXPECT_NE(errorOf([&] { call(commands, "start_screen_audio", R"({"sourceId":1,"mode":3})"); }).find("mode"),
              std::string::npos);
    EXPECT_EQ(table.sessionCount(), 0U);
}

// ---------------------------------------------------------------------------------------------
// Process trees and the mixer

struct FakeTree final : ProcessTree {
    std::map<ProcessId, ProcessId> parents;
    ProcessId self() override { return kHost; }
    std::optional<ProcessId> parentOf(ProcessId process) override {
        // A process without an entry has no known parent, which ends a walk up the tree. 999 in
        // the cases below is such a process.
        const auto found = parents.find(process);
        if (found == parents.end()) return std::nullopt;
        return found->second;
    }
};

struct TreeCase {
    LoopbackTarget target;
    std::optional<ProcessId> process;
    bool captured;
    friend void PrintTo(const TreeCase& c, std::ostream* out) {
        *out << (c.target.includeTree ? "tree of " : "all but tree of ") << c.target.process << ", process "
             << (c.process ? std::to_string(*c.process) : "unknown");
    }
};

class TreeMembership : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeMembership, DecidesWhoseSoundIsCaptured) {
    // 1 ← 100 (host) ← 101 ← 102;  1 ← 200 (app) ← 201;  1 ← 300;  cycle 400 ↔ 401
    FakeTree tree;
    // Entries map child to parent, so 102 reaches the host 100 through 101. 400 and 401 name each
    // other: a walk that stopped only at the target or at a missing parent would never finish.
    tree.parents = {{100, 1}, {101, 100}, {102, 101}, {200, 1}, {201, 200}, {300, 1}, {1, 0}, {400, 401}, {401, 400}};
    EXPECT_EQ(capturesProcess(GetParam().target, tree, GetParam().process), GetParam().captured);
}

// A process that is unknown or leads nowhere is not shown to be in either tree, so the kind of
// target decides: {200, true} leaves it out, {100, false} takes it.
INSTANTIATE_TEST_SUITE_P(Trees, TreeMembership,
                         ::testing::Values(TreeCase{{200, true}, 200, true}, TreeCase{{200, true}, 201, true},
                                           TreeCase{{200, true}, 300, false}, TreeCase{{200, true}, 102, false},
                                           TreeCase{{200, true}, std::nullopt, false},
                                           TreeCase{{200, true}, 400, false}, TreeCase{{100, false}, 100, false},
                                           TreeCase{{100, false}, 102, false}, TreeCase{{100, false}, 201, true},
                                           TreeCase{{100, false}, 999, true},
                                           TreeCase{{100, false}, std::nullopt, true}));

TEST(StreamMixer, SumsStreamsFrameByFrame) {
    StreamMixer mixer;
    mixer.add(1);
    mixer.add(2);
    std::vector<float> out;
    // Stream 1 writes three frames and stream 2 later two. A frame is ready once both have written
    // it, so two frames of 1 + 2 come out and the third waits. Removing stream 2 ends the wait and
    // the third follows with the value 1. drainReady appends, so `out` keeps the earlier frames.
    mixer.write(1, std::vector<float>{1, 1, 1, 1, 1, 1});
    mixer.drainReady(out);
    EXPECT_TRUE(out.empty()); // stream 2 has not written these frames yet
    mixer.write(2, std::vector<float>{2, 2, 2, 2});
    mixer.drainReady(out);
    EXPECT_EQ(out, (std::vector<float>{3, 3, 3, 3}));
    mixer.remove(2);
    mixer.drainReady(out);
    EXPECT_EQ(out, (std::vector<float>{3, 3, 3, 3, 1, 1}));
}

TEST(StreamMixer, AStreamFarBehindNoLongerHoldsTheOthersBack) {
    StreamMixer mixer;
    mixer.add(1);
    mixer.add(2); // never writes (a paused player)
    std::vector<float> out;
    mixer.write(1, ramp(StreamMixer::kMaxLagFrames));
    mixer.drainReady(out);
    EXPECT_TRUE(out.empty());
    // At a lag of exactly kMaxLagFrames the mixer still waits for stream 2. One frame more and all
    // that stream 1 has written comes out at once.
    mixer.write(1, ramp(1));
    mixer.drainReady(out);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(StreamMixer::kMaxLagFrames + 1) * 2);
    // Stream 2 continues from the handed-out position.
    mixer.write(1, std::vector<float>{1, 1});
    mixer.write(2, std::vector<float>{2, 2});
    out.clear();
    mixer.drainReady(out);
    // The first frame of stream 2 meets the newest one of stream 1, 1 + 2 = 3, and is not counted
    // against frame 0, which has long been handed out.
    EXPECT_EQ(out, (std::vector<float>{3, 3}));
}

} // namespace
} // namespace kelvra
