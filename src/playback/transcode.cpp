#include "playback/playback.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace
{

// Pixel values are moved in and out as whole words where the host allows, so that with the
// sizes and byte orders fixed per instantiation the loop has no branch left.
template <int n, bool big> inline std::uint32_t load_pixel(const unsigned char* p)
{
    if constexpr (std::endian::native == std::endian::little && (n == 2 || n == 4)) {
        std::conditional_t<n == 2, std::uint16_t, std::uint32_t> v;
        std::memcpy(&v, p, n);
        if constexpr (big)
            return n == 2 ? __builtin_bswap16(static_cast<std::uint16_t>(v))
                          : __builtin_bswap32(static_cast<std::uint32_t>(v));
        return v;
    } else {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint32_t{p[i]} << (8 * (big ? n - 1 - i : i));
        return v;
    }
}

template <int n, bool big> inline void store_pixel(unsigned char* p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little && (n == 2 || n == 4)) {
        std::conditional_t<n == 2, std::uint16_t, std::uint32_t> w =
            static_cast<std::conditional_t<n == 2, std::uint16_t, std::uint32_t>>(v);
        if constexpr (big) {
            if constexpr (n == 2)
                w = __builtin_bswap16(w);
            else
                w = __builtin_bswap32(w);
        }
        std::memcpy(p, &w, n);
    } else {
        for (int i = 0; i < n; ++i)
            p[i] = static_cast<unsigned char>(v >> (8 * (big ? n - 1 - i : i)));
    }
}

template <int in, bool in_big, int out, bool out_big>
void convert_run(const pixel_conversion& c, const unsigned char* src, unsigned char* dst,
                 std::size_t count)
{
    const pixel_conversion k = c; // local, so that the stores cannot alias it
    for (std::size_t i = 0; i < count; ++i)
        store_pixel<out, out_big>(dst + i * out,
                                  convert_pixel_value(k, load_pixel<in, in_big>(src + i * in)));
}

template <int in, bool in_big, int out>
void convert_run_to(const pixel_conversion& c, const unsigned char* src, unsigned char* dst,
                    std::size_t count)
{
    if (c.out_big)
        convert_run<in, in_big, out, true>(c, src, dst, count);
    else
        convert_run<in, in_big, out, false>(c, src, dst, count);
}

template <int in, bool in_big>
void convert_run_from(const pixel_conversion& c, const unsigned char* src, unsigned char* dst,
                      std::size_t count)
{
    switch (c.out_bytes) {
    case 2:
        convert_run_to<in, in_big, 2>(c, src, dst, count);
        break;
    case 3:
        convert_run_to<in, in_big, 3>(c, src, dst, count);
        break;
    case 4:
        convert_run_to<in, in_big, 4>(c, src, dst, count);
        break;
    default:
        convert_run<in, in_big, 1, false>(c, src, dst, count);
        break;
    }
}

template <int in>
void convert_run_in(const pixel_conversion& c, const unsigned char* src, unsigned char* dst,
                    std::size_t count)
{
    if (c.in_big)
        convert_run_from<in, true>(c, src, dst, count);
    else
        convert_run_from<in, false>(c, src, dst, count);
}

void convert_pixels(const pixel_conversion& c, const unsigned char* src, unsigned char* dst,
                    std::size_t count)
{
    switch (c.in_bytes) {
    case 1:
        convert_run_from<1, false>(c, src, dst, count);
        break;
    case 2:
        convert_run_in<2>(c, src, dst, count);
        break;
    case 3:
        convert_run_in<3>(c, src, dst, count);
        break;
    case 4:
        convert_run_in<4>(c, src, dst, count);
        break;
    default:
        break;
    }
}

// The client's bytes for one pixel value of the file.
std::size_t encode_converted(const pixel_conversion& c, std::uint32_t v, unsigned char* out)
{
    std::uint32_t o = convert_pixel_value(c, v);
    const auto n = static_cast<std::size_t>(c.out_bytes);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t shift = c.out_big ? 8 * (n - 1 - i) : 8 * i;
        out[i] = static_cast<unsigned char>(o >> shift);
    }
    return n;
}

// Output is gathered here and handed to the stream in large pieces.
constexpr std::size_t run_buffer_size = 12288; // a multiple of 1, 2, 3 and 4 bytes per pixel

