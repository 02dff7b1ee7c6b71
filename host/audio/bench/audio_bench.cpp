// Sound capture cost figures (prints, never fails):
//   1. the chunk poll: one 20 ms poll with 20 ms of new sound, an empty poll, and a poll after
//      300 ms without one (the 200 ms cap);
//   2. the capture thread's CPU time per second of captured sound, while a child process plays a
//      tone into the sound server (needs PULSE_SERVER or a running server; skipped otherwise).
#include "audio/audio_capture.h"
#include "audio/pcm_buffer.h"

#include <pulse/simple.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelvra;
using Clock = std::chrono::steady_clock;

// Averages over all rounds, with the loop's own small overhead included in the figure.
template <typename F> double nanosecondsPer(int rounds, F&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) body();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

void pollFigures() {
    PcmBuffer buffer;
    // Sizes count single values: 20 ms × 48 frames × 2 channels = 1920, and 300 ms gives 28800 in
    // the same way.
    const std::vector<float> block20ms(1920, 0.25F);
    const std::vector<float> block300ms(28800, 0.25F);
    std::size_t bytes = 0;
    // Each round takes what it has just appended, so the buffer never builds up. A since of 0 is
    // enough because takeChunk() compares it only after the buffer is marked ended, which does not
    // happen here.
    const double full = nanosecondsPer(20000, [&] {
        buffer.append(block20ms);
        bytes += buffer.takeChunk(0).size();
    });
    // The loop above left the buffer empty, so each of these polls takes the short path that
    // returns just the sequence number.
    const double empty = nanosecondsPer(200000, [&] { bytes += buffer.takeChunk(0).size(); });
    const double capped = nanosecondsPer(2000, [&] {
        buffer.append(block300ms);
        bytes += buffer.takeChunk(0).size();
    });
    std::printf("chunk poll, 20 ms of sound (append + take, 7 692-byte record): %8.0f ns\n", full);
    std::printf("chunk poll, nothing new (4-byte record):                       %8.0f ns\n", empty);
    std::printf("chunk poll after 300 ms unpolled (append + take, 200 ms kept):  %8.0f ns\n", capped);
    // Printing the total uses the result of every poll, so the optimiser cannot discard the
    // measured work as unused.
    std::printf("(checksum %zu)\n", bytes);
}

// Nanoseconds on CPU of the thread called `name` in this process (schedstat), or -1.
long long threadCpuNanoseconds(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    long long result = -1;
    while (dirent* entry = readdir(tasks)) {
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(base + "/comm");
        std::string threadName;
        // An entry whose comm file cannot be read, such as a thread that has just ended, is
        // skipped like one with another name.
        if (!std::getline(comm, threadName) || threadName != name) continue;
        std::ifstream schedstat(base + "/schedstat");
        // The first field of schedstat is the thread's time on the CPU in nanoseconds; the
        // remaining fields are not read.
        schedstat >> result;
    }
    closedir(tasks);
    return result;
}

// Plays from a separate process because "app" mode captures by process tree. The parent gets the
// child's pid; the child never returns and plays until a write fails or it is killed.
pid_t startTone(double hz) {
    const pid_t child = fork();
    if (child != 0) return child;
    // Has the kernel kill the child when its parent dies, so an interrupted benchmark does not
    // leave a tone playing.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_simple* out =
        pa_simple_new(nullptr, "bench tone", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, nullptr);
    if (out == nullptr) _exit(1);
    // 960 values are 480 stereo frames, 10 ms per write.
    std::vector<float> block(960);
    double phase = 0;
    for (;;) {
        for (std::size_t i = 0; i < block.size(); i += 2) {
            block[i] = block[i + 1] = static_cast<float>(0.25 * std::sin(phase));
            // Wrapping at a full turn keeps the phase small and precise however long the tone
            // plays. At 440 Hz each frame adds about 0.0576 radians, so a cycle takes roughly 109
            // frames.
            phase = std::fmod(phase + 2 * M_PI * hz / 48000.0, 2 * M_PI);
        }
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), nullptr) < 0) _exit(1);
    }
}

void captureFigures(double seconds) {
    // The fork comes before the table starts a capture thread, since a forked child inherits only
    // the calling thread.
    const pid_t tone = startTone(440);
    const std::unique_ptr<AudioBackend> backend = makePlatformAudioBackend();
    constexpr std::uint32_t kWindow = 0x40000000;
    // The lookup ignores the window id and names the tone process as its owner. The host process
    // of 0 plays no part, because only "system" mode reads it.
    AudioTable table(
        *backend, [tone](std::uint32_t) { return static_cast<ProcessId>(tone); }, 0,
        [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
    try {
        table.start(kWindow, "app");
    } catch (const CommandError& e) {
        std::printf("capture: skipped (%s)\n", e.what());
        // The child has to be killed and reaped on this path too, or the tone would go on while
        // the benchmark finishes.
        kill(tone, SIGKILL);
        waitpid(tone, nullptr, 0);
        return;
    }
    // Wait for the tone to arrive, then measure over `seconds` of polling every 20 ms.
    std::uint32_t since = 0;
    std::size_t values = 0;
    // The tone may reach the server after the capture has started, so silence is polled through
    // for up to ten seconds before measuring begins.
    const auto waitLimit = Clock::now() + std::chrono::seconds(10);
    while (values == 0 && Clock::now() < waitLimit) {
        const ChunkView view = readChunk(table.chunk(kWindow, since));
        since = view.seq;
        values = view.samples.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string threadName = "screen-audio-10"; // "screen-audio-1073741824" as Linux keeps it
    const long long cpuStart = threadCpuNanoseconds(threadName);
    const auto wallStart = Clock::now();
    values = 0;
    double pollNs = 0;
    int polls = 0;
    while (Clock::now() - wallStart < std::chrono::duration<double>(seconds)) {
        // Only the table call is timed; decoding the record and sleeping stay outside the figure.
        const auto before = Clock::now();
        const Bytes record = table.chunk(kWindow, since);
        pollNs += std::chrono::duration<double, std::nano>(Clock::now() - before).count();
        ++polls;
        const ChunkView view = readChunk(record);
        since = view.seq;
        values += view.samples.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const long long cpuEnd = threadCpuNanoseconds(threadName);
    // Values are halved to frames and divided by the rate: 960000 values make 10 s of sound.
    const double audioSeconds = static_cast<double>(values) / 2.0 / 48000.0;
    std::printf("capture: %.2f s of sound in %.2f s wall, %d polls (%.0f ns each, through the table)\n", audioSeconds,
                wall, polls, pollNs / polls);
    // Without both CPU readings and some captured sound the ratio has no meaning, so the line is
    // left out.
    if (cpuStart >= 0 && cpuEnd >= 0 && audioSeconds > 0) {
        const double cpuMs = static_cast<double>(cpuEnd - cpuStart) / 1e6;
        // Dividing milliseconds by 10 and by wall seconds gives a percentage: 50 ms over 10 s is
        // 0.5 %, and with 10 s of sound captured it is 5 ms per second.
        std::printf("capture thread CPU: %.1f ms per second of sound (%.2f %% of one core)\n", cpuMs / audioSeconds,
                    cpuMs / 10.0 / wall);
    }
    table.stop(kWindow);
    kill(tone, SIGKILL);
    waitpid(tone, nullptr, 0);
}

} // namespace

int main(int argc, char** argv) {
    pollFigures();
    // The first argument sets the measuring time in seconds; without one it is ten.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    captureFigures(seconds);
}
