// The screen capture mechanisms of the Linux build: X11 (RandR, Composite, XShm) and Wayland. The
// factories of seams.h pick one of them when the host starts, by the windowing system it runs on.
#pragma once

#include "screen/seams.h"

#include <memory>
#include <optional>
#include <string>

namespace kelvra {

std::unique_ptr<SourcePlatform> makeX11SourcePlatform();
std::unique_ptr<CaptureBackend> makeX11CaptureBackend();

// The sources the user chose in the desktop portal's dialog, read through PipeWire.
std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform();
std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend();

// The file name of a process's executable (its short command name for another user's process);
// nothing when neither can be read as text.
std::optional<std::string> linuxProcessImageName(ProcessId process);

class PortalCasts;
// The same over a table of the caller's (tests).
std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform(PortalCasts& casts);
std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend(PortalCasts& casts);

} // namespace kelvra
