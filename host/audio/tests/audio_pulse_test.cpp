// Sound capture against a real PulseAudio server: the session's server (PULSE_SERVER, null sink
// "kelvra_null") with tone players, and private servers for the failure cases; and against a
// private PipeWire daemon with WirePlumber and PipeWire's PulseAudio server, where a native
// PipeWire player plays beside a PulseAudio-API one.
//
// Four tones play at once: the shared window's owner (440 Hz) and its child (660 Hz), another
// program (1 000 Hz), and this test process itself, standing for the host (1 500 Hz).
#include "audio/audio_capture.h"
#include "audio/audio_commands.h"
#include "screen/screen_commands.h"
#include "audio/tests/tone.h"

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using testing::toneShare;

// No tone is a whole multiple of another, and each completes whole cycles in the default window of
// 24000 samples, half a second: 440 Hz gives 220 cycles, 1250 Hz gives 625.
constexpr double kOwnerHz = 440, kChildHz = 660, kOtherHz = 1000, kHostHz = 1500, kLateHz = 1250;
// The two limits are 25 times apart, so a doubtful result fails either way: a share of 0.01 is
// neither present nor absent.
constexpr double kPresent = 0.05; // share of the captured power at a tone that is played
constexpr double kAbsent = 0.002; // at most this share at a tone that must not be there

// Starts a program with some environment entries replaced; its stdout goes to a pipe when `output`
// is given, its stderr to `errorLog` when given.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& envOverrides = {},
            int* output = nullptr, const std::string& errorLog = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Overrides go in first, then those inherited entries whose name is not overridden. The key
    // includes the "=", so an override of "PULSE_SERVER=" does not also drop a longer name that
    // begins the same way. An override such as "DISPLAY=" sets the variable to an empty text, it
    // does not remove it.
    std::vector<std::string> envStrings(envOverrides);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('=') + 1);
        const bool overridden = std::any_of(envOverrides.begin(), envOverrides.end(),
                                            [&](const std::string& o) { return o.rfind(key, 0) == 0; });
        if (!overridden) envStrings.push_back(entry);
    }
    std::vector<char*> env;
    // Pointers are taken only now that envStrings is complete. Taken while it was still growing,
    // they could dangle, since a vector moves its strings when it reallocates.
    for (auto& e : envStrings) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (output != nullptr) {
        // With O_CLOEXEC the child inherits neither original end of the pipe. The copy that
        // adddup2 puts on descriptor 1 does not have that flag, so it survives the exec as the
        // program's stdout.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
        // The parent must give up its write end, or reading would never meet the end of the stream
        // after the program has closed its own. The read end passes to the caller, who closes it.
        close(pipeFds[1]);
        *output = pipeFds[0];
    }
    // posix_spawnp returns the error number itself and does not report through errno, so the test
    // is on rc.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Sends the signal and then blocks until the process is reaped, so it works only for direct
// children of this process. Player and NativePlayer processes are not, and wait in their
// destructors in another way.
void stopProcess(pid_t pid, int signal = SIGTERM) {
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
}

