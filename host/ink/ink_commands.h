// The ink commands on the bridge: ink_show {id, seq, strokes} and ink_hide {id, seq} answer null at
// once; the handler only decodes and posts the work to the UI thread, where the overlays do it in
// posting order. ink_support {} answers what this desktop can show: "overlays" (false where the
// compositor offers no overlay surfaces), "windows" (whether ink over a shared window can follow it;
// where not, only monitors get overlays) and "inPicture" (whether a monitor's capture carries the
// overlays: a Wayland compositor's screen cast shows every surface, the overlay layer's too, while
// the X11 capture leaves them out).
#pragma once

#include "bridge/command.h"
#include "ink/ink_overlay.h"
#include "screen/screen_commands.h"

namespace kelvra {

// `overlays` lives on the UI thread and must outlive every task posted to it.
void bindInkCommands(CommandTable& table, UiThread& ui, InkOverlays& overlays);

// Source bounds from the capture core, as overlay bounds; nothing when they cannot be read.
InkOverlays::BoundsLookup inkBoundsFrom(ScreenCapture& capture);
// The same for a Wayland session: monitors from the capture core, windows where the compositor tells
// their place (sway's IPC), none elsewhere.
InkOverlays::BoundsLookup waylandInkBoundsFrom(ScreenCapture& capture);
// Whether ink over a shared window can follow it in this session.
bool inkFollowsWindows();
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
