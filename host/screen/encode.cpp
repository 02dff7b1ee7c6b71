#include "screen/encode.h"

#include "screen/worker_pool.h"

// libjpeg's header needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <functional>

namespace kelvra {

PictureSize targetSize(PictureSize source, std::uint32_t maxWidth, std::uint32_t maxHeight) {
    const std::uint32_t limitWidth = std::clamp<std::uint32_t>(maxWidth, 2, 3840);
    const std::uint32_t limitHeight = std::clamp<std::uint32_t>(maxHeight, 2, 2160);
    if (source.width == 0 || source.height == 0) return {2, 2};
    float scale = std::min(static_cast<float>(limitWidth) / static_cast<float>(source.width),
                           static_cast<float>(limitHeight) / static_cast<float>(source.height));
    scale = std::min(scale, 1.0F);
    const auto side = [scale](std::uint32_t length) -> std::uint32_t {
        const float scaled = static_cast<float>(length) * scale;
        const auto rounded = static_cast<std::uint32_t>(std::round(scaled)); // halves away from zero
        return rounded < 3 ? 2 : rounded & ~1U;
    };
    return {side(source.width), side(source.height)};
}

std::uint8_t clampQuality(std::uint32_t quality) {
    return static_cast<std::uint8_t>(std::clamp<std::uint32_t>(quality, 1, 100));
}

namespace {

void fillColumns(std::vector<std::uint32_t>& columns, std::uint32_t sourceWidth, std::uint32_t targetWidth) {
    columns.resize(targetWidth);
    for (std::uint32_t x = 0; x < targetWidth; ++x) {
        columns[x] = static_cast<std::uint32_t>(std::uint64_t{x} * sourceWidth / targetWidth);
    }
}

// Output rows [firstRow, endRow); `out` is where output row `firstRow` goes.
void scaleWithColumns(const std::uint8_t* source, std::size_t sourceBytes, PictureSize sourceSize, std::uint8_t* out,
                      PictureSize target, const std::uint32_t* columns, std::uint32_t firstRow, std::uint32_t endRow) {
    const std::size_t sourcePixels = sourceBytes / 4;
    const std::size_t lastColumn = target.width == 0 ? 0 : columns[target.width - 1];
    for (std::uint32_t y = firstRow; y < endRow; ++y) {
        const std::size_t row = std::uint64_t{y} * sourceSize.height / target.height;
        const std::size_t rowStart = row * sourceSize.width;
        std::uint8_t* outRow = out + std::size_t{y - firstRow} * target.width * 4;
        if (rowStart + lastColumn < sourcePixels) {
            // The whole row's samples are inside the data: plain 4-byte copies.
            const std::uint8_t* in = source + rowStart * 4;
            if (target.width == sourceSize.width) {
                std::memcpy(outRow, in, std::size_t{target.width} * 4);
                continue;
            }
            for (std::uint32_t x = 0; x < target.width; ++x) {
                std::memcpy(outRow + std::size_t{x} * 4, in + std::size_t{columns[x]} * 4, 4);
            }
        } else {
            for (std::uint32_t x = 0; x < target.width; ++x) {
                const std::size_t pixel = rowStart + columns[x];
                if (pixel < sourcePixels) std::memcpy(outRow + std::size_t{x} * 4, source + pixel * 4, 4);
            }
        }
    }
}

} // namespace

void scaleNearest(const std::uint8_t* source, std::size_t sourceBytes, PictureSize sourceSize, std::uint8_t* out,
                  PictureSize target) {
    if (target.width == 0 || target.height == 0 || sourceSize.width == 0 || sourceSize.height == 0) return;
    std::vector<std::uint32_t> columns;
    fillColumns(columns, sourceSize.width, target.width);
    scaleWithColumns(source, sourceBytes, sourceSize, out, target, columns.data(), 0, target.height);
}

// ---------------------------------------------------------------------------------------------
// JPEG

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void onJpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(errors->jump, 1);
}

