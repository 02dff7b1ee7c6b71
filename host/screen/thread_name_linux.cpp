/*
 * Copies the name into a zero-filled 16-byte buffer, so the cut to 15 bytes leaves the terminating
 * zero that pthread_setname_np needs.
 */
#include "screen/thread_name.h"

#include <pthread.h>

#include <array>
#include <cstring>

namespace kelvra {

void setCurrentThreadName(std::string_view name) noexcept {
    std::array<char, 16> buffer{};
    const std::size_t length = name.size() < buffer.size() - 1 ? name.size() : buffer.size() - 1;
    std::memcpy(buffer.data(), name.data(), length);
    pthread_setname_np(pthread_self(), buffer.data());
}

} // namespace kelvra
