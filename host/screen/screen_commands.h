// The screen-capture commands on the bridge: list_screens, list_sources, pick_source (the system's
// own dialog, where the platform has one), source_bounds, start_screen, screen_frame (byte answer)
// and stop_screen.
#pragma once

#include "bridge/command.h"
#include "screen/capture.h"

#include <memory>

namespace kelvra {

// The capture service on this platform's seams. The application object owns the one instance of
// the process; destroying it stops every session before the seams go. Other features (sound of a
// shared window, ink over a shared source) ask its service for source bounds and windows.
class PlatformScreenCapture {
public:
    PlatformScreenCapture();
    ~PlatformScreenCapture();
    PlatformScreenCapture(const PlatformScreenCapture&) = delete;
    PlatformScreenCapture& operator=(const PlatformScreenCapture&) = delete;

    ScreenCapture& service() { return *capture_; }

private:
    std::unique_ptr<SourcePlatform> sources_;
    std::unique_ptr<CaptureBackend> backend_;
    std::unique_ptr<ScreenCapture> capture_; // declared last: destroyed first
};

// Binds the commands to `capture`, which must outlive the table.
void bindScreenCommands(CommandTable& table, ScreenCapture& capture);

// The JSON answers, keys in the order the page expects.
Json screenInfoJson(const ScreenInfo& screen);
Json captureSourceJson(const CaptureSource& source);
Json sourceBoundsJson(const SourceBounds& bounds);

} // namespace kelvra