void onJpegMessage(j_common_ptr) {} // warnings are not errors here; nothing is written anywhere

// Writes straight into a Bytes buffer that grows by doubling.
struct Destination {
    jpeg_destination_mgr base;
    Bytes* out = nullptr;
    std::size_t initial = 0;
    bool outOfMemory = false;
};

void destinationInit(j_compress_ptr info) {
    auto* dest = reinterpret_cast<Destination*>(info->dest);
    try {
        dest->out->resize(dest->initial);
    } catch (...) {
        dest->outOfMemory = true;
    }
    if (dest->outOfMemory) ERREXIT(info, JERR_OUT_OF_MEMORY);
    dest->base.next_output_byte = dest->out->data();
    dest->base.free_in_buffer = dest->out->size();
}

boolean destinationGrow(j_compress_ptr info) {
    auto* dest = reinterpret_cast<Destination*>(info->dest);
    const std::size_t used = dest->out->size();
    try {
        dest->out->resize(used * 2);
    } catch (...) {
        dest->outOfMemory = true;
    }
    if (dest->outOfMemory) ERREXIT(info, JERR_OUT_OF_MEMORY);
    dest->base.next_output_byte = dest->out->data() + used;
    dest->base.free_in_buffer = dest->out->size() - used;
    return TRUE;
}

void destinationTerm(j_compress_ptr info) {
    auto* dest = reinterpret_cast<Destination*>(info->dest);
    dest->out->resize(dest->out->size() - dest->base.free_in_buffer);
}

} // namespace

struct JpegEncoder::State {
    jpeg_compress_struct info{};
    ErrorManager errors{};
    Destination destination{};
    std::vector<JSAMPROW> rows;
    bool created = false;
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.info.err = jpeg_std_error(&s.errors.base);
    s.errors.base.error_exit = onJpegError;
    s.errors.base.output_message = onJpegMessage;
    if (setjmp(s.errors.jump) == 0) {
        jpeg_create_compress(&s.info);
        s.created = true;
    }
    s.destination.base.init_destination = destinationInit;
    s.destination.base.empty_output_buffer = destinationGrow;
    s.destination.base.term_destination = destinationTerm;
}

JpegEncoder::~JpegEncoder() {
    if (state_->created) jpeg_destroy_compress(&state_->info);
}

namespace {

// Rows handed to the encoder at a time: a multiple of 16 (one row of 4:2:0 blocks), small enough
// that a scaled strip is still in the cache when the encoder reads it.
constexpr std::uint32_t kEncodeStripRows = 64;

struct DirectRows {
    const std::uint8_t* pixels;
    std::size_t rowBytes;
};

void directRows(void* context, std::uint32_t first, std::uint32_t count, const std::uint8_t** rows) {
    const auto* direct = static_cast<const DirectRows*>(context);
    for (std::uint32_t i = 0; i < count; ++i) rows[i] = direct->pixels + (std::size_t{first} + i) * direct->rowBytes;
}

} // namespace

bool JpegEncoder::encode(const std::uint8_t* pixels, PictureSize size, std::uint8_t quality, Bytes& out) noexcept {
    DirectRows direct{pixels, std::size_t{size.width} * 4};
    return encodeRows(size, quality, out, directRows, &direct);
}

