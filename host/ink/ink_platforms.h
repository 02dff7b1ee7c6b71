// The Linux build's two overlay platforms, one per windowing system; `makePlatformInkOverlays()`
// (ink_overlay_linux.cpp) picks one at run time.
#pragma once

#include "ink/ink_overlay.h"

namespace kelvra {

// Override-redirect X11 windows (ink_overlay_x11.cpp).
std::unique_ptr<InkOverlayPlatform> makeX11InkOverlays();
// Layer-shell surfaces on a Wayland connection of their own (ink_overlay_wayland.cpp). Made and used
// on the UI thread, whose event loop dispatches the connection's events.
std::unique_ptr<InkOverlayPlatform> makeWaylandInkOverlays();

} // namespace kelvra
