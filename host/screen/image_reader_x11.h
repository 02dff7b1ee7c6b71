// Reading pictures back from the X server: through a System V shared-memory segment (MIT-SHM) when
// the server offers it, otherwise through the socket (GetImage).
#pragma once

#include "screen/x11_helpers.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>

namespace kelvra::x11 {

// A shared-memory segment attached to the X server, grown when a bigger picture needs it.
class SharedImage {
public:
    explicit SharedImage(Connection& connection) : connection_(connection) {}
    ~SharedImage() { release(); }
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // False when shared memory cannot be used (then the caller reads through the socket).
    bool reserve(std::size_t bytes);
    xcb_shm_seg_t segment() const { return segment_; }
    std::uint8_t* data() const { return data_; }

private:
    void release();

    Connection& connection_;
    xcb_shm_seg_t segment_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class ImageReader {
public:
    explicit ImageReader(Connection& connection);

    // The pixels of `width` × `height` at (x, y) of `drawable`, 32 bits each, rows unpadded; valid
    // until the next read. Null when the server refused the read.
    std::uint8_t* read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint32_t width,
                       std::uint32_t height);

private:
    Connection& connection_;
    SharedImage shared_;
    bool useShm_ = false;
    Reply<xcb_get_image_reply_t> image_;
};

} // namespace kelvra::x11
