// The newest encoded frame of one capture session, and the byte record that hands it to the page.
#pragma once

#include "bridge/command.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kelvra {

// How a wait for a frame ended.
enum class FrameWait {
    newer,    // the slot holds a frame other than `since`
    timedOut, // nothing new within the bound
    ended,    // the waits were ended (the session stopped, its source closed, the host quits)
};

// One per capture session. Written by the session's frame handler (one locked swap per published
// frame), read by `screen_frame`, which may wait here on its bridge thread for the next frame.
// Lock order: the capture table's lock before this one; nothing is locked while a wait sleeps
// except this slot's own mutex, which the condition variable releases.
class FrameSlot {
public:
    // Replaces the picture and advances the sequence number (wrapping to 0 after 4294967295).
    // Takes the JPEG buffer by value so that the swap under the lock is a pointer move.
    void publish(Bytes jpeg, std::uint32_t width, std::uint32_t height);

    // The frame record: seq alone (4 bytes) when `since` equals seq or no frame exists yet,
    // otherwise seq, width, height and a copy of the JPEG (all integers little-endian).
    Bytes record(std::uint32_t since) const;

    std::uint32_t seq() const;

    // Blocks the calling thread until the slot holds a frame other than `since`, `timeout` has
    // passed or endWaits() was called (now or before). Returns at once when a frame other than
    // `since` is already there. Never call it on the UI thread.
    FrameWait waitNewer(std::uint32_t since, std::chrono::milliseconds timeout) const;

    // Wakes every wait now and makes later ones return at once. Final: publishing goes on as
    // before, but no wait on this slot sleeps again.
    void endWaits();

    // Test hook: how many threads are asleep in waitNewer() now.
    std::size_t waitingForTest() const;

    // Test hook: continue numbering after `seq` (the numbering wraps, it never saturates).
    void setSeqForTest(std::uint32_t seq);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable published_; // a new frame, or endWaits()
    bool waitsEnded_ = false;
    mutable std::size_t waiting_ = 0;
    Bytes jpeg_;
    std::uint32_t seq_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

} // namespace kelvra
