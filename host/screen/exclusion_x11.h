// Leaving the host's own overlays out of a monitor frame on X11, where no capture exclusion exists:
// the covered parts are rebuilt from the pixels each window below keeps for itself (the overlays
// keep the root's windows redirected with Composite while they exist, so those pixels never saw the
// ink) over the root's background pixmap. Runs on the capture thread, on its connection.
#pragma once

#include "screen/image_reader_x11.h"
#include "screen/x11_helpers.h"

#include <cstddef>
#include <cstdint>

namespace kelvra::x11 {

class ExclusionPainter {
public:
    explicit ExclusionPainter(Connection& connection);

    // `frame`: 32-bit BGRX rows of `stride` bytes showing the desktop rectangle of `width` × `height`
    // at (originX, originY). Returns how many excluded areas were rebuilt (0 when none is shown).
    std::size_t restore(std::uint8_t* frame, std::size_t stride, std::int64_t originX, std::int64_t originY,
                        std::uint32_t width, std::uint32_t height);

private:
    Connection& connection_;
    SharedImage shared_; // where the server puts the pieces read back, when it offers MIT-SHM
    bool useShm_ = false;
    xcb_atom_t rootPixmapAtom_ = XCB_ATOM_NONE;
};

} // namespace kelvra::x11
