// ZRLE (16), its wavelet form ZYWRLE (17) and TRLE (15): rectangles cut into tiles, each raw,
// solid, a packed palette or runs. ZRLE's and ZYWRLE's tiles come out of the file's one zlib
// stream, TRLE's straight from the file.
#include "decode/decode.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <type_traits>

namespace
{

constexpr int zrle_tile_size = 64;
constexpr int trle_tile_size = 16;
// ZYWRLE servers derive the transform's level from the viewer's JPEG quality, which the stream
// does not carry; 1 is what they use when the viewer asked for no quality level.
constexpr int zywrle_level = 1;
// Inflated bytes kept at once: many tiles, so that zlib is called rarely.
constexpr std::size_t window_bytes = 256 * 1024;

enum class tile_fault {
    none,
    cut_short,
    bad_subencoding,
    bad_index,
    long_run,
    no_palette,
};

const char* fault_text(tile_fault f)
{
    switch (f) {
    case tile_fault::cut_short:
        return "data cut short";
    case tile_fault::bad_subencoding:
        return "unknown tile subencoding";
    case tile_fault::bad_index:
        return "palette index out of range";
    case tile_fault::long_run:
        return "run beyond the tile";
    case tile_fault::no_palette:
        return "palette reused before one was sent";
    default:
        return "bad tile";
    }
}

// The most bytes a tile of tw * th pixels can take whatever its subencoding: plain RLE of
// single-pixel runs, a colour and a length byte per pixel, is the largest; ZYWRLE adds one byte
// in front of a raw tile's inner tile.
std::size_t tile_bound(int bytes, int tw, int th)
{
    return 4 +
           static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) *
               static_cast<std::size_t>(bytes + 1) +
           128 * static_cast<std::size_t>(bytes);
}

struct tile_input {
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
};

inline std::size_t left_in(const tile_input& in)
{
    return static_cast<std::size_t>(in.end - in.p);
}

// A colour as a word holding the bytes R, G, B, 0 in memory, whatever the machine's byte order:
// one store writes a pixel and the first byte of the next, which the next store overwrites. The
// last pixel of a row gets 3 bytes, so that nothing past the tile is touched.
inline std::uint32_t pixel_word(unsigned char r, unsigned char g, unsigned char b)
{
    const unsigned char bytes[4] = {r, g, b, 0};
    std::uint32_t w;
    std::memcpy(&w, bytes, 4);
    return w;
}

inline std::uint32_t wide(const rgb_colour& c)
{
    return pixel_word(c[0], c[1], c[2]);
}

// Many pixels of one colour, exactly n: sixteen at a time from a pattern of 48 bytes.
inline unsigned char* store_many(unsigned char* q, int n, std::uint32_t v)
{
    unsigned char pattern[52];
    for (int i = 0; i < 16; ++i)
        std::memcpy(pattern + 3 * i, &v, 4);
    int i = 0;
    for (; i + 16 <= n; i += 16, q += 48)
        std::memcpy(q, pattern, 48);
    for (; i + 4 <= n; i += 4, q += 12)
        std::memcpy(q, pattern, 12);
    for (; i < n; ++i, q += 3)
        std::memcpy(q, pattern, 3);
    return q;
}

inline void store_run(unsigned char* q, int n, std::uint32_t v)
{
    if (n >= 32) {
        store_many(q, n, v);
        return;
    }
    for (int i = 0; i < n - 1; ++i, q += 3)
        std::memcpy(q, &v, 4);
    std::memcpy(q, &v, 3);
}

// Whether a byte of packed indices holds one past a palette of size colours, which is smaller
// than 2^bits: with 2 bits only index 3 can be, a pair of set bits.
template <int bits> inline unsigned past_palette(unsigned b, unsigned size)
{
    if constexpr (bits == 2)
        return b & (b >> 1) & 0x55u;
    else if constexpr (bits == 4)
        return static_cast<unsigned>((b >> 4) >= size) | static_cast<unsigned>((b & 15u) >= size);
    else
        return static_cast<unsigned>(b >= size);
}

// Whether every index of th rows of packed indices lies inside the palette: checked before any
// of the tile is painted. The bits that pad a row are not indices.
template <int bits>
bool indices_fit(const unsigned char* q, std::size_t row_bytes, int tw, int th, int size)
{
    if (size >= (1 << bits))
        return true;
    constexpr unsigned mask = (1u << bits) - 1;
    constexpr int per_byte = 8 / bits;
    const auto n = static_cast<unsigned>(size);
    const int whole = tw / per_byte;
    const int rest = tw % per_byte;
    unsigned bad = 0;
    for (int r = 0; r < th; ++r, q += row_bytes) {
        for (int k = 0; k < whole; ++k)
            bad |= past_palette<bits>(q[k], n);
        for (int j = 0; j < rest; ++j)
            bad |= static_cast<unsigned>(((q[whole] >> (8 - bits * (j + 1))) & mask) >= n);
    }
    return bad == 0;
}

