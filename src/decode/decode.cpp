#include "decode/decode.h"
#include "io/io.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

byte_channels byte_channels_of(const pixel_format& f)
{
    byte_channels b;
    const int n = f.bytes_per_pixel;
    const int maxima[3] = {f.red_max, f.green_max, f.blue_max};
    const int shifts[3] = {f.red_shift, f.green_shift, f.blue_shift};
    for (int c = 0; c < 3; ++c) {
        if (maxima[c] != 255 || shifts[c] % 8 != 0 || shifts[c] / 8 >= n)
            return b;
        b.index[c] = f.big_endian ? n - 1 - shifts[c] / 8 : shifts[c] / 8;
    }
    b.aligned = true;
    return b;
}

namespace
{

#if defined(__x86_64__)
// Sixteen 0x00RRGGBB values become 48 bytes R, G, B with four byte shuffles; the stores stay
// inside the run, whose neighbours may belong to another tile or lie beyond a clip.
__attribute__((target("ssse3"))) std::int64_t
convert_bgrx_ssse3(const unsigned char* from, unsigned char* to, std::int64_t count)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::int64_t i = 0;
    for (; i + 16 <= count; i += 16, from += 64, to += 48) {
        const __m128i a =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), order);
        const __m128i b =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16)), order);
        const __m128i c =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32)), order);
        const __m128i d =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48)), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16),
                         _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32),
                         _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
    }
    return i;
}

// Five 3-byte B, G, R values become R, G, B with one shuffle; each 16-byte store also writes the
// first byte of the next pixel, so the caller leaves at least one pixel after the last group.
__attribute__((target("ssse3"))) std::int64_t
convert_bgr24_ssse3(const unsigned char* from, unsigned char* to, std::int64_t count)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::int64_t i = 0;
    for (; i + 6 <= count; i += 5, from += 15, to += 15)
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(to),
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), order));
    return i;
}

const bool have_ssse3 = [] {
    __builtin_cpu_init(); // this runs among the static constructors
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// channel_to_byte with its choices made once: a shift of 32 or more selects nothing, a channel
// of up to 8 bits moves up to the top of its byte, a wider one keeps its top 8 bits.
struct channel_rule {
    int shift = 0;
    std::uint32_t mask = 0;
    int up = 0;
    int down = 0;
};

channel_rule rule_of(int shift, std::uint32_t maximum, int bits)
{
    channel_rule r;
    r.shift = shift < 32 ? shift : 0;
    r.mask = shift < 32 ? maximum : 0;
    r.up = bits <= 8 ? 8 - bits : 0;
    r.down = bits <= 8 ? 0 : bits - 8;
    return r;
}

inline unsigned char apply(const channel_rule& r, std::uint32_t v)
{
    return static_cast<unsigned char>((((v >> r.shift) & r.mask) << r.up >> r.down) & 0xffu);
}

// Any format of n bytes per value, in its byte order.
template <int n, bool big_endian>
void convert_any(const unsigned char* from, unsigned char* to, std::int64_t count,
                 const pixel_format& f)
{
    const channel_rule red = rule_of(f.red_shift, f.red_max, f.red_bits);
    const channel_rule green = rule_of(f.green_shift, f.green_max, f.green_bits);
    const channel_rule blue = rule_of(f.blue_shift, f.blue_max, f.blue_bits);
    for (std::int64_t i = 0; i < count; ++i, from += n, to += 3) {
        std::uint32_t v = 0;
        for (int k = 0; k < n; ++k) {
            if constexpr (big_endian)
                v = v << 8 | from[k];
            else
                v |= std::uint32_t{from[k]} << (8 * k);
        }
        to[0] = apply(red, v);
        to[1] = apply(green, v);
        to[2] = apply(blue, v);
    }
}

} // namespace

