// The global shortcuts' mechanism for the windowing system the host runs on: key grabs on X11, the
// desktop portal on Wayland (where programs cannot grab keys).
#include "platform/display_server.h"
#include "services/global_shortcut_portal.h"
#include "services/global_shortcut_x11.h"

namespace kelvra {

std::unique_ptr<ShortcutBackend> makePlatformShortcutBackend(ShortcutBackend::Listener listener) {
    if (displayServer() == DisplayServer::Wayland) return std::make_unique<PortalShortcutBackend>(std::move(listener));
    return std::make_unique<X11ShortcutBackend>(std::move(listener));
}

} // namespace kelvra
