// Where sway shows a process's window (platform/sway_ipc_linux.h), as ink bounds: ink over a shared
// window follows the window only where the compositor tells its place.
#pragma once

#include "ink/ink_overlay.h"
#include "platform/sway_ipc_linux.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra {

// The content rectangle (layout coordinates) of the first visible window of process `pid`; nothing
// when sway is not reachable, answers nothing within a short time, or shows no such window.
std::optional<InkBounds> swayWindowBounds(std::uint32_t pid);

// The same, read from a `get_tree` answer (JSON text).
std::optional<InkBounds> swayWindowBoundsIn(std::string_view tree, std::uint32_t pid);

} // namespace kelvra
