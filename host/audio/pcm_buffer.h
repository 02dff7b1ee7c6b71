// The per-session sample buffer between a sound capture thread and the page's polls, and the
// chunk record the page receives.
//
// Chunk record (little-endian): seq u32, sample rate u32 (48000), channel count u16 (2), flags u16
// (bit 0: the capture has ended), then n interleaved left/right float32 samples. A 4-byte record
// (seq only) means nothing new while the capture runs; a 12-byte record is the end marker.
//
// Thread-safe: the capture thread appends and marks the end, command threads take chunks. The
// buffer's lock is taken after the audio table's lock, never before it.
#pragma once

#include "bridge/command.h"

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kelvra {

inline constexpr std::uint32_t kPcmSampleRate = 48000;
inline constexpr std::uint16_t kPcmChannels = 2;
// 200 ms of interleaved stereo: 9 600 frames, 19 200 values.
inline constexpr std::size_t kPcmBufferCapacity = 19200;
inline constexpr std::uint16_t kChunkEndedFlag = 1;

class PcmBuffer {
public:
    // Appends interleaved stereo samples; when more than the capacity is held, the oldest values
    // are dropped so that exactly the newest `kPcmBufferCapacity` remain.
    void append(std::span<const float> samples);
    // The capture thread has finished; nothing is appended after this.
    void markEnded();

    // Takes everything buffered and answers the chunk record for a poll whose caller last received
    // `since`. Throws CommandError("SOURCE_CLOSED") when the caller already holds the end marker.
    Bytes takeChunk(std::uint32_t since);

    // For tests and diagnostics.
    std::size_t size() const;
    bool ended() const;

private:
    mutable std::mutex mutex_; // taken after the audio table's lock
    std::vector<float> samples_;
    std::uint32_t seq_ = 0;
    bool ended_ = false;
    bool endReported_ = false;
};

// The chunk record's fields, read back (tests, benchmarks). `samples` is empty for 4- and 12-byte
// records; `hasHeader` is false for a 4-byte record.
struct ChunkView {
    std::uint32_t seq = 0;
    bool hasHeader = false;
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t flags = 0;
    std::vector<float> samples;
};
ChunkView readChunk(const Bytes& record);

} // namespace kelvra
