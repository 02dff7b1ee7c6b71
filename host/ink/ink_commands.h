// The two ink commands on the bridge: ink_show {id, seq, strokes} and ink_hide {id, seq}. Both
// answer null at once; the handler only decodes and posts the work to the UI thread, where the
// overlays do it in posting order.
#pragma once

#include "bridge/command.h"
#include "ink/ink_overlay.h"
#include "screen/screen_commands.h"

namespace kelvra {

// `overlays` lives on the UI thread and must outlive every task posted to it.
void bindInkCommands(CommandTable& table, UiThread& ui, InkOverlays& overlays);

// Source bounds from the capture core, as overlay bounds; nothing when they cannot be read.
InkOverlays::BoundsLookup inkBoundsFrom(ScreenCapture& capture);
// Hands the overlays' covers to the capture, whose frames leave them out.
void excludeInkFromCapture(const std::vector<InkCover>& covers);

// The process's overlays on this platform, on the capture core's source bounds, publishing their
// covers to the capture. Made and used on the UI thread.
class HostInkOverlays {
public:
    explicit HostInkOverlays(ScreenCapture& capture);
    ~HostInkOverlays();
    InkOverlays& overlays() { return *overlays_; }

private:
    std::unique_ptr<InkOverlayPlatform> platform_;
    std::unique_ptr<InkOverlays> overlays_;
};

} // namespace kelvra
