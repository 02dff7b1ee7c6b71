// Which windowing system the host's windows live in. The mechanisms that reach other applications'
// windows and the whole desktop (capture, the push-to-talk key, ink overlays) differ between them,
// and each platform factory picks its mechanism from this at run time.
#pragma once

namespace kelvra {

enum class DisplayServer { X11, Wayland };

// Decided by the windowing system the Qt application runs on (a native Wayland client, or an X11
// client, also under XWayland); valid once the application object exists.
DisplayServer displayServer();

} // namespace kelvra
