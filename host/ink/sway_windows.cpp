/*
 * Picks the first visible view of the wanted process from sway's list, asked live or parsed from
 * given JSON, and returns its rectangle unchanged.
 */
#include "ink/sway_windows.h"

namespace kelvra {
namespace {

std::optional<InkBounds> boundsOf(const std::optional<std::vector<SwayView>>& views, std::uint32_t pid) {
    // Callers can't tell a missing list from a missing window.
    if (!views) return std::nullopt;
    for (const SwayView& v : *views) {
        if (v.pid == pid && v.visible) return InkBounds{v.x, v.y, v.width, v.height};
    }
    return std::nullopt;
}

} // namespace

std::optional<InkBounds> swayWindowBoundsIn(std::string_view tree, std::uint32_t pid) {
    return boundsOf(swayViewsIn(tree), pid);
}

std::optional<InkBounds> swayWindowBounds(std::uint32_t pid) { return boundsOf(swayViews(), pid); }

} // namespace kelvra
