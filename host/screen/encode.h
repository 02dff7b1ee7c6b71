// Turning one captured frame into the JPEG the page gets: row unpadding, the target-size rule,
// nearest-neighbour scaling and baseline JPEG with fixed settings.
//
// Pixels are 4 bytes each in memory order blue, green, red, alpha (alpha ignored), rows top to
// bottom.
#pragma once

#include "bridge/command.h"
#include "screen/frame_slot.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvra {

class WorkerPool;

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size a source of `source` pixels is encoded at under the page's limits: limits clamped to
// 2…3840 × 2…2160, one single-precision scale for both sides (never above 1), each side rounded
// half away from zero, then 2 when below 3, else rounded down to even.
PictureSize targetSize(PictureSize source, std::uint32_t maxWidth, std::uint32_t maxHeight);

// quality 0 → 1, above 100 → 100.
std::uint8_t clampQuality(std::uint32_t quality);

// Nearest-neighbour resampling: output pixel (x, y) is a copy of source pixel
// (x·sw/tw, y·sh/th), integer division. `source` holds `sourceBytes` bytes of rows of
// `sourceSize.width` pixels without padding; a sample that would lie beyond them is not copied
// and the output pixel keeps what it held. `out` must hold target.width × target.height × 4 bytes.
void scaleNearest(const std::uint8_t* source, std::size_t sourceBytes, PictureSize sourceSize, std::uint8_t* out,
                  PictureSize target);

// Baseline JPEG (SOF0, 8-bit), JFIF APP0 and no other application or comment segment, YCbCr from
// the blue/green/red bytes, 2×2 chroma subsampling below quality 90 and none from 90, the Annex K
// quantisation tables scaled by quality the IJG way, the standard Huffman tables, no restart
// markers. One encoder is reused frame after frame by one thread.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes `size` pixels (rows of size.width × 4 bytes, no padding) at quality 1…100 into a new
    // buffer `out`. False when the encoder reports an error (out is then unspecified).
    bool encode(const std::uint8_t* pixels, PictureSize size, std::uint8_t quality, Bytes& out) noexcept;

    // The same, with the rows made on demand a strip at a time: `fill(first, count, rows)` stores
    // the addresses of rows first … first + count − 1 in `rows` (they must stay valid until the
    // next call). `fill` must not throw.
    using RowFiller = void (*)(void* context, std::uint32_t first, std::uint32_t count, const std::uint8_t** rows);
    bool encodeRows(PictureSize size, std::uint8_t quality, Bytes& out, RowFiller fill, void* context) noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A frame's pixels as the capture layer hands them over: `stride` bytes from one row to the next
// (at least width × 4), `bytes` readable bytes from `data` in total.
struct PixelView {
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
};

// The per-session encoding state. Its buffers keep their capacity between frames.
struct EncodeScratch {
    Bytes unpadded;
    Bytes scaled;
    std::vector<std::uint32_t> columns; // source column of each output column
    JpegEncoder jpeg;
    std::size_t lastJpegSize = 0;
};

// Rows without padding: the frame's own memory when its stride is width × 4, otherwise a copy into
// `scratch.unpadded` made by `pool`. Returns the start of width × height × 4 tightly packed bytes;
// rows the frame's memory does not fully hold are left zero.
const std::uint8_t* unpadRows(const PixelView& frame, EncodeScratch& scratch, WorkerPool& pool);

// Scales `pixels` (tightly packed, `frame` size) to the target size for the limits, encodes it and
// publishes it in `slot`. A frame below 2 pixels on either side was already skipped by the caller.
// A failed encoding is dropped: the slot keeps its previous frame. Returns whether a frame was
// published.
bool encodeAndPublish(const std::uint8_t* pixels, PictureSize frame, std::uint32_t maxWidth, std::uint32_t maxHeight,
                      std::uint8_t quality, EncodeScratch& scratch, FrameSlot& slot);

} // namespace kelvra
