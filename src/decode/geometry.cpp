// The size of the picture and of the frames: desktop resizes within a file, and frames of one
// size (the file's first screen, or --geometry) whatever size the picture has.
#include "decode/decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

bool prepare_frame(const rgb_framebuffer& picture)
{
    frame_shape* s = picture.shape;
    if (s == nullptr || (picture.width == s->width && picture.height == s->height))
        return true;
    s->stale = true;
    if (s->frame.pixels != nullptr)
        return true;
    return allocate_framebuffer(&s->frame, static_cast<std::uint16_t>(s->width),
                                static_cast<std::uint16_t>(s->height));
}

const rgb_framebuffer& shown_frame(const rgb_framebuffer& picture)
{
    frame_shape* s = picture.shape;
    if (s == nullptr || (picture.width == s->width && picture.height == s->height) ||
        s->frame.pixels == nullptr)
        return picture;
    if (s->stale) {
        rgb_framebuffer& f = s->frame;
        const std::int64_t w = std::min(picture.width, f.width);
        const std::int64_t h = std::min(picture.height, f.height);
        const auto kept = static_cast<std::size_t>(w * 3);
        const auto pad = static_cast<std::size_t>((f.width - w) * 3);
        for (std::int64_t r = 0; r < h; ++r) {
            unsigned char* to = f.pixels + r * f.width * 3;
            std::memcpy(to, picture.pixels + r * picture.width * 3, kept);
            std::memset(to + kept, 0, pad);
        }
        std::memset(f.pixels + h * f.width * 3, 0,
                    static_cast<std::size_t>((f.height - h) * f.width * 3));
        s->stale = false;
    }
    return s->frame;
}

namespace
{

// Lays the picture's rows out for the new width in the memory it has: what both sizes share
// stays, the rest turns black. Rows move toward the front when the picture narrows and toward
// the back when it widens, so each is moved before anything lands on it.
void resize_in_place(rgb_framebuffer* p, std::int64_t width, std::int64_t height)
{
    const std::int64_t w = std::min(width, p->width);
    const std::int64_t h = std::min(height, p->height);
    const auto kept = static_cast<std::size_t>(w * 3);
    unsigned char* pixels = p->pixels;
    if (width < p->width) {
        for (std::int64_t r = 1; r < h; ++r)
            std::memmove(pixels + r * width * 3, pixels + r * p->width * 3, kept);
    } else if (width > p->width) {
        const auto pad = static_cast<std::size_t>((width - w) * 3);
        for (std::int64_t r = h - 1; r >= 0; --r) {
            std::memmove(pixels + r * width * 3, pixels + r * p->width * 3, kept);
            std::memset(pixels + r * width * 3 + kept, 0, pad);
        }
    }
    if (height > h)
        std::memset(pixels + h * width * 3, 0, static_cast<std::size_t>((height - h) * width * 3));
    p->width = width;
    p->height = height;
}

} // namespace

void resize_picture(session_decoder* d, std::int64_t width, std::int64_t height)
{
    rgb_framebuffer* p = d->picture;
    if (width == p->width && height == p->height)
        return;
    const char* path = d->path == nullptr ? "-" : d->path;
    if (width * height > max_resize_pixels) {
        std::fprintf(stderr,
                     "%s: desktop resize to %dx%d ignored: the picture would be too large\n", path,
                     static_cast<int>(width), static_cast<int>(height));
        return;
    }
    // A screen that does not grow beyond the memory the picture has keeps that memory: going
    // back and forth between sizes costs the rows moved and the area turned black, no more.
    const auto bytes = static_cast<std::size_t>(width * height * 3);
    if (bytes <= p->capacity) {
        rgb_framebuffer probe;
        probe.shape = p->shape;
        probe.width = width;
        probe.height = height;
        if (!prepare_frame(probe)) {
            std::fprintf(stderr, "%s: desktop resize to %dx%d ignored: no memory for the picture\n",
                         path, static_cast<int>(width), static_cast<int>(height));
            return;
        }
        resize_in_place(p, width, height);
        if (p->shape != nullptr)
            p->shape->stale = true;
        return;
    }
    rgb_framebuffer next;
    next.shape = p->shape;
    if (!allocate_framebuffer(&next, static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(height)) ||
        !prepare_frame(next)) {
        std::fprintf(stderr, "%s: desktop resize to %dx%d ignored: no memory for the picture\n",
                     path, static_cast<int>(width), static_cast<int>(height));
        return;
    }
    const std::int64_t w = std::min(width, p->width);
    const std::int64_t h = std::min(height, p->height);
    for (std::int64_t r = 0; r < h; ++r)
        std::memcpy(next.pixels + r * width * 3, p->pixels + r * p->width * 3,
                    static_cast<std::size_t>(w * 3));
    std::swap(p->pixels, next.pixels);
    std::swap(p->capacity, next.capacity);
    p->width = width;
    p->height = height;
    if (p->shape != nullptr)
        p->shape->stale = true;
}
