// Rebuilding the parts of a monitor frame that the host's own overlays cover, on a real X server:
// the pixels come from the windows below, the covered areas only; a frame after an unchanged one
// still shows them where the ink is, and a window drawing (inside its frame, as under a window manager), moving or
// going away shows up in the next frame.
#include "screen/capture_exclusions.h"
#include "screen/exclusion_x11.h"
#include "screen/tests/xvfb_session.h"

#include <gtest/gtest.h>
#include <xcb/composite.h>

#include <array>
#include <memory>

namespace kelvra {
namespace {

using namespace std::chrono_literals;
using Rgb = std::array<int, 3>;

class ExclusionOnX11 : public ::testing::Test {
protected:
    static constexpr int kWidth = 640, kHeight = 480;

    static void SetUpTestSuite() { session_ = new testing::XvfbSession("640x480x24"); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }

    ExclusionOnX11() {
        // As the overlays do: every window keeps its own pixels.
        xcb_composite_redirect_subwindows(c(), x_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    }
    ~ExclusionOnX11() override {
        CaptureExclusions::instance().replace({});
        for (const xcb_window_t w : windows_) xcb_destroy_window(c(), w);
        xcb_composite_unredirect_subwindows(c(), x_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        sync();
    }

    xcb_connection_t* c() const { return x_.get(); }
    xcb_window_t window(xcb_window_t parent, int x, int y, int w, int h, std::uint32_t colour) {
        const xcb_window_t id = xcb_generate_id(c());
        const std::uint32_t values[] = {colour, 1};
        xcb_create_window(c(), XCB_COPY_FROM_PARENT, id, parent, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x_.screen()->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c(), id);
        if (parent == x_.root()) windows_.push_back(id);
        return id;
    }
    void recolour(xcb_window_t w, std::uint32_t colour) {
        xcb_change_window_attributes(c(), w, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(c(), 0, w, 0, 0, 0, 0);
        sync();
    }
    // Our requests are done before the painter's connection asks for anything.
    void sync() {
        x11::Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }
    // A new frame (all zero) with the covered parts rebuilt.
    std::size_t restore() {
        frame_.assign(static_cast<std::size_t>(kWidth) * kHeight * 4, 0);
        return painter_.restore(frame_.data(), kWidth * 4, 0, 0, kWidth, kHeight);
    }
    Rgb at(int x, int y) const {
        const std::uint8_t* p = frame_.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
        return {p[2], p[1], p[0]};
    }

    static testing::XvfbSession* session_;
    x11::Connection x_;
    x11::Connection capture_; // the capture thread's own connection
    // Never everything read again on the clock here, so only tracked changes can refresh a frame.
    x11::ExclusionPainter painter_{capture_, std::chrono::hours(1)};
    std::vector<xcb_window_t> windows_;
    std::vector<std::uint8_t> frame_;
};

testing::XvfbSession* ExclusionOnX11::session_ = nullptr;

TEST_F(ExclusionOnX11, coveredAreasComeFromTheWindowsBelowAndFollowTheirChanges) {
    window(x_.root(), 0, 0, kWidth, kHeight, 0x808080);
    const xcb_window_t frame = window(x_.root(), 100, 100, 200, 150, 0x303030);
    const xcb_window_t client = window(frame, 10, 20, 180, 120, 0x2060A0);
    const xcb_window_t badge = window(x_.root(), 200, 160, 20, 20, 0x10A010);
    const xcb_window_t overlay = window(x_.root(), 0, 0, kWidth, kHeight, 0x00B0FF);
    // The ink: two short lines, one in each covered area.
    const auto painted = std::make_shared<const std::vector<DesktopRun>>(
        std::vector<DesktopRun>{{70, 410, 430}, {150, 140, 160}, {165, 200, 215}});
    CaptureExclusions::instance().replace(
        {ExcludedWindow{overlay, {DesktopRect{120, 130, 260, 200}, DesktopRect{400, 50, 450, 90}}, painted}});
    sync();

    ASSERT_EQ(restore(), 2U);
    EXPECT_EQ(at(150, 150), (Rgb{0x20, 0x60, 0xA0})); // the client inside its frame
    EXPECT_EQ(at(130, 135), (Rgb{0x20, 0x60, 0xA0})); // the first frame rebuilds the whole areas
    EXPECT_EQ(at(420, 70), (Rgb{0x80, 0x80, 0x80}));  // the full-screen window
    EXPECT_EQ(at(50, 50), (Rgb{0, 0, 0}));            // not covered: left as captured

    ASSERT_EQ(restore(), 2U); // nothing changed below: the ink's pixels from the last frame
    EXPECT_EQ(at(150, 150), (Rgb{0x20, 0x60, 0xA0}));
    EXPECT_EQ(at(420, 70), (Rgb{0x80, 0x80, 0x80}));
    EXPECT_EQ(at(130, 135), (Rgb{0, 0, 0})); // no ink there: left as captured

    recolour(badge, 0xA01010); // a small change: read again, and kept for the frames after it
    ASSERT_EQ(restore(), 2U);
    EXPECT_EQ(at(205, 165), (Rgb{0xA0, 0x10, 0x10}));
    EXPECT_EQ(at(150, 150), (Rgb{0x20, 0x60, 0xA0}));
    ASSERT_EQ(restore(), 2U);
    EXPECT_EQ(at(205, 165), (Rgb{0xA0, 0x10, 0x10})) << "the change was not kept";
    EXPECT_EQ(at(130, 135), (Rgb{0, 0, 0}));

    recolour(client, 0xC08020);
    ASSERT_EQ(restore(), 2U);
    EXPECT_EQ(at(150, 150), (Rgb{0xC0, 0x80, 0x20})) << "a change inside a framed window is missed";
    EXPECT_EQ(at(420, 70), (Rgb{0x80, 0x80, 0x80}));

    const std::uint32_t to[] = {300, 250};
    xcb_configure_window(c(), frame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
    sync();
    ASSERT_EQ(restore(), 2U);
    EXPECT_EQ(at(150, 150), (Rgb{0x80, 0x80, 0x80})) << "the moved window is still drawn where it was";

    xcb_unmap_window(c(), windows_[0]);
    sync();
    restore();
    EXPECT_NE(at(420, 70), (Rgb{0x80, 0x80, 0x80})) << "the unmapped window is still drawn";

    CaptureExclusions::instance().replace({});
    EXPECT_EQ(restore(), 0U);
    EXPECT_EQ(at(150, 150), (Rgb{0, 0, 0}));
}

} // namespace
} // namespace kelvra
