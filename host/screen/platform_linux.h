// The Linux builds of the two screen seams, one pair per windowing system; the platform factories
// of seams.h pick a pair at run time (seams_linux.cpp).
#pragma once

#include "screen/seams.h"

namespace kelvra {

std::unique_ptr<SourcePlatform> makeX11SourcePlatform();
std::unique_ptr<CaptureBackend> makeX11CaptureBackend();
// The desktop portal's chosen sources, read through PipeWire.
std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform();
std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend();

class PortalCasts;
// The same over a table of the caller's (tests).
std::unique_ptr<SourcePlatform> makeWaylandSourcePlatform(PortalCasts& casts);
std::unique_ptr<CaptureBackend> makeWaylandCaptureBackend(PortalCasts& casts);

} // namespace kelvra
