/*
 * Zeroes a memory block one byte at a time through a volatile pointer, so each store really
 * happens.
 */
#include "vault/secret_text.h"

#include <atomic>

namespace kelvra {

void secureZero(void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = 0;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

} // namespace kelvra
