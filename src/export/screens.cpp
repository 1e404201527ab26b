// The largest screen a recording reaches, found before the export in one pass that steps over
// every rectangle by its layout and decodes none, so that all frames can have that one size.
#include "export/export.h"

#include "io/io.h"

#include <algorithm>

namespace
{

// Tight sends a pixel as 3 bytes R, G, B when the format is 32 bits of which 24 carry colour
// at 8 bits a channel.
std::size_t tight_pixel_size(const pixel_format& f)
{
    if (f.bits_per_pixel == 32 && f.depth == 24 && f.red_max == 255 && f.green_max == 255 &&
        f.blue_max == 255)
        return 3;
    return static_cast<std::size_t>(f.bytes_per_pixel);
}

std::size_t compact_length(fbs_reader* r)
{
    std::size_t b = fbs_read_u8(r);
    std::size_t length = b & 0x7f;
    if (b & 0x80) {
        b = fbs_read_u8(r);
        length |= (b & 0x7f) << 7;
        if (b & 0x80)
            length |= std::size_t{fbs_read_u8(r)} << 14;
    }
    return length;
}

void skip(fbs_reader* r, std::size_t n)
{
    fbs_read(r, nullptr, n);
}

// false: the layout is not known, and the rest of the block goes.
bool skip_hextile(fbs_reader* r, std::size_t w, std::size_t h, std::size_t pixel)
{
    for (std::size_t ty = 0; ty < h; ty += 16) {
        const std::size_t th = std::min<std::size_t>(16, h - ty);
        for (std::size_t tx = 0; tx < w; tx += 16) {
            if (r->block_left == 0)
                return true;
            const std::size_t tw = std::min<std::size_t>(16, w - tx);
            const unsigned flags = fbs_read_u8(r);
            if (flags & 1) {
                skip(r, tw * th * pixel);
                continue;
            }
            skip(r, ((flags & 2) ? pixel : 0) + ((flags & 4) ? pixel : 0));
            if (flags & 8) {
                const std::size_t count = fbs_read_u8(r);
                skip(r, count * (((flags & 16) ? pixel : 0) + 2));
            }
        }
    }
    return true;
}

bool skip_tight(fbs_reader* r, std::size_t w, std::size_t h, const pixel_format& f)
{
    const std::size_t pixel = tight_pixel_size(f);
    const unsigned control = fbs_read_u8(r);
    const unsigned kind = control >> 4;
    if (kind == 8) {
        skip(r, pixel);
        return true;
    }
    if (kind == 9) {
        skip(r, compact_length(r));
        return true;
    }
    if (kind > 9)
        return false;
    const unsigned filter = (control & 0x40) ? unsigned{fbs_read_u8(r)} : 0u;
    std::size_t size = 0;
    if (filter == 0 || filter == 2) {
        size = w * h * pixel;
    } else if (filter == 1) {
        const std::size_t colours = std::size_t{fbs_read_u8(r)} + 1;
        skip(r, colours * pixel);
        size = colours <= 2 ? (w + 7) / 8 * h : w * h;
    } else {
        return false;
    }
    skip(r, size < 12 ? size : compact_length(r));
    return true;
}

bool skip_trle(fbs_reader* r, std::size_t w, std::size_t h, std::size_t pixel)
{
    std::size_t palette = 0;
    for (std::size_t ty = 0; ty < h; ty += 16) {
        const std::size_t th = std::min<std::size_t>(16, h - ty);
        for (std::size_t tx = 0; tx < w; tx += 16) {
            if (r->block_left == 0)
                return true;
            const std::size_t tw = std::min<std::size_t>(16, w - tx);
            const unsigned sub = fbs_read_u8(r);
            if (sub == 0) {
                skip(r, tw * th * pixel);
            } else if (sub == 1) {
                skip(r, pixel);
            } else if (sub <= 16 || sub == 127) {
                if (sub != 127) {
                    palette = sub;
                    skip(r, sub * pixel);
                } else if (palette == 0) {
                    return false;
                }
                const std::size_t bits = palette == 2 ? 1 : palette <= 4 ? 2 : 4;
                skip(r, (tw * bits + 7) / 8 * th);
            } else if (sub < 127) {
                return false;
            } else {
                if (sub > 129) {
                    palette = sub - 128;
                    skip(r, (sub - 128) * pixel);
                }
                for (std::size_t done = 0; done < tw * th && r->block_left != 0;) {
                    const bool run = sub == 128 || (fbs_read_u8(r) & 128) != 0;
                    if (sub == 128)
                        skip(r, pixel);
                    if (!run) {
                        ++done;
                        continue;
                    }
                    std::size_t length = 1;
                    unsigned b = 0;
                    do {
                        b = fbs_read_u8(r);
                        length += b;
                    } while (b == 255 && r->block_left != 0);
                    done += length;
                }
            }
        }
    }
    return true;
}

struct screen_walk {
    pixel_format format;
    std::int64_t width = 0; // the largest so far
    std::int64_t height = 0;
};

void reach(screen_walk* s, std::int64_t w, std::int64_t h)
{
    s->width = std::max(s->width, w);
    s->height = std::max(s->height, h);
}

enum class walked { next, last, stop };

walked skip_rect(fbs_reader* r, screen_walk* s, std::int64_t x, std::int64_t y, std::size_t w,
                 std::size_t h, std::int32_t encoding)
{
    const pixel_format& f = s->format;
    const auto pixel = static_cast<std::size_t>(f.bytes_per_pixel);
    bool high = false;
    switch (encoding) {
    case 0:
        skip(r, w * h * pixel);
        return walked::next;
    case 1:
        skip(r, 4);
        return walked::next;
    case 2:
    case 4: {
        const std::size_t count = fbs_read_u32(r);
        skip(r, pixel + count * (pixel + (encoding == 2 ? 8 : 4)));
        return walked::next;
    }
    case 5:
        return skip_hextile(r, w, h, pixel) ? walked::next : walked::stop;
    case 6:
    case 16:
    case 17:
        skip(r, fbs_read_u32(r));
        return walked::next;
    case 7:
        return skip_tight(r, w, h, f) ? walked::next : walked::stop;
    case 15:
        return skip_trle(r, w, h,
                         static_cast<std::size_t>(compact_pixel_format(f, &high).bytes_per_pixel))
                   ? walked::next
                   : walked::stop;
    case -224:
        return walked::last;
    case -223:
        reach(s, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h));
        return walked::next;
    case -308: {
        const std::size_t screens = fbs_read_u8(r);
        skip(r, 3 + 16 * screens);
        // As the decoder: a refusal of this viewer's own request changes nothing.
        if (x != 1 || y == 0)
            reach(s, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h));
        return walked::next;
    }
    case -239:
        skip(r, w * h * pixel + (w + 7) / 8 * h);
        return walked::next;
    case -240:
        if (w * h > 0)
            skip(r, 6 + 2 * ((w + 7) / 8 * h));
        return walked::next;
    case -314:
        if (fbs_read_u32(r) != 0)
            return walked::stop;
        skip(r, w * h * 4);
        return walked::next;
    case -261:
        skip(r, 1);
        return walked::next;
    case -307:
        skip(r, fbs_read_u32(r));
        return walked::next;
    default:
        return encoding == -232 || is_empty_pseudo_encoding(encoding) ? walked::next : walked::stop;
    }
}

