// A monitor on X11: its area of the root window, followed by its RandR name. The monitor is closed
// when no monitor of that name is left; a move or resize moves the captured area.
#include "screen/capture_x11.h"

#include <xcb/randr.h>

#include <algorithm>

namespace kelvra::x11 {
namespace {

// Keeps the monitor's visible rectangle in PictureState and offers it as the region to read from
// the root window. The constructor sets the first area; RandR events and recheck() both lead to
// checkMonitor(), which lists the monitors again and then moves the area, closes the capture or
// leaves things as they are.
class MonitorCapture final : public CaptureItem {
public:
    MonitorCapture(Connection& connection, const CaptureTarget& target, std::uint8_t randrEvent, PictureState& state)
        : connection_(connection), target_(target), randrEvent_(randrEvent) {
        xcb_connection_t* c = connection_.get();
        // With an event code of 0 no notifications are requested, and changes are noticed through
        // recheck() alone.
        if (randrEvent_ != 0) xcb_randr_select_input(c, connection_.root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
        state.area = clampToScreen(target_.monitorRect);
        if (state.area.width < 1 || state.area.height < 1) {
            throw CaptureError("Graphics capture error: the monitor lies outside the screen");
        }
        checkPixelFormat(connection_, connection_.screen()->root_depth);
    }

    xcb_drawable_t damageTarget() const override { return connection_.root(); }

    void handleEvent(xcb_generic_event_t*, std::uint8_t type, PictureState& state) override {
        // X errors arrive with type 0, so without the first test an unset event code would match
        // them.
        if (randrEvent_ != 0 && type == randrEvent_) checkMonitor(state);
    }

    void recheck(PictureState& state) override { checkMonitor(state); }

    std::optional<ReadRegion> prepareRead(const PictureState& state, CursorPainter& cursor) override {
        cursor.request();
        ReadRegion region;
        region.drawable = connection_.root();
        // The drawable is the root itself, so the read offset and the position on the root are the
        // same numbers.
        region.x = static_cast<std::int16_t>(state.area.x);
        region.y = static_cast<std::int16_t>(state.area.y);
        region.rootX = state.area.x;
        region.rootY = state.area.y;
        return region;
    }

    // A failed read changes nothing here; whether the monitor is gone is decided in
    // checkMonitor().
    void readFailed() override {}

private:
    // Cuts the rectangle to the root window. On a 1920×1080 screen, left 1800 and right 2200 with
    // full height give x 1800, width 120, height 1080. A rectangle wholly outside gives the
    // default Area, which the callers recognise by a size below 1.
    Area clampToScreen(const DesktopRect& rect) const {
        const std::int64_t right = std::min<std::int64_t>(rect.right, connection_.screen()->width_in_pixels);
        const std::int64_t bottom = std::min<std::int64_t>(rect.bottom, connection_.screen()->height_in_pixels);
        const std::int64_t left = std::max<std::int64_t>(rect.left, 0);
        const std::int64_t top = std::max<std::int64_t>(rect.top, 0);
        // Must come before the subtraction: a negative difference cast to an unsigned type would
        // become a huge size.
        if (right <= left || bottom <= top) return {};
        return {left, top, static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    }

    void checkMonitor(PictureState& state) {
        std::vector<MonitorDesc> monitors;
        // A failed listing says nothing about this monitor, so the area stays and the capture
        // remains open.
        try {
            monitors = listMonitors(connection_);
        } catch (const EnumerationError&) {
            return; // judged again at the next check
        }
        const auto found = std::find_if(monitors.begin(), monitors.end(),
                                        [this](const MonitorDesc& m) { return m.handle == target_.monitorHandle; });
        // A monitor that is still listed but has no readable rectangle also ends the capture.
        if (found == monitors.end() || !found->rect) {
            state.closed = true;
            return;
        }
        const Area area = clampToScreen(*found->rect);
        if (area.width < 1 || area.height < 1) {
            state.closed = true;
            return;
        }
        if (!(area == state.area)) {
            // A move from (0, 0) to (1920, 0) at the same size marks the picture dirty and no
            // more; a change from 1920×1080 to 1280×720 also sets dropNext.
            if (area.width != state.area.width || area.height != state.area.height) state.dropNext = true;
            state.area = area;
            state.dirty = true;
        }
    }

    Connection& connection_;
    const CaptureTarget target_;
    const std::uint8_t randrEvent_;
};

} // namespace

// Throws CaptureError when the monitor has no visible area. The item copies the target but keeps a
// reference to the connection, which must outlive it.
std::unique_ptr<CaptureItem> openMonitorCapture(Connection& connection, const CaptureTarget& target,
                                                std::uint8_t randrEvent, PictureState& state) {
    return std::make_unique<MonitorCapture>(connection, target, randrEvent, state);
}

} // namespace kelvra::x11