// A tone player process, stopped (with its child) when the object goes. It is no descendant of
// this process (which stands for the host), so "system" may capture it.
class Player {
public:
    explicit Player(std::vector<std::string> args) {
        args.insert(args.begin(), {KELVRA_TONE_PLAYER, "--detach"});
        int output = -1;
        const pid_t starter = spawn(args, {}, &output);
        // The process started here exits after detaching the player, which keeps the pipe and
        // reports on it. Reaping the starter leaves no zombie behind.
        waitpid(starter, nullptr, 0);
        // Blocks until the player has connected its stream (or died).
        const std::string pid = readLine(output);
        const std::string state = readLine(output);
        close(output);
        pid_ = static_cast<pid_t>(std::atoi(pid.c_str()));
        // If the player died early, the pipe ends, the line is empty and atoi gives 0. Throwing
        // here also means that the destructor never calls kill with 0 or a negative number, which
        // would address whole groups of processes.
        if (pid_ <= 0 || state != "playing") throw std::runtime_error("tone player did not start");
    }
    ~Player() {
        kill(pid_, SIGTERM);
        // Not our child: wait until it is gone (or a zombie of its new parent).
        for (;;) {
            // The state letter follows the program name in brackets, so ") Z" marks a zombie. A
            // file that cannot be read means that the process is gone. waitpid is no help here, as
            // it accepts only this process's children.
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string line;
            if (!std::getline(stat, line) || line.find(") Z") != std::string::npos) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    // A copy would signal and await the same process a second time, when its number may already
    // belong to another one.
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    ProcessId pid() const { return static_cast<ProcessId>(pid_); }

private:
    // Reads byte by byte so that nothing after the newline is consumed; the next call then finds
    // its own line intact. End of stream or an error returns what has come so far.
    static std::string readLine(int fd) {
        std::string line;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    pid_t pid_ = -1;
};

// This process's own playback: the sound of the host, which "system" must never take.
class HostTone {
public:
    HostTone() {
        thread_ = std::thread([this] {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
            int error = 0;
            pa_simple* out = pa_simple_new(nullptr, "host", PA_STREAM_PLAYBACK, nullptr, "host tone", &spec, nullptr,
                                           nullptr, &error);
            {
                // Both flags change under the lock, so once the constructor sees done_ it also
                // sees the matching connected_. Waiting for done_ and not for connected_ lets it
                // wake when the connection fails too.
                std::lock_guard lock(mutex_);
                connected_ = out != nullptr;
                done_ = true;
            }
            ready_.notify_all();
            if (out == nullptr) return;
            // 960 values are 480 stereo frames, or 10 ms. The loop looks at stop_ once per block,
            // which keeps the destructor's join short.
            std::vector<float> block(960);
            double phase = 0;
            while (!stop_.load()) {
                for (std::size_t i = 0; i < block.size(); i += 2) {
                    block[i] = block[i + 1] = static_cast<float>(0.25 * std::sin(phase));
                    // The phase carries over from block to block, so the tone has no jumps that
                    // would spread its power to other frequencies. At 1500 Hz and 48000 frames per
                    // second a cycle takes 32 frames. Wrapping at 2 * pi keeps the number small.
                    phase = std::fmod(phase + 2 * M_PI * kHostHz / 48000.0, 2 * M_PI);
                }
                // The write blocks while the server's buffer is full, which paces the loop without
                // a sleep.
                if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) break;
            }
            pa_simple_free(out);
        });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return done_; });
        if (!connected_) throw std::runtime_error("host tone: no sound server");
    }
    ~HostTone() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    bool done_ = false;
    bool connected_ = false;
    std::thread thread_;
};

// The exit status is dropped and a shell that cannot start gives an empty text. Callers that need
// to know about success therefore add "&& echo up" and compare the output. The command inherits
// this process's environment, so a changed PULSE_SERVER also steers pactl.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

