#include "platform/display_server.h"

#include <QGuiApplication>

#include <string_view>

namespace kelvra {

DisplayServer displayServer() {
    // "wayland", "wayland-egl", … for the native Wayland platform plugins.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland")) ? DisplayServer::Wayland
                                                                               : DisplayServer::X11;
}

const char* preferredQtPlatform(const char* qpaPlatform, const char* sessionType, const char* waylandDisplay,
                                const char* display) {
    const auto set = [](const char* value) { return value != nullptr && *value != '\0'; };
    if (set(qpaPlatform) || !set(sessionType)) return nullptr;
    const std::string_view session(sessionType);
    if (session == "wayland" && set(waylandDisplay)) return "wayland;xcb";
    if (session == "x11" && set(display)) return "xcb";
    return nullptr;
}

} // namespace kelvra
