/*
 * Connects the ink overlays to the rest of the host. Commands are decoded on the calling thread
 * and posted to the UI thread, where the overlays ask a bounds lookup, picked by display server,
 * where each source lies. In the other direction, the covers they publish become the capture's
 * exclusion list.
 */
#include "ink/ink_commands.h"

#include "ink/sway_windows.h"
#include "platform/display_server.h"
#include "screen/capture_exclusions.h"
#include "screen/sources.h"

namespace kelvra {

void bindInkCommands(CommandTable& table, UiThread& ui, InkOverlays& overlays) {
    table.add("ink_show", [&ui, &overlays](Args& args, const CallContext&) -> Answer {
        const std::uint32_t id = args.u32("id");
        const std::uint64_t seq = args.u64("seq");
        std::vector<InkStroke> strokes = decodeInkStrokes(args, "strokes");
        // The task owns its decoded values, since `args` belongs to the call; `mutable` lets the
        // captured strokes be moved on instead of copied.
        ui.post([&overlays, id, seq, strokes = std::move(strokes)]() mutable {
            overlays.show(id, seq, std::move(strokes));
        });
        return nullptr;
    });
    table.add("ink_hide", [&ui, &overlays](Args& args, const CallContext&) -> Answer {
        const std::uint32_t id = args.u32("id");
        const std::uint64_t seq = args.u64("seq");
        ui.post([&overlays, id, seq] { overlays.hide(id, seq); });
        return nullptr;
    });
    table.add("ink_support", [&overlays](Args&, const CallContext&) -> Answer {
        // Read without a post, as availability is fixed once the platform is made; when false, the
        // other two answers are false too.
        const bool shown = overlays.available();
        return Json{{"overlays", shown},
                    {"windows", shown && inkFollowsWindows()},
                    {"inPicture", shown && displayServer() == DisplayServer::Wayland}};
    });
}

bool inkFollowsWindows() { return displayServer() == DisplayServer::X11 || swayIpcAvailable(); }

InkOverlays::BoundsLookup waylandInkBoundsFrom(ScreenCapture& capture) {
    return [monitors = inkBoundsFrom(capture)](std::uint32_t id) -> std::optional<InkBounds> {
        if (id < kFirstWindowId) return monitors(id);
        const std::optional<ProcessId> process = WindowRegistry::instance().lookupWindowProcess(id);
        if (!process) return std::nullopt;
        return swayWindowBounds(*process);
    };
}

InkOverlays::BoundsLookup inkBoundsFrom(ScreenCapture& capture) {
    // The lookup keeps a reference, so `capture` must outlive it and any lookup wrapping it.
    return [&capture](std::uint32_t id) -> std::optional<InkBounds> {
        try {
            const SourceBounds b = capture.sourceBounds(id);
            return InkBounds{b.desktopX, b.desktopY, b.width, b.height};
        } catch (const CommandError&) {
            // Only a CommandError means "no bounds"; other exceptions reach the caller.
            return std::nullopt;
        }
    };
}

void excludeInkFromCapture(const std::vector<InkCover>& covers) {
    std::vector<ExcludedWindow> windows;
    windows.reserve(covers.size());
    for (const InkCover& c : covers) {
        ExcludedWindow& w = windows.emplace_back(ExcludedWindow{c.window, {}, {}});
        // Corner and size become edges: x 64 with width 32 gives 64 to 96.
        for (const InkRect& r : c.areas) w.areas.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
        if (c.painted) {
            std::vector<DesktopRun> runs;
            runs.reserve(c.painted->size());
            for (const InkSpan& run : *c.painted) runs.push_back({run.y, run.left, run.right});
            w.painted = std::make_shared<const std::vector<DesktopRun>>(std::move(runs));
        }
    }
    // The whole list is handed over each time, so empty `covers` passes an empty one.
    CaptureExclusions::instance().replace(std::move(windows));
}

// `platform_` is declared first because `overlays_` keeps a reference to it: built before,
// destroyed after.
HostInkOverlays::HostInkOverlays(ScreenCapture& capture)
    : platform_(makePlatformInkOverlays()),
      overlays_(std::make_unique<InkOverlays>(
          *platform_, displayServer() == DisplayServer::Wayland ? waylandInkBoundsFrom(capture) : inkBoundsFrom(capture),
          excludeInkFromCapture)) {}

HostInkOverlays::~HostInkOverlays() = default;

} // namespace kelvra
