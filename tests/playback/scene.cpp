#include "scene.h"

rgb fit(const scene& s, rgb c)
{
    if (s.sixteen)
        return {c[0] & 0xf8, c[1] & 0xfc, c[2] & 0xf8};
    return c;
}

std::string pixel(const scene& s, rgb c)
{
    c = fit(s, c);
    if (s.sixteen) {
        const auto v =
            static_cast<std::uint32_t>((c[0] >> 3) << 11 | (c[1] >> 2) << 5 | (c[2] >> 3));
        return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    }
    return std::string{static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0]),
                       s.unused_byte};
}

void paint(scene* s, int x, int y, int w, int h, rgb c)
{
    c = fit(*s, c);
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col)
            for (std::size_t i = 0; i < 3; ++i)
                s->picture[static_cast<std::size_t>((row * screen_w + col) * 3) + i] =
                    static_cast<char>(c[i]);
}

rgb gradient(int x, int y)
{
    return {x * 255 / (screen_w - 1), y * 255 / (screen_h - 1), (x / 8 + y / 8) % 2 ? 200 : 40};
}

void add_raw(scene* s, int x, int y, int w, int h)
{
    s->rects += rect_header(x, y, w, h, 0);
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col) {
            s->rects += pixel(*s, gradient(col, row));
            paint(s, col, row, 1, 1, gradient(col, row));
        }
    ++s->count;
}

void add_rre(scene* s, bool compact, int x, int y, int w, int h, rgb bg,
             const std::vector<subrect>& subs)
{
    s->rects += rect_header(x, y, w, h, compact ? 4 : 2) +
                be32(static_cast<std::uint32_t>(subs.size())) + pixel(*s, bg);
    paint(s, x, y, w, h, bg);
    for (const subrect& r : subs) {
        s->rects += pixel(*s, r.c);
        for (int v : {r.x, r.y, r.w, r.h})
            s->rects += compact ? std::string(1, static_cast<char>(v))
                                : be16(static_cast<std::uint32_t>(v));
        paint(s, x + r.x, y + r.y, r.w, r.h, r.c);
    }
    ++s->count;
}

void add_copyrect(scene* s, int x, int y, int w, int h, int sx, int sy)
{
    s->rects += rect_header(x, y, w, h, 1) + be16(static_cast<std::uint32_t>(sx)) +
                be16(static_cast<std::uint32_t>(sy));
    const std::string before = s->picture;
    for (int row = 0; row < h; ++row)
        s->picture.replace(static_cast<std::size_t>(((y + row) * screen_w + x) * 3),
                           static_cast<std::size_t>(w * 3), before,
                           static_cast<std::size_t>(((sy + row) * screen_w + sx) * 3),
                           static_cast<std::size_t>(w * 3));
    ++s->count;
}

void end_update(scene* s, std::uint32_t ms)
{
    s->blocks.push_back({update_header(s->count) + s->rects, ms});
    s->rects.clear();
    s->count = 0;
}

ppm_image picture_of(const scene& s)
{
    ppm_image img;
    img.width = screen_w;
    img.height = screen_h;
    img.pixels = s.picture;
    return img;
}
