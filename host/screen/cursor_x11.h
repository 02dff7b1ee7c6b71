// The mouse pointer drawn into a captured picture (XFixes cursor image, premultiplied ARGB).
#pragma once

#include "screen/x11_helpers.h"

#include <xcb/xfixes.h>

#include <cstdint>
#include <vector>

namespace kelvra::x11 {

class CursorPainter {
public:
    // Needs XFixes 2 or later on the connection; without it `available()` is false and nothing is drawn.
    explicit CursorPainter(Connection& connection);
    bool available() const { return available_; }

    // Asks the server for the pointer's picture and position (answered by `fetch`).
    void request();
    // Takes the answer. False when there is no pointer picture.
    bool fetch();

    // The pointer's hot spot in root coordinates, as of the last fetch.
    std::int32_t rootX() const { return x_; }
    std::int32_t rootY() const { return y_; }
    std::uint32_t serial() const { return serial_; }

    // Blends the pointer over `pixels` (BGRX rows of `stride` bytes) whose top-left corner lies at
    // (originX, originY) in root coordinates. Pixels outside the picture are left alone.
    void paint(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::size_t stride,
               std::int64_t originX, std::int64_t originY) const;

private:
    Connection& connection_;
    bool available_ = false;
    bool pending_ = false;
    xcb_xfixes_get_cursor_image_cookie_t cookie_{};
    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::uint16_t hotX_ = 0;
    std::uint16_t hotY_ = 0;
    std::uint16_t width_ = 0;
    std::uint16_t height_ = 0;
    std::uint32_t serial_ = 0;
    std::vector<std::uint32_t> image_;
};

} // namespace kelvra::x11
