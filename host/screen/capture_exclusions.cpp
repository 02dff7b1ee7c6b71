/*
 * Holds two window lists behind one mutex; a writer swaps in a whole new list and a reader gets
 * its own copy, so nobody sees a half-updated list.
 */
#include "screen/capture_exclusions.h"

namespace kelvra {

CaptureExclusions& CaptureExclusions::instance() {
    // Built on first use; the language runs this initialization once even when threads race.
    static CaptureExclusions exclusions;
    return exclusions;
}

void CaptureExclusions::replace(std::vector<ExcludedWindow> windows) {
    const std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
}

std::vector<ExcludedWindow> CaptureExclusions::current() const {
    const std::lock_guard lock(mutex_);
    return windows_;
}

void CaptureExclusions::replaceProtected(std::vector<WindowHandle> windows) {
    const std::lock_guard lock(mutex_);
    protected_ = std::move(windows);
}

std::vector<WindowHandle> CaptureExclusions::protectedWindows() const {
    const std::lock_guard lock(mutex_);
    return protected_;
}

} // namespace kelvra
