#include "platform/display_server.h"
#include "screen/seams_linux.h"

namespace kelvra {

std::unique_ptr<SourcePlatform> makePlatformSourcePlatform() {
    return displayServer() == DisplayServer::Wayland ? makeWaylandSourcePlatform() : makeX11SourcePlatform();
}

std::unique_ptr<CaptureBackend> makePlatformCaptureBackend() {
    return displayServer() == DisplayServer::Wayland ? makeWaylandCaptureBackend() : makeX11CaptureBackend();
}

} // namespace kelvra
