// The Zlib and Tight encodings: zlib-compressed Raw pixels, and Tight's fill, JPEG and filtered
// zlib rectangles.
#include "decode/decode.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

const char* const cut_short = "the file ends inside the rectangle";

// Rows are inflated in batches of about this many bytes (and at least one row), so that the
// buffer stays small while the per-call costs of inflate and the pixel conversion vanish.
constexpr std::size_t batch_bytes = std::size_t{1} << 16;

// Reads n bytes into destination, or skips them when it is nullptr; false when the stream ends
// first. Unlike fbs_read it tells a cut-short rectangle from a whole one.
bool take(fbs_reader* reader, unsigned char* destination, std::size_t n)
{
    while (n > 0) {
        if (reader->block_left == 0)
            return false;
        const std::size_t k = std::min(n, reader->block_left);
        if (destination != nullptr) {
            std::memcpy(destination, reader->block_data, k);
            destination += k;
        }
        fbs_read(reader, nullptr, k);
        n -= k;
    }
    return true;
}

// Tight's lengths: 7 bits in each of the first two bytes while the top bit says another byte
// follows, then 8 bits, least significant first; at most 4194303.
bool take_compact_length(fbs_reader* reader, std::size_t* length)
{
    unsigned char b = 0;
    if (!take(reader, &b, 1))
        return false;
    std::size_t v = b & 0x7fu;
    if (b & 0x80u) {
        if (!take(reader, &b, 1))
            return false;
        v |= std::size_t{b & 0x7fu} << 7;
        if (b & 0x80u) {
            if (!take(reader, &b, 1))
                return false;
            v |= std::size_t{b} << 14;
        }
    }
    *length = v;
    return true;
}

// The scratch buffer grown to at least n bytes; nullptr when that cannot be had. Every caller
// bounds n: a few rows of a rectangle, or a JPEG of at most a compact length.
unsigned char* buffer_of(tight_state* t, std::size_t n)
{
    if (t->buffer_size < n) {
        auto* grown = static_cast<unsigned char*>(std::realloc(t->buffer, n));
        if (grown == nullptr)
            return nullptr;
        t->buffer = grown;
        t->buffer_size = n;
    }
    return t->buffer;
}

// Where a rectangle's bytes come from: zlib data of a known length through one of the streams,
// or, with no stream, the bytes as they stand in the file (Tight sends data of fewer than 12
// bytes uncompressed). The compressed bytes are inflated straight from the mapping.
struct rect_data {
    fbs_reader* reader = nullptr;
    z_stream* stream = nullptr;
    std::size_t compressed_left = 0;
    const char* why = nullptr; // set when a pull fails
};

// One inflate call on as much of the rectangle's data as the current block holds, into out_n
// bytes at out. Returns the zlib status; *made is the count of bytes written.
int inflate_step(rect_data* s, unsigned char* out, std::size_t out_n, std::size_t* made)
{
    fbs_reader* reader = s->reader;
    z_stream* z = s->stream;
    const std::size_t in =
        std::min({s->compressed_left, reader->block_left, std::size_t{UINT_MAX}});
    out_n = std::min(out_n, std::size_t{UINT_MAX});
    z->next_in = const_cast<Bytef*>(reader->block_data);
    z->avail_in = static_cast<uInt>(in);
    z->next_out = out;
    z->avail_out = static_cast<uInt>(out_n);
    const int status = inflate(z, Z_SYNC_FLUSH);
    const std::size_t used = in - z->avail_in;
    *made = out_n - z->avail_out;
    z->next_in = nullptr;
    z->avail_in = 0;
    fbs_read(reader, nullptr, used);
    s->compressed_left -= used;
    if (status == Z_STREAM_END) {
        // Servers never end their streams; one that did would start a new one for its next
        // rectangle, so be ready for that rather than refuse every later rectangle.
        inflateReset(z);
        return Z_OK;
    }
    return status;
}

