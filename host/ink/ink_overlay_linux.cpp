/*
 * Turns the detected display server into an overlay platform.
 */
#include "ink/ink_overlay_linux.h"
#include "platform/display_server.h"

namespace kelvra {

std::unique_ptr<InkOverlayPlatform> makePlatformInkOverlays() {
    // Any value but Wayland gets X11.
    return displayServer() == DisplayServer::Wayland ? makeWaylandInkOverlays() : makeX11InkOverlays();
}

} // namespace kelvra
