/*
 * Copies a rectangle of a drawable from the X server into memory this process can read. A read
 * first tries the shared segment, growing it when it is too small, and goes through the socket
 * when the extension is absent or the segment cannot be set up. The pointer it returns belongs to
 * the segment or to the stored reply, never to the caller.
 */
#include "screen/image_reader_x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace kelvra::x11 {

bool SharedImage::reserve(std::size_t bytes) {
    // The segment grows but does not shrink: after 1920×1080×4 = 8294400 bytes, a request for
    // 1280×720×4 = 3686400 is met here.
    if (bytes <= size_) return true;
    release();
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = ::shmat(id, nullptr, 0);
    // shmat reports failure as -1 cast to a pointer, not as null.
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    xcb_connection_t* c = connection_.get();
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // Waits until the server has handled the attach. A refusal, as from a server on another
    // machine, shows here, and the removal below cannot overtake the attach.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0));
    ::shmctl(id, IPC_RMID, nullptr); // freed once both sides detach
    if (error != nullptr) {
        std::free(error);
        ::shmdt(address);
        return false;
    }
    // Set once both sides are attached, so a non-null data_ means there is a segment for release()
    // to detach.
    segment_ = segment;
    data_ = static_cast<std::uint8_t*>(address);
    size_ = bytes;
    return true;
}

void SharedImage::release() {
    if (data_ == nullptr) return;
    xcb_shm_detach(connection_.get(), segment_);
    // Without the flush the detach could sit in the output buffer and the server would keep the
    // old memory.
    xcb_flush(connection_.get());
    ::shmdt(data_);
    data_ = nullptr;
    size_ = 0;
}

ImageReader::ImageReader(Connection& connection) : connection_(connection), shared_(connection) {
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection.get(), &xcb_shm_id);
    useShm_ = shm != nullptr && shm->present != 0;
}

std::uint8_t* ImageReader::read(xcb_drawable_t drawable, std::int16_t x, std::int16_t y, std::uint32_t width,
                                std::uint32_t height) {
    xcb_connection_t* c = connection_.get();
    // Widening before the multiplication keeps the product from wrapping at 32 bits.
    const std::size_t bytes = std::size_t{width} * height * 4;
    if (useShm_ && shared_.reserve(bytes)) {
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, x, y, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                              ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, shared_.segment(), 0),
            &error));
        if (!reply) {
            std::free(error);
            return nullptr;
        }
        return shared_.data();
    }
    xcb_generic_error_t* error = nullptr;
    image_.reset(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y,
                                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0U),
                            &error));
    // A reply with fewer than 4 bytes per pixel, such as 2 on a 16-bit drawable, would let the
    // caller read past its end.
    if (!image_ || static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) < bytes) {
        std::free(error);
        return nullptr;
    }
    return xcb_get_image_data(image_.get());
}

} // namespace kelvra::x11
