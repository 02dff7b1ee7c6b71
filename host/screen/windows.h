// Capture sources and capture sessions: the monitors and windows that can be shared, the ids the
// page uses for them, and one capture thread per shared source that paces, scales and encodes
// frames into the session's frame slot.
//
// Platform-neutral. Each platform supplies two seams beside this file: a `SourcePlatform`
// (monitor and window queries) and a `CaptureBackend` (the capture mechanism run on a session's
// own thread). `makePlatformSourcePlatform()` / `makePlatformCaptureBackend()` return this
// build's implementations.
#pragma once

#include "bridge/command.h"
#include "screen/encode.h"
#include "screen/frame_slot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvra {

// Source ids below this value are monitors (1-based position), from it up windows.
inline constexpr std::uint32_t kFirstWindowId = 0x40000000U;

inline constexpr bool isWindowId(std::uint32_t id) { return id >= kFirstWindowId; }

using WindowHandle = std::uint64_t;
using ProcessId = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Window ids

// Process-wide map between window handles, window ids and owning processes. Only grows: a handle
// keeps its id for the life of the process. Ids run from 0x40000000 and saturate at 0xFFFFFFFF.
class WindowRegistry {
public:
    WindowRegistry() = default;
    // Starts as if `issued` ids had been handed out already (tests of the saturation rule).
    explicit WindowRegistry(std::uint32_t issued) : counter_(issued) {}

    static WindowRegistry& instance();

    // A listing holds the registry's lock for its whole window scan.
    class Scan {
    public:
        // The id of `handle`, issuing the next id when it has none.
        std::uint32_t idFor(WindowHandle handle);
        // Records the handle and owning process now behind `id`.
        void refresh(std::uint32_t id, WindowHandle handle, ProcessId process);

    private:
        friend class WindowRegistry;
        explicit Scan(WindowRegistry& registry) : registry_(registry), lock_(registry.mutex_) {}
        WindowRegistry& registry_;
        std::unique_lock<std::mutex> lock_;
    };
    Scan beginScan() { return Scan(*this); }

    std::optional<WindowHandle> lookupWindow(std::uint32_t id) const;
    std::optional<ProcessId> lookupWindowProcess(std::uint32_t id) const;

private:
    struct Entry {
        WindowHandle handle;
        ProcessId process;
    };
    mutable std::mutex mutex_; // the registry's only lock; a scan holds it across platform queries
    std::uint32_t counter_ = 0;
    std::unordered_map<WindowHandle, std::uint32_t> byHandle_;
    std::unordered_map<std::uint32_t, Entry> byId_;
};

// ---------------------------------------------------------------------------------------------
// Sources

struct ScreenInfo {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

struct CaptureSource {
    bool window = false;
    std::uint32_t id = 0;
    std::string name;
    std::optional<std::string> appName;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false; // monitors only
    ProcessId pid = 0;    // windows only
};

// A rectangle in the platform's own desktop coordinates, right and bottom exclusive.
struct DesktopRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

struct SourceBounds {
    // Virtual-screen coordinates: the primary monitor's top-left corner is (0, 0), so a monitor left
    // of it has a negative x. Physical pixels.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The same corner in the platform's desktop coordinates (where a window is placed over it).
    std::int64_t desktopX = 0;
    std::int64_t desktopY = 0;
};

// One monitor as the platform enumerates it.
struct MonitorDesc {
    ScreenInfo info;                 // id = position + 1
    std::uint64_t handle = 0;        // the platform's key for this monitor
    std::optional<DesktopRect> rect; // absent when it cannot be read
};

// What the platform could read about one candidate window; a field that cannot be read keeps its
// default (empty title, size 0, process 0, not minimised, not hidden).
struct WindowFacts {
    std::string title; // UTF-8; empty when the title is not valid text
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ProcessId process = 0;
    bool minimised = false;
    bool hidden = false; // not shown although not minimised (another workspace, cloaked)
};

// A failed monitor or window enumeration; what() describes the failed call.
class EnumerationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Monitor and window queries of one platform. Every method may be called from any thread.
class SourcePlatform {
public:
    virtual ~SourcePlatform() = default;
    // In the system's enumeration order. Throws EnumerationError.
    virtual std::vector<MonitorDesc> monitors() = 0;
    // The candidate top-level windows (shown or minimised, not child or tool windows), in the
    // system's order. Throws EnumerationError.
    virtual std::vector<WindowHandle> topLevelWindows() = 0;
    virtual WindowFacts describeWindow(WindowHandle window) = 0;
    // The file name of the process's executable; nothing when it cannot be read.
    virtual std::optional<std::string> processImageName(ProcessId process) = 0;
    virtual std::optional<DesktopRect> windowRect(WindowHandle window) = 0;
    // The desktop point that is (0, 0) of the virtual screen (the primary monitor's corner).
    virtual std::pair<std::int64_t, std::int64_t> virtualOrigin() = 0;
    virtual ProcessId ownProcessId() = 0;
};

// ---------------------------------------------------------------------------------------------
// Capture sessions

struct CaptureParams {
    std::uint32_t maxWidth = 0;
    std::uint32_t maxHeight = 0;
    std::uint32_t fps = 1;       // 1…60
    std::uint8_t quality = 72;   // 1…100
    static CaptureParams from(std::uint32_t maxWidth, std::uint32_t maxHeight, std::uint32_t fps,
                              std::optional<std::uint8_t> quality);
    std::chrono::milliseconds interval() const { return std::chrono::milliseconds(1000 / fps); }
    friend bool operator==(const CaptureParams&, const CaptureParams&) = default;
};

// A text for the page (start failures) or for the diagnostic line (capture ended with an error).
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One arrived frame. Nothing is read from it until `read()`: a frame that pacing drops costs no
// pixel work.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The pixels; valid until the frame callback returns. Throws CaptureError when they cannot be
    // read back, which ends the capture.
    virtual PixelView read() = 0;
};