// The next n bytes of the rectangle's data into out; false (why set) when they cannot be had.
bool pull(rect_data* s, unsigned char* out, std::size_t n)
{
    if (s->stream == nullptr) {
        if (!take(s->reader, out, n)) {
            s->why = cut_short;
            return false;
        }
        return true;
    }
    while (n > 0) {
        if (s->compressed_left == 0) {
            s->why = "zlib data shorter than the rectangle";
            return false;
        }
        if (s->reader->block_left == 0) {
            s->why = cut_short;
            return false;
        }
        std::size_t made = 0;
        const int status = inflate_step(s, out, n, &made);
        out += made;
        n -= made;
        if (status == Z_OK)
            continue;
        // inflate reports a buffer error only when it could make no progress at all.
        s->why =
            status == Z_BUF_ERROR ? "zlib data shorter than the rectangle" : "corrupt zlib data";
        return false;
    }
    return true;
}

// Feeds the stream the rest of the rectangle's zlib data. After the pixels it holds only the
// flush that ends each rectangle on the server's side, which the stream must still see to stay
// in step with the server's for the next rectangle.
bool finish(rect_data* s)
{
    if (s->stream == nullptr)
        return true;
    unsigned char spill[64];
    while (s->compressed_left > 0) {
        if (s->reader->block_left == 0) {
            s->why = cut_short;
            return false;
        }
        std::size_t made = 0;
        const int status = inflate_step(s, spill, sizeof spill, &made);
        if (made > 0) {
            s->why = "zlib data longer than the rectangle";
            return false;
        }
        if (status != Z_OK) {
            s->why = "corrupt zlib data";
            return false;
        }
    }
    return true;
}

bool report(const session_decoder& d, const fbs_reader& at, const char* encoding, const char* why)
{
    report_bad_rect(d.path, at, encoding, why);
    return false;
}

// The compressed encodings need the rectangle inside the picture: the data of one beyond it
// would have to be inflated all the same, up to 65535 x 65535 pixels for a few bytes of file.
bool inside(const session_decoder& d, std::int64_t x, std::int64_t y, std::int64_t w,
            std::int64_t h)
{
    return w == 0 || h == 0 || (x + w <= d.picture->width && y + h <= d.picture->height);
}

unsigned char* picture_at(const session_decoder& d, std::int64_t x, std::int64_t y)
{
    return d.picture->pixels + (y * d.picture->width + x) * 3;
}

// A reader over bytes in memory, a stream of one block with nothing after it, so that the Raw
// path converts inflated pixel values with everything it knows of formats.
fbs_reader reader_over(const unsigned char* bytes, std::size_t n)
{
    fbs_reader r;
    r.map = bytes;
    r.map_length = n;
    r.next_block = bytes + n;
    r.block_data = bytes;
    r.block_left = n;
    return r;
}

// h rows of w pixel values in the file's format from the source, painted from (x, y).
bool decode_pixel_rows(rect_data* s, session_decoder* d, std::int64_t x, std::int64_t y,
                       std::int64_t w, std::int64_t h)
{
    const auto row_bytes = static_cast<std::size_t>(w * d->format.bytes_per_pixel);
    if (row_bytes == 0) {
        // Values of no bytes read nothing and are all 0.
        fbs_reader none = reader_over(nullptr, 0);
        for (std::int64_t row = 0; row < h; ++row)
            decode_pixel_run(&none, d, x, y + row, w);
        return true;
    }
    const auto rows = static_cast<std::int64_t>(std::max<std::size_t>(1, batch_bytes / row_bytes));
    unsigned char* buffer =
        buffer_of(&d->tight, static_cast<std::size_t>(std::min(rows, h)) * row_bytes);
    if (buffer == nullptr) {
        s->why = "out of memory";
        return false;
    }
    for (std::int64_t row = 0; row < h; row += rows) {
        const std::int64_t n = std::min(rows, h - row);
        const std::size_t bytes = static_cast<std::size_t>(n) * row_bytes;
        if (!pull(s, buffer, bytes))
            return false;
        fbs_reader view = reader_over(buffer, bytes);
        for (std::int64_t i = 0; i < n; ++i)
            decode_pixel_run(&view, d, x, y + row + i, w);
    }
    return true;
}

// Tight sends pixels of 32 bits with three 8-bit channels as 3 bytes, red, green, blue.
bool tpixel_is_rgb(const pixel_format& f)
{
    return f.true_colour != 0 && f.bits_per_pixel == 32 && f.depth == 24 && f.red_max == 255 &&
           f.green_max == 255 && f.blue_max == 255;
}

