// EWMH: _NET_WM_DESKTOP 0xFFFFFFFF means "on all desktops". A mapped window asks the window manager
// with a client message; an unmapped one carries the property for when it is mapped.
#include "shell/workspaces.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kelvra {
namespace {

// xcb replies are malloc'd by the library.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

// Creates the atom if the server lacks it (second argument 0), so XCB_ATOM_NONE comes back only
// when the request fails. Waits for a server round trip.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name);
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Asks for one 32-bit item of the root window's property. A missing reply or a value shorter than
// 4 bytes gives desktop 0, the first one.
std::uint32_t currentDesktop(xcb_connection_t* c, xcb_window_t root, xcb_atom_t currentAtom) {
    const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, root, currentAtom, XCB_ATOM_CARDINAL, 0, 1);
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
    std::uint32_t desktop = 0;
    if (reply && xcb_get_property_value_length(reply.get()) >= 4)
        std::memcpy(&desktop, xcb_get_property_value(reply.get()), 4);
    return desktop;
}

} // namespace

void setVisibleOnAllWorkspaces(QWidget& window, bool all) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Null when Qt runs on another platform plugin, such as Wayland; the window is then left as it
    // is.
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* c = x11->connection();
    // winId() creates the native window if there is none yet, so the unmapped branch has a window
    // to put the property on.
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const xcb_atom_t desktopAtom = atom(c, "_NET_WM_DESKTOP");
    if (desktopAtom == XCB_ATOM_NONE) return;
    // The current desktop is looked up only when the window is to leave the "all" state: with the
    // third desktop active, the value sent is 2.
    const std::uint32_t desktop = all ? 0xFFFFFFFFU : currentDesktop(c, root, atom(c, "_NET_CURRENT_DESKTOP"));

    if (window.isVisible()) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = desktopAtom;
        event.data.data32[0] = desktop;
        event.data.data32[1] = 2; // a request from a pager-like source: honour it
        // Sent to the root with the substructure masks because the window manager listens there;
        // it changes the property itself once it accepts the request.
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    } else {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktopAtom, XCB_ATOM_CARDINAL, 32, 1, &desktop);
    }
    // xcb buffers requests, and neither branch waits for a reply, so without the flush the change
    // could stay in the queue.
    xcb_flush(c);
}

} // namespace kelvra