// What a capture mechanism reports; called on the session's capture thread only.
class CaptureEvents {
public:
    virtual ~CaptureEvents() = default;
    // Throws CaptureError when the frame's pixels cannot be read.
    virtual void frameArrived(FrameSource& frame) = 0;
    // The window was closed or the monitor went away. The mechanism stops delivering frames and
    // its `run()` returns after this call.
    virtual void itemClosed() = 0;
};

// Wakes a capture thread out of its loop; shared with the threads that stop the session.
class CaptureWakeup {
public:
    virtual ~CaptureWakeup() = default;
    enum class Post { posted, notReady, failed };
    // Asks the loop to return. `failed` fills `error` with a text for the diagnostic line.
    virtual Post postQuit(std::string& error) noexcept = 0;
};

// A running capture, created and run on the session's capture thread.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual std::shared_ptr<CaptureWakeup> wakeup() = 0;
    // Delivers frames (at most one per interval) and the item-closed event until asked to quit or
    // the item closed. Throws CaptureError when capturing fails (the session's outcome).
    virtual void run(CaptureEvents& events, const std::atomic<bool>& halt) = 0;
};

struct CaptureTarget {
    std::uint32_t id = 0;
    bool window = false;
    WindowHandle windowHandle = 0;
    std::uint64_t monitorHandle = 0;
    DesktopRect monitorRect;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Called on the new capture thread. Throws CaptureError with one of the capture layer's texts.
    virtual std::unique_ptr<CaptureStream> open(const CaptureTarget& target, std::chrono::milliseconds interval) = 0;
};

// State shared by a session's table entry and its capture thread.
struct SessionShared {
    std::atomic<bool> halt{false};
    std::atomic<bool> closed{false};
    FrameSlot slot;
};

using SteadyClock = std::chrono::steady_clock;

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
    std::vector<ScreenInfo> listScreens();
    std::vector<CaptureSource> listSources();
    SourceBounds sourceBounds(std::uint32_t id);
    std::vector<WindowHandle> currentTopLevelWindows();

    void start(std::uint32_t id, const CaptureParams& params);
    Bytes frame(std::uint32_t id, std::uint32_t since);
    void stop(std::uint32_t id);

    std::size_t sessionCount() const;
    // How long a stop waits for the capture thread (3 s); tests shorten it.
    void setStopTimeoutForTest(std::chrono::milliseconds timeout) { stopTimeout_ = timeout; }

private:
    struct CaptureThread;
    struct Session {
        CaptureParams params;
        std::shared_ptr<SessionShared> shared;
        std::shared_ptr<CaptureThread> thread;
    };

    // The platform's monitors, the monitor at a 1-based position, and the handle behind a window id
    // that is still among the current top-level windows; failures throw CommandError with the
    // page's text.
    std::vector<MonitorDesc> monitors();
    MonitorDesc monitorAt(std::uint32_t id);
    WindowHandle listedWindow(std::uint32_t id);
    CaptureTarget resolve(std::uint32_t id);
    void stopSession(Session session); // throws CommandError with the stop's answer

    SourcePlatform& sources_;
    CaptureBackend& backend_;
    WindowRegistry& registry_;
    DiagnosticSink diagnostics_;
    std::chrono::milliseconds stopTimeout_{3000};

    mutable std::mutex tableMutex_; // the capture table; taken before any frame slot's lock, never
                                    // held while a thread starts or stops
    std::map<std::uint32_t, Session> table_;
};

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view text);
// Removes leading and trailing Unicode white space.
std::string_view trimWhiteSpace(std::string_view text);

// This build's platform seams.
std::unique_ptr<SourcePlatform> makePlatformSourcePlatform();
std::unique_ptr<CaptureBackend> makePlatformCaptureBackend();

} // namespace kelvra