int tpixel_size(const pixel_format& f)
{
    return tight_pixel_size(f);
}

rgb_colour tpixel_colour(const unsigned char* b, const pixel_format& f)
{
    rgb_colour c{};
    if (tpixel_is_rgb(f))
        std::memcpy(c.data(), b, 3);
    else
        value_to_rgb(assemble_pixel(b, f), f, c.data());
    return c;
}

enum : unsigned {
    tight_fill = 8,
    tight_jpeg = 9,
    tight_read_filter = 0x40,
};

// libvncserver's compression level 0 sends basic rectangles without zlib: the method's bits 7
// and 5 both set (0xA0, or 0xE0 with a filter byte), the rows uncompressed after the compact
// length. Fill (0x80) and JPEG (0x90) never have bit 5.
constexpr bool no_zlib(unsigned control)
{
    return (control & 0xa0u) == 0xa0u;
}
static_assert(no_zlib(0xa0) && no_zlib(0xe0) && !no_zlib(0x80) && !no_zlib(0x90) && !no_zlib(0x60));

enum : unsigned {
    filter_copy = 0,
    filter_palette = 1,
    filter_gradient = 2,
};

// Red, green and blue channels of values in the file's format, for the gradient filter: the
// prediction works on each channel's own range.
struct channels {
    int shift[3] = {0, 0, 0};
    std::uint32_t max[3] = {0, 0, 0};
};

channels channels_of(const pixel_format& f)
{
    channels c;
    const int shifts[3] = {f.red_shift, f.green_shift, f.blue_shift};
    const std::uint32_t maxima[3] = {f.red_max, f.green_max, f.blue_max};
    for (int i = 0; i < 3; ++i) {
        // A shift of 32 or more selects nothing, as in the colour conversion.
        c.shift[i] = shifts[i] >= 0 && shifts[i] < 32 ? shifts[i] : 0;
        c.max[i] = shifts[i] >= 0 && shifts[i] < 32 ? maxima[i] : 0;
    }
    return c;
}

// Each channel is sent as its difference from left + above - above-left, the prediction
// clamped to the channel's range, modulo the range; outside the rectangle every channel is 0.
inline std::uint32_t predict(std::uint32_t left, std::uint32_t above, std::uint32_t above_left,
                             std::uint32_t max)
{
    const std::int64_t p = std::int64_t{left} + above - above_left;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(p, 0, max));
}

inline int clamp_byte(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// The gradient filter on 3-byte pixels, each row reconstructed into the picture from the one
// above it, which the previous row has just been painted into. Each pixel waits for its left
// neighbour, so the three channels are kept in registers, apart from one another.
template <bool first_row>
void gradient_rgb_row(const unsigned char* diff, unsigned char* to, const unsigned char* above,
                      std::int64_t w)
{
    int l0 = 0, l1 = 0, l2 = 0; // left
    int a0 = 0, a1 = 0, a2 = 0; // above-left
    for (std::int64_t i = 0; i < w; ++i, diff += 3, to += 3) {
        const int u0 = first_row ? 0 : above[i * 3];
        const int u1 = first_row ? 0 : above[i * 3 + 1];
        const int u2 = first_row ? 0 : above[i * 3 + 2];
        l0 = (clamp_byte(l0 + u0 - a0) + diff[0]) & 0xff;
        l1 = (clamp_byte(l1 + u1 - a1) + diff[1]) & 0xff;
        l2 = (clamp_byte(l2 + u2 - a2) + diff[2]) & 0xff;
        to[0] = static_cast<unsigned char>(l0);
        to[1] = static_cast<unsigned char>(l1);
        to[2] = static_cast<unsigned char>(l2);
        a0 = u0;
        a1 = u1;
        a2 = u2;
    }
}

// The gradient filter on values of the file's format: channels come from the maxima and shifts,
// and the previous row's channels are kept in above (3 per pixel, 0 before the first row).
void gradient_value_row(const unsigned char* diff, std::uint32_t* above, std::int64_t w,
                        const pixel_format& f, const channels& ch, unsigned char* to)
{
    const int n = f.bytes_per_pixel;
    std::uint32_t left[3] = {0, 0, 0};
    std::uint32_t above_left[3] = {0, 0, 0};
    for (std::int64_t i = 0; i < w; ++i, diff += n, to += 3) {
        const std::uint32_t d = assemble_pixel(diff, f);
        std::uint32_t value = 0;
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t up = above[i * 3 + c];
            const std::uint32_t p = predict(left[c], up, above_left[c], ch.max[c]);
            const std::uint32_t v = (p + ((d >> ch.shift[c]) & ch.max[c])) & ch.max[c];
            value |= v << ch.shift[c];
            above_left[c] = up;
            left[c] = v;
            above[i * 3 + c] = v;
        }
        value_to_rgb(value, f, to);
    }
}

