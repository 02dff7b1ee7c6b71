// Parts of the desktop that the host paints over the shared picture itself (ink overlays) and that
// its own capture must leave out, so that the drawing never feeds back into the share.
//
// The overlays publish the current list from the UI thread; capture threads read it once per frame.
// Thread-safe: one lock, never held while calling out.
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

    void replace(std::vector<ExcludedWindow> windows);
    std::vector<ExcludedWindow> current() const;

private:
    mutable std::mutex mutex_; // the list's only lock
    std::vector<ExcludedWindow> windows_;
};

} // namespace kelvra
