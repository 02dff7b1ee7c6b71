/*
 * Chooses the shortcut backend by display server: a Wayland session gets the Wayland factory, any
 * other answer the X11 one.
 */
#include "platform/display_server.h"
#include "services/global_shortcut_linux.h"

namespace kelvra {

std::unique_ptr<ShortcutBackend> makePlatformShortcutBackend(ShortcutBackend::Listener listener) {
    return displayServer() == DisplayServer::Wayland ? makeWaylandShortcutBackend(std::move(listener))
                                                     : makeX11ShortcutBackend(std::move(listener));
}

} // namespace kelvra