// Tiles painted as R, G, B rows of the picture, or of a tile-sized buffer.
struct rgb_tile {
    using colour = rgb_colour;
    unsigned char* base = nullptr;
    std::int64_t stride = 0;
    const pixel_format* format = nullptr; // the CPIXEL's
    byte_channels picks;         // a CPIXEL whose channels are whole bytes is three byte loads
    zrle_state* cache = nullptr; // where large packed tiles keep their patterns

    colour colour_at(const unsigned char* p) const
    {
        if (picks.aligned)
            return {p[picks.index[0]], p[picks.index[1]], p[picks.index[2]]};
        colour c{};
        value_to_rgb(assemble_pixel(p, *format), *format, c.data());
        return c;
    }
    void raw(const unsigned char* p, int tw, int th) const
    {
        const auto row_bytes = static_cast<std::int64_t>(tw) * format->bytes_per_pixel;
        for (int r = 0; r < th; ++r)
            convert_pixels(p + r * row_bytes, base + r * stride, tw, *format);
    }
    void fill(int row, int col, int n, const colour& c) const
    {
        store_run(base + row * stride + col * 3, n, wide(c));
    }
    std::uint32_t word_at(const unsigned char* p) const
    {
        if (picks.aligned)
            return pixel_word(p[picks.index[0]], p[picks.index[1]], p[picks.index[2]]);
        return wide(colour_at(p));
    }
    std::uint32_t word_of(const colour& c) const { return wide(c); }
    // Paints runs from the tile's top left, row after row.
    struct runs {
        unsigned char* row = nullptr;
        unsigned char* at = nullptr;
        std::int64_t stride = 0;
        int width = 0;
        int left = 0; // pixels left in the row

        void paint(std::int64_t n, std::uint32_t word)
        {
            if (n <= 4 && left > 4) {
                // A short run well inside the row, the common case in photographs: four stores
                // whatever its length, since what lies past the run is painted next.
                std::memcpy(at, &word, 4);
                std::memcpy(at + 3, &word, 4);
                std::memcpy(at + 6, &word, 4);
                std::memcpy(at + 9, &word, 4);
                at += 3 * n;
                left -= static_cast<int>(n);
                return;
            }
            while (n > 0) {
                if (left == 0) {
                    row += stride;
                    at = row;
                    left = width;
                }
                const int k = n < left ? static_cast<int>(n) : left;
                if (k >= 32) {
                    at = store_many(at, k, word);
                    left -= k;
                    n -= k;
                    continue;
                }
                for (int i = 1; i < k; ++i, at += 3)
                    std::memcpy(at, &word, 4);
                // The run's last pixel: 4 bytes only when the row goes on after it.
                if (k < left)
                    std::memcpy(at, &word, 4);
                else
                    std::memcpy(at, &word, 3);
                at += 3;
                left -= k;
                n -= k;
            }
        }
    };
    runs start_runs(int tw) const { return {base, base, stride, tw, tw}; }
    void fill_all(int tw, int th, const colour& c) const
    {
        fill(0, 0, tw, c);
        for (int r = 1; r < th; ++r)
            std::memcpy(base + r * stride, base, static_cast<std::size_t>(tw) * 3);
    }
    // Rows of packed palette indices, bits each, the first pixel in the high bits; false when an
    // index lies past the palette.
    template <int bits>
    bool packed_rows(const unsigned char* q, std::size_t row_bytes, int tw, int th,
                     const colour* colours, int size) const
    {
        if (!indices_fit<bits>(q, row_bytes, tw, th, size))
            return false;
        std::uint32_t table[1 << bits];
        for (int i = 0; i < (1 << bits); ++i)
            table[i] = i < size ? wide(colours[i]) : 0;
        if constexpr (bits < 8) {
            // A large tile goes byte by byte: every byte value's pixels, made once, are one copy.
            if (cache != nullptr && static_cast<std::size_t>(th) * row_bytes >= 512) {
                packed_by_byte<bits>(q, row_bytes, tw, th, table);
                return true;
            }
        }
        constexpr unsigned mask = (1u << bits) - 1;
        constexpr int per_byte = 8 / bits;
        const int last = tw - 1;
        for (int r = 0; r < th; ++r) {
            const unsigned char* in = q + static_cast<std::size_t>(r) * row_bytes;
            unsigned char* out = base + r * stride;
            int c = 0;
            // Whole bytes before the row's last pixel, then what is left of the row.
            for (; c + per_byte <= last; c += per_byte, ++in)
                for (int j = 0; j < per_byte; ++j, out += 3)
                    std::memcpy(out, &table[(*in >> (8 - bits * (j + 1))) & mask], 4);
            for (int j = 0; c <= last; ++j, ++c, out += 3) {
                const std::uint32_t* word = &table[(*in >> (8 - bits * (j + 1))) & mask];
                if (c < last)
                    std::memcpy(out, word, 4);
                else
                    std::memcpy(out, word, 3);
            }
        }
        return true;
    }
    template <int bits>
    void packed_by_byte(const unsigned char* q, std::size_t row_bytes, int tw, int th,
                        const std::uint32_t* table) const
    {
        constexpr unsigned mask = (1u << bits) - 1;
        constexpr int per_byte = 8 / bits;
        constexpr int span = 3 * per_byte;
        // Entries of a power of two, each copied whole over the start of the next byte's pixels,
        // but for the row's last byte.
        constexpr std::size_t entry = span > 16 ? 32 : span > 8 ? 16 : 8;
        // Tiles of text mostly share their palette with the tile before: the patterns stay.
        std::vector<unsigned char>& patterns = cache->patterns;
        if (cache->pattern_bits != bits ||
            std::memcmp(cache->pattern_words.data(), table, sizeof(std::uint32_t) << bits) != 0) {
            patterns.assign(256 * entry, 0);
            for (unsigned v = 0; v < 256; ++v)
                for (int j = 0; j < per_byte; ++j)
                    std::memcpy(&patterns[v * entry + 3 * static_cast<unsigned>(j)],
                                &table[(v >> (8 - bits * (j + 1))) & mask], 4);
            cache->pattern_bits = bits;
            std::memcpy(cache->pattern_words.data(), table, sizeof(std::uint32_t) << bits);
        }
        const unsigned char* pixels = patterns.data();
        const int whole = tw / per_byte;
        const int rest = tw % per_byte;
        for (int r = 0; r < th; ++r) {
            const unsigned char* in = q + static_cast<std::size_t>(r) * row_bytes;
            unsigned char* out = base + r * stride;
            int k = 0;
            for (; k + 1 < whole; ++k, ++in, out += span)
                std::memcpy(out, pixels + *in * entry, entry);
            for (; k < whole; ++k, ++in, out += span)
                std::memcpy(out, pixels + *in * entry, span);
            for (int j = 0; j < rest; ++j, out += 3)
                std::memcpy(out, &table[(*in >> (8 - bits * (j + 1))) & mask], 3);
        }
    }
};

