// Global shortcuts in a Wayland session, where programs cannot grab keys (X11 grabs would see keys
// only while an XWayland window has the focus): the desktop portal's GlobalShortcuts. Where the
// desktop offers none, a registration says so and the in-window key keeps working.
#include "services/global_shortcut_linux.h"
#include "services/global_shortcut_portal.h"

namespace kelvra {

std::unique_ptr<ShortcutBackend> makeWaylandShortcutBackend(ShortcutBackend::Listener listener) {
    return std::make_unique<PortalShortcutBackend>(std::move(listener));
}

} // namespace kelvra
