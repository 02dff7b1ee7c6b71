/*
 * Keeps a copy of the X pointer's image and blends it into a captured picture. The query is split
 * in two: `request` sends it and `fetch` collects the reply, so a caller can send other requests
 * in between and share the round trip. `paint` talks to no server and uses whatever the last
 * `fetch` stored; before the first one the size is zero and it draws nothing.
 */
#include "screen/cursor_x11.h"

#include <algorithm>
#include <cstring>

namespace kelvra::x11 {

CursorPainter::CursorPainter(Connection& connection) : connection_(connection) {
    xcb_connection_t* c = connection.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    // Sending a request of an absent extension shuts down the whole xcb connection, so this test
    // must come before the version query.
    if (ext == nullptr || ext->present == 0) return;
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    available_ = version && version->major_version >= 2;
}

void CursorPainter::request() {
    // A second request would overwrite the cookie of the first, whose reply could then not be
    // collected.
    if (!available_ || pending_) return;
    cookie_ = xcb_xfixes_get_cursor_image(connection_.get());
    pending_ = true;
}

bool CursorPainter::fetch() {
    if (!pending_) request();
    if (!pending_) return false;
    // Cleared even if the reply turns out to be an error, since a cookie can be redeemed only
    // once.
    pending_ = false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(connection_.get(), cookie_, nullptr));
    if (!reply) return false;
    x_ = reply->x;
    y_ = reply->y;
    hotX_ = reply->xhot;
    hotY_ = reply->yhot;
    width_ = reply->width;
    height_ = reply->height;
    serial_ = reply->cursor_serial;
    const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // With a zero size `paint` never indexes `image_`, which may still hold an earlier, smaller
    // pointer.
    if (length < std::int64_t{width_} * height_) {
        width_ = height_ = 0;
        return false;
    }
    image_.assign(data, data + std::size_t{width_} * height_);
    return width_ > 0 && height_ > 0;
}

void CursorPainter::paint(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
                          std::int64_t originX, std::int64_t originY) const {
    // Hot spot at 100, `hotX_` 4 and origin 98 give left = -2: the column loop starts at 2, which
    // lands on x = 0.
    const std::int64_t left = std::int64_t{x_} - hotX_ - originX;
    const std::int64_t top = std::int64_t{y_} - hotY_ - originY;
    for (std::int64_t row = std::max<std::int64_t>(0, -top); row < height_; ++row) {
        const std::int64_t y = top + row;
        if (y >= height) break;
        for (std::int64_t col = std::max<std::int64_t>(0, -left); col < width_; ++col) {
            const std::int64_t x = left + col;
            if (x >= width) break;
            const std::uint32_t argb = image_[static_cast<std::size_t>(row * width_ + col)];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* px = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            // Adding 127 rounds the division to nearest: alpha 128, source 128 over 200 gives 128
            // + 100 = 228. The cap at 255 stops a colour larger than its alpha from wrapping in
            // the cast.
            const std::uint32_t keep = 255 - alpha;
            // premultiplied source over opaque destination, per channel: src + dst × (1 − α)
            px[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (argb & 0xFF) + (px[0] * keep + 127) / 255));
            px[1] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((argb >> 8) & 0xFF) + (px[1] * keep + 127) / 255));
            px[2] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(255, ((argb >> 16) & 0xFF) + (px[2] * keep + 127) / 255));
        }
    }
}

} // namespace kelvra::x11
