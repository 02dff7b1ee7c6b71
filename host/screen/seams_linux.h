// The screen capture mechanisms of the Linux build: X11 (RandR, Composite, XShm) and Wayland. The
// factories of seams.h pick one of them when the host starts, by the windowing system it runs on.
#pragma once

#include "screen/seams.h"

#include <memory>

namespace kelvra {

std::unique_ptr<SourcePlatform> makeX11SourcePlatform();
std::unique_ptr<CaptureBackend> makeX11CaptureBackend();

std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform();
std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend();

} // namespace kelvra