// h rows of the filtered data of a basic rectangle from the source, painted from (x, y).
bool decode_filtered_rows(rect_data* s, session_decoder* d, unsigned filter,
                          const rgb_colour* palette, unsigned colours, std::int64_t x,
                          std::int64_t y, std::int64_t w, std::int64_t h)
{
    const pixel_format& f = d->format;
    const bool rgb = tpixel_is_rgb(f);
    if (filter == filter_copy && !rgb)
        return decode_pixel_rows(s, d, x, y, w, h);
    if (filter == filter_copy) {
        // The bytes are the picture's own: inflate them straight into it, row by row, or all at
        // once when the rectangle's rows lie end to end.
        if (w == d->picture->width)
            return pull(s, picture_at(*d, x, y), static_cast<std::size_t>(w * h * 3));
        for (std::int64_t row = 0; row < h; ++row)
            if (!pull(s, picture_at(*d, x, y + row), static_cast<std::size_t>(w * 3)))
                return false;
        return true;
    }
    std::int64_t row_bytes = 0;
    if (filter == filter_palette)
        row_bytes = colours == 2 ? (w + 7) / 8 : w;
    else
        row_bytes = w * tpixel_size(f);
    // The gradient over values keeps the channels of the row above after the rows' bytes.
    const std::size_t above_bytes =
        filter == filter_gradient && !rgb ? static_cast<std::size_t>(w) * 3 * 4 : 0;
    if (row_bytes == 0) {
        // Values of no bytes: every channel 0, and so every difference.
        fill_fb_rect(d->picture, x, y, w, h, filter == filter_palette ? palette[0] : rgb_colour{});
        return true;
    }
    const auto rows = std::max<std::int64_t>(1, static_cast<std::int64_t>(batch_bytes) / row_bytes);
    const std::size_t data_bytes = static_cast<std::size_t>(std::min(rows, h) * row_bytes);
    // Aligned for the channels kept after the rows.
    const std::size_t data_space = (data_bytes + 7) & ~std::size_t{7};
    unsigned char* buffer = buffer_of(&d->tight, data_space + above_bytes);
    if (buffer == nullptr) {
        s->why = "out of memory";
        return false;
    }
    auto* above = reinterpret_cast<std::uint32_t*>(buffer + data_space);
    if (above_bytes != 0)
        std::memset(above, 0, above_bytes);
    const channels ch = channels_of(f);
    for (std::int64_t row = 0; row < h; row += rows) {
        const std::int64_t n = std::min(rows, h - row);
        if (!pull(s, buffer, static_cast<std::size_t>(n * row_bytes)))
            return false;
        for (std::int64_t i = 0; i < n; ++i) {
            const unsigned char* from = buffer + i * row_bytes;
            unsigned char* to = picture_at(*d, x, y + row + i);
            if (filter == filter_gradient && rgb) {
                if (row + i == 0)
                    gradient_rgb_row<true>(from, to, nullptr, w);
                else
                    gradient_rgb_row<false>(from, to, picture_at(*d, x, y + row + i - 1), w);
            } else if (filter == filter_gradient) {
                gradient_value_row(from, above, w, f, ch, to);
            } else if (colours == 2) {
                // One bit per pixel, the leftmost pixel in the top bit.
                for (std::int64_t p = 0; p < w; ++p, to += 3) {
                    const unsigned bit = (from[p >> 3] >> (7 - (p & 7))) & 1u;
                    std::memcpy(to, palette[bit].data(), 3);
                }
            } else {
                for (std::int64_t p = 0; p < w; ++p, to += 3) {
                    if (from[p] >= colours) {
                        s->why = "palette index out of range";
                        return false;
                    }
                    std::memcpy(to, palette[from[p]].data(), 3);
                }
            }
        }
    }
    return true;
}