void walk_update(fbs_reader* r, screen_walk* s)
{
    skip(r, 2);
    const unsigned count = fbs_read_u16(r);
    for (unsigned i = 0; i < count && r->block_left != 0; ++i) {
        const std::int64_t x = fbs_read_u16(r);
        const std::int64_t y = fbs_read_u16(r);
        const std::size_t w = fbs_read_u16(r);
        const std::size_t h = fbs_read_u16(r);
        const auto encoding = static_cast<std::int32_t>(fbs_read_u32(r));
        const walked end = skip_rect(r, s, x, y, w, h, encoding);
        if (end == walked::stop && r->block_left != 0)
            next_packet(r);
        if (end != walked::next)
            return;
    }
}

} // namespace

bool largest_screen(const char* path, bool later_encodings, std::int64_t* width,
                    std::int64_t* height)
{
    const int saved_verbosity = verbosity;
    verbosity = 0;
    fbs_reader reader;
    bool read = false;
    if (fbs_open(path, &reader) == 0) {
        session_format format;
        if (read_preamble(&reader, &format) == 0) {
            read = true;
            screen_walk s;
            s.format = format.format;
            reach(&s, format.width, format.height);
            // Only the later encodings hold a resize.
            while (later_encodings && reader.block_left != 0) {
                switch (reader.block_data[0]) {
                case 0:
                    walk_update(&reader, &s);
                    break;
                case 2:
                    skip(&reader, 1);
                    break;
                case 3: {
                    skip(&reader, 4);
                    const std::uint32_t length = fbs_read_u32(&reader);
                    skip(&reader,
                         (length & 0x80000000u) != 0 ? std::size_t{0x100000000u - length} : length);
                    break;
                }
                default:
                    if (!skip_later_message(&reader))
                        next_packet(&reader);
                    break;
                }
            }
            *width = std::max(*width, s.width);
            *height = std::max(*height, s.height);
        }
        fbs_close(&reader);
    }
    verbosity = saved_verbosity;
    return read;
}