void convert_pixels(const unsigned char* from, unsigned char* to, std::int64_t count,
                    const pixel_format& f)
{
    const byte_channels b = byte_channels_of(f);
    const int n = f.bytes_per_pixel;
    if (n < 1) {
        // Values of no bytes are all 0.
        unsigned char zero[3];
        value_to_rgb(0, f, zero);
        for (std::int64_t i = 0; i < count; ++i, to += 3)
            std::memcpy(to, zero, 3);
        return;
    }
    if (b.aligned && n == 4 && b.index[0] == 2 && b.index[1] == 1 && b.index[2] == 0) {
        // The format nearly every server offers: 32 bits, little-endian, 0x00RRGGBB.
        std::int64_t i = 0;
#if defined(__x86_64__)
        if (have_ssse3) {
            i = convert_bgrx_ssse3(from, to, count);
            from += 4 * i;
            to += 3 * i;
        }
#endif
        for (; i < count; ++i, from += 4, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
    } else if (b.aligned && n == 3 && b.index[0] == 0 && b.index[1] == 1 && b.index[2] == 2) {
        std::memcpy(to, from, static_cast<std::size_t>(count) * 3);
    } else if (b.aligned && n == 3 && b.index[0] == 2 && b.index[1] == 1 && b.index[2] == 0) {
        // ZRLE's 3-byte form of 0x00RRGGBB, and 24-bit little-endian pixels.
        std::int64_t i = 0;
#if defined(__x86_64__)
        if (have_ssse3) {
            i = convert_bgr24_ssse3(from, to, count);
            from += 3 * i;
            to += 3 * i;
        }
#endif
        for (; i < count; ++i, from += 3, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
    } else if (b.aligned) {
        const int r = b.index[0], g = b.index[1], bl = b.index[2];
        for (std::int64_t i = 0; i < count; ++i, from += n, to += 3) {
            to[0] = from[r];
            to[1] = from[g];
            to[2] = from[bl];
        }
    } else {
        switch (n * 2 + (f.big_endian ? 1 : 0)) {
        case 2:
        case 3:
            convert_any<1, false>(from, to, count, f);
            break;
        case 4:
            convert_any<2, false>(from, to, count, f);
            break;
        case 5:
            convert_any<2, true>(from, to, count, f);
            break;
        case 6:
            convert_any<3, false>(from, to, count, f);
            break;
        case 7:
            convert_any<3, true>(from, to, count, f);
            break;
        case 8:
            convert_any<4, false>(from, to, count, f);
            break;
        default:
            convert_any<4, true>(from, to, count, f);
            break;
        }
    }
}

namespace
{

rgb_colour read_colour(fbs_reader* reader, const pixel_format& f)
{
    rgb_colour c{};
    pixel_to_rgb(reader, f, c.data());
    return c;
}

// Past the end of the stream every pixel value reads as 0.
rgb_colour zero_colour(const pixel_format& f)
{
    rgb_colour c{};
    value_to_rgb(0, f, c.data());
    return c;
}

void decode_raw(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                std::int64_t w, std::int64_t h)
{
    // Rows that show nothing of the picture are passed over all at once: the work stays in
    // proportion to the bytes read and the pixels painted, whatever the rectangle claims.
    const rgb_framebuffer* picture = d->picture;
    std::int64_t shown_first = 0, shown_end = 0;
    if (w > 0 && x < picture->width && x + w > 0) {
        shown_first = std::clamp<std::int64_t>(-y, 0, h);
        shown_end = std::clamp<std::int64_t>(picture->height - y, shown_first, h);
    }
    const auto row_bytes = static_cast<std::size_t>(w) * d->format.bytes_per_pixel;
    fbs_read(reader, nullptr, static_cast<std::size_t>(shown_first) * row_bytes);
    for (std::int64_t row = shown_first; row < shown_end; ++row) {
        if (reader->block_left == 0) {
            // The rest of the rectangle would read as zeros; paint it at once instead.
            fill_fb_rect(d->picture, x, y + row, w, h - row, zero_colour(d->format));
            return;
        }
        decode_pixel_run(reader, d, x, y + row, w);
    }
    fbs_read(reader, nullptr, static_cast<std::size_t>(h - shown_end) * row_bytes);
}

void decode_rre(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                std::int64_t w, std::int64_t h, bool compact)
{
    const std::uint32_t count = fbs_read_u32(reader);
    const rgb_colour background = read_colour(reader, d->format);
    fill_fb_rect(d->picture, x, y, w, h, background);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Past the end each subrectangle reads as 0 x 0 and places nothing.
        if (reader->block_left == 0)
            return;
        const rgb_colour colour = read_colour(reader, d->format);
        std::int64_t sx, sy, sw, sh;
        if (compact) {
            sx = fbs_read_u8(reader);
            sy = fbs_read_u8(reader);
            sw = fbs_read_u8(reader);
            sh = fbs_read_u8(reader);
        } else {
            sx = fbs_read_u16(reader);
            sy = fbs_read_u16(reader);
            sw = fbs_read_u16(reader);
            sh = fbs_read_u16(reader);
        }
        fill_fb_rect(d->picture, x + sx, y + sy, sw, sh, colour);
    }
}

enum : unsigned {
    hextile_raw = 1,
    hextile_background = 2,
    hextile_foreground = 4,
    hextile_any_subrects = 8,
    hextile_subrects_coloured = 16,
};

void decode_hextile(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                    std::int64_t w, std::int64_t h)
{
    rgb_colour background{};
    if (w == 0)
        return; // rows of no tiles: no data
    for (std::int64_t ty = 0; ty < h; ty += 16) {
        const std::int64_t th = std::min<std::int64_t>(16, h - ty);
        for (std::int64_t tx = 0; tx < w; tx += 16) {
            const std::int64_t tw = std::min<std::int64_t>(16, w - tx);
            if (reader->block_left == 0) {
                // Every tile left reads as subencoding 0, a fill with the background: the rest of
                // this row of tiles, then every row below it.
                fill_fb_rect(d->picture, x + tx, y + ty, w - tx, th, background);
                fill_fb_rect(d->picture, x, y + ty + th, w, h - ty - th, background);
                return;
            }
            const unsigned flags = fbs_read_u8(reader);
            if (flags & hextile_raw) {
                for (std::int64_t row = 0; row < th; ++row)
                    decode_pixel_run(reader, d, x + tx, y + ty + row, tw);
                continue;
            }
            if (flags & hextile_background)
                background = read_colour(reader, d->format);
            fill_fb_rect(d->picture, x + tx, y + ty, tw, th, background);
            if (flags & hextile_foreground)
                d->foreground = read_colour(reader, d->format);
            if (!(flags & hextile_any_subrects))
                continue;
            const unsigned count = fbs_read_u8(reader);
            for (unsigned i = 0; i < count; ++i) {
                const rgb_colour colour = (flags & hextile_subrects_coloured)
                                              ? read_colour(reader, d->format)
                                              : d->foreground;
                const unsigned position = fbs_read_u8(reader);
                const unsigned size = fbs_read_u8(reader);
                // Both ends are included: the size byte holds width - 1 and height - 1.
                fill_fb_rect(d->picture, x + tx + (position >> 4), y + ty + (position & 15),
                             (size >> 4) + 1, (size & 15) + 1, colour);
            }
        }
    }
}

} // namespace

void decode_pixel_run(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                      std::int64_t count)
{
    rgb_framebuffer* picture = d->picture;
    const pixel_format& f = d->format;
    const auto n = static_cast<std::size_t>(f.bytes_per_pixel);
    // The run's pixels [v0, v1) are the ones that land inside the picture.
    std::int64_t v0 = 0, v1 = 0;
    if (y >= 0 && y < picture->height) {
        v0 = std::clamp<std::int64_t>(-x, 0, count);
        v1 = std::clamp<std::int64_t>(picture->width - x, v0, count);
    }
    if (v0 == v1) {
        fbs_read(reader, nullptr, static_cast<std::size_t>(count) * n);
        return;
    }
    if (n == 0) {
        // Values of no bytes read nothing and are all 0.
        fill_fb_rect(picture, x + v0, y, v1 - v0, 1, zero_colour(f));
        return;
    }
    // Pixel v0 of the run, the first one inside the picture.
    unsigned char* first = picture->pixels + (y * picture->width + x + v0) * 3;
    std::int64_t i = 0;
    while (i < count) {
        if (reader->block_left == 0) {
            fill_fb_rect(picture, x + std::max(i, v0), y, v1 - std::max(i, v0), 1, zero_colour(f));
            return;
        }
        // Whole values inside the current block convert straight from the mapping.
        const std::int64_t inside =
            std::min(count - i, static_cast<std::int64_t>(reader->block_left / n));
        if (inside == 0) {
            // This value straddles two blocks.
            rgb_colour c{};
            pixel_to_rgb(reader, f, c.data());
            if (i >= v0 && i < v1)
                std::memcpy(first + (i - v0) * 3, c.data(), 3);
            ++i;
            continue;
        }
        const std::int64_t a = std::max(i, v0);
        const std::int64_t b = std::min(i + inside, v1);
        if (a < b)
            convert_pixels(reader->block_data + (a - i) * static_cast<std::int64_t>(n),
                           first + (a - v0) * 3, b - a, f);
        // The skip takes the reader on to the next block when these were its last bytes.
        fbs_read(reader, nullptr, static_cast<std::size_t>(inside) * n);
        i += inside;
    }
}

void hextile_layout(fbs_reader* r, std::size_t bpp, std::int64_t w, std::int64_t h)
{
    for (std::int64_t ty = 0; ty < h; ty += 16) {
        const std::int64_t th = std::min<std::int64_t>(16, h - ty);
        for (std::int64_t tx = 0; tx < w; tx += 16) {
            if (r->block_left == 0) {
                // Every tile left would read as zeros, a fill with no data.
                r->ran_out = true;
                return;
            }
            const std::int64_t tw = std::min<std::int64_t>(16, w - tx);
            const unsigned flags = fbs_read_u8(r);
            if (flags & hextile_raw) {
                fbs_read(r, nullptr, static_cast<std::size_t>(tw * th) * bpp);
                continue;
            }
            fbs_read(r, nullptr,
                     ((flags & hextile_background) ? bpp : 0) +
                         ((flags & hextile_foreground) ? bpp : 0));
            if (flags & hextile_any_subrects) {
                const std::size_t n = fbs_read_u8(r);
                fbs_read(r, nullptr, n * ((flags & hextile_subrects_coloured) ? bpp + 2 : 2));
            }
        }
    }
}

void report_bad_rect(const char* path, const fbs_reader& reader, const char* encoding,
                     const char* why)
{
    const std::size_t at = reader.block_left == 0
                               ? reader.map_length
                               : static_cast<std::size_t>(reader.block_data - reader.map);
    std::fprintf(stderr, "%s: bad %s data at byte %zu (%s); rest of the block dropped\n",
                 path == nullptr ? "-" : path, encoding, at, why);
}

namespace
{

// No real cursor comes near this side; a larger one is bad data, consumed and not kept.
constexpr std::int64_t max_cursor_side = 1024;

// Keeps a cursor shape or position in the decoder's file_pointer, the reader standing on the
// rectangle's data; false for a rectangle that is not one of those, the reader then unmoved.
bool keep_pointer_rect(fbs_reader* reader, session_decoder* d, const rectangle& rect)
{
    file_pointer& p = *d->pointer;
    switch (rect.encoding) {
    case encoding_pointer_pos:
    case encoding_vmware_cursor_position:
        p.x = rect.x;
        p.y = rect.y;
        ++p.positions;
        return true;
    case encoding_cursor_with_alpha: {
        // Only RGBA pixels in Raw are kept; the layout walks the other inner encodings.
        fbs_reader ahead = fbs_quiet(*reader);
        if (fbs_read_u32(&ahead) != static_cast<std::uint32_t>(encoding_raw))
            return false;
        fbs_read_u32(reader);
        break;
    }
    case encoding_rich_cursor:
    case encoding_x_cursor:
        break;
    default:
        return false;
    }
    const std::size_t size = cursor_data_size(rect.encoding, rect.w, rect.h, d->format);
    if (rect.w > max_cursor_side || rect.h > max_cursor_side) {
        fbs_read(reader, nullptr, size);
        return true;
    }
    p.data.resize(size);
    fbs_read(reader, p.data.empty() ? nullptr : p.data.data(), size);
    p.shape = rect;
    ++p.shapes;
    return true;
}

} // namespace

rect_outcome decode_rect(fbs_reader* reader, session_decoder* d, const rectangle& rect)
{
    const std::int64_t x = rect.x, y = rect.y, w = rect.w, h = rect.h;
    switch (rect.encoding) {
    case encoding_raw:
        decode_raw(reader, d, x, y, w, h);
        return rect_outcome::decoded;
    case encoding_copy_rect: {
        const std::int64_t source_x = fbs_read_u16(reader);
        const std::int64_t source_y = fbs_read_u16(reader);
        copy_fb_rect(d->picture, source_x, source_y, x, y, w, h);
        return rect_outcome::decoded;
    }
    case encoding_rre:
        decode_rre(reader, d, x, y, w, h, false);
        return rect_outcome::decoded;
    case encoding_corre:
        decode_rre(reader, d, x, y, w, h, true);
        return rect_outcome::decoded;
    case encoding_hextile:
        decode_hextile(reader, d, x, y, w, h);
        return rect_outcome::decoded;
    default:
        break;
    }
    if (!d->all_encodings)
        return rect_outcome::unknown;
    switch (rect.encoding) {
    case encoding_zlib:
    case encoding_tight:
        if (rect.encoding == encoding_zlib ? decode_zlib_rect(reader, d, x, y, w, h)
                                           : decode_tight_rect(reader, d, x, y, w, h))
            return rect_outcome::decoded;
        // Bad data hides where the rectangle ends, as an unknown encoding does.
        fbs_drop_block(reader);
        return rect_outcome::dropped;
    case encoding_trle:
        return decode_trle(reader, d, x, y, w, h);
    case encoding_zrle:
        return decode_zrle(reader, d, x, y, w, h, false);
    case encoding_zywrle:
        return decode_zrle(reader, d, x, y, w, h, true);
    default:
        break;
    }
    if (d->pointer != nullptr && keep_pointer_rect(reader, d, rect))
        return rect_outcome::decoded;
    // A pseudo-encoding: its layout is all there is to it.
    d->layout.format = d->format;
    switch (find_rect_end(reader, &d->layout, rect).end) {
    case rect_end::last:
        return rect_outcome::last;
    case rect_end::next:
        break;
    default:
        return rect_outcome::unknown;
    }
    if (rect.encoding == encoding_desktop_size)
        resize_picture(d, w, h);
    // An ExtendedDesktopSize at x 1 answers this viewer's own request; a non-zero y then says it
    // was refused and the size means nothing.
    if (rect.encoding == encoding_extended_desktop_size && (x != 1 || y == 0))
        resize_picture(d, w, h);
    return rect_outcome::decoded;
}

rectangle read_rect_head(fbs_reader* reader)
{
    unsigned char head[12];
    fbs_read(reader, head, sizeof head);
    rectangle rect;
    rect.x = load_u16_be(head);
    rect.y = load_u16_be(head + 2);
    rect.w = load_u16_be(head + 4);
    rect.h = load_u16_be(head + 6);
    rect.encoding = static_cast<std::int32_t>(load_u32_be(head + 8));
    return rect;
}

void decode_framebuffer_update(fbs_reader* reader, session_decoder* d)
{
    fbs_read(reader, nullptr, 2);
    const unsigned count = fbs_read_u16(reader);
    const bool trace = d->trace;
    if (trace && verbosity >= 3)
        std::fprintf(stderr, "Framebuffer update (%d rects)\n", count);
    d->undecoded.in_this_update = false;
    for (unsigned i = 0; i < count; ++i) {
        // Past the end of the stream the rest are empty Raw rectangles at (0, 0): they paint
        // nothing and need not be read one by one.
        if (reader->block_left == 0 && (!trace || verbosity < 4))
            return;
        const rectangle rect = read_rect_head(reader);
        if (trace && verbosity >= 4)
            std::fprintf(stderr, "rect %d: (%d,%d) %dx%d type %d\n", i, static_cast<int>(rect.x),
                         static_cast<int>(rect.y), static_cast<int>(rect.w),
                         static_cast<int>(rect.h), rect.encoding);
        switch (decode_rect(reader, d, rect)) {
        case rect_outcome::decoded:
            continue;
        case rect_outcome::skipped:
            note_undecoded(d, rect.encoding);
            continue;
        case rect_outcome::last:
            return;
        case rect_outcome::dropped:
            note_undecoded(d, rect.encoding);
            return;
        case rect_outcome::unknown:
            break;
        }
        if (d->all_encodings)
            note_undecoded(d, rect.encoding);
        if (trace)
            std::fprintf(stderr, "Unknown pixel encoding (%d)\n", rect.encoding);
        // Without the encoding the rectangle's length is unknown; the next block is the
        // nearest place a message can start.
        fbs_drop_block(reader);
        return;
    }
}
