// Overlay windows in a Wayland session. An X11 overlay there would sit only above XWayland windows, so
// until overlays are made as layer-shell surfaces the Wayland session makes none: every overlay
// "cannot be made", and no ink is drawn on the desktop.
#include "ink/ink_overlay_linux.h"

namespace kelvra {
namespace {

class UnavailableInkOverlays final : public InkOverlayPlatform {
public:
    std::unique_ptr<InkOverlayWindow> create(const InkBounds&) override { return nullptr; }
};

} // namespace

std::unique_ptr<InkOverlayPlatform> makeWaylandInkOverlays() { return std::make_unique<UnavailableInkOverlays>(); }

} // namespace kelvra