// Sink input index → sink index, from `pactl list short sink-inputs`.
std::map<std::string, std::string> sinkInputPlacement() {
    std::map<std::string, std::string> out;
    std::istringstream lines(run("pactl list short sink-inputs"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, sink;
        if (fields >> index >> sink) out[index] = sink;
    }
    return out;
}

// Every stream of `before` that still exists plays on the same sink (tests running beside this
// one may add and remove streams of their own).
void expectNoStreamMoved(const std::map<std::string, std::string>& before) {
    const auto now = sinkInputPlacement();
    for (const auto& [index, sink] : before) {
        // A stream that has ended is skipped and one that began after `before` is not looked at; a
        // difference in sink is the one thing reported.
        const auto found = now.find(index);
        if (found != now.end()) {
            EXPECT_EQ(found->second, sink) << "sink input " << index << " was moved";
        }
    }
}

// Polls the capture every 20 ms and keeps the newest `window` of left-channel samples until
// `done` holds for them or the deadline passes.
std::vector<float> captureUntil(AudioTable& table, std::uint32_t id,
                                const std::function<bool(std::span<const float>)>& done, std::size_t window = 24000,
                                std::chrono::seconds limit = 15s) {
    std::vector<float> mono;
    std::uint32_t since = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const ChunkView view = readChunk(table.chunk(id, since));
        since = view.seq;
        // Samples come in left and right pairs, so stepping by two keeps the left one: values 0,
        // 1, 2, 3 give 0 and 2.
        for (std::size_t i = 0; i + 1 < view.samples.size(); i += 2) mono.push_back(view.samples[i]);
        if (mono.size() > window) mono.erase(mono.begin(), mono.end() - static_cast<std::ptrdiff_t>(window));
        // `done` is asked only about a full window, never about the first few samples, whose
        // shares would say little. Older sound drops out at the front, so the silence before a
        // stream was found does not weigh on the result for long.
        if (mono.size() == window && done(mono)) return mono;
        std::this_thread::sleep_for(20ms); // the page's poll period
    }
    // On a timeout the last samples are returned without an exception, so the caller's own
    // expectations fail and show the measured shares.
    return mono;
}

// The id the window registry gave the window titled `title`, once a listing shows it.
std::uint32_t listedWindow(ScreenCapture& capture, const std::string& title) {
    // A window shows up in the listing some time after its program has started, hence the polling.
    // The title must match exactly and the source must be a window, so a monitor of the same name
    // is passed over.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const CaptureSource& source : capture.listSources()) {
            if (source.window && source.name == title) return source.id;
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("window not listed: " + title);
}

class SessionServer : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does.
        // It then resets two empty optionals, which does nothing.
        if (std::getenv("PULSE_SERVER") == nullptr || std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs the desktop session's PulseAudio and X server (host/scripts/test.sh)";
        }
        screen_.emplace();
        audio_.emplace();
    }
    void TearDown() override {
        audio_.reset();
        screen_.reset();
    }
    ScreenCapture& screen() { return screen_->service(); }
    AudioTable& audio() { return audio_->table(); }

private:
    // As in the host: the sound table beside the capture core, the sound table ending first.
    std::optional<PlatformScreenCapture> screen_;
    std::optional<PlatformScreenAudio> audio_;
};

