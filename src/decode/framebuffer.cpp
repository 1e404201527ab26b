#include "decode/decode.h"

#include <algorithm>
#include <cstring>

bool allocate_framebuffer(rgb_framebuffer* picture, std::uint16_t width, std::uint16_t height)
{
    std::free(picture->pixels);
    picture->pixels = nullptr;
    picture->width = 0;
    picture->height = 0;
    picture->capacity = 0;
    const std::size_t bytes = std::size_t{width} * height * 3;
    // calloc gives the black start and leaves untouched pages unallocated; a screen of no pixels
    // still gets a block, so that only a real shortage reads as a failure.
    auto* pixels = static_cast<unsigned char*>(std::calloc(std::max<std::size_t>(bytes, 1), 1));
    if (pixels == nullptr)
        return false;
    picture->pixels = pixels;
    picture->width = width;
    picture->height = height;
    picture->capacity = std::max<std::size_t>(bytes, 1);
    return true;
}

void fill_fb_rect(rgb_framebuffer* picture, std::int64_t x, std::int64_t y, std::int64_t w,
                  std::int64_t h, const rgb_colour& colour)
{
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t x1 = std::min(x + w, picture->width);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t y1 = std::min(y + h, picture->height);
    if (x0 >= x1 || y0 >= y1)
        return;
    const std::int64_t stride = picture->width * 3;
    unsigned char* first = picture->pixels + y0 * stride + x0 * 3;
    unsigned char* p = first;
    for (std::int64_t i = x0; i < x1; ++i, p += 3) {
        p[0] = colour[0];
        p[1] = colour[1];
        p[2] = colour[2];
    }
    const auto row_bytes = static_cast<std::size_t>((x1 - x0) * 3);
    for (std::int64_t row = y0 + 1; row < y1; ++row)
        std::memcpy(first + (row - y0) * stride, first, row_bytes);
}

void copy_fb_rect(rgb_framebuffer* picture, std::int64_t source_x, std::int64_t source_y,
                  std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h)
{
    const std::int64_t width = picture->width;
    const std::int64_t height = picture->height;
    // Offsets into the rectangle at which both the source and the destination pixel are inside.
    const std::int64_t c0 = std::max({std::int64_t{0}, -x, -source_x});
    const std::int64_t c1 = std::min({w, width - x, width - source_x});
    const std::int64_t r0 = std::max({std::int64_t{0}, -y, -source_y});
    const std::int64_t r1 = std::min({h, height - y, height - source_y});
    if (c0 >= c1 || r0 >= r1)
        return;
    const auto row_bytes = static_cast<std::size_t>((c1 - c0) * 3);
    auto row = [&](std::int64_t r) {
        unsigned char* to = picture->pixels + ((y + r) * width + x + c0) * 3;
        const unsigned char* from = picture->pixels + ((source_y + r) * width + source_x + c0) * 3;
        std::memmove(to, from, row_bytes);
    };
    // A row moved must not overwrite a source row still to come: work away from the destination.
    if (y > source_y) {
        for (std::int64_t r = r1 - 1; r >= r0; --r)
            row(r);
    } else {
        for (std::int64_t r = r0; r < r1; ++r)
            row(r);
    }
}