// count copies of the n bytes at one; only as many are laid out as the run needs, so that an
// empty run costs nothing.
void repeat_bytes(const unsigned char* one, std::size_t n, std::FILE* stream, std::uint64_t count)
{
    if (count == 0)
        return;
    std::array<unsigned char, run_buffer_size> buf;
    const std::size_t per_buffer =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size() / n));
    for (std::size_t i = 0; i < per_buffer; ++i)
        std::copy_n(one, n, buf.begin() + static_cast<std::ptrdiff_t>(i * n));
    while (count > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(count, per_buffer));
        fwrite_unlocked(buf.data(), n, k, stream);
        count -= k;
    }
}

// Past the end of the stream every pixel value reads as 0, so they all come out alike.
void repeat_pixel(const pixel_conversion& c, std::uint32_t v, std::FILE* stream,
                  std::uint64_t count)
{
    unsigned char one[4];
    repeat_bytes(one, encode_converted(c, v, one), stream, count);
}

void copy_bytes(fbs_reader* reader, std::FILE* stream, std::uint64_t n)
{
    std::array<unsigned char, 4096> buf;
    while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
        fbs_read(reader, buf.data(), k);
        fwrite_unlocked(buf.data(), 1, k, stream);
        n -= k;
    }
}

// count subrectangles, each a pixel value and position_size bytes of position and size, as
// RRE, CoRRE and coloured Hextile tiles have them. Those that end before the block does are
// rewritten straight from the mapping, many to a write; past the end they are all alike.
void transcode_subrects(fbs_reader* reader, const pixel_conversion& c, std::FILE* stream,
                        std::uint64_t count, std::size_t position_size)
{
    const auto in = static_cast<std::size_t>(c.in_bytes);
    const auto out = static_cast<std::size_t>(c.out_bytes);
    const std::size_t step = in + position_size;
    std::array<unsigned char, run_buffer_size> buf;
    const std::size_t per_buffer = buf.size() / (out + position_size);
    while (count > 0) {
        if (reader->block_left == 0) {
            unsigned char one[4 + 8] = {};
            encode_converted(c, 0, one);
            repeat_bytes(one, out + position_size, stream, count);
            return;
        }
        const std::size_t inside = (reader->block_left - 1) / step;
        if (inside == 0) {
            transcode_pixel(reader, c, stream);
            copy_field(reader, stream, position_size);
            --count;
            continue;
        }
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, std::min(inside, per_buffer)));
        const unsigned char* from = reader->block_data;
        unsigned char* to = buf.data();
        for (std::size_t i = 0; i < k; ++i, from += step) {
            std::uint32_t v = 0;
            for (std::size_t b = 0; b < in; ++b)
                v |= std::uint32_t{from[b]} << (c.in_big ? 8 * (in - 1 - b) : 8 * b);
            to += encode_converted(c, v, to);
            std::memcpy(to, from + in, position_size);
            to += position_size;
        }
        reader->block_data += k * step;
        reader->block_left -= k * step;
        fwrite_unlocked(buf.data(), 1, static_cast<std::size_t>(to - buf.data()), stream);
        count -= k;
    }
}

void transcode_rre(fbs_reader* reader, const pixel_conversion& c, std::FILE* stream,
                   std::size_t position_size)
{
    unsigned char count[4];
    copy_field(reader, stream, 4, count);
    const std::uint32_t subrects = load_u32_be(count);
    transcode_pixel(reader, c, stream); // background
    transcode_subrects(reader, c, stream, subrects, position_size);
}

// Tiles are rewritten one by one; none relies on an earlier one, since every background and
// foreground value is converted where it stands.
void transcode_hextile(fbs_reader* reader, const pixel_conversion& c, std::FILE* stream,
                       std::uint32_t w, std::uint32_t h)
{
    for (std::uint32_t ty = 0; ty < h; ty += 16) {
        const std::uint32_t th = std::min<std::uint32_t>(16, h - ty);
        for (std::uint32_t tx = 0; tx < w; tx += 16) {
            const std::uint32_t tw = std::min<std::uint32_t>(16, w - tx);
            unsigned char mask;
            copy_field(reader, stream, 1, &mask);
            if (mask & 1) {
                transcode_pixels(reader, c, stream, std::uint64_t{tw} * th);
                continue;
            }
            if (mask & 2)
                transcode_pixel(reader, c, stream);
            if (mask & 4)
                transcode_pixel(reader, c, stream);
            if (mask & 8) {
                unsigned char subrects;
                copy_field(reader, stream, 1, &subrects);
                // Each has its packed x/y, then width-1/height-1, after its value if coloured.
                if (mask & 16)
                    transcode_subrects(reader, c, stream, subrects, 2);
                else
                    copy_field(reader, stream, std::size_t{subrects} * 2);
            }
        }
    }
}