bool JpegEncoder::encodeRows(PictureSize size, std::uint8_t quality, Bytes& out, RowFiller fill,
                             void* context) noexcept {
    State& s = *state_;
    if (!s.created || size.width == 0 || size.height == 0 || size.width > 65535 || size.height > 65535) return false;
    constexpr std::uint32_t kStrip = kEncodeStripRows;
    try {
        s.rows.resize(kStrip);
    } catch (...) {
        return false;
    }
    // First guess at the output size: the capacity the caller reserved (the last frame's size and
    // some), else a quarter byte a pixel, which a desktop picture rarely exceeds.
    s.destination.out = &out;
    s.destination.initial =
        std::max<std::size_t>(16384, out.capacity() != 0 ? out.capacity() : std::size_t{size.width} * size.height / 4);
    s.destination.outOfMemory = false;

    // Nothing with a destructor may live between setjmp and a longjmp back to it.
    if (setjmp(s.errors.jump) != 0) {
        jpeg_abort_compress(&s.info);
        return false;
    }
    jpeg_compress_struct& info = s.info;
    info.dest = &s.destination.base;
    info.image_width = size.width;
    info.image_height = size.height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);               // YCbCr, JFIF APP0, standard Huffman tables, no restarts
    jpeg_set_quality(&info, quality, TRUE); // IJG scaling of the Annex K tables, limited to 1…255
    const int chroma = quality < 90 ? 2 : 1;
    info.comp_info[0].h_samp_factor = chroma;
    info.comp_info[0].v_samp_factor = chroma;
    for (int c = 1; c < 3; ++c) {
        info.comp_info[c].h_samp_factor = 1;
        info.comp_info[c].v_samp_factor = 1;
    }
    info.write_JFIF_header = TRUE;
    info.write_Adobe_marker = FALSE;
    info.optimize_coding = FALSE;
    info.arith_code = FALSE;
    info.restart_interval = 0;
    info.restart_in_rows = 0;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        const std::uint32_t first = info.next_scanline;
        const std::uint32_t count = std::min(kStrip, info.image_height - first);
        fill(context, first, count, const_cast<const std::uint8_t**>(s.rows.data()));
        std::uint32_t done = 0;
        while (done < count) done += jpeg_write_scanlines(&info, s.rows.data() + done, count - done);
    }
    jpeg_finish_compress(&info);
    return true;
}

// ---------------------------------------------------------------------------------------------

const std::uint8_t* unpadRows(const PixelView& frame, EncodeScratch& scratch, WorkerPool& pool) {
    const std::size_t rowBytes = std::size_t{frame.width} * 4;
    if (frame.stride == rowBytes && frame.bytes >= rowBytes * frame.height) return frame.data;
    scratch.unpadded.resize(rowBytes * frame.height);
    std::uint8_t* out = scratch.unpadded.data();
    const std::uint8_t* in = frame.data;
    const std::size_t stride = std::max(frame.stride, rowBytes);
    const std::size_t available = frame.bytes;
    const auto copyRows = [out, in, stride, rowBytes, available](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) {
            if (y * stride + rowBytes <= available) {
                std::memcpy(out + y * rowBytes, in + y * stride, rowBytes);
            } else {
                std::memset(out + y * rowBytes, 0, rowBytes);
            }
        }
    };
    // Below about a megabyte the threads cost more than they save.
    if (rowBytes * frame.height < (std::size_t{1} << 20)) {
        copyRows(0, frame.height);
    } else {
        pool.parallelFor(frame.height, copyRows);
    }
    return out;
}

namespace {

// Scales the picture a strip at a time just ahead of the encoder, so that each strip is still in
// the cache when the encoder reads it. Two strips take turns: while the encoder compresses one, a
// worker scales the next into the other, so on a machine with a second core the scaling costs
// the encoder next to nothing. The first strip has nothing to overlap with; its rows are shared
// out over the pool.
struct ScaledRows {
    const std::uint8_t* source = nullptr;
    std::size_t sourceBytes = 0;
    PictureSize sourceSize;
    PictureSize target;
    const std::uint32_t* columns = nullptr;
    std::uint8_t* strips[2] = {}; // room for kEncodeStripRows output rows each

    // The strip scaled ahead (in the background, or already done when the pool has no workers):
    // its rows and the buffer it goes to.
    bool aheadPending = false;
    std::uint32_t aheadFirst = 0;
    std::uint32_t aheadCount = 0;
    int aheadBuffer = 0;
    std::function<void(std::size_t, std::size_t)> scaleAhead;
    WorkerPool::Task ahead; // declared last: destroyed (waited for) first

