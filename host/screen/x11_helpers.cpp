/*
 * Turns X server replies, read through XCB, into the monitor and window lists that capture sources
 * are built from. A Connection opens one display, picks its screen and caches the atoms looked up
 * through it; the free functions borrow that connection for their requests. Property reads are
 * split into sending a request and taking its reply, and an absent property and a failed read both
 * come back as nothing. The window and monitor listings each try the richer source first, then
 * fall back to plainer X queries, and throw EnumerationError when the server cannot answer.
 */
#include "screen/x11_helpers.h"

#include "screen/utf8_text.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kelvra::x11 {

namespace {
// xcb_connect reads the authority file through libXau, whose XauFileName keeps its answer in a
// static buffer: two connections opened at once race on it. Connections are opened one at a time.
std::mutex connectMutex;
} // namespace

// Ends with a live connection and a chosen screen, or throws. A constructor that throws never gets
// its destructor run, so each failure path disconnects by itself first.
Connection::Connection() {
    int screenNumber = 0;
    {
        std::lock_guard lock(connectMutex);
        connection_ = xcb_connect(nullptr, &screenNumber);
    }
    // xcb_connect returns an object even on failure, so the error state is what tells, and that
    // object must still be disconnected.
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw EnumerationError("An X11 call failed: cannot connect to the X server");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Roots can only be reached by stepping: display ":0.1" gives screenNumber 1 and so one step.
    // A number past the last screen leaves rem at 0, which the next check catches.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0 || it.data == nullptr) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw EnumerationError("An X11 call failed: the display has no such screen");
    }
    screen_ = it.data;
}

Connection::~Connection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

xcb_atom_t Connection::atom(std::string_view name) {
    for (const auto& [known, value] : atoms_) {
        if (known == name) return value;
    }
    // The 0 (only_if_exists) makes the server create an unknown atom, so a result of none means
    // the request failed, not that the name is new.
    const auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr));
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    // Failures are not cached, so a later call asks the server again.
    if (value != XCB_ATOM_NONE) atoms_.emplace_back(std::string(name), value);
    return value;
}

std::string callFailed(std::string_view what, const xcb_generic_error_t* error) {
    std::string text = "An X11 call failed: ";
    text += what;
    if (error != nullptr) text += " (error " + std::to_string(error->error_code) + ")";
    return text;
}

// Gives an empty list for any format but 32. Bytes beyond the last whole value are dropped: 10
// bytes yield 2 values.
std::vector<std::uint32_t> Property::values32() const {
    std::vector<std::uint32_t> out;
    if (format != 32) return out;
    out.resize(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Only sends; the cookie goes to takeProperty on the same connection. maxLongs counts 4-byte
// units, so 1 fetches a single window id and 1 << 16 up to 65536 of them.
xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                          std::uint32_t maxLongs) {
    return xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, maxLongs);
}

std::optional<Property> takeProperty(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    // The server answers a request for a property that does not exist with type none. A property
    // that exists but is empty still yields a value, with no bytes, and managedWindows relies on
    // that difference.
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    Property property;
    property.type = reply->type;
    property.format = reply->format;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    if (length > 0) property.bytes.assign(data, data + length);
    return property;
}

bool hasWindowManager(Connection& connection) {
    xcb_connection_t* c = connection.get();
    const xcb_atom_t check = connection.atom("_NET_SUPPORTING_WM_CHECK");
    const auto property = takeProperty(c, requestProperty(c, connection.root(), check, 1));
    return property && property->type == XCB_ATOM_WINDOW && !property->values32().empty();
}

std::vector<xcb_window_t> managedWindows(Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (hasWindowManager(connection)) {
        const auto list =
            takeProperty(c, requestProperty(c, connection.root(), connection.atom("_NET_CLIENT_LIST"), 1U << 16));
        // An empty list is a valid answer and returned as such; a list of another type falls
        // through to the root window's children.
        if (list && list->type == XCB_ATOM_WINDOW) {
            const auto values = list->values32();
            return {values.begin(), values.end()};
        }
        // A window manager without a client list means no windows. The root's children would be
        // the wrong answer here, since many managers wrap windows in frames of their own.
        if (!list && !connection.broken()) return {};
    }
    // Replies on a broken connection are null, which hasWindowManager reports as no manager; this
    // check keeps a lost connection from being taken for that.
    if (connection.broken()) throw EnumerationError(callFailed("the connection to the X server is broken"));
    // No window manager: the mapped ordinary children of the root window.
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, connection.root()), &error));
    if (!tree) {
        // The text reads the error code, so it is built before the error is freed. The error may
        // be null, and then the text carries no code.
        const std::string text = callFailed("QueryTree", error);
        std::free(error);
        throw EnumerationError(text);
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    // All requests go out before the first reply is awaited, so many windows cost about one round
    // trip instead of one each.
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    std::vector<xcb_window_t> out;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, cookies[static_cast<std::size_t>(i)], nullptr));
        // A window destroyed since the tree query has no reply and is skipped. Override-redirect
        // windows are typically menus and tooltips, and input-only windows have no pixels to
        // capture.
        if (attributes && attributes->override_redirect == 0 && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            out.push_back(children[i]);
        }
    }
    return out;
}

