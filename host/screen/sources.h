// Capture sources: the monitors and windows that can be shared, the ids the page uses for them, and
// where each one lies on the desktop. Platform-neutral, over the platform's `SourcePlatform`.
#pragma once

#include "screen/seams.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvra {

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

struct CaptureSource {
    bool window = false;
    std::uint32_t id = 0;
    std::string name;
    std::optional<std::string> appName;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false; // monitors only
    ProcessId pid = 0;    // windows only
    // The row that opens the system's own dialog (where the platform has one): listed first, no id;
    // `pickerWindows` says whether that dialog can give a window.
    bool picker = false;
    bool pickerWindows = false;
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

// The source commands' core: listings, bounds, and the capture target behind a source id. Errors are
// thrown as CommandError with the text the page gets. Thread-safe.
class SourceCatalog {
public:
    SourceCatalog(SourcePlatform& platform, WindowRegistry& registry) : platform_(platform), registry_(registry) {}

    std::vector<ScreenInfo> listScreens();
    std::vector<CaptureSource> listSources();
    SourceBounds sourceBounds(std::uint32_t id);
    std::vector<WindowHandle> currentTopLevelWindows();
    // Opens the system's dialog; what kind of source it added. Throws CommandError.
    SystemChoice pickWithSystemDialog();
    // What a capture session of `id` captures; a minimised or hidden window is "SOURCE_CLOSED".
    CaptureTarget resolve(std::uint32_t id);

private:
    // The platform's monitors, the monitor at a 1-based position, and the handle behind a window id
    // that is still among the current top-level windows.
    std::vector<MonitorDesc> monitors();
    MonitorDesc monitorAt(std::uint32_t id);
    WindowHandle listedWindow(std::uint32_t id);

    SourcePlatform& platform_;
    WindowRegistry& registry_;
};

} // namespace kelvra