    void scale(int buffer, std::uint32_t first, std::uint32_t end, std::size_t begin, std::size_t stop) const {
        const std::size_t rowBytes = std::size_t{target.width} * 4;
        scaleWithColumns(source, sourceBytes, sourceSize, strips[buffer] + begin * rowBytes, target, columns,
                         first + static_cast<std::uint32_t>(begin),
                         std::min(end, first + static_cast<std::uint32_t>(stop)));
    }
};

void scaledRows(void* context, std::uint32_t first, std::uint32_t count, const std::uint8_t** rows) {
    auto* scaled = static_cast<ScaledRows*>(context);
    int buffer = 0;
    if (scaled->aheadPending && scaled->aheadFirst == first && scaled->aheadCount == count) {
        scaled->ahead.wait();
        buffer = scaled->aheadBuffer;
    } else {
        scaled->ahead.wait(); // never two writers of one buffer
        const std::size_t rowBytes = std::size_t{scaled->target.width} * 4;
        const auto part = [scaled, first, count](std::size_t begin, std::size_t end) {
            scaled->scale(0, first, first + count, begin, end);
        };
        if (rowBytes * count >= (std::size_t{1} << 17)) {
            WorkerPool::shared().parallelFor(count, part);
        } else {
            part(0, count);
        }
    }
    scaled->aheadPending = false;
    const std::uint32_t next = first + count;
    if (next < scaled->target.height) {
        scaled->aheadPending = true;
        scaled->aheadFirst = next;
        scaled->aheadCount = std::min(kEncodeStripRows, scaled->target.height - next);
        scaled->aheadBuffer = 1 - buffer;
        WorkerPool::shared().start(scaled->ahead, scaled->scaleAhead);
    }
    const std::size_t rowBytes = std::size_t{scaled->target.width} * 4;
    for (std::uint32_t i = 0; i < count; ++i) rows[i] = scaled->strips[buffer] + std::size_t{i} * rowBytes;
}

} // namespace

bool encodeAndPublish(const std::uint8_t* pixels, PictureSize frame, std::uint32_t maxWidth, std::uint32_t maxHeight,
                      std::uint8_t quality, EncodeScratch& scratch, FrameSlot& slot) {
    quality = clampQuality(quality);
    const PictureSize target = targetSize(frame, maxWidth, maxHeight);
    Bytes jpeg;
    if (scratch.lastJpegSize != 0) jpeg.reserve(scratch.lastJpegSize + scratch.lastJpegSize / 4);
    bool encoded = false;
    if (target == frame) {
        encoded = scratch.jpeg.encode(pixels, target, quality, jpeg);
    } else {
        // Bytes the strips gain when they grow are zero; a sample beyond the source keeps them.
        const std::size_t stripBytes = std::size_t{target.width} * kEncodeStripRows * 4;
        scratch.scaled.resize(2 * stripBytes);
        fillColumns(scratch.columns, frame.width, target.width);
        ScaledRows rows;
        rows.source = pixels;
        rows.sourceBytes = std::size_t{frame.width} * frame.height * 4;
        rows.sourceSize = frame;
        rows.target = target;
        rows.columns = scratch.columns.data();
        rows.strips[0] = scratch.scaled.data();
        rows.strips[1] = scratch.scaled.data() + stripBytes;
        rows.scaleAhead = [&rows](std::size_t, std::size_t) {
            rows.scale(rows.aheadBuffer, rows.aheadFirst, rows.aheadFirst + rows.aheadCount, 0, rows.aheadCount);
        };
        encoded = scratch.jpeg.encodeRows(target, quality, jpeg, scaledRows, &rows);
    }
    if (!encoded) return false;
    scratch.lastJpegSize = jpeg.size();
    slot.publish(std::move(jpeg), target.width, target.height);
    return true;
}

} // namespace kelvra
