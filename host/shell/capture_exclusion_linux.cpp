// X11 has no way to keep one window out of another client's capture of the screen: any client can
// read the root window's pixels. The flag is still kept and applied at every page load, so a platform
// that can exclude windows only has to fill this in.
#include "shell/capture_exclusion.h"

namespace kelvra {

bool CaptureExclusion::supported() { return false; }

void CaptureExclusion::apply(std::uintptr_t, bool) {}

} // namespace kelvra