TEST_F(SessionServer, AppCapturesTheWindowsProcessTreeOnlyAndSystemAllButTheHost) {
    // The process number keeps the title apart from windows of other test runs on the same
    // desktop.
    const std::string title = "tone window " + std::to_string(getpid());
    Player owner({"--window", title, std::to_string(kOwnerHz), std::to_string(kChildHz)});
    Player other({std::to_string(kOtherHz)});
    HostTone host;
    const std::uint32_t window = listedWindow(screen(), title);
    // "app" captures the tree of the process recorded here. Were it a process other than the
    // player, the tone checks below would test the wrong tree.
    ASSERT_EQ(WindowRegistry::instance().lookupWindowProcess(window), owner.pid());
    // The owner's child connects on its own: wait for all four streams.
    std::map<std::string, std::string> placementBefore;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((placementBefore = sinkInputPlacement()).size() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(placementBefore.size(), 4U)
        << run("pactl list sink-inputs | grep -E 'Sink Input|process.id|application.name'");

    AudioTable& table = audio();
    table.start(window, "app");
    // The wait names only the tones that must be heard. The forbidden ones are then checked in
    // that same window, where the capture is known to work; in plain silence their absence would
    // prove nothing.
    const std::vector<float> app = captureUntil(table, window, [](std::span<const float> s) {
        return toneShare(s, kOwnerHz) > kPresent && toneShare(s, kChildHz) > kPresent;
    });
    EXPECT_GT(toneShare(app, kOwnerHz), kPresent);
    EXPECT_GT(toneShare(app, kChildHz), kPresent);
    EXPECT_LT(toneShare(app, kOtherHz), kAbsent);
    EXPECT_LT(toneShare(app, kHostHz), kAbsent);
    // The user still hears everything where it played: no stream was moved.
    expectNoStreamMoved(placementBefore);
    table.stop(window);

    constexpr std::uint32_t kMonitor = 1;
    // The spelling with blanks and a capital checks that the mode is normalised on the way to a
    // real server too.
    table.start(kMonitor, " System ");
    const std::vector<float> system = captureUntil(table, kMonitor, [](std::span<const float> s) {
        return toneShare(s, kOwnerHz) > kPresent && toneShare(s, kChildHz) > kPresent &&
               toneShare(s, kOtherHz) > kPresent;
    });
    EXPECT_GT(toneShare(system, kOwnerHz), kPresent);
    EXPECT_GT(toneShare(system, kChildHz), kPresent);
    EXPECT_GT(toneShare(system, kOtherHz), kPresent);
    EXPECT_LT(toneShare(system, kHostHz), kAbsent);
    expectNoStreamMoved(placementBefore);
    table.stop(kMonitor);
    EXPECT_EQ(table.sessionCount(), 0U);
}

TEST_F(SessionServer, FollowsAStreamThatStartsDuringTheCapture) {
    AudioTable& table = audio();
    constexpr std::uint32_t kMonitor = 2;
    // The capture runs before the player exists, so the tone can be heard only if new streams are
    // picked up while it is running.
    table.start(kMonitor, "system");
    Player late({std::to_string(kLateHz)});
    const std::vector<float> captured =
        captureUntil(table, kMonitor, [](std::span<const float> s) { return toneShare(s, kLateHz) > kPresent; });
    EXPECT_GT(toneShare(captured, kLateHz), kPresent);
    table.stop(kMonitor);
}

// A private sound server, killed at will.
class PrivateServer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be writable and cannot be a
        // string literal.
        char pattern[] = "/tmp/kelvra-pulse-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = "unix:" + dir_ + "/native";
        // Away from the session's D-Bus, where the session's server holds the name.
        const std::vector<std::string> env{"PULSE_RUNTIME_PATH=" + dir_, "PULSE_STATE_PATH=" + dir_,
                                           "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="};
        // -n skips the default start-up script, so the server has just the two modules named here.
        // It stays in the foreground as a direct child, which makes pid_ the server itself:
        // stopProcess can kill and reap it. An idle time of -1 keeps it alive without clients.
        pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                      "--use-pid-file=no", "--log-target=stderr", "-L",
                      "module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native", "-L",
                      "module-null-sink sink_name=private_null"},
                     env, nullptr, dir_ + ".log");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (run("pactl -s " + socket_ + " info >/dev/null 2>&1 && echo up") != "up\n") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "private pulseaudio did not start: " << run("cat " + dir_ + ".log");
            std::this_thread::sleep_for(20ms);
        }
        // The old value is saved before it is replaced. From here on both the backend in this
        // process and the commands started through run() reach the private server.
        const char* previous = std::getenv("PULSE_SERVER");
        if (previous != nullptr) previousServer_ = previous;
        setenv("PULSE_SERVER", socket_.c_str(), 1);
    }
    void TearDown() override {
        if (previousServer_) {
            setenv("PULSE_SERVER", previousServer_->c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        // Tests that kill the server themselves set pid_ to -1. Without this check, kill(-1) would
        // signal every process the user is allowed to signal.
        if (pid_ > 0) stopProcess(pid_);
        std::filesystem::remove_all(dir_);
        std::filesystem::remove(dir_ + ".log");
    }

    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
    std::optional<std::string> previousServer_;
};

TEST_F(PrivateServer, ServerKilledMidCaptureEndsItWithItsDiagnosticLine) {
    const std::unique_ptr<ProcessTree> processes = makePlatformProcessTree();
    const std::unique_ptr<AudioBackend> backend = makePlatformAudioBackend();
    // Declared before the table so that they outlive it: the capture reports its end through the
    // callback, which writes here.
    std::mutex linesMutex;
    std::vector<std::string> lines;
    AudioTable table(
        *backend, [](std::uint32_t) { return std::nullopt; }, processes->self(),
        [&](std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        });
    table.start(1, "system");
    EXPECT_EQ(table.chunk(1, 0), Bytes({0, 0, 0, 0}));

    stopProcess(pid_, SIGKILL);
    pid_ = -1;
    ChunkView view;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture did not end";
        std::this_thread::sleep_for(20ms);
        view = readChunk(table.chunk(1, view.seq));
    } while ((view.flags & kChunkEndedFlag) == 0);
    // Nothing played on the private server, so no chunk with samples was numbered before and the
    // end marker is the first, seq 1.
    EXPECT_EQ(view.seq, 1U);
    try {
        table.chunk(1, view.seq);
        ADD_FAILURE() << "expected SOURCE_CLOSED";
    } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "SOURCE_CLOSED");
    }
    std::lock_guard lock(linesMutex);
    ASSERT_EQ(lines.size(), 1U);
    // Only the fixed beginning is compared, since the reason that follows it depends on how the
    // connection broke.
    EXPECT_EQ(lines[0].rfind("захват звука демонстрации остановлен: ", 0), 0U) << lines[0];
}

