// Which windowing system the host's windows live in. The mechanisms that reach other applications'
// windows and the whole desktop (capture, the push-to-talk key, ink overlays) differ between them,
// and each platform factory picks its mechanism from this at run time.
#pragma once

namespace kelvra {

enum class DisplayServer { X11, Wayland };

// Decided by the windowing system the Qt application runs on (a native Wayland client, or an X11
// client, also under XWayland); valid once the application object exists.
DisplayServer displayServer();

// The Qt platform plugins to ask for before the application exists, from the environment's
// QT_QPA_PLATFORM, XDG_SESSION_TYPE, WAYLAND_DISPLAY and DISPLAY (null or empty: not set). A Wayland
// session gets a native Wayland window (X11 when the Wayland plugin cannot start), an X11 session an
// X11 one even when a Wayland display is also around. Null (Qt's own choice) when the user chose a
// platform or the session does not say what it is.
const char* preferredQtPlatform(const char* qpaPlatform, const char* sessionType, const char* waylandDisplay,
                                const char* display);

} // namespace kelvra
