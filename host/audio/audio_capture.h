// Sound capture for shared sources: one capture thread per source id, named "screen-audio-<id>",
// that fills the session's PcmBuffer with 48 kHz interleaved stereo float samples, and the table
// of running captures behind the three sound commands.
//
// "system" captures everything the system plays except the host's own process tree (the call's
// voices are never shared back); "app" only the process that owned the shared window when it was
// last listed, together with its descendants.
//
// Platform-neutral. The platform supplies an `AudioBackend` (the capture mechanism, run on the
// session's own thread) beside this file; `makePlatformAudioBackend()` returns this build's.
//
// Lock order: the audio table's lock, then a session's PcmBuffer lock. No lock is held while a
// capture thread starts or is joined.
#pragma once

#include "audio/pcm_buffer.h"
#include "audio/process_tree.h"
#include "bridge/command.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace kelvra {

// Whose sound to capture.
struct LoopbackTarget {
    ProcessId process = 0;
    bool includeTree = true; // true: only this tree ("app"); false: everything but this tree ("system")
    friend bool operator==(const LoopbackTarget&, const LoopbackTarget&) = default;
};

// Whether the sound of `process` (nothing when the stream does not say) belongs to the capture.
// A stream of unknown origin is part of "system" but never of one application.
bool capturesProcess(const LoopbackTarget& target, ProcessTree& tree, std::optional<ProcessId> process);

// A capture mechanism failure; what() is the system's description (may be empty).
class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The capture ended by itself after it had started; what() is the whole diagnostic line.
class AudioCaptureEnded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A running capture, opened and run on the session's capture thread.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Appends captured samples to `buffer` until `stop` is set (then returns; the flag is checked
    // at least every 30 ms). Throws AudioCaptureEnded when the capture cannot go on.
    virtual void run(PcmBuffer& buffer, const std::atomic<bool>& stop) = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Called on the new capture thread. Gives up (throwing AudioError) soon after `stop` is set.
    virtual std::unique_ptr<AudioStream> open(const LoopbackTarget& target, const std::atomic<bool>& stop) = 0;
};

// "system" or "app" from the page's word: white space trimmed, ASCII letters lower-cased.
std::string normaliseAudioMode(std::string_view mode);

// The table of sound captures and the three commands' behaviour. One per process in the host;
// tests make their own with fake seams. Thread-safe.
class AudioTable {
public:
    using WindowProcessLookup = std::function<std::optional<ProcessId>(std::uint32_t sourceId)>;
    using DiagnosticLine = std::function<void(std::string_view line)>;

    AudioTable(AudioBackend& backend, WindowProcessLookup lookupWindowProcess, ProcessId hostProcess,
               DiagnosticLine diagnostics);
    ~AudioTable(); // stops every capture
    AudioTable(const AudioTable&) = delete;
    AudioTable& operator=(const AudioTable&) = delete;

    // Errors are thrown as CommandError with the text the page gets.
    void start(std::uint32_t sourceId, std::string_view mode);
    Bytes chunk(std::uint32_t sourceId, std::uint32_t since);
    void stop(std::uint32_t sourceId);

    std::size_t sessionCount() const;
    // How long a start waits for the capture thread's report (4 s); tests shorten it.
    void setStartTimeoutForTest(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }

private:
    struct AudioSession {
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<PcmBuffer> buffer;
        std::thread thread;
    };
    LoopbackTarget targetFor(std::uint32_t sourceId, std::string_view mode) const;
    static void finish(AudioSession session);

    AudioBackend& backend_;
    WindowProcessLookup lookupWindowProcess_;
    ProcessId hostProcess_;
    DiagnosticLine diagnostics_;
    std::chrono::milliseconds startTimeout_{4000};

    mutable std::mutex mutex_; // the audio table; taken before a session's PcmBuffer lock
    std::map<std::uint32_t, AudioSession> sessions_;
};

// This build's capture mechanism.
std::unique_ptr<AudioBackend> makePlatformAudioBackend();

} // namespace kelvra
