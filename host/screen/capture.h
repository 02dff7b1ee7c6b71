// Capture sessions: one capture thread per shared source that paces, scales and encodes frames into
// the session's frame slot, and the capture service that holds the session table. Platform-neutral,
// over the platform's `CaptureBackend`.
#pragma once

#include "bridge/command.h"
#include "screen/encode.h"
#include "screen/frame_slot.h"
#include "screen/seams.h"
#include "screen/sources.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvra {

struct CaptureParams {
    std::uint32_t maxWidth = 0;
    std::uint32_t maxHeight = 0;
    std::uint32_t fps = 1;     // 1…60
    std::uint8_t quality = 72; // 1…100
    static CaptureParams from(std::uint32_t maxWidth, std::uint32_t maxHeight, std::uint32_t fps,
                              std::optional<std::uint8_t> quality);
    std::chrono::milliseconds interval() const { return std::chrono::milliseconds(1000 / fps); }
    friend bool operator==(const CaptureParams&, const CaptureParams&) = default;
};

// State shared by a session's table entry and its capture thread.
struct SessionShared {
    std::atomic<bool> halt{false};
    std::atomic<bool> closed{false};
    FrameSlot slot;
};

// Per-session frame handling: pacing, then read-back, scaling, encoding and publishing. Every
// callback takes the handler's lock, so a session handles one event at a time.
class FrameHandler final : public CaptureEvents {
public:
    using Clock = std::function<SteadyClock::time_point()>;
    FrameHandler(const CaptureParams& params, std::shared_ptr<SessionShared> shared, Clock clock = {});

    void frameArrived(FrameSource& frame) override;
    void itemClosed() override;

    SteadyClock::time_point lastAccepted() const;

private:
    mutable std::mutex mutex_; // the handler lock; taken before the frame slot's lock
    const std::chrono::milliseconds interval_;
    const CaptureParams params_;
    const std::shared_ptr<SessionShared> shared_;
    const Clock clock_;
    SteadyClock::time_point lastAccepted_;
    EncodeScratch scratch_;
};

using DiagnosticSink = std::function<void(std::string_view line)>;
// Writes one line to standard error.
void writeDiagnosticLine(std::string_view line);

// The capture service: the three source commands and the three session commands. One per process
// in the host; tests make their own with fake seams. Thread-safe.
class ScreenCapture {
public:
    ScreenCapture(SourcePlatform& sources, CaptureBackend& backend, WindowRegistry& registry,
                  DiagnosticSink diagnostics = writeDiagnosticLine);
    ~ScreenCapture(); // stops every session
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Errors are thrown as CommandError with the text the page gets.
    std::vector<ScreenInfo> listScreens() { return sources_.listScreens(); }
    std::vector<CaptureSource> listSources() { return sources_.listSources(); }
    SourceBounds sourceBounds(std::uint32_t id) { return sources_.sourceBounds(id); }
    std::vector<WindowHandle> currentTopLevelWindows() { return sources_.currentTopLevelWindows(); }
    SystemChoice pickWithSystemDialog() { return sources_.pickWithSystemDialog(); }

    // The longest a frame request may wait for a new frame, whatever the page asks.
    static constexpr std::chrono::milliseconds kMaxFrameWait{100};

    void start(std::uint32_t id, const CaptureParams& params);
    // The session's frame record. With a `wait`, on a bridge thread: when the slot has nothing
    // other than `since`, waits for the next published frame up to `wait` (capped at kMaxFrameWait)
    // and answers unchanged after it. A wait ends at once when the session stops ("not started"),
    // its source closes ("SOURCE_CLOSED") or endFrameWaits() runs. No lock is held while it waits.
    Bytes frame(std::uint32_t id, std::uint32_t since, std::chrono::milliseconds wait = {});
    void stop(std::uint32_t id);
    // Ends every frame wait now and keeps later ones from sleeping (the host is quitting).
    void endFrameWaits();

    std::size_t sessionCount() const;
    // How long a stop waits for the capture thread (3 s); tests shorten it.
    void setStopTimeoutForTest(std::chrono::milliseconds timeout) { stopTimeout_ = timeout; }
    // How long a start waits for the capture thread's start report (5 s); tests shorten it.
    void setStartTimeoutForTest(std::chrono::milliseconds timeout) { startTimeout_ = timeout; }
    // How many frame requests of the session of `id` sleep in their wait now (0 without one).
    std::size_t frameWaitersForTest(std::uint32_t id) const;
    // The cap on a frame request's wait (kMaxFrameWait); tests change it.
    void setMaxFrameWaitForTest(std::chrono::milliseconds cap) { maxFrameWait_ = cap; }

private:
    struct CaptureThread;
    struct Session {
        CaptureParams params;
        std::shared_ptr<SessionShared> shared;
        std::shared_ptr<CaptureThread> thread;
    };

    void stopSession(Session session); // throws CommandError with the stop's answer
    // A thread whose start report did not come in time: joined in the background.
    static void abandonStartingThread(std::shared_ptr<CaptureThread> thread);

    SourceCatalog sources_;
    CaptureBackend& backend_;
    DiagnosticSink diagnostics_;
    std::chrono::milliseconds stopTimeout_{3000};
    std::chrono::milliseconds startTimeout_{5000};
    std::chrono::milliseconds maxFrameWait_{kMaxFrameWait};

    mutable std::mutex tableMutex_; // the capture table; taken before any frame slot's lock, never
                                    // held while a thread starts or stops or a frame request waits
    std::map<std::uint32_t, Session> table_;
    bool waitsEnded_ = false; // under tableMutex_
};

} // namespace kelvra
