#include "screen/capture_exclusions.h"

namespace kelvra {

CaptureExclusions& CaptureExclusions::instance() {
    static CaptureExclusions exclusions;
    return exclusions;
}

void CaptureExclusions::replace(std::vector<ExcludedArea> areas) {
    const std::lock_guard lock(mutex_);
    areas_ = std::move(areas);
}

std::vector<ExcludedArea> CaptureExclusions::current() const {
    const std::lock_guard lock(mutex_);
    return areas_;
}

} // namespace kelvra
