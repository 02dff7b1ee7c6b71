// X plumbing shared by the X11 source lister and the X11 capture sessions (XCB: thread-safe, and
// errors come back with each request instead of through a process-wide handler).
#pragma once

#include "screen/seams.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::x11 {

// Owns a reply or an error that XCB allocated with malloc.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// One connection to the X server named by DISPLAY, closed on destruction.
class Connection {
public:
    // Throws EnumerationError when the server cannot be reached.
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool broken() const { return xcb_connection_has_error(connection_) != 0; }

    xcb_atom_t atom(std::string_view name); // XCB_ATOM_NONE when it cannot be interned

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

// "An X11 call failed: <what>" with the error code when there is one.
std::string callFailed(std::string_view what, const xcb_generic_error_t* error = nullptr);

// The value of a property as raw bytes (format and type in the reply); nothing when it is absent.
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> values32() const;
};
xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                          std::uint32_t maxLongs = 4096);
std::optional<Property> takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie);

// ICCCM WM_STATE values.
inline constexpr std::uint32_t kWithdrawnState = 0;
inline constexpr std::uint32_t kNormalState = 1;
inline constexpr std::uint32_t kIconicState = 3;

// The windows the window manager manages (_NET_CLIENT_LIST); without a window manager, the mapped
// top-level windows that are not override-redirect. Throws EnumerationError.
std::vector<xcb_window_t> managedWindows(Connection& connection);
bool hasWindowManager(Connection& connection);

// RandR monitors in the server's order (ids from 1), or one monitor covering the screen when the
// server has no RandR 1.5. Throws EnumerationError.
std::vector<MonitorDesc> listMonitors(Connection& connection);

// The monitor product name from an EDID block (descriptor 0xFC), trimmed; nothing when absent or
// not printable ASCII.
std::optional<std::string> edidProductName(const std::vector<std::uint8_t>& edid);

// Latin-1 text (the STRING type) to UTF-8.
std::string latin1ToUtf8(std::string_view text);

} // namespace kelvra::x11
