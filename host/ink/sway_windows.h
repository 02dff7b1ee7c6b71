// Where sway shows a process's window, from its IPC socket ($SWAYSOCK): Wayland gives a client no way
// to learn another client's window position, so ink over a shared window follows the window only
// where the compositor tells.
#pragma once

#include "ink/ink_overlay.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra {

// Whether the session's compositor is sway (its IPC socket is named in the environment).
bool swayIpcAvailable();

// The content rectangle (layout coordinates, without borders and title bar) of the first visible
// window of process `pid` in sway's tree; nothing when sway is not reachable, answers nothing
// within a short time, or shows no such window. Blocks for at most that time.
std::optional<InkBounds> swayWindowBounds(std::uint32_t pid);

// The same, read from a `get_tree` answer (JSON text).
std::optional<InkBounds> swayWindowBoundsIn(std::string_view tree, std::uint32_t pid);

} // namespace kelvra
