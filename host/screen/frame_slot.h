// The newest encoded frame of one capture session, and the byte record that hands it to the page.
#pragma once

#include "bridge/command.h"

#include <cstdint>
#include <mutex>

namespace kelvra {

// One per capture session. Written by the session's frame handler (one locked swap per published
// frame), read by `screen_frame`. Lock order: the capture table's lock before this one.
class FrameSlot {
public:
    // Replaces the picture and advances the sequence number (wrapping to 0 after 4294967295).
    // Takes the JPEG buffer by value so that the swap under the lock is a pointer move.
    void publish(Bytes jpeg, std::uint32_t width, std::uint32_t height);

    // The frame record: seq alone (4 bytes) when `since` equals seq or no frame exists yet,
    // otherwise seq, width, height and a copy of the JPEG (all integers little-endian).
    Bytes record(std::uint32_t since) const;

    std::uint32_t seq() const;

    // Test hook: continue numbering after `seq` (the numbering wraps, it never saturates).
    void setSeqForTest(std::uint32_t seq);

private:
    mutable std::mutex mutex_;
    Bytes jpeg_;
    std::uint32_t seq_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

} // namespace kelvra