void transcode_update(fbs_reader* reader, const session_format& file_format,
                      const pixel_format& client_format, std::FILE* stream)
{
    copy_field(reader, stream, 2); // type and padding
    unsigned char count[2];
    copy_field(reader, stream, 2, count);
    const std::uint32_t rects = load_u16_be(count);
    if (verbosity >= 3)
        std::fprintf(stderr, "Framebuffer update (%d rects)\n", static_cast<int>(rects));
    const pixel_conversion c = make_pixel_conversion(file_format.format, client_format);
    for (std::uint32_t i = 0; i < rects; ++i) {
        if (reader->block_left == 0 && verbosity < 4) {
            // Past the end of the stream every field reads as 0: the rest are empty Raw
            // rectangles, twelve zero bytes each, and go out in one piece.
            copy_bytes(reader, stream, std::uint64_t{rects - i} * 12);
            return;
        }
        unsigned char head[12];
        copy_field(reader, stream, sizeof head, head);
        const std::uint32_t x = load_u16_be(head);
        const std::uint32_t y = load_u16_be(head + 2);
        const std::uint32_t w = load_u16_be(head + 4);
        const std::uint32_t h = load_u16_be(head + 6);
        const auto encoding = static_cast<std::int32_t>(load_u32_be(head + 8));
        if (verbosity >= 4)
            std::fprintf(stderr, "rect %d: (%d,%d) %dx%d type %d\n", static_cast<int>(i),
                         static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                         static_cast<int>(h), static_cast<int>(encoding));
        if (!transcode_rect_data(reader, c, stream, encoding, w, h)) {
            // Without the encoding's layout the rest of the update cannot be found; what was
            // written goes out, and the next message is looked for at the next block.
            std::fprintf(stderr, "Unknown pixel encoding (%d)\n", static_cast<int>(encoding));
            fbs_drop_block(reader);
            return;
        }
    }
}

} // namespace

bool transcode_rect_data(fbs_reader* reader, const pixel_conversion& c, std::FILE* stream,
                         std::int32_t encoding, std::uint32_t w, std::uint32_t h)
{
    switch (encoding) {
    case encoding_raw:
        transcode_pixels(reader, c, stream, std::uint64_t{w} * h);
        return true;
    case encoding_copy_rect: // the source position
        copy_field(reader, stream, 4);
        return true;
    case encoding_rre:
        transcode_rre(reader, c, stream, 8);
        return true;
    case encoding_corre: // positions and sizes of one byte each
        transcode_rre(reader, c, stream, 4);
        return true;
    case encoding_hextile: // a rectangle of no width has rows of no tiles, so no data at all
        if (h != 0 && w != 0)
            transcode_hextile(reader, c, stream, w, h);
        return true;
    default:
        return false;
    }
}

