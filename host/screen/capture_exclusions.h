// Parts of the desktop that the host paints over the shared picture itself (ink overlays) and that
// its own capture must leave out, so that the drawing never feeds back into the share.
//
// The overlays publish the current list from the UI thread; capture threads read it once per frame.
// Thread-safe: one lock, never held while calling out.
#pragma once

#include "screen/seams.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace kelvra {

// One of the host's own windows and the parts of the desktop it may paint (desktop coordinates).
// A window may be listed twice (an overlay changing its picture: the old and the new cover).
struct ExcludedWindow {
    WindowHandle window = 0;
    std::vector<DesktopRect> areas;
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
