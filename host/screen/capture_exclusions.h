// Parts of the desktop that the host's own capture must leave out: what it paints over the shared
// picture itself (ink overlays), so that the drawing never feeds back into the share, and, while
// capture protection is on, the program's own windows (main window, pop-outs), so that a shared
// monitor does not show the chat.
//
// The overlays and the shell publish their lists from the UI thread; capture threads read them once
// per frame. Thread-safe: one lock, never held while calling out.
#pragma once

#include "screen/seams.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvra {

// A run of pixels on the desktop: columns [left, right) of row y.
struct DesktopRun {
    std::int64_t y = 0;
    std::int64_t left = 0;
    std::int64_t right = 0;
};

// One of the host's own windows and the parts of the desktop it may paint (desktop coordinates):
// rectangles holding all of it, and, when known, the runs of pixels it does paint in them (the
// rest of the rectangles shows the desktop through it). A window may be listed twice (an overlay
// changing its picture: the old and the new cover).
struct ExcludedWindow {
    WindowHandle window = 0;
    std::vector<DesktopRect> areas;
    std::shared_ptr<const std::vector<DesktopRun>> painted; // none: all of `areas` counts as painted
};

class CaptureExclusions {
public:
    static CaptureExclusions& instance();

    // The overlays' list, replaced as a whole.
    void replace(std::vector<ExcludedWindow> windows);
    std::vector<ExcludedWindow> current() const;

    // The program's protected windows, as the platform's handles of the windows the program made
    // (the capture finds where each one and its frame are on the desktop at each frame).
    void replaceProtected(std::vector<WindowHandle> windows);
    std::vector<WindowHandle> protectedWindows() const;

private:
    mutable std::mutex mutex_; // the lists' only lock
    std::vector<ExcludedWindow> windows_;
    std::vector<WindowHandle> protected_;
};

} // namespace kelvra