TEST_F(PrivateServer, NoSoundServerIsAudioUnavailableWithTheReason) {
    // The server is gone before the start, while PULSE_SERVER still names its socket, so the
    // connection attempt itself has to fail.
    stopProcess(pid_, SIGKILL);
    pid_ = -1;
    const std::unique_ptr<AudioBackend> backend = makePlatformAudioBackend();
    AudioTable table(
        *backend, [](std::uint32_t) { return std::nullopt; }, 1, [](std::string_view) {});
    try {
        table.start(1, "system");
        ADD_FAILURE() << "expected the start to fail";
    } catch (const CommandError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("AUDIO_UNAVAILABLE: ", 0), 0U) << text;
        EXPECT_GT(text.size(), std::string("AUDIO_UNAVAILABLE: ").size());
    }
    EXPECT_EQ(table.sessionCount(), 0U);
}


// A 16-bit mono WAV file of a sine tone, for players that read files.
void writeToneWav(const std::string& path, double hz, int seconds) {
    const std::uint32_t frames = 48000U * static_cast<std::uint32_t>(seconds);
    const std::uint32_t dataBytes = frames * 2;
    std::ofstream out(path, std::ios::binary);
    // The bytes are written as they lie in memory, which matches the little-endian WAV format on a
    // little-endian machine.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size counts what follows its own first 8 bytes: the header has 44 bytes, so 36 of
    // them plus the samples. For 30 s that is 1440000 frames, 2880000 data bytes and a size of
    // 2880036.
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);         // PCM
    u16(1);         // mono
    u32(48000);     // rate
    u32(48000 * 2); // bytes per second
    u16(2);         // block
    u16(16);        // bits
    out.write("data", 4);
    u32(dataBytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The peak of 8000 is about a quarter of the 16-bit range, far from clipping. The cast to
        // unsigned keeps the bit pattern of negative samples.
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * i / 48000.0))));
    }
}

