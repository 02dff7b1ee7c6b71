// The overlay windows of the Linux build: X11 windows and the Wayland session's. The factory of
// ink_overlay.h picks one when the host starts, by the windowing system it runs on.
#pragma once

#include "ink/ink_overlay.h"

#include <memory>

namespace kelvra {

std::unique_ptr<InkOverlayPlatform> makeX11InkOverlays();
std::unique_ptr<InkOverlayPlatform> makeWaylandInkOverlays();

} // namespace kelvra
