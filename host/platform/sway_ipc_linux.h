// What sway tells about its windows through its IPC socket ($SWAYSOCK): Wayland gives a client no way
// to learn another client's window, its place or its process, so the features that need them (ink
// following a shared window, a window's own sound) have them only where the compositor tells.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra {

// One window (view) in sway's tree.
struct SwayView {
    std::uint32_t pid = 0;
    std::string appId; // empty for an X11 window or when it has none
    // Its content (without borders and title bar), in layout coordinates.
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool visible = false;
    double scale = 1; // of the output it is on: a cast of it has its size times this in pixels

    bool operator==(const SwayView&) const = default;
};

// Whether the session's compositor is sway (its IPC socket is named in the environment).
bool swayIpcAvailable();

// Every window in sway's tree, in the tree's order; nothing when sway is not reachable or answers
// nothing within a short time. Blocks for at most that time.
std::optional<std::vector<SwayView>> swayViews();

// The same, read from a `get_tree` answer (JSON text); nothing when it is not one.
std::optional<std::vector<SwayView>> swayViewsIn(std::string_view tree);

// The process of the one window other than `own`'s whose content is `width`×`height` pixels (in
// layout units or in its output's pixels; shown or on another workspace); nothing when no window or
// more than one has that size, since which of them it is cannot be told then.
std::optional<std::uint32_t> swayWindowProcessOfSize(const std::vector<SwayView>& views, std::int64_t width,
                                                     std::int64_t height, std::uint32_t own);

} // namespace kelvra
