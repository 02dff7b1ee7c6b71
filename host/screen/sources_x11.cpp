// Monitors and windows on X11: RandR monitors, the window manager's client list, EWMH/ICCCM window
// properties, and the X-Resource extension for the process behind a window.
#include "screen/compound_text.h"
#include "screen/seams_linux.h"
#include "screen/utf8_text.h"
#include "screen/x11_helpers.h"

#include <xcb/res.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>
#include <mutex>

namespace kelvra {
namespace {

using x11::Connection;
using x11::Reply;

// Answers source queries over one X connection. Each override that talks to the server locks
// mutex_ and then calls connection(); the private helpers rely on that lock. The mutex is not
// recursive, so an override must not call another that locks: virtualOrigin goes to
// x11::listMonitors rather than monitors(). Apart from the process lookup, requests about a window
// are sent first and their replies read afterwards, and a window that vanishes in between gives
// null replies, which each method handles.
class X11SourcePlatform final : public SourcePlatform {
public:
    std::vector<MonitorDesc> monitors() override {
        std::lock_guard lock(mutex_);
        return x11::listMonitors(connection());
    }

    std::vector<WindowHandle> topLevelWindows() override {
        std::lock_guard lock(mutex_);
        Connection& conn = connection();
        xcb_connection_t* c = conn.get();
        const std::vector<xcb_window_t> managed = x11::managedWindows(conn);
        const xcb_atom_t typeAtom = conn.atom("_NET_WM_WINDOW_TYPE");
        const xcb_atom_t stateAtom = conn.atom("_NET_WM_STATE");
        struct Pending {
            xcb_get_geometry_cookie_t geometry;
            xcb_get_property_cookie_t type;
            xcb_get_property_cookie_t state;
        };
        std::vector<Pending> pending;
        pending.reserve(managed.size());
        // Queues three requests for each window before reading any of their replies, so the scan
        // waits for about one round trip instead of several per window. pending[i] belongs to
        // managed[i].
        for (const xcb_window_t window : managed) {
            pending.push_back({xcb_get_geometry(c, window), x11::requestProperty(c, window, typeAtom, 64),
                               x11::requestProperty(c, window, stateAtom, 64)});
        }
        const std::array<xcb_atom_t, 12> toolTypes = {
            conn.atom("_NET_WM_WINDOW_TYPE_TOOLBAR"),       conn.atom("_NET_WM_WINDOW_TYPE_UTILITY"),
            conn.atom("_NET_WM_WINDOW_TYPE_DOCK"),          conn.atom("_NET_WM_WINDOW_TYPE_MENU"),
            conn.atom("_NET_WM_WINDOW_TYPE_SPLASH"),        conn.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
            conn.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"), conn.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
            conn.atom("_NET_WM_WINDOW_TYPE_TOOLTIP"),       conn.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
            conn.atom("_NET_WM_WINDOW_TYPE_COMBO"),         conn.atom("_NET_WM_WINDOW_TYPE_DND")};
        const xcb_atom_t skipTaskbar = conn.atom("_NET_WM_STATE_SKIP_TASKBAR");

        std::vector<WindowHandle> out;
        for (std::size_t i = 0; i < managed.size(); ++i) {
            // All three replies are collected before the geometry test, because xcb keeps an
            // unclaimed reply in memory until the connection closes.
            Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, pending[i].geometry, nullptr));
            const auto type = x11::takeProperty(c, pending[i].type);
            const auto state = x11::takeProperty(c, pending[i].state);
            if (!geometry) continue; // gone since the list was read
            bool tool = false;
            if (type) {
                // The property is a list and one match is enough: a window marked both UTILITY and
                // NORMAL is left out. A window without the property is not excluded by its type.
                for (const std::uint32_t value : type->values32()) {
                    tool = tool || std::find(toolTypes.begin(), toolTypes.end(), value) != toolTypes.end();
                }
            }
            if (state) {
                for (const std::uint32_t value : state->values32()) tool = tool || value == skipTaskbar;
            }
            if (!tool) out.push_back(managed[i]);
        }
        // On a broken connection the replies come back null and the list would look empty, so the
        // caller gets an error rather than "no windows".
        if (conn.broken()) throw EnumerationError(x11::callFailed("the connection to the X server is broken"));
        return out;
    }