// Tiles kept as whole pixel values, tw to a row, for ZYWRLE's transform: a compact pixel of the
// high three bytes moves up by 8.
struct value_tile {
    using colour = std::uint32_t;
    std::uint32_t* base = nullptr;
    int stride = 0;
    const pixel_format* format = nullptr; // the CPIXEL's
    int up = 0;

    colour colour_at(const unsigned char* p) const { return assemble_pixel(p, *format) << up; }
    void raw(const unsigned char* p, int tw, int th) const
    {
        const int bytes = format->bytes_per_pixel;
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw; ++c, p += bytes)
                base[r * stride + c] = colour_at(p);
    }
    void fill(int row, int col, int n, const colour& c) const
    {
        std::fill_n(base + row * stride + col, n, c);
    }
    void fill_all(int tw, int th, const colour& c) const
    {
        for (int r = 0; r < th; ++r)
            fill(r, 0, tw, c);
    }
    std::uint32_t word_at(const unsigned char* p) const { return colour_at(p); }
    std::uint32_t word_of(const colour& c) const { return c; }
    struct runs {
        std::uint32_t* at = nullptr;

        void paint(std::int64_t n, std::uint32_t word)
        {
            std::fill_n(at, n, word);
            at += n;
        }
    };
    runs start_runs(int) const { return {base}; }
    template <int bits>
    bool packed_rows(const unsigned char* q, std::size_t row_bytes, int tw, int th,
                     const colour* colours, int size) const
    {
        if (!indices_fit<bits>(q, row_bytes, tw, th, size))
            return false;
        constexpr unsigned mask = (1u << bits) - 1;
        for (int r = 0; r < th; ++r, q += row_bytes)
            for (int c = 0; c < tw; ++c)
                base[r * stride + c] =
                    colours[(q[c * bits / 8] >> (8 - bits - c * bits % 8)) & mask];
        return true;
    }
};

