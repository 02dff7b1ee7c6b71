#include "platform/sway_ipc_linux.h"

#include <gtest/gtest.h>

namespace kelvra {
namespace {

// A tiled window, two floating ones (one with a border and title bar), one on a hidden workspace, and
// one on a second output of scale 2.
const char* const kTree = R"({"nodes":[{"type":"output","scale":1.0,"nodes":[{"type":"workspace",
    "nodes":[{"type":"con","pid":7,"app_id":"kelvra-zav","visible":true,"rect":{"x":0,"y":0,"width":640,"height":720},
              "window_rect":{"x":0,"y":0,"width":640,"height":720}}],
    "floating_nodes":[{"type":"floating_con","pid":42,"app_id":"player","visible":true,"rect":{"x":100,"y":80,"width":804,"height":630},
              "window_rect":{"x":2,"y":28,"width":800,"height":600}},
              {"type":"floating_con","pid":43,"app_id":null,"visible":true,"rect":{"x":1,"y":1,"width":640,"height":480},
              "window_rect":{"x":0,"y":0,"width":640,"height":480}}]},
    {"type":"workspace","nodes":[{"type":"con","pid":44,"visible":false,"rect":{"x":0,"y":0,"width":640,"height":480},
              "window_rect":{"x":0,"y":0,"width":640,"height":480}}]}]},
    {"type":"output","scale":2.0,"nodes":[{"type":"workspace","nodes":[{"type":"con","pid":45,"visible":true,
              "rect":{"x":1920,"y":0,"width":500,"height":300},"window_rect":{"x":0,"y":0,"width":500,"height":300}}]}]}]})";

TEST(SwayTree, listsEveryWindowWithItsContentRectangle) {
    const auto views = swayViewsIn(kTree);
    ASSERT_TRUE(views);
    const std::vector<SwayView> expected{
        {7, "kelvra-zav", 0, 0, 640, 720, true},
        {42, "player", 102, 108, 800, 600, true},
        {43, "", 1, 1, 640, 480, true},
        {44, "", 0, 0, 640, 480, false},
        {45, "", 1920, 0, 500, 300, true, 2.0},
    };
    EXPECT_EQ(*views, expected);
    EXPECT_EQ(swayViewsIn("not json"), std::nullopt);
    EXPECT_EQ(swayViewsIn("[1]"), std::nullopt);
}

TEST(SwayTree, aWindowIsKnownByItsSizeOnlyWhenNoOtherWindowHasIt) {
    const std::vector<SwayView> views = *swayViewsIn(kTree);
    struct Case {
        std::int64_t width, height;
        std::uint32_t own;
        std::optional<std::uint32_t> process;
    };
    const Case cases[] = {
        {800, 600, 7, 42},           // the one window of that size
        {640, 720, 1, 7},            //
        {640, 720, 7, std::nullopt}, // the host's own window is never the shared one
        {640, 480, 7, std::nullopt}, // two windows of that size, one of them hidden
        {1024, 768, 7, std::nullopt},
        {1000, 600, 7, 45}, // on an output of scale 2: its cast is in that output's pixels
        {500, 300, 7, 45},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(swayWindowProcessOfSize(views, c.width, c.height, c.own), c.process) << c.width << "x" << c.height;
    }
}

} // namespace
} // namespace kelvra