    WindowFacts describeWindow(WindowHandle handle) override {
        std::lock_guard lock(mutex_);
        Connection& conn = connection();
        xcb_connection_t* c = conn.get();
        const auto window = static_cast<xcb_window_t>(handle);
        const auto netName = x11::requestProperty(c, window, conn.atom("_NET_WM_NAME"), 1U << 14);
        const auto wmName = x11::requestProperty(c, window, XCB_ATOM_WM_NAME, 1U << 14);
        const auto netState = x11::requestProperty(c, window, conn.atom("_NET_WM_STATE"), 64);
        const auto wmState = x11::requestProperty(c, window, conn.atom("WM_STATE"), 2);
        const auto geometryCookie = xcb_get_geometry(c, window);
        const auto attributesCookie = xcb_get_window_attributes(c, window);

        WindowFacts facts;
        facts.title = titleFrom(conn, x11::takeProperty(c, netName), x11::takeProperty(c, wmName));
        const auto state = x11::takeProperty(c, netState);
        const auto iccState = x11::takeProperty(c, wmState);
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
        if (geometry) {
            facts.width = geometry->width;
            facts.height = geometry->height;
        }
        const xcb_atom_t hidden = conn.atom("_NET_WM_STATE_HIDDEN");
        if (state) {
            for (const std::uint32_t value : state->values32()) facts.minimised = facts.minimised || value == hidden;
        }
        // Either sign is enough: the EWMH hidden state above or the ICCCM iconic state here. The
        // property may be empty, so values[0] is read only after the check.
        if (iccState) {
            const auto values = iccState->values32();
            facts.minimised = facts.minimised || (!values.empty() && values[0] == x11::kIconicState);
        }
        // A minimised window is not also called hidden. Otherwise it is hidden when it or an
        // ancestor is unmapped, or when no attributes came back, as for a window that no longer
        // exists; listSources then skips it and resolve answers SOURCE_CLOSED.
        facts.hidden = !facts.minimised && (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE);
        facts.process = processOf(conn, window);
        return facts;
    }

    std::optional<std::string> processImageName(ProcessId process) override { return linuxProcessImageName(process); }

    std::optional<DesktopRect> windowRect(WindowHandle handle) override {
        std::lock_guard lock(mutex_);
        Connection& conn = connection();
        xcb_connection_t* c = conn.get();
        const auto window = static_cast<xcb_window_t>(handle);
        const auto geometryCookie = xcb_get_geometry(c, window);
        // Geometry alone gives a position relative to the parent, which is often the window
        // manager's frame, so the window's corner (0, 0) is translated to the root. An origin of
        // (100, 50) with a size of 800 by 600 gives right 900 and bottom 650.
        const auto translateCookie = xcb_translate_coordinates(c, window, conn.root(), 0, 0);
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, translateCookie, nullptr));
        if (!geometry || !origin) return std::nullopt;
        return DesktopRect{origin->dst_x, origin->dst_y, std::int64_t{origin->dst_x} + geometry->width,
                           std::int64_t{origin->dst_y} + geometry->height};
    }

    std::pair<std::int64_t, std::int64_t> virtualOrigin() override {
        std::lock_guard lock(mutex_);
        // sourceBounds subtracts this corner. Without a primary monitor that has a rect the origin
        // is (0, 0), and bounds equal desktop coordinates.
        for (const MonitorDesc& monitor : x11::listMonitors(connection())) {
            if (monitor.info.primary && monitor.rect) return {monitor.rect->left, monitor.rect->top};
        }
        return {0, 0};
    }

    ProcessId ownProcessId() override { return static_cast<ProcessId>(::getpid()); }