// A run length: one more than the sum of its bytes, every byte but the last being 255. A run
// longer than the pixels left of the tile is bad data.
inline tile_fault read_run(tile_input* in, std::int64_t left, std::int64_t* run)
{
    std::int64_t n = 1;
    for (;;) {
        if (in->p == in->end)
            return tile_fault::cut_short;
        const unsigned b = *in->p++;
        n += b;
        if (n > left)
            return tile_fault::long_run;
        if (b != 255)
            break;
    }
    *run = n;
    return tile_fault::none;
}

// A tile of runs, plain (size 0: each run gives its colour, read by word_at) or over a palette
// of size colours.
template <typename Out, typename WordAt>
tile_fault decode_runs(tile_input* in, const Out& out, WordAt word_at, int tw, int th, int bytes,
                       const typename Out::colour* colours, int size)
{
    typename Out::runs painter = out.start_runs(tw);
    tile_input at = *in;
    std::int64_t left = static_cast<std::int64_t>(tw) * th;
    const auto b = static_cast<std::size_t>(bytes);
    if (size == 0) {
        while (left > 0) {
            if (left_in(at) < b + 1)
                return tile_fault::cut_short;
            const std::uint32_t word = word_at(at.p);
            at.p += b;
            std::int64_t run = 1;
            if (const tile_fault f = read_run(&at, left, &run); f != tile_fault::none)
                return f;
            painter.paint(run, word);
            left -= run;
        }
        *in = at;
        return tile_fault::none;
    }
    std::uint32_t words[128];
    for (int i = 0; i < size; ++i)
        words[i] = out.word_of(colours[i]);
    while (left > 0) {
        if (at.p == at.end)
            return tile_fault::cut_short;
        const unsigned index = *at.p++;
        if ((index & 127) >= static_cast<unsigned>(size))
            return tile_fault::bad_index;
        std::int64_t run = 1;
        if (index & 128) {
            if (const tile_fault f = read_run(&at, left, &run); f != tile_fault::none)
                return f;
        }
        painter.paint(run, words[index & 127]);
        left -= run;
    }
    *in = at;
    return tile_fault::none;
}

template <typename Out>
tile_fault decode_runs(tile_input* in, const Out& painting, int tw, int th, int bytes,
                       const typename Out::colour* colours, int size)
{
    // A copy of its own: the picture's bytes may alias anything reached through a reference, so
    // every store would reload the painter's fields.
    const Out out = painting;
    if constexpr (std::is_same_v<Out, rgb_tile>) {
        // The 3-byte form of 0x00RRGGBB, by far the most common, read without a table.
        if (out.picks.aligned && bytes == 3 && out.picks.index[0] == 2 && out.picks.index[1] == 1 &&
            out.picks.index[2] == 0)
            return decode_runs(
                in, out, [](const unsigned char* p) { return pixel_word(p[2], p[1], p[0]); }, tw,
                th, bytes, colours, size);
    }
    return decode_runs(
        in, out, [&out](const unsigned char* p) { return out.word_at(p); }, tw, th, bytes, colours,
        size);
}

// Where a tile's palette lives: ZRLE's belongs to the tile, TRLE's stays for a later tile's
// subencoding 127 or 129.
template <typename Colour> struct tile_palette {
    Colour* colours = nullptr; // 128 entries
    int* size = nullptr;
    bool reusable = false; // TRLE
};