bool decode_basic(fbs_reader* reader, session_decoder* d, const fbs_reader& at, unsigned control,
                  std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h)
{
    const pixel_format& f = d->format;
    const int tp = tpixel_size(f);
    unsigned filter = filter_copy;
    if (control & tight_read_filter) {
        unsigned char b = 0;
        if (!take(reader, &b, 1))
            return report(*d, at, "Tight", cut_short);
        filter = b;
        if (filter > filter_gradient)
            return report(*d, at, "Tight", "unknown filter");
    }
    rgb_colour palette[256];
    unsigned colours = 0;
    if (filter == filter_palette) {
        unsigned char count = 0;
        unsigned char entries[256 * 4];
        if (!take(reader, &count, 1))
            return report(*d, at, "Tight", cut_short);
        colours = count + 1u;
        if (!take(reader, entries, colours * static_cast<std::size_t>(tp)))
            return report(*d, at, "Tight", cut_short);
        for (unsigned i = 0; i < colours; ++i)
            palette[i] = tpixel_colour(entries + i * static_cast<unsigned>(tp), f);
    }
    if (!inside(*d, x, y, w, h))
        return report(*d, at, "Tight", "rectangle beyond the screen");
    std::int64_t row_bytes = w * tp;
    if (filter == filter_palette)
        row_bytes = colours == 2 ? (w + 7) / 8 : w;
    rect_data data;
    data.reader = reader;
    if (row_bytes * h >= 12) {
        std::size_t length = 0;
        if (!take_compact_length(reader, &length))
            return report(*d, at, "Tight", cut_short);
        if (no_zlib(control)) {
            // The rows follow as they are; their length must be the rectangle's.
            if (length != static_cast<std::size_t>(row_bytes * h))
                return report(*d, at, "Tight", "uncompressed data of another length");
            if (!decode_filtered_rows(&data, d, filter, palette, colours, x, y, w, h))
                return report(*d, at, "Tight", data.why);
            return true;
        }
        data.stream = inflate_stream_of(&d->tight.tight[control >> 4 & 3u]);
        if (data.stream == nullptr)
            return report(*d, at, "Tight", "out of memory");
        data.compressed_left = length;
    }
    if (!decode_filtered_rows(&data, d, filter, palette, colours, x, y, w, h) || !finish(&data))
        return report(*d, at, "Tight", data.why);
    return true;
}

bool decode_jpeg(fbs_reader* reader, session_decoder* d, const fbs_reader& at, std::int64_t x,
                 std::int64_t y, std::int64_t w, std::int64_t h)
{
    std::size_t length = 0;
    if (!take_compact_length(reader, &length))
        return report(*d, at, "Tight", cut_short);
    if (w == 0 || h == 0) {
        // Nothing to paint; the data is passed over unread.
        if (!take(reader, nullptr, length))
            return report(*d, at, "Tight", cut_short);
        return true;
    }
    if (!inside(*d, x, y, w, h))
        return report(*d, at, "Tight", "rectangle beyond the screen");
    // The JPEG is decoded where it lies in the mapping unless it crosses into the next block.
    const unsigned char* jpeg = reader->block_data;
    if (length > reader->block_left) {
        unsigned char* copy = buffer_of(&d->tight, length);
        if (copy == nullptr)
            return report(*d, at, "Tight", "out of memory");
        if (!take(reader, copy, length))
            return report(*d, at, "Tight", cut_short);
        jpeg = copy;
    } else {
        fbs_read(reader, nullptr, length);
    }
    const char* why = nullptr;
    // The rectangle lies inside the picture, so the rows go straight into it.
    if (!jpeg_decode(&d->tight.jpeg, jpeg, length, picture_at(*d, x, y), w, h,
                     d->picture->width * 3, &why))
        return report(*d, at, "Tight", why);
    return true;
}

// A compact length read without the checks of take_compact_length: past the end of the stream
// its bytes read as zeros.
std::size_t compact_length(fbs_reader* r)
{
    unsigned b = fbs_read_u8(r);
    std::size_t v = b & 0x7fu;
    if (b & 0x80u) {
        b = fbs_read_u8(r);
        v |= std::size_t{b & 0x7fu} << 7;
        if (b & 0x80u)
            v |= std::size_t{fbs_read_u8(r)} << 14;
    }
    return v;
}

} // namespace

