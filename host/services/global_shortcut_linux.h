// The global shortcut mechanisms of the Linux build: X11 key grabs and the Wayland session's. The
// factory of global_shortcut.h picks one when the host starts, by the windowing system it runs on.
#pragma once

#include "services/global_shortcut.h"

#include <memory>

namespace kelvra {

// Each throws ShortcutError (a Russian sentence for the user) when its desktop offers no shortcuts.
std::unique_ptr<ShortcutBackend> makeX11ShortcutBackend(ShortcutBackend::Listener listener);
std::unique_ptr<ShortcutBackend> makeWaylandShortcutBackend(ShortcutBackend::Listener listener);

} // namespace kelvra