// Decodes one tile of tw * th pixels from the bytes at in. bytes is the CPIXEL's size.
template <typename Out>
tile_fault decode_tile(tile_input* in, const Out& out, int tw, int th, int bytes,
                       const tile_palette<typename Out::colour>& palette)
{
    if (in->p == in->end)
        return tile_fault::cut_short;
    const unsigned mode = *in->p++;
    const auto pixels = static_cast<std::int64_t>(tw) * th;
    const auto b = static_cast<std::size_t>(bytes);
    typename Out::colour* colours = palette.colours;

    if (mode == 0) {
        const std::size_t need = static_cast<std::size_t>(pixels) * b;
        if (left_in(*in) < need)
            return tile_fault::cut_short;
        out.raw(in->p, tw, th);
        in->p += need;
        return tile_fault::none;
    }
    if (mode == 1) {
        if (left_in(*in) < b)
            return tile_fault::cut_short;
        colours[0] = out.colour_at(in->p);
        in->p += b;
        out.fill_all(tw, th, colours[0]);
        *palette.size = 1;
        return tile_fault::none;
    }

    int size = 0;
    const bool reuse = palette.reusable && (mode == 127 || mode == 129);
    if (reuse) {
        size = *palette.size;
        if (size == 0)
            return tile_fault::no_palette;
    } else if (mode == 128) {
        size = 0; // plain RLE: no palette
    } else if (mode == 129 || (palette.reusable && mode > 16 && mode < 128)) {
        return tile_fault::bad_subencoding;
    } else {
        // ZRLE's 17 to 127 are unused, but TigerVNC's viewer reads them as palettes of 8-bit
        // indices, so a server could send them.
        size = static_cast<int>(mode & 127);
        const std::size_t need = static_cast<std::size_t>(size) * b;
        if (left_in(*in) < need)
            return tile_fault::cut_short;
        for (int i = 0; i < size; ++i)
            colours[i] = out.colour_at(in->p + static_cast<std::size_t>(i) * b);
        in->p += need;
        *palette.size = size;
    }

    if (mode < 128) {
        if (size == 1) {
            // A reused palette of one colour, from a solid tile: nothing more to read.
            out.fill_all(tw, th, colours[0]);
            return tile_fault::none;
        }
        const int bits = size > 16 ? 8 : size > 4 ? 4 : size > 2 ? 2 : 1;
        const std::size_t row_bytes = (static_cast<std::size_t>(tw) * bits + 7) / 8;
        if (left_in(*in) < row_bytes * static_cast<std::size_t>(th))
            return tile_fault::cut_short;
        bool fine = false;
        switch (bits) {
        case 1:
            fine = out.template packed_rows<1>(in->p, row_bytes, tw, th, colours, size);
            break;
        case 2:
            fine = out.template packed_rows<2>(in->p, row_bytes, tw, th, colours, size);
            break;
        case 4:
            fine = out.template packed_rows<4>(in->p, row_bytes, tw, th, colours, size);
            break;
        default:
            fine = out.template packed_rows<8>(in->p, row_bytes, tw, th, colours, size);
            break;
        }
        if (!fine)
            return tile_fault::bad_index;
        in->p += row_bytes * static_cast<std::size_t>(th);
        return tile_fault::none;
    }

    return decode_runs(in, out, tw, th, bytes, colours, size);
}

// Tiles wholly outside the picture: parsed and checked, painted nowhere, so that a rectangle
// far off the screen costs no more than its bytes.
struct null_tile {
    using colour = rgb_colour; // still real: a later TRLE tile may reuse the palette
    const pixel_format* format = nullptr;

    colour colour_at(const unsigned char* p) const
    {
        colour c{};
        value_to_rgb(assemble_pixel(p, *format), *format, c.data());
        return c;
    }
    void raw(const unsigned char*, int, int) const {}
    void fill_all(int, int, const colour&) const {}
    std::uint32_t word_at(const unsigned char*) const { return 0; }
    std::uint32_t word_of(const colour&) const { return 0; }
    struct runs {
        void paint(std::int64_t, std::uint32_t) {}
    };
    runs start_runs(int) const { return {}; }
    template <int bits>
    bool packed_rows(const unsigned char* q, std::size_t row_bytes, int tw, int th, const colour*,
                     int size) const
    {
        return indices_fit<bits>(q, row_bytes, tw, th, size);
    }
};

// The tile at (px, py) of the picture, tw * th pixels: painted straight into the picture when it
// lies inside, else into a buffer of which only the part inside is copied.
struct tile_target {
    rgb_framebuffer* picture = nullptr;
    std::int64_t px = 0;
    std::int64_t py = 0;
    int tw = 0;
    int th = 0;
    unsigned char* buffer = nullptr; // tw * th * 3 bytes at least
};

bool inside(const tile_target& t)
{
    return t.px + t.tw <= t.picture->width && t.py + t.th <= t.picture->height;
}

bool outside(const tile_target& t)
{
    return t.px >= t.picture->width || t.py >= t.picture->height;
}

rgb_tile rgb_out(const tile_target& t, const pixel_format* format, zrle_state* cache)
{
    rgb_tile out;
    out.format = format;
    out.cache = cache;
    out.picks = byte_channels_of(*format);
    if (inside(t)) {
        out.base = t.picture->pixels + (t.py * t.picture->width + t.px) * 3;
        out.stride = t.picture->width * 3;
    } else {
        out.base = t.buffer;
        out.stride = static_cast<std::int64_t>(t.tw) * 3;
    }
    return out;
}

// Copies the part of a buffered tile that lies inside the picture.
void finish_tile(const tile_target& t)
{
    if (inside(t))
        return;
    const std::int64_t w = std::min<std::int64_t>(t.tw, t.picture->width - t.px);
    const std::int64_t h = std::min<std::int64_t>(t.th, t.picture->height - t.py);
    if (w <= 0)
        return;
    for (std::int64_t r = 0; r < h; ++r)
        std::memcpy(t.picture->pixels + ((t.py + r) * t.picture->width + t.px) * 3,
                    t.buffer + r * t.tw * 3, static_cast<std::size_t>(w) * 3);
}

