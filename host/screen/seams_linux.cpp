/*
 * Picks the X11 or the Wayland pair of source platform and capture backend by asking
 * displayServer() in each factory, and turns a process id into a program name read from /proc.
 */
#include "platform/display_server.h"
#include "screen/seams_linux.h"
#include "screen/utf8_text.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>

namespace kelvra {

std::unique_ptr<SourcePlatform> makePlatformSourcePlatform() {
    return displayServer() == DisplayServer::Wayland ? makeWaylandSourcePlatform() : makeX11SourcePlatform();
}

std::unique_ptr<CaptureBackend> makePlatformCaptureBackend() {
    return displayServer() == DisplayServer::Wayland ? makeWaylandCaptureBackend() : makeX11CaptureBackend();
}

std::optional<std::string> linuxProcessImageName(ProcessId process) {
    const std::string base = "/proc/" + std::to_string(process);
    std::array<char, PATH_MAX> buffer{};
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink((base + "/exe").c_str(), buffer.data(), buffer.size() - 1);
    if (length > 0) {
        std::string path(buffer.data(), static_cast<std::size_t>(length));
        constexpr std::string_view deleted = " (deleted)"; // the file was replaced since it started
        // "/usr/bin/foo (deleted)" is cut to "/usr/bin/foo", so the name below is "foo".
        if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        std::string name = path.substr(path.find_last_of('/') + 1);
        if (!name.empty() && isValidUtf8(name)) return name;
        return std::nullopt;
    }
    // Another user's process: its short command name is still readable.
    std::ifstream comm(base + "/comm");
    // A process that has exited lands here too: comm does not open and the result is nothing.
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty() && isValidUtf8(name)) return name;
    return std::nullopt;
}

} // namespace kelvra
