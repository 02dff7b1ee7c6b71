// The six screen-capture commands on the bridge: list_screens, list_sources, source_bounds,
// start_screen, screen_frame (byte answer) and stop_screen.
#pragma once

#include "bridge/command.h"
#include "screen/capture.h"

namespace kelvra {

// The process's capture service on this platform's seams, made at first use. Other features
// (sound of a shared window, ink over a shared source) ask it for source bounds and windows.
ScreenCapture& screenCapture();

// Binds the commands to the process's capture service.
void bindScreenCommands(CommandTable& table);
// Binds them to `capture`, which must outlive the table (tests).
void bindScreenCommands(CommandTable& table, ScreenCapture& capture);

// The JSON answers, keys in the order the page expects.
Json screenInfoJson(const ScreenInfo& screen);
Json captureSourceJson(const CaptureSource& source);
Json sourceBoundsJson(const SourceBounds& bounds);

} // namespace kelvra