// The compressed bytes of one ZRLE rectangle, handed to zlib straight from the mapping.
struct zlib_input {
    fbs_reader* reader = nullptr;
    std::uint64_t left = 0;
};

// Inflates until the window holds need bytes from window_start on, or the rectangle's data
// yields no more. false on a zlib error, after which the stream is marked failed.
bool fill_window(zrle_state* z, zlib_input* in, std::size_t need, const char** why)
{
    while (z->window_end - z->window_start < need) {
        if (z->window_end == z->window.size() || z->window.size() - z->window_start < need) {
            std::memmove(z->window.data(), z->window.data() + z->window_start,
                         z->window_end - z->window_start);
            z->window_end -= z->window_start;
            z->window_start = 0;
        }
        std::size_t given = 0;
        if (in->left > 0 && in->reader->block_left > 0)
            given = static_cast<std::size_t>(std::min<std::uint64_t>(
                {in->left, in->reader->block_left, std::uint64_t{UINT_MAX}}));
        // zlib takes its input as non-const, though inflate never writes to it.
        z->stream.z->next_in =
            given > 0 ? const_cast<unsigned char*>(in->reader->block_data) : nullptr;
        z->stream.z->avail_in = static_cast<uInt>(given);
        const std::size_t room = z->window.size() - z->window_end;
        z->stream.z->next_out = z->window.data() + z->window_end;
        z->stream.z->avail_out = static_cast<uInt>(room);
        const int result = inflate(z->stream.z, Z_SYNC_FLUSH);
        const std::size_t consumed = given - z->stream.z->avail_in;
        const std::size_t produced = room - z->stream.z->avail_out;
        if (consumed > 0) {
            fbs_read(in->reader, nullptr, consumed);
            in->left -= consumed;
        }
        z->window_end += produced;
        if (result == Z_STREAM_END) {
            // A server never ends its stream: what follows could not be inflated.
            z->failed = true;
            *why = "zlib stream ended";
            return false;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            z->failed = true;
            *why = z->stream.z->msg != nullptr ? z->stream.z->msg : "zlib error";
            return false;
        }
        if (consumed == 0 && produced == 0)
            break;
    }
    return true;
}

// Inflates and discards the rest of the rectangle's data, so that the stream stays in step with
// the server's for the rectangles after it.
bool drain_input(zrle_state* z, zlib_input* in, const char** why)
{
    // What a server sends after the last tile is the end of its flush, a few bytes; a window
    // full of output more is bad data, and inflating it all could take long.
    z->window_start = 0;
    z->window_end = 0;
    if (!fill_window(z, in, z->window.size(), why))
        return false;
    if (z->window_end < z->window.size())
        return true;
    z->failed = true;
    *why = "more data than its tiles";
    fbs_read(in->reader, nullptr, static_cast<std::size_t>(in->left));
    in->left = 0;
    return false;
}

bool start_stream(zrle_state* z)
{
    if (z->stream.z != nullptr)
        return true;
    if (inflate_stream_of(&z->stream) == nullptr)
        return false;
    z->window.assign(window_bytes, 0);
    return true;
}

} // namespace

pixel_format compact_pixel_format(const pixel_format& f, bool* high)
{
    *high = false;
    if (f.bits_per_pixel != 32 || f.bytes_per_pixel != 4)
        return f;
    // The bits the three channels use: TigerVNC and libvncserver send three bytes whenever the
    // colours fit, whatever the depth and the true-colour flag say.
    std::uint64_t used = 0;
    const int shifts[3] = {f.red_shift, f.green_shift, f.blue_shift};
    const std::uint32_t maxima[3] = {f.red_max, f.green_max, f.blue_max};
    for (int c = 0; c < 3; ++c)
        if (shifts[c] < 32)
            used |= (std::uint64_t{maxima[c]} << shifts[c]) & 0xffffffffu;
    const bool low_fits = (used >> 24) == 0;
    const bool high_fits = (used & 0xffu) == 0;
    if (!low_fits && !high_fits)
        return f;
    // When both fit, servers send the first three bytes on the wire: the low ones of a
    // little-endian pixel, the high ones of a big-endian one.
    const bool take_high = high_fits && (!low_fits || f.big_endian);
    pixel_format c = f;
    c.bytes_per_pixel = 3;
    if (take_high) {
        *high = true;
        c.red_shift = f.red_shift >= 8 ? f.red_shift - 8 : 0;
        c.green_shift = f.green_shift >= 8 ? f.green_shift - 8 : 0;
        c.blue_shift = f.blue_shift >= 8 ? f.blue_shift - 8 : 0;
    }
    return c;
}

