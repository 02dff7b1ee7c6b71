/*
 * Sums streams into one queue whose front is frame `emitted_`. Stream positions are absolute frame
 * numbers, so a stream's place in the queue is its distance from `emitted_`. Writing adds samples
 * there and advances the position; draining hands out the front and moves `emitted_` on.
 */
#include "audio/stream_mixer.h"

#include <algorithm>

namespace kelvra {

void StreamMixer::add(std::uint32_t stream) { positions_.try_emplace(stream, emitted_); }

void StreamMixer::remove(std::uint32_t stream) { positions_.erase(stream); }

void StreamMixer::write(std::uint32_t stream, std::span<const float> samples) {
    const auto found = positions_.find(stream);
    if (found == positions_.end()) return;
    std::int64_t& position = found->second;
    const std::size_t frames = samples.size() / 2;
    const std::size_t offset = static_cast<std::size_t>(position - emitted_) * 2;
    if (pending_.size() < offset + frames * 2) pending_.resize(offset + frames * 2, 0.0F);
    std::transform(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(frames * 2),
                   pending_.begin() + static_cast<std::ptrdiff_t>(offset),
                   pending_.begin() + static_cast<std::ptrdiff_t>(offset), std::plus<>());
    position += static_cast<std::int64_t>(frames);
}

void StreamMixer::drainReady(std::vector<float>& out) {
    // What streams that went away wrote counts like a stream that has written that far.
    std::int64_t furthest = emitted_ + static_cast<std::int64_t>(pending_.size() / 2);
    for (const auto& [stream, position] : positions_) furthest = std::max(furthest, position);
    std::int64_t ready = furthest;
    for (const auto& [stream, position] : positions_) {
        // With positions 2880 and 0 the lag equals the limit and nothing is ready; at 2881 the
        // slow stream is passed over and 2881 frames are.
        if (furthest - position <= kMaxLagFrames) ready = std::min(ready, position);
    }
    const auto values = static_cast<std::ptrdiff_t>(ready - emitted_) * 2;
    out.insert(out.end(), pending_.begin(), pending_.begin() + values);
    pending_.erase(pending_.begin(), pending_.begin() + values);
    emitted_ = ready;
    // Lifts passed-over streams to the new front; a position below `emitted_` would give `write` a
    // negative offset.
    for (auto& [stream, position] : positions_) position = std::max(position, emitted_);
}

} // namespace kelvra
