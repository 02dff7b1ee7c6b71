// X11 has no way to keep one window out of another client's capture of the screen: any client can
// read the root window's pixels. The program's own monitor capture can, though: the protected
// windows are handed to it (screen/capture_exclusions.h), and it rebuilds what they cover from the
// windows below. For those to keep their own pixels where ours cover them, the root's windows are
// redirected (automatic Composite, on Qt's own connection) while any window is protected, unless a
// compositing manager already keeps every window in its own pixmap. Other programs' screenshots
// still see the windows. UI thread only.
#include "shell/capture_exclusion.h"

#include "screen/capture_exclusions.h"

#include <QGuiApplication>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvra {
namespace {

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 == nullptr ? nullptr : x11->connection();
}

xcb_screen_t* firstScreen(xcb_connection_t* c) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    return it.rem > 0 ? it.data : nullptr;
}

bool compositorRunning(xcb_connection_t* c) {
    const std::string name = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (atom == nullptr) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool running = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    std::free(atom);
    return running;
}

struct Protection {
    std::vector<WindowHandle> windows;
    bool redirected = false;
};

Protection& protection() {
    static Protection p;
    return p;
}

void redirectWhileProtected(Protection& p) {
    xcb_connection_t* c = qtConnection();
    if (c == nullptr) return;
    xcb_screen_t* screen = firstScreen(c);
    if (screen == nullptr) return;
    if (!p.windows.empty() && !p.redirected && !compositorRunning(c)) {
        xcb_composite_redirect_subwindows(c, screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        p.redirected = true;
    } else if (p.windows.empty() && p.redirected) {
        xcb_composite_unredirect_subwindows(c, screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        p.redirected = false;
    }
    xcb_flush(c);
}

} // namespace

bool CaptureExclusion::supported() { return qtConnection() != nullptr; }

void CaptureExclusion::apply(std::uintptr_t nativeWindow, bool excluded) {
    if (!supported() || nativeWindow == 0) return;
    Protection& p = protection();
    const auto handle = static_cast<WindowHandle>(nativeWindow);
    const auto at = std::find(p.windows.begin(), p.windows.end(), handle);
    if (excluded == (at != p.windows.end())) return;
    if (excluded) {
        p.windows.push_back(handle);
    } else {
        p.windows.erase(at);
    }
    // Before the capture looks for the windows' pixels below, they keep them.
    redirectWhileProtected(p);
    CaptureExclusions::instance().replaceProtected(p.windows);
}

} // namespace kelvra