pixel_conversion make_pixel_conversion(const pixel_format& from, const pixel_format& to)
{
    pixel_conversion c;
    c.in_bytes = std::clamp(from.bytes_per_pixel, 0, 4);
    // put_pixel writes a single byte for any size but 2, 3 and 4.
    c.out_bytes = to.bytes_per_pixel >= 2 && to.bytes_per_pixel <= 4 ? to.bytes_per_pixel : 1;
    c.in_big = from.big_endian != 0;
    c.out_big = to.big_endian != 0;
    const int in_shift[3] = {from.red_shift, from.green_shift, from.blue_shift};
    const std::uint32_t in_max[3] = {from.red_max, from.green_max, from.blue_max};
    const int in_bits[3] = {from.red_bits, from.green_bits, from.blue_bits};
    const int out_shift[3] = {to.red_shift, to.green_shift, to.blue_shift};
    const int out_bits[3] = {to.red_bits, to.green_bits, to.blue_bits};
    for (int i = 0; i < 3; ++i) {
        const int b = std::clamp(in_bits[i], 1, 16);
        const int ob = std::clamp(out_bits[i], 1, 16);
        const auto in_down = static_cast<std::uint32_t>(b > 8 ? b - 8 : 0);
        const auto cut = static_cast<std::uint32_t>(ob <= 8 ? 8 - ob : 0);
        const auto widen = static_cast<std::uint32_t>(ob > 8 ? ob - 8 : 0);
        // A shift of 32 or more takes nothing in and puts nothing out, and neither does a
        // placement that moves every bit out of the 32-bit value.
        const bool reachable = static_cast<unsigned>(in_shift[i]) < 32u &&
                               static_cast<unsigned>(out_shift[i]) < 32u &&
                               widen + static_cast<std::uint32_t>(out_shift[i]) < 32u;
        c.in_shift[i] = reachable ? static_cast<std::uint32_t>(in_shift[i]) : 0;
        c.in_mask[i] = reachable ? in_max[i] : 0;
        c.up[i] = static_cast<std::uint32_t>(b <= 8 ? 8 - b : 0);
        // ((x >> in_down) & 0xff) >> cut is (x >> (in_down + cut)) & (0xff >> cut).
        c.down[i] = in_down + cut;
        c.keep[i] = 0xffu >> cut;
        c.out_shift[i] = reachable ? widen + static_cast<std::uint32_t>(out_shift[i]) : 0;
    }
    return c;
}

void copy_field(fbs_reader* reader, std::FILE* stream, std::size_t n, unsigned char* field)
{
    if (field == nullptr) {
        copy_bytes(reader, stream, n);
        return;
    }
    fbs_read(reader, field, n);
    fwrite_unlocked(field, 1, n, stream);
}

void transcode_pixel(fbs_reader* reader, const pixel_conversion& c, std::FILE* stream)
{
    unsigned char in[4] = {0, 0, 0, 0};
    const auto n = static_cast<std::size_t>(c.in_bytes);
    fbs_read(reader, in, n);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint32_t{in[i]} << (c.in_big ? 8 * (n - 1 - i) : 8 * i);
    unsigned char out[4];
    fwrite_unlocked(out, 1, encode_converted(c, v, out), stream);
}

void transcode_pixels(fbs_reader* reader, const pixel_conversion& c, std::FILE* stream,
                      std::uint64_t count)
{
    const auto in = static_cast<std::size_t>(c.in_bytes);
    const auto out = static_cast<std::size_t>(c.out_bytes);
    if (in == 0) {
        repeat_pixel(c, 0, stream, count);
        return;
    }
    std::array<unsigned char, run_buffer_size> buf;
    const std::size_t per_buffer = buf.size() / out;
    while (count > 0) {
        if (reader->block_left == 0) {
            repeat_pixel(c, 0, stream, count);
            return;
        }
        // Pixels that end before the block does are converted straight from the mapping; the
        // one that ends the block, or crosses into the next, takes the reader's own path.
        const std::size_t inside = (reader->block_left - 1) / in;
        if (inside == 0) {
            transcode_pixel(reader, c, stream);
            --count;
            continue;
        }
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, std::min(inside, per_buffer)));
        convert_pixels(c, reader->block_data, buf.data(), k);
        reader->block_data += k * in;
        reader->block_left -= k * in;
        fwrite_unlocked(buf.data(), out, k, stream);
        count -= k;
    }
}

bool transcode_server_message(fbs_reader* reader, const session_format& file_format,
                              const pixel_format& client_format, std::FILE* client_stream)
{
    // Past the end of the stream the reader yields zeros, so the type reads as 0 there too.
    const unsigned type = reader->block_left != 0 ? reader->block_data[0] : 0;
    switch (type) {
    case server_framebuffer_update:
        transcode_update(reader, file_format, client_format, client_stream);
        return true;
    case server_bell:
        copy_field(reader, client_stream, 1);
        return false;
    case server_cut_text: {
        copy_field(reader, client_stream, 4); // type and padding
        unsigned char length[4];
        copy_field(reader, client_stream, 4, length);
        copy_bytes(reader, client_stream, load_u32_be(length));
        return false;
    }
    default:
        // SetColourMapEntries and anything unknown: its length is not known here, so the rest
        // of the block goes with it.
        std::fputs("Unknown RFB message\n", stderr);
        fbs_drop_block(reader);
        return false;
    }
}
