#pragma once

#include <string>
#include <string_view>

namespace kelvra {

// The web engine's command line switches the host adds to the ones the user set (the engine reads them
// from QTWEBENGINE_CHROMIUM_FLAGS), returned whole:
// - the dark theme for the pages' native parts and prefers-color-scheme;
// - the engine's audio service inside the host's own process instead of a process of its own, which it
//   otherwise starts with the first call and keeps for the rest of the session (14–19 MiB).
// A switch or feature the user already named is left as the user set it; features the host turns off
// join the user's own --disable-features list, since the engine reads only one.
std::string withEngineSwitches(std::string_view userFlags);

} // namespace kelvra