rect_outcome decode_zrle(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                         std::int64_t w, std::int64_t h, bool zywrle)
{
    const fbs_reader at = *reader;
    const char* name = zywrle ? "ZYWRLE" : "ZRLE";
    zlib_input in;
    in.reader = reader;
    in.left = fbs_read_u32(reader);
    zrle_state* z = &d->zrle;
    if (z->failed) {
        // The stream broke earlier in the file; the length still leads past the rectangle.
        fbs_read(reader, nullptr, static_cast<std::size_t>(in.left));
        return rect_outcome::skipped;
    }
    if (!start_stream(z)) {
        report_bad_rect(d->path, at, name, "zlib could not start");
        fbs_drop_block(reader);
        return rect_outcome::dropped;
    }
    z->window_start = 0;
    z->window_end = 0;

    bool high = false;
    const pixel_format compact = compact_pixel_format(d->format, &high);
    const int bytes = compact.bytes_per_pixel;
    const bool transform =
        zywrle && (d->format.bytes_per_pixel == 2 || d->format.bytes_per_pixel == 4);
    std::array<rgb_colour, 128> rgb_colours;
    std::array<std::uint32_t, 128> value_colours;
    int palette_size = 0;
    const tile_palette<rgb_colour> rgb_palette{rgb_colours.data(), &palette_size, false};
    const tile_palette<std::uint32_t> value_palette{value_colours.data(), &palette_size, false};
    unsigned char buffer[zrle_tile_size * zrle_tile_size * 3];
    if (transform)
        z->values.resize(zrle_tile_size * zrle_tile_size);

    const char* why = nullptr;
    tile_fault fault = tile_fault::none;
    for (std::int64_t ty = 0; ty < h && fault == tile_fault::none && why == nullptr;
         ty += zrle_tile_size) {
        const int th = static_cast<int>(std::min<std::int64_t>(zrle_tile_size, h - ty));
        for (std::int64_t tx = 0; tx < w; tx += zrle_tile_size) {
            const int tw = static_cast<int>(std::min<std::int64_t>(zrle_tile_size, w - tx));
            if (!fill_window(z, &in, tile_bound(bytes, tw, th), &why))
                break;
            tile_input tile{z->window.data() + z->window_start, z->window.data() + z->window_end};
            const tile_target target{d->picture, x + tx, y + ty, tw, th, buffer};
            const rgb_tile out = rgb_out(target, &compact, z);
            if (outside(target)) {
                if (transform && tile.p != tile.end && *tile.p == 0)
                    ++tile.p;
                fault = decode_tile(&tile, null_tile{&compact}, tw, th, bytes, rgb_palette);
            } else if (transform && tile.p != tile.end && *tile.p == 0) {
                // A raw ZYWRLE tile holds an inner tile of wavelet coefficients.
                ++tile.p;
                const value_tile values{z->values.data(), tw, &compact, high ? 8 : 0};
                fault = decode_tile(&tile, values, tw, th, bytes, value_palette);
                if (fault == tile_fault::none) {
                    zywrle_synthesize(z->values.data(), tw, th, zywrle_level, d->format,
                                      &z->coefficients);
                    for (int r = 0; r < th; ++r)
                        for (int c = 0; c < tw; ++c)
                            value_to_rgb(z->values[static_cast<std::size_t>(r * tw + c)], d->format,
                                         out.base + r * out.stride + c * 3);
                }
            } else {
                fault = decode_tile(&tile, out, tw, th, bytes, rgb_palette);
            }
            if (fault != tile_fault::none)
                break;
            finish_tile(target);
            z->window_start = static_cast<std::size_t>(tile.p - z->window.data());
        }
    }
    if (why == nullptr) {
        // After a bad tile as after good ones the rest of the data goes through zlib, which keeps
        // the stream in step for the rectangles after this one.
        const char* drain_why = nullptr;
        if (!drain_input(z, &in, &drain_why) && fault == tile_fault::none)
            why = drain_why;
    }
    if (why != nullptr || fault != tile_fault::none) {
        report_bad_rect(d->path, at, name, why != nullptr ? why : fault_text(fault));
        fbs_drop_block(reader);
        return rect_outcome::dropped;
    }
    return rect_outcome::decoded;
}

