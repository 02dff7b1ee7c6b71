/*
 * Holds captured samples between the thread that appends them and the polls that take everything
 * at once, with one mutex around both. When the capacity is exceeded the oldest samples give way.
 * A take with samples or an end to report raises the sequence number and returns a full record; an
 * idle take repeats the current number in four bytes. readChunk() decodes both forms.
 */
#include "audio/pcm_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelvra {
namespace {

static_assert(std::endian::native == std::endian::little, "the chunk record is written in native order");
static_assert(sizeof(float) == 4);

constexpr std::size_t kSeqBytes = 4;
constexpr std::size_t kHeaderBytes = 12;

void put(Bytes& out, std::size_t offset, const void* value, std::size_t size) {
    std::memcpy(out.data() + offset, value, size);
}

// The header is packed by hand at fixed offsets, so struct padding cannot change it. With 1920
// samples the record is 12 + 1920 × 4 = 7692 bytes.
Bytes record(std::uint32_t seq, std::uint16_t flags, const std::vector<float>& samples) {
    Bytes out(kHeaderBytes + samples.size() * sizeof(float));
    put(out, 0, &seq, 4);
    put(out, 4, &kPcmSampleRate, 4);
    put(out, 8, &kPcmChannels, 2);
    put(out, 10, &flags, 2);
    if (!samples.empty()) put(out, kHeaderBytes, samples.data(), samples.size() * sizeof(float));
    return out;
}

} // namespace

void PcmBuffer::append(std::span<const float> samples) {
    // Cutting an oversized block to its newest part also keeps the erase below in range, as the
    // excess can then never exceed what is already stored.
    if (samples.size() > kPcmBufferCapacity) samples = samples.last(kPcmBufferCapacity);
    std::lock_guard lock(mutex_);
    const std::size_t total = samples_.size() + samples.size();
    if (total > kPcmBufferCapacity) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(total - kPcmBufferCapacity));
    }
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void PcmBuffer::markEnded() {
    std::lock_guard lock(mutex_);
    ended_ = true;
}

Bytes PcmBuffer::takeChunk(std::uint32_t since) {
    std::lock_guard lock(mutex_);
    if (!samples_.empty()) {
        ++seq_;
        // Samples still waiting when the capture ends share one record with the end flag, so the
        // tail of the sound is not lost.
        if (ended_) endReported_ = true;
        Bytes out = record(seq_, ended_ ? kChunkEndedFlag : 0, samples_);
        samples_.clear(); // keeps its capacity: the next appends do not allocate
        return out;
    }
    if (ended_) {
        // The error is raised only when since shows that the caller received the end record. If
        // that was number 7, a poll with 7 throws, while one with 6 gets another empty end record,
        // numbered 8.
        if (endReported_ && since == seq_) throw CommandError("SOURCE_CLOSED");
        ++seq_;
        endReported_ = true;
        return record(seq_, kChunkEndedFlag, samples_);
    }
    Bytes out(kSeqBytes);
    put(out, 0, &seq_, 4);
    return out;
}

std::size_t PcmBuffer::size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

bool PcmBuffer::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

ChunkView readChunk(const Bytes& record) {
    ChunkView view;
    if (record.size() < kSeqBytes) return view;
    std::memcpy(&view.seq, record.data(), 4);
    // A record of 4 to 11 bytes yields just the sequence number, with hasHeader left unset.
    if (record.size() < kHeaderBytes) return view;
    view.hasHeader = true;
    std::memcpy(&view.sampleRate, record.data() + 4, 4);
    std::memcpy(&view.channels, record.data() + 8, 2);
    std::memcpy(&view.flags, record.data() + 10, 2);
    // Integer division leaves out an incomplete trailing sample, so the copy stays within the
    // record.
    view.samples.resize((record.size() - kHeaderBytes) / sizeof(float));
    if (!view.samples.empty()) {
        std::memcpy(view.samples.data(), record.data() + kHeaderBytes, view.samples.size() * sizeof(float));
    }
    return view;
}

} // namespace kelvra
