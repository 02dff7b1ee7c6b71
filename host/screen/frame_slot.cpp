/*
 * Keeps one JPEG with its size and sequence number, so a slow reader skips frames instead of
 * queueing them. publish() replaces all four values under one lock and then wakes the readers in
 * waitNewer(), which fetch the picture with a separate record() call. That call locks anew, so it
 * may return a still newer frame than the one that ended the wait.
 */
#include "screen/frame_slot.h"

#include <utility>

namespace kelvra {
namespace {

void putU32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

} // namespace

void FrameSlot::publish(Bytes jpeg, std::uint32_t width, std::uint32_t height) {
    {
        std::lock_guard lock(mutex_);
        seq_ += 1; // unsigned: 4294967295 + 1 == 0
        width_ = width;
        height_ = height;
        jpeg_.swap(jpeg);
    }
    // the old picture now sits in `jpeg` and is released after the waiters are on their way
    published_.notify_all();
}

FrameWait FrameSlot::waitNewer(std::uint32_t since, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Tested with != rather than <, so a reader at 4294967295 still takes frame 0 as new.
    const auto settled = [&] { return waitsEnded_ || (seq_ != since && !jpeg_.empty()); };
    ++waiting_;
    const bool woken = published_.wait_for(lock, timeout, settled);
    --waiting_;
    if (!woken) return FrameWait::timedOut;
    return seq_ != since && !jpeg_.empty() ? FrameWait::newer : FrameWait::ended;
}

void FrameSlot::endWaits() {
    {
        std::lock_guard lock(mutex_);
        waitsEnded_ = true;
    }
    published_.notify_all();
}

Bytes FrameSlot::record(std::uint32_t since) const {
    std::lock_guard lock(mutex_);
    const bool full = since != seq_ && !jpeg_.empty();
    // With a 1000-byte JPEG a reader one frame behind gets 1012 bytes, an up-to-date one 4.
    Bytes out(full ? 12 + jpeg_.size() : 4);
    putU32(out.data(), seq_);
    if (full) {
        putU32(out.data() + 4, width_);
        putU32(out.data() + 8, height_);
        std::copy(jpeg_.begin(), jpeg_.end(), out.begin() + 12);
    }
    return out;
}

std::uint32_t FrameSlot::seq() const {
    std::lock_guard lock(mutex_);
    return seq_;
}

std::size_t FrameSlot::waitingForTest() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

void FrameSlot::setSeqForTest(std::uint32_t seq) {
    std::lock_guard lock(mutex_);
    seq_ = seq;
}

} // namespace kelvra
