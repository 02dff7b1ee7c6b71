#include "platform/display_server.h"

#include <QGuiApplication>

namespace kelvra {

DisplayServer displayServer() {
    // "wayland", "wayland-egl", … for the native Wayland platform plugins.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ? DisplayServer::Wayland
                                                                               : DisplayServer::X11;
}

} // namespace kelvra
