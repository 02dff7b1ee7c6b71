// The X11 capture loop and the two things it can capture: a monitor (an area of the root window that
// follows its RandR monitor) and a window (through the Composite extension). The loop owns the
// connection, DAMAGE, the pointer and the read-back; an item says where the picture is and reacts
// to the events that concern it.
#pragma once

#include "screen/cursor_x11.h"
#include "screen/seams.h"
#include "screen/x11_helpers.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace kelvra::x11 {

struct Area {
    std::int64_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const Area&, const Area&) = default;
};

// What the loop knows about the captured picture; items update it from their events.
struct PictureState {
    Area area;             // inside the drawable that is read
    bool dirty = true;     // a new picture is owed
    bool dropNext = false; // the first frame at a new size is dropped
    bool closed = false;   // the item went away
};

// Where the next picture is read from, and where its top-left corner lies on the root window (for
// drawing the pointer in).
struct ReadRegion {
    xcb_drawable_t drawable = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int64_t rootX = 0;
    std::int64_t rootY = 0;
};

class CaptureItem {
public:
    virtual ~CaptureItem() = default;
    // The drawable DAMAGE watches.
    virtual xcb_drawable_t damageTarget() const = 0;
    // An event that is neither DAMAGE nor the pointer's.
    virtual void handleEvent(xcb_generic_event_t* event, std::uint8_t type, PictureState& state) = 0;
    // Called about once a second.
    virtual void recheck(PictureState& state) = 0;
    // Sends the requests for the next read (the pointer's among them) and says where to read;
    // nothing when the picture cannot be read right now.
    virtual std::optional<ReadRegion> prepareRead(const PictureState& state, CursorPainter& cursor) = 0;
    // The server refused the read.
    virtual void readFailed() = 0;
};

// Both throw CaptureError with the capture layer's texts. `randrEvent` is RandR's screen-change
// event code on this connection, 0 without RandR.
std::unique_ptr<CaptureItem> openMonitorCapture(Connection& connection, const CaptureTarget& target,
                                                std::uint8_t randrEvent, PictureState& state);
std::unique_ptr<CaptureItem> openWindowCapture(Connection& connection, const CaptureTarget& target,
                                               PictureState& state);

// Refuses drawables whose pixels are not 32 bits of BGRX/BGRA. Throws CaptureError.
void checkPixelFormat(Connection& connection, std::uint8_t depth);

} // namespace kelvra::x11
