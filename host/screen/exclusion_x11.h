// Leaving the host's own overlays, and while capture protection is on its own windows, out of a
// monitor frame on X11, where no capture exclusion exists: the covered parts are rebuilt from the
// pixels each window below keeps for itself (the overlays, and the shell while protection is on,
// keep the root's windows redirected with Composite, so those pixels never saw what covers them)
// over the root's background pixmap, or black where the root has none. Runs on the capture thread,
// on its connection.
//
// What a frame rebuilt is kept for the next one: while the covers, the windows below and their
// places stay the same, only what those windows drew since (DAMAGE on each of them) is read again,
// and everything at least once a second. Those DAMAGE objects report on the capture's connection like
// its own, so a change below the ink also makes a new frame.
#pragma once

#include "screen/image_reader_x11.h"
#include "screen/seams.h"
#include "screen/x11_helpers.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace kelvra::x11 {

// A rectangle on the desktop, right and bottom exclusive.
struct ScreenBox {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    ScreenBox meet(const ScreenBox& o) const;
    bool contains(const ScreenBox& o) const;
    friend bool operator==(const ScreenBox&, const ScreenBox&) = default;
};

// A window below the overlays, or the root's background pixmap, and where its pixels lie.
struct ScreenLayer {
    xcb_drawable_t drawable = 0;
    ScreenBox box;
    friend bool operator==(const ScreenLayer&, const ScreenLayer&) = default;
};

// However still the desktop below, everything covered is read again this often.
inline constexpr std::chrono::milliseconds kRebuildAllCovered{1000};

class ExclusionPainter {
public:
    explicit ExclusionPainter(Connection& connection, std::chrono::milliseconds rebuildAll = kRebuildAllCovered);
    ~ExclusionPainter();
    ExclusionPainter(const ExclusionPainter&) = delete;
    ExclusionPainter& operator=(const ExclusionPainter&) = delete;

    // `frame`: 32-bit BGRX rows of `stride` bytes showing the desktop rectangle of `width` × `height`
    // at (originX, originY). Returns how many excluded areas were rebuilt (0 when none is shown).
    std::size_t restore(std::uint8_t* frame, std::size_t stride, std::int64_t originX, std::int64_t originY,
                        std::uint32_t width, std::uint32_t height);

private:
    // Where the program's own protected windows are shown now: their top-level frames.
    std::vector<ScreenLayer> protectedFrames(const std::vector<WindowHandle>& windows);
    // The windows below the overlays, bottom first, after the background (layer 0, drawable 0 when
    // the root has none); empty when the window tree cannot be read.
    std::vector<ScreenLayer> layersBelow(const std::vector<xcb_window_t>& excluded);
    // Starts following every window of `layers` not followed yet and stops following those gone;
    // `changed` receives what the followed windows drew since the last call (desktop coordinates).
    // False when a window is newly followed or changes cannot be read: then everything counts as changed.
    bool collectChanges(const std::vector<ScreenLayer>& layers, std::vector<ScreenBox>& changed);
    void stopFollowing();
    // Rebuilds `pieces` of the frame from `layers`.
    void rebuild(const std::vector<ScreenBox>& pieces, const std::vector<ScreenLayer>& layers, std::uint8_t* frame,
                 std::size_t stride, const ScreenBox& shown);

    Connection& connection_;
    const std::chrono::milliseconds rebuildAll_;
    SharedImage shared_; // where the server puts the pieces read back, when it offers MIT-SHM
    bool useShm_ = false;
    bool canFollow_ = false; // DAMAGE and XFixes regions available
    xcb_atom_t rootPixmapAtom_ = XCB_ATOM_NONE;

    std::map<xcb_window_t, xcb_damage_damage_t> followed_;
    xcb_xfixes_region_t changes_ = 0; // where a followed window's changes are fetched from

    // The last frame's rebuilt pixels (laid out as that frame), and what they were rebuilt for.
    std::vector<std::uint8_t> kept_;
    ScreenBox keptFrame_;
    std::vector<ScreenBox> keptAreas_;
    std::vector<ScreenLayer> keptLayers_;
    std::chrono::steady_clock::time_point keptSince_;
};

} // namespace kelvra::x11
