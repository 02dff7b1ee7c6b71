// Keeping a window out of screen captures (the user shares the whole screen, viewers must not see the
// chat). Platforms that can exclude a window from capture do it here; where the platform has no such
// facility the window simply stays capturable.
#pragma once

#include <cstdint>

namespace kelvra {

// `nativeWindow` is the platform's window handle (an X11 window id, an HWND).
class CaptureExclusion {
public:
    // Whether this platform can exclude windows at all.
    static bool supported();
    // Excludes (true) or includes (false) the window. Failures are ignored by design.
    static void apply(std::uintptr_t nativeWindow, bool excluded);
};

} // namespace kelvra