// A native PipeWire player (pw-play) of a file, started so that it is no descendant of this process.
class NativePlayer {
public:
    NativePlayer(const std::string& file, const std::vector<std::string>& env) {
        int output = -1;
        // The shell puts pw-play in the background, prints its number and exits, which leaves the
        // player without a parent among this process's descendants. Its output goes to /dev/null,
        // so it does not hold the pipe open, and the path travels as $1, so blanks in it need no
        // quoting here.
        const pid_t shell = spawn({"sh", "-c", "pw-play \"$1\" </dev/null >/dev/null 2>&1 & echo $!", "sh", file}, env,
                                  &output);
        std::string line;
        char c = 0;
        while (read(output, &c, 1) == 1 && c != '\n') line += c;
        close(output);
        waitpid(shell, nullptr, 0);
        pid_ = static_cast<pid_t>(std::atoi(line.c_str()));
        if (pid_ <= 0) throw std::runtime_error("pw-play did not start");
    }
    ~NativePlayer() {
        kill(pid_, SIGTERM);
        for (;;) {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string text;
            if (!std::getline(stat, text) || text.find(") Z") != std::string::npos) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    NativePlayer(const NativePlayer&) = delete;
    NativePlayer& operator=(const NativePlayer&) = delete;
    ProcessId pid() const { return static_cast<ProcessId>(pid_); }

private:
    pid_t pid_ = -1;
};

// A private PipeWire daemon, WirePlumber and PipeWire's PulseAudio server (its configuration file
// named by KELVRA_PIPEWIRE_PULSE_CONF) on a bus of their own, with a null sink as the default.
class PipeWireServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* conf = std::getenv("KELVRA_PIPEWIRE_PULSE_CONF");
        if (conf == nullptr) GTEST_SKIP() << "needs KELVRA_PIPEWIRE_PULSE_CONF (host/scripts/test.sh)";
        char pattern[] = "/tmp/kelvra-pipewire-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ + "/config");
        int busOut = -1;
        // dbus-daemon prints its address and process number, then forks into the background. The
        // process reaped below is just the starter; the bus is no child of this one and is known
        // by the printed number.
        const pid_t bus = spawn({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, {},
                                &busOut);
        const std::string address = readLine(busOut);
        busPid_ = std::atoi(readLine(busOut).c_str());
        close(busOut);
        waitpid(bus, nullptr, 0);
        ASSERT_FALSE(address.empty());
        env_ = {"XDG_RUNTIME_DIR=" + dir_,   "PIPEWIRE_RUNTIME_DIR=" + dir_,    "PULSE_RUNTIME_PATH=" + dir_ + "/pulse",
                "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_STATE_HOME=" + dir_ + "/state",
                "DBUS_SESSION_BUS_ADDRESS=" + address, "DISPLAY=",
                "PULSE_SERVER=unix:" + dir_ + "/pulse/native"};
        daemons_.push_back(spawn({"pipewire"}, env_, nullptr, dir_ + "/pipewire.log"));
        // WirePlumber and the PulseAudio server are clients of this daemon, so its socket has to
        // exist before they start.
        waitFor([&] { return std::filesystem::exists(dir_ + "/pipewire-0"); }, "pipewire");
        daemons_.push_back(spawn({"wireplumber"}, env_, nullptr, dir_ + "/wireplumber.log"));
        daemons_.push_back(spawn({"pipewire", "-c", conf}, env_, nullptr, dir_ + "/pipewire-pulse.log"));
        // This process's environment is still the old one at this point, so the private server's
        // settings are put in front of each pactl command.
        const std::string pactl = "env " + envPrefix() + " pactl ";
        waitFor([&] { return run(pactl + "info >/dev/null 2>&1 && echo up") == "up\n"; }, "pipewire-pulse");
        // pactl prints the index of the module it loaded, so an empty output means that there is
        // no sink.
        ASSERT_NE(run(pactl + "load-module module-null-sink sink_name=kelvra_null rate=48000 channels=2"), "");
        run(pactl + "set-default-sink kelvra_null");
        for (const std::string& entry : env_) {
            const std::size_t eq = entry.find('=');
            const std::string key = entry.substr(0, eq);
            // nullopt records that the variable was not set, so TearDown removes it again and does
            // not leave an empty one. The copy must be made before setenv, which may invalidate
            // the pointer from getenv.
            if (const char* old = std::getenv(key.c_str())) saved_.emplace_back(key, old);
            else saved_.emplace_back(key, std::nullopt);
            setenv(key.c_str(), entry.c_str() + eq + 1, 1);
        }
    }
    void TearDown() override {
        for (const auto& [key, value] : saved_) {
            if (value) setenv(key.c_str(), value->c_str(), 1);
            else unsetenv(key.c_str());
        }
        // Stopped in reverse order, the clients go before the daemon they are connected to. After
        // a skipped SetUp the list is empty, busPid_ is -1 and dir_ is empty, so nothing is
        // signalled or deleted.
        for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) stopProcess(*it);
        if (busPid_ > 0) kill(busPid_, SIGTERM);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string envPrefix() const {
        std::string out;
        // Single quotes keep the shell from interpreting characters in the values, such as a
        // semicolon in the bus address.
        for (const std::string& e : env_) out += "'" + e + "' ";
        return out;
    }
    void waitFor(const std::function<bool()>& ready, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error(what + " did not start: " + run("cat " + dir_ + "/*.log"));
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    static std::string readLine(int fd) {
        std::string line;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    std::string dir_;
    std::vector<std::string> env_;
    std::vector<pid_t> daemons_;
    pid_t busPid_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PipeWireServer, AppCapturesOnePlayerOfEitherKindAndSystemBothButTheHost) {
    constexpr double kNativeHz = 440, kPulseHz = 1000;
    // The file lasts 30 s and is played once, so the cases below have to collect their windows
    // before it ends.
    writeToneWav(dir_ + "/native.wav", kNativeHz, 30);
    NativePlayer native(dir_ + "/native.wav", env_);
    Player pulse({std::to_string(kPulseHz)});
    HostTone host;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A process number says only that a player was launched. Three sink inputs show that the
    // native player, the PulseAudio one and the host tone are all connected.
    while (sinkInputPlacement().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(sinkInputPlacement().size(), 3U) << run("pactl list sink-inputs");

    const std::unique_ptr<ProcessTree> processes = makePlatformProcessTree();
    const std::unique_ptr<AudioBackend> backend = makePlatformAudioBackend();
    // Window 0x40000001 belongs to the native player, 0x40000002 to the PulseAudio-API one.
    const std::map<std::uint32_t, ProcessId> owners{{0x40000001, native.pid()}, {0x40000002, pulse.pid()}};
    AudioTable table(
        *backend,
        [&](std::uint32_t id) -> std::optional<ProcessId> {
            const auto it = owners.find(id);
            if (it == owners.end()) return std::nullopt;
            return it->second;
        },
        processes->self(), [](std::string_view) {});

    struct Case {
        std::uint32_t source;
        const char* mode;
        std::vector<double> present, absent;
    };
    const Case cases[] = {
        {0x40000001, "app", {kNativeHz}, {kPulseHz, kHostHz}},
        {0x40000002, "app", {kPulseHz}, {kNativeHz, kHostHz}},
        {1, "system", {kNativeHz, kPulseHz}, {kHostHz}},
        // Started again at once: the native player's stream is captured again.
        {0x40000001, "app", {kNativeHz}, {kPulseHz, kHostHz}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.source) + " case " + std::to_string(&c - cases));
        table.start(c.source, c.mode);
        const std::vector<float> captured = captureUntil(table, c.source, [&](std::span<const float> s) {
            // The predicate asks for the tones that must be present; the absent ones are checked
            // afterwards in the same window.
            return std::all_of(c.present.begin(), c.present.end(), [&](double hz) { return toneShare(s, hz) > kPresent; });
        });
        for (const double hz : c.present) EXPECT_GT(toneShare(captured, hz), kPresent) << hz << " Hz";
        for (const double hz : c.absent) EXPECT_LT(toneShare(captured, hz), kAbsent) << hz << " Hz";
        // Stopped before the next case, so the last one, which uses the first window again, opens
        // a new capture and does not replace a running one.
        table.stop(c.source);
    }
}

} // namespace
} // namespace kelvra
