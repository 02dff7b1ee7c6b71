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

struct ExcludedArea {
    WindowHandle window = 0; // the host's own window drawn there
    DesktopRect rect;        // the part of the desktop it may paint, desktop coordinates
    friend bool operator==(const ExcludedArea&, const ExcludedArea&) = default;
};

class CaptureExclusions {
public:
    static CaptureExclusions& instance();

    void replace(std::vector<ExcludedArea> areas);
    std::vector<ExcludedArea> current() const;

private:
    mutable std::mutex mutex_; // the list's only lock
    std::vector<ExcludedArea> areas_;
};

} // namespace kelvra
