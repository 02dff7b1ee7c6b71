// Global shortcuts in a Wayland session. X11 key grabs there would see keys only while an XWayland
// window has the focus, so until the desktop portal's shortcuts are used the Wayland session has none,
// and a registration says so (the in-window key keeps working).
#include "services/global_shortcut_linux.h"

namespace kelvra {

std::unique_ptr<ShortcutBackend> makeWaylandShortcutBackend(ShortcutBackend::Listener) {
    throw ShortcutError("Глобальные клавиши недоступны: в сеансе Wayland их пока нет");
}

} // namespace kelvra
