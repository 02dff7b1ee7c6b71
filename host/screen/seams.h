// The seams between the platform-neutral capture core and each platform: the monitor and window
// queries (`SourcePlatform`) and the capture mechanism run on a session's own thread
// (`CaptureBackend`), with the plain types both sides exchange. Platform files include this header,
// never the core's. `makePlatformSourcePlatform()` / `makePlatformCaptureBackend()` return this
// build's implementations.
#pragma once

#include "screen/encode.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelvra {

// Source ids below this value are monitors (1-based position), from it up windows.
inline constexpr std::uint32_t kFirstWindowId = 0x40000000U;

inline constexpr bool isWindowId(std::uint32_t id) { return id >= kFirstWindowId; }

using WindowHandle = std::uint64_t;
using ProcessId = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Sources

struct ScreenInfo {
    std::uint32_t id = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

// A rectangle in the platform's own desktop coordinates, right and bottom exclusive.
struct DesktopRect {
    std::int64_t left = 0;
    std::int64_t top = 0;
    std::int64_t right = 0;
    std::int64_t bottom = 0;
};

// One monitor as the platform enumerates it.
struct MonitorDesc {
    ScreenInfo info;                 // id = position + 1
    std::uint64_t handle = 0;        // the platform's key for this monitor
    std::optional<DesktopRect> rect; // absent when it cannot be read
    // Keeps its place (and so the ids after it) but is no source any more: a monitor the system's
    // dialog gave whose cast the desktop ended.
    bool gone = false;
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
    // Chosen by the user in the system's own dialog: listed although its process is unknown.
    bool chosenBySystem = false;
};

// Where the system's own dialog chooses what may be captured (the desktop portal on Wayland): which
// kinds it can give.
struct SystemPicker {
    bool monitors = false;
    bool windows = false;
};

enum class SystemChoice { cancelled, monitor, window };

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
    // A platform whose sources the system's dialog chooses says so here; their monitors and
    // windows are then only those chosen so far.
    virtual std::optional<SystemPicker> systemPicker() { return std::nullopt; }
    // Shows the system's dialog and adds what the user chose to the sources. Blocks until the user
    // answered. Throws EnumerationError.
    virtual SystemChoice pickWithSystemDialog() { return SystemChoice::cancelled; }
};

// ---------------------------------------------------------------------------------------------
// Capture

using SteadyClock = std::chrono::steady_clock;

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

// This build's platform seams.
std::unique_ptr<SourcePlatform> makePlatformSourcePlatform();
std::unique_ptr<CaptureBackend> makePlatformCaptureBackend();

} // namespace kelvra