rect_outcome decode_trle(fbs_reader* reader, session_decoder* d, std::int64_t x, std::int64_t y,
                         std::int64_t w, std::int64_t h)
{
    const fbs_reader at = *reader;
    zrle_state* z = &d->zrle;
    bool high = false;
    const pixel_format compact = compact_pixel_format(d->format, &high);
    const int bytes = compact.bytes_per_pixel;
    const tile_palette<rgb_colour> palette{z->palette.data(), &z->palette_size, true};
    unsigned char buffer[trle_tile_size * trle_tile_size * 3];
    const std::size_t bound = tile_bound(bytes, trle_tile_size, trle_tile_size);
    if (z->tile_bytes.size() < bound)
        z->tile_bytes.resize(bound);

    for (std::int64_t ty = 0; ty < h; ty += trle_tile_size) {
        const int th = static_cast<int>(std::min<std::int64_t>(trle_tile_size, h - ty));
        for (std::int64_t tx = 0; tx < w; tx += trle_tile_size) {
            const int tw = static_cast<int>(std::min<std::int64_t>(trle_tile_size, w - tx));
            // Tiles are parsed in place when the block holds the largest a tile can be, else
            // from a copy of what the next blocks hold.
            tile_input tile;
            if (reader->block_left >= bound) {
                tile = {reader->block_data, reader->block_data + reader->block_left};
            } else {
                const std::size_t got = fbs_peek(*reader, z->tile_bytes.data(), bound);
                tile = {z->tile_bytes.data(), z->tile_bytes.data() + got};
            }
            const unsigned char* first = tile.p;
            const tile_target target{d->picture, x + tx, y + ty, tw, th, buffer};
            const tile_fault fault =
                outside(target) ? decode_tile(&tile, null_tile{&compact}, tw, th, bytes, palette)
                                : decode_tile(&tile, rgb_out(target, &compact, nullptr), tw, th,
                                              bytes, palette);
            if (fault != tile_fault::none) {
                report_bad_rect(d->path, at, "TRLE", fault_text(fault));
                fbs_drop_block(reader);
                return rect_outcome::dropped;
            }
            finish_tile(target);
            fbs_read(reader, nullptr, static_cast<std::size_t>(tile.p - first));
        }
    }
    return rect_outcome::decoded;
}

namespace
{

// A run length: one more than the sum of its bytes, every byte but the last 255.
std::int64_t run_length(fbs_reader* r)
{
    std::int64_t n = 1;
    for (;;) {
        const unsigned b = fbs_read_u8(r);
        n += b;
        if (b != 255 || r->block_left == 0)
            return n;
    }
}

rect_layout bad(const char* why)
{
    rect_layout l;
    l.end = rect_end::bad;
    l.why = why;
    return l;
}

} // namespace

// The tiles of decode_tile, walked without painting, with the palette a following tile may
// reuse. A packed palette's indices are not checked: only the painter finds one out of range.
rect_layout trle_layout(fbs_reader* r, layout_state* state, std::int64_t w, std::int64_t h)
{
    bool high = false;
    const auto cb =
        static_cast<std::size_t>(compact_pixel_format(state->format, &high).bytes_per_pixel);
    for (std::int64_t ty = 0; ty < h; ty += trle_tile_size) {
        const std::int64_t th = std::min<std::int64_t>(trle_tile_size, h - ty);
        for (std::int64_t tx = 0; tx < w; tx += trle_tile_size) {
            if (r->block_left == 0) {
                r->ran_out = true;
                return {};
            }
            const std::int64_t tw = std::min<std::int64_t>(trle_tile_size, w - tx);
            const std::int64_t pixels = tw * th;
            const unsigned mode = fbs_read_u8(r);
            if (mode == 0) {
                fbs_read(r, nullptr, static_cast<std::size_t>(pixels) * cb);
                continue;
            }
            if (mode == 1) {
                fbs_read(r, nullptr, cb);
                state->trle_palette_size = 1;
                continue;
            }
            int size = 0;
            if (mode == 127 || mode == 129) {
                size = state->trle_palette_size;
                if (size == 0)
                    return bad(fault_text(tile_fault::no_palette));
            } else if (mode > 16 && mode < 128) {
                return bad(fault_text(tile_fault::bad_subencoding));
            } else if (mode != 128) {
                size = static_cast<int>(mode & 127u);
                fbs_read(r, nullptr, static_cast<std::size_t>(size) * cb);
                state->trle_palette_size = size;
            }
            if (mode < 128) {
                if (size == 1)
                    continue;
                const int bits = size > 16 ? 8 : size > 4 ? 4 : size > 2 ? 2 : 1;
                fbs_read(r, nullptr, static_cast<std::size_t>((tw * bits + 7) / 8 * th));
                continue;
            }
            for (std::int64_t done = 0; done < pixels;) {
                if (r->block_left == 0) {
                    r->ran_out = true;
                    return {};
                }
                std::int64_t run = 1;
                if (size == 0) {
                    fbs_read(r, nullptr, cb);
                    run = run_length(r);
                } else if (fbs_read_u8(r) & 128u) {
                    run = run_length(r);
                }
                if (run > pixels - done)
                    return bad(fault_text(tile_fault::long_run));
                done += run;
            }
        }
    }
    return {};
}
