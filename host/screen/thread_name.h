// Names the calling thread as debuggers, `top -H` and crash reports show it.
#pragma once

#include <string_view>

namespace kelvra {

// Sets the name of the calling thread; longer names are cut to what the platform keeps
// (15 bytes on Linux). Failures are ignored: a name is a debugging aid only.
void setCurrentThreadName(std::string_view name) noexcept;

} // namespace kelvra
