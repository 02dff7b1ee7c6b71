// Mixes several capture streams that deliver interleaved stereo float samples at their own pace
// into one timeline.
//
// Each stream writes at its own position; frames are handed out once every active stream has
// written them. A stream that falls more than `kMaxLagFrames` behind the furthest one (a paused
// player, a stream that just appeared) no longer holds the others back: it is counted as silent up
// to the handed-out position and continues from there.
//
// Used by one capture thread only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace kelvra {

class StreamMixer {
public:
    static constexpr std::int64_t kMaxLagFrames = 2880; // 60 ms at 48 kHz

    // A new stream starts at the position handed out so far.
    void add(std::uint32_t stream);
    // What the stream wrote stays in the mix.
    void remove(std::uint32_t stream);
    bool has(std::uint32_t stream) const { return positions_.contains(stream); }
    std::size_t streamCount() const { return positions_.size(); }

    // Adds interleaved stereo samples of `stream` (an odd trailing value is ignored).
    void write(std::uint32_t stream, std::span<const float> samples);
    // Moves the frames every active stream has written (interleaved stereo) to the end of `out`.
    void drainReady(std::vector<float>& out);

private:
    std::map<std::uint32_t, std::int64_t> positions_; // next frame each stream writes
    std::int64_t emitted_ = 0;                        // frames handed out so far
    std::deque<float> pending_;                       // frames from emitted_ on, summed
};

} // namespace kelvra