private:
    // Reconnects after the server dropped the connection. Called with mutex_ held.
    Connection& connection() {
        if (!connection_ || connection_->broken()) {
            // The old connection is closed before a new one is opened. If opening throws,
            // connection_ is empty and the next query tries again. A reference handed out earlier
            // is dead after this, so callers fetch a new one each time they take the lock.
            connection_.reset();
            connection_ = std::make_unique<Connection>();
        }
        return *connection_;
    }

    static std::string titleFrom(Connection& conn, const std::optional<x11::Property>& netName,
                                 const std::optional<x11::Property>& wmName) {
        const auto text = [](const x11::Property& p) {
            return std::string(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
        };
        // A _NET_WM_NAME of the right type decides alone: when it is not valid UTF-8 the title is
        // empty and WM_NAME is not consulted, and listSources then skips the window.
        if (netName && netName->format == 8 && netName->type == conn.atom("UTF8_STRING")) {
            std::string title = text(*netName);
            return isValidUtf8(title) ? title : std::string();
        }
        if (!wmName || wmName->format != 8) return {};
        std::string title = text(*wmName);
        // STRING is Latin-1 by the ICCCM, so the byte 0xE9 (é) becomes the two bytes C3 A9.
        if (wmName->type == XCB_ATOM_STRING) return x11::latin1ToUtf8(title);
        if (wmName->type == conn.atom("UTF8_STRING")) return isValidUtf8(title) ? title : std::string();
        // What Xlib writes for a title that Latin-1 cannot carry (Cyrillic, Greek, CJK…).
        if (wmName->type == conn.atom("COMPOUND_TEXT")) return compoundTextToUtf8(title).value_or(std::string());
        // Another text type: plain ASCII reads the same in every encoding.
        const bool ascii = std::all_of(title.begin(), title.end(),
                                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80 && ch != 0x1B; });
        // Escape (0x1B) fails the test although it is below 0x80: it starts sequences that can
        // change what the following 7-bit bytes mean.
        return ascii ? title : std::string();
    }

    // The process of the client that created the window: the X-Resource extension asks the server
    // (local clients only); _NET_WM_PID, which the client sets itself, is the fallback.
    static ProcessId processOf(Connection& conn, xcb_window_t window) {
        xcb_connection_t* c = conn.get();
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(c, &xcb_res_id);
        if (res != nullptr && res->present != 0) {
            // Any resource id of a client names that client, so the window id serves here.
            xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            Reply<xcb_res_query_client_ids_reply_t> reply(
                xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
            if (reply) {
                for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem > 0;
                     xcb_res_client_id_value_next(&it)) {
                    // The length is checked before the first value is read; a pid of 0 counts as
                    // no answer and the search goes on.
                    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                        xcb_res_client_id_value_value_length(it.data) >= 1) {
                        const std::uint32_t pid = *xcb_res_client_id_value_value(it.data);
                        if (pid != 0) return pid;
                    }
                }
            }
        }
        const auto property = x11::takeProperty(c, x11::requestProperty(c, window, conn.atom("_NET_WM_PID"), 1));
        if (property && property->type == XCB_ATOM_CARDINAL) {
            const auto values = property->values32();
            if (!values.empty()) return values[0];
        }
        // Zero means unknown. listSources keeps such a window only when chosenBySystem is set,
        // which describeWindow here does not do.
        return 0;
    }

    std::mutex mutex_; // guards connection_; taken after the window registry's lock during a scan
    // Empty until the first query that needs the server, so constructing the platform opens no
    // connection.
    std::unique_ptr<Connection> connection_;
};

} // namespace

std::unique_ptr<SourcePlatform> makeX11SourcePlatform() { return std::make_unique<X11SourcePlatform>(); }

} // namespace kelvra