// Looks through the four 18-byte descriptors of the 128-byte base block, at offsets 54, 72, 90 and
// 108; the last ends exactly at 126. Two leading zero bytes tell a descriptor from a timing, and
// tag 0xFC marks the product name.
std::optional<std::string> edidProductName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return std::nullopt;
    for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
        const std::uint8_t* d = edid.data() + offset;
        if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
        std::string name;
        // The name takes at most 13 bytes and ends early at a line feed or zero. One unprintable
        // byte rejects the whole name, so the caller falls back to another.
        for (std::size_t i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) {
            if (d[i] < 0x20 || d[i] > 0x7E) return std::nullopt;
            name.push_back(static_cast<char>(d[i]));
        }
        const std::size_t first = name.find_first_not_of(' ');
        if (first == std::string::npos) return std::nullopt; // blank: the RandR name serves better
        return name.substr(first, name.find_last_not_of(' ') - first + 1);
    }
    return std::nullopt;
}

// Latin-1 bytes equal their code points, so each one from 0x80 up becomes two bytes: 0xE9 turns
// into 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    if (atom == XCB_ATOM_NONE) return {};
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    // The name in the reply is not zero-terminated, so its length has to be passed along.
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

std::optional<std::string> outputEdidName(Connection& connection, xcb_randr_output_t output) {
    xcb_connection_t* c = connection.get();
    const xcb_atom_t edidAtom = connection.atom("EDID");
    if (edidAtom == XCB_ATOM_NONE) return std::nullopt;
    // 256 counts 4-byte units, so up to 1024 bytes come back, well beyond the 128 that
    // edidProductName needs.
    const auto cookie = xcb_randr_get_output_property(c, output, edidAtom, XCB_ATOM_ANY, 0, 256, 0, 0);
    Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(c, cookie, nullptr));
    if (!reply || reply->format != 8) return std::nullopt;
    const auto* data = xcb_randr_get_output_property_data(reply.get());
    const int length = xcb_randr_get_output_property_data_length(reply.get());
    if (length <= 0) return std::nullopt;
    return edidProductName(std::vector<std::uint8_t>(data, data + length));
}

// Presents the whole X screen as a single primary monitor when RandR monitors are unavailable.
// Handle 0 equals the none atom, so it cannot be mistaken for a monitor's name atom.
std::vector<MonitorDesc> wholeScreen(Connection& connection) {
    MonitorDesc monitor;
    monitor.info.id = 1;
    monitor.info.name = "Экран 1";
    monitor.info.width = connection.screen()->width_in_pixels;
    monitor.info.height = connection.screen()->height_in_pixels;
    monitor.info.primary = true;
    monitor.handle = 0;
    monitor.rect = DesktopRect{0, 0, monitor.info.width, monitor.info.height};
    return {monitor};
}

} // namespace

std::vector<MonitorDesc> listMonitors(Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (connection.broken()) throw EnumerationError(callFailed("the connection to the X server is broken"));
    // This data belongs to the connection and must not be freed, hence no Reply around it.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr == nullptr || randr->present == 0) return wholeScreen(connection);
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // GetMonitors arrived in RandR 1.5, so a server answering 1.4 gets the whole-screen entry.
    if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
        return wholeScreen(connection);
    }
    xcb_generic_error_t* error = nullptr;
    // The argument 1 asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), &error));
    if (!reply) {
        const std::string text = callFailed("RRGetMonitors", error);
        std::free(error);
        throw EnumerationError(text);
    }
    std::vector<MonitorDesc> out;
    bool anyPrimary = false;
    std::uint32_t position = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        MonitorDesc monitor;
        // Ids are 1-based positions in this reply, so they can shift when monitors come or go; the
        // handle holds the name atom instead.
        monitor.info.id = ++position;
        monitor.info.width = info->width;
        monitor.info.height = info->height;
        monitor.info.primary = info->primary != 0;
        anyPrimary = anyPrimary || monitor.info.primary;
        monitor.handle = info->name;
        monitor.rect =
            DesktopRect{info->x, info->y, std::int64_t{info->x} + info->width, std::int64_t{info->y} + info->height};

        std::optional<std::string> name;
        const int outputs = xcb_randr_monitor_info_outputs_length(info);
        // A monitor spanning several outputs is named after the first one.
        if (outputs > 0) name = outputEdidName(connection, xcb_randr_monitor_info_outputs(info)[0]);
        if (!name) {
            std::string randrName = atomName(c, info->name);
            if (!randrName.empty() && isValidUtf8(randrName)) name = std::move(randrName);
        }
        monitor.info.name = name ? *name : "Экран " + std::to_string(monitor.info.id);
        out.push_back(std::move(monitor));
    }
    if (!anyPrimary) {
        // No monitor is marked primary: the one holding the desktop's origin plays that part.
        for (auto& monitor : out) {
            // Right and bottom are exclusive: a monitor spanning x from -1920 to 0 fails the test,
            // while one from 0 to 1920 passes. If none covers the origin, none is marked.
            if (monitor.rect && monitor.rect->left <= 0 && monitor.rect->top <= 0 && monitor.rect->right > 0 &&
                monitor.rect->bottom > 0) {
                monitor.info.primary = true;
                break;
            }
        }
    }
    return out;
}

} // namespace kelvra::x11
