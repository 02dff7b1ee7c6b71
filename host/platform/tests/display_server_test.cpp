#include "platform/display_server.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra {
namespace {

TEST(PreferredQtPlatform, FollowsTheSessionUnlessTheUserChose) {
    struct Case {
        const char* qpa;
        const char* session;
        const char* wayland;
        const char* display;
        const char* expected; // nullptr: Qt's own choice
    };
    const Case cases[] = {
        {nullptr, "wayland", "wayland-0", ":0", "wayland;xcb"}, // XWayland around: still native
        {nullptr, "wayland", "/run/user/1000/wayland-1", nullptr, "wayland;xcb"},
        {nullptr, "wayland", nullptr, ":0", nullptr},  // no compositor to talk to: Qt finds X11 itself
        {nullptr, "wayland", "", ":0", nullptr},
        {nullptr, "x11", "wayland-0", ":0", "xcb"},    // a Wayland display leaking into an X11 session
        {nullptr, "x11", nullptr, ":0", "xcb"},
        {nullptr, "x11", "wayland-0", nullptr, nullptr},
        {nullptr, nullptr, "wayland-0", ":0", nullptr}, // the session does not say
        {nullptr, "", "wayland-0", ":0", nullptr},
        {nullptr, "tty", "wayland-0", ":0", nullptr},
        {"xcb", "wayland", "wayland-0", ":0", nullptr}, // the user's choice stands
        {"offscreen", "x11", nullptr, ":0", nullptr},
        {"", "wayland", "wayland-0", nullptr, "wayland;xcb"},
    };
    for (const Case& c : cases) {
        const char* got = preferredQtPlatform(c.qpa, c.session, c.wayland, c.display);
        const std::string where = std::string("QT_QPA_PLATFORM=") + (c.qpa ? c.qpa : "(unset)") +
                                  " XDG_SESSION_TYPE=" + (c.session ? c.session : "(unset)") +
                                  " WAYLAND_DISPLAY=" + (c.wayland ? c.wayland : "(unset)") +
                                  " DISPLAY=" + (c.display ? c.display : "(unset)");
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << where << " gave " << got;
        } else {
            ASSERT_NE(got, nullptr) << where;
            EXPECT_STREQ(got, c.expected) << where;
        }
    }
}

} // namespace
} // namespace kelvra
