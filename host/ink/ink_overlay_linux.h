// The overlay windows of the Linux build: X11 windows and the Wayland session's. The factory of
// ink_overlay.h picks one when the host starts, by the windowing system it runs on.
#pragma once

#include "ink/ink_overlay.h"

#include <memory>

namespace kelvra {

// Override-redirect X11 windows (ink_overlay_x11.cpp).
std::unique_ptr<InkOverlayPlatform> makeX11InkOverlays();
// Layer-shell surfaces on a Wayland connection of their own (ink_overlay_wayland.cpp). Made and used
// on the UI thread, whose event loop dispatches the connection's events.
std::unique_ptr<InkOverlayPlatform> makeWaylandInkOverlays();

} // namespace kelvra