bool decode_zlib_rect(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                      std::int64_t w, std::int64_t h)
{
    const fbs_reader at = *reader;
    unsigned char b[4];
    if (!take(reader, b, 4))
        return report(*d, at, "Zlib", cut_short);
    if (!inside(*d, x, y, w, h))
        return report(*d, at, "Zlib", "rectangle beyond the screen");
    rect_data data;
    data.reader = reader;
    data.compressed_left = load_u32_be(b);
    data.stream = inflate_stream_of(&d->tight.zlib);
    if (data.stream == nullptr)
        return report(*d, at, "Zlib", "out of memory");
    if (!decode_pixel_rows(&data, d, x, y, w, h) || !finish(&data))
        return report(*d, at, "Zlib", data.why);
    return true;
}

bool decode_tight_rect(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                       std::int64_t w, std::int64_t h)
{
    const fbs_reader at = *reader;
    unsigned char control = 0;
    if (!take(reader, &control, 1))
        return report(*d, at, "Tight", cut_short);
    // The low four bits restart streams 0 to 3, whatever the rectangle's method.
    for (unsigned i = 0; i < 4; ++i)
        if (control >> i & 1u)
            inflate_stream_reset(&d->tight.tight[i]);
    const unsigned method = control >> 4;
    if (method == tight_fill) {
        unsigned char b[4] = {0, 0, 0, 0};
        if (!take(reader, b, static_cast<std::size_t>(tpixel_size(d->format))))
            return report(*d, at, "Tight", cut_short);
        fill_fb_rect(d->picture, x, y, w, h, tpixel_colour(b, d->format));
        return true;
    }
    if (method == tight_jpeg)
        return decode_jpeg(reader, d, at, x, y, w, h);
    if ((method & 8u) && !no_zlib(control))
        return report(*d, at, "Tight", "unknown compression method");
    return decode_basic(reader, d, at, control, x, y, w, h);
}

int tight_pixel_size(const pixel_format& f)
{
    return tpixel_is_rgb(f) ? 3 : f.bytes_per_pixel;
}

rect_layout tight_layout(fbs_reader* r, const pixel_format& f, std::int64_t w, std::int64_t h)
{
    rect_layout l;
    const unsigned control = fbs_read_u8(r);
    l.resets = control & 15u;
    const unsigned method = control >> 4;
    const auto tp = static_cast<std::size_t>(tight_pixel_size(f));
    if (method == tight_fill) {
        fbs_read(r, nullptr, tp);
        return l;
    }
    if (method == tight_jpeg) {
        fbs_read(r, nullptr, compact_length(r));
        return l;
    }
    if ((method & 8u) && !no_zlib(control)) {
        l.end = rect_end::bad;
        l.why = "unknown compression method";
        return l;
    }
    unsigned filter = filter_copy;
    if (control & tight_read_filter) {
        filter = fbs_read_u8(r);
        if (filter > filter_gradient) {
            l.end = rect_end::bad;
            l.why = "unknown filter";
            return l;
        }
    }
    std::int64_t row_bytes = w * static_cast<std::int64_t>(tp);
    if (filter == filter_palette) {
        const std::size_t colours = std::size_t{fbs_read_u8(r)} + 1;
        fbs_read(r, nullptr, colours * tp);
        row_bytes = colours == 2 ? (w + 7) / 8 : w;
    }
    const auto size = static_cast<std::size_t>(row_bytes * h);
    // Fewer than 12 bytes go uncompressed, without a length and without the stream.
    if (size < 12) {
        fbs_read(r, nullptr, size);
        return l;
    }
    const std::size_t length = compact_length(r);
    if (no_zlib(control)) {
        // The rows follow as they are; their length must be the rectangle's.
        if (length != size) {
            l.end = rect_end::bad;
            l.why = "uncompressed data of another length";
            return l;
        }
    } else {
        l.state = tight_stream_0 + static_cast<int>(method & 3u);
    }
    fbs_read(r, nullptr, length);
    return l;
}
