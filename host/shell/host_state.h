// The two pieces of host state the UI can change. Plain atomic flags: every read and write is one
// relaxed load or store, no lock.
#pragma once

#include "bridge/command.h"

#include <atomic>
#include <functional>

namespace kelvra {

struct HostState {
    std::atomic<bool> closeToTray{true};        // a close request on "main" hides it instead
    std::atomic<bool> captureProtection{false}; // web-view windows excluded from screen capture
    // Whether the desktop shows a tray now (written on the UI thread as it comes and goes). Without
    // one a close request closes the main window whatever closeToTray says.
    std::atomic<bool> trayAvailable{true};
};

// The event telling every page that the tray appeared or went: payload {"available": bool}.
inline constexpr const char* kTrayChangedEvent = "tray://changed";

// Applies the capture-protection flag to every web-view window that exists now (posted to the UI
// thread; returns at once).
using ApplyCaptureProtection = std::function<void(bool enabled)>;

// Binds set_close_to_tray {enabled: bool} and set_capture_protection {enabled: bool}, which answer
// null and never fail except on their argument, and tray_status {} → {"available": bool}.
void bindHostStateCommands(CommandTable& table, HostState& state, ApplyCaptureProtection applyToAll);

} // namespace kelvra
