// Zlib and Tight rectangles, built here with zlib's deflate and TurboJPEG's compressor from
// known pixels, decoded through the export's update decoder.
#include "export_fixtures.h"
#include "support/core_support.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

struct test_format {
    const char* name;
    int bpp;
    int depth;
    bool big_endian;
    int max[3];
    int shift[3];
    bool true_colour = true;
};

const test_format formats[] = {
    {"rgb888 little-endian", 32, 24, false, {255, 255, 255}, {16, 8, 0}},
    {"rgb888 big-endian", 32, 24, true, {255, 255, 255}, {16, 8, 0}},
    {"bgr888 depth 32 little-endian", 32, 32, false, {255, 255, 255}, {0, 8, 16}},
    {"rgb888 depth 32 big-endian", 32, 32, true, {255, 255, 255}, {16, 8, 0}},
    {"rgb888 colour-map flag", 32, 24, false, {255, 255, 255}, {16, 8, 0}, false},
    {"rgb565 little-endian", 16, 16, false, {31, 63, 31}, {11, 5, 0}},
    {"rgb565 big-endian", 16, 16, true, {31, 63, 31}, {11, 5, 0}},
    {"bgr233", 8, 8, false, {7, 7, 3}, {0, 3, 6}},
};

const test_format& rgb888 = formats[0];

std::string format_bytes(const test_format& f)
{
    return pixel_format_bytes(f.bpp, f.depth, f.big_endian, f.true_colour, f.max[0], f.max[1],
                              f.max[2], f.shift[0], f.shift[1], f.shift[2]);
}

int bits_of(int max)
{
    int n = 0;
    while ((1 << n) <= max)
        ++n;
    return n;
}

// Tight's own 3-byte pixels: 32 bits, depth 24, true colour, three 8-bit channels.
bool rgb_tpixels(const test_format& f)
{
    return f.true_colour && f.bpp == 32 && f.depth == 24 && f.max[0] == 255 && f.max[1] == 255 &&
           f.max[2] == 255;
}

// The colour as the format can hold it: each channel keeps its top bits.
rgb_colour quantized(rgb_colour c, const test_format& f)
{
    for (int i = 0; i < 3; ++i) {
        const int drop = 8 - bits_of(f.max[i]);
        c[i] = static_cast<unsigned char>(c[i] >> drop << drop);
    }
    return c;
}

std::uint32_t channel_value(rgb_colour c, int i, const test_format& f)
{
    return std::uint32_t{c[i]} >> (8 - bits_of(f.max[i]));
}

std::string value_bytes(std::uint32_t v, const test_format& f)
{
    const int n = f.bpp / 8;
    std::string s;
    for (int i = 0; i < n; ++i) {
        const int shift = f.big_endian ? 8 * (n - 1 - i) : 8 * i;
        s.push_back(static_cast<char>(v >> shift));
    }
    return s;
}

std::string pixel_bytes(rgb_colour c, const test_format& f)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i)
        v |= channel_value(c, i, f) << f.shift[i];
    return value_bytes(v, f);
}

std::string tpixel(rgb_colour c, const test_format& f)
{
    if (rgb_tpixels(f))
        return std::string{static_cast<char>(c[0]), static_cast<char>(c[1]),
                           static_cast<char>(c[2])};
    return pixel_bytes(c, f);
}

std::string compact_length(std::size_t n)
{
    std::string s(1, static_cast<char>(n & 0x7f));
    if (n >= 0x80) {
        s[0] = static_cast<char>(s[0] | 0x80);
        s.push_back(static_cast<char>(n >> 7 & 0x7f));
        if (n >= 0x4000) {
            s[1] = static_cast<char>(s[1] | 0x80);
            s.push_back(static_cast<char>(n >> 14));
        }
    }
    return s;
}

// A picture of w x h colours, row by row.
struct image {
    int w = 0;
    int h = 0;
    std::vector<rgb_colour> px;
    rgb_colour at(int x, int y) const { return px[static_cast<std::size_t>(y * w + x)]; }
};

struct lcg {
    std::uint32_t state;
    std::uint32_t operator()()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// Colours in every corner of the range, so that the gradient's prediction clamps both ways.
image random_image(int w, int h, std::uint32_t seed)
{
    lcg random{seed};
    image img{w, h, {}};
    for (int i = 0; i < w * h; ++i) {
        const std::uint32_t r = random();
        img.px.push_back(rgb_colour{static_cast<unsigned char>(r),
                                    static_cast<unsigned char>(r >> 8),
                                    static_cast<unsigned char>(r >> 16)});
    }
    return img;
}

// A picture that uses only the given colours.
image palette_image(int w, int h, const std::vector<rgb_colour>& colours, std::uint32_t seed)
{
    lcg random{seed};
    image img{w, h, {}};
    for (int i = 0; i < w * h; ++i)
        img.px.push_back(colours[random() % colours.size()]);
    return img;
}

// The deflate side of a connection: the Zlib encoding's stream and Tight's four.
struct deflaters {
    std::array<z_stream, 5> z{};

    deflaters()
    {
        for (auto& s : z)
            deflateInit(&s, 6);
    }
    deflaters(const deflaters&) = delete;
    deflaters& operator=(const deflaters&) = delete;
    ~deflaters()
    {
        for (auto& s : z)
            deflateEnd(&s);
    }

    // The bytes as a server sends them for one rectangle: compressed and flushed.
    std::string compress(int stream, const std::string& data)
    {
        z_stream* s = &z[static_cast<std::size_t>(stream)];
        std::string out(deflateBound(s, data.size()) + 64, '\0');
        s->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        s->avail_in = static_cast<uInt>(data.size());
        s->next_out = reinterpret_cast<Bytef*>(out.data());
        s->avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(s, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(s->avail_in, 0u);
        out.resize(out.size() - s->avail_out);
        return out;
    }
    void reset(int stream) { deflateReset(&z[static_cast<std::size_t>(stream)]); }
};

constexpr int zlib_stream = 4; // deflaters::z index of the Zlib encoding's stream

std::string rows_of_pixels(const image& img, const test_format& f, bool tight)
{
    std::string s;
    for (const rgb_colour& c : img.px)
        s += tight ? tpixel(c, f) : pixel_bytes(c, f);
    return s;
}

// Filtered data as Tight sends it: as it is below 12 bytes, else compressed with its length.
std::string tight_data(deflaters* z, int stream, const std::string& data)
{
    if (data.size() < 12)
        return data;
    const std::string packed = z->compress(stream, data);
    return compact_length(packed.size()) + packed;
}

std::string tight_copy(deflaters* z, int stream, const image& img, const test_format& f,
                       bool filter_byte, int resets = 0)
{
    std::string s(1, static_cast<char>(stream << 4 | (filter_byte ? 0x40 : 0) | resets));
    if (filter_byte)
        s += u8(0);
    return s + tight_data(z, stream, rows_of_pixels(img, f, true));
}

std::string tight_palette(deflaters* z, int stream, const image& img,
                          const std::vector<rgb_colour>& colours, const test_format& f)
{
    std::string s = u8(stream << 4 | 0x40) + u8(1) + u8(static_cast<int>(colours.size()) - 1);
    for (const rgb_colour& c : colours)
        s += tpixel(c, f);
    const auto index = [&](int x, int y) {
        for (std::size_t i = 0; i < colours.size(); ++i)
            if (colours[i] == img.at(x, y))
                return static_cast<int>(i);
        ADD_FAILURE() << "colour not in the palette";
        return 0;
    };
    std::string data;
    for (int y = 0; y < img.h; ++y) {
        if (colours.size() == 2) {
            // One bit a pixel, leftmost in the top bit, each row padded to a byte.
            for (int x = 0; x < img.w; x += 8) {
                int byte = 0;
                for (int b = 0; b < 8 && x + b < img.w; ++b)
                    byte |= index(x + b, y) << (7 - b);
                data += u8(byte);
            }
        } else {
            for (int x = 0; x < img.w; ++x)
                data += u8(index(x, y));
        }
    }
    return s + tight_data(z, stream, data);
}

// Each channel as its difference from the clamped prediction left + above - above-left, taken
// on the channel values that the pixel carries (bytes for 3-byte pixels).
std::string tight_gradient(deflaters* z, int stream, const image& img, const test_format& f)
{
    const bool rgb = rgb_tpixels(f);
    const auto channel = [&](int x, int y, int i) -> int {
        if (x < 0 || y < 0)
            return 0;
        const rgb_colour c = img.at(x, y);
        return rgb ? c[i] : static_cast<int>(channel_value(c, i, f));
    };
    std::string data;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            std::uint32_t diff[3];
            for (int i = 0; i < 3; ++i) {
                const int max = rgb ? 255 : f.max[i];
                const int p = std::clamp(
                    channel(x - 1, y, i) + channel(x, y - 1, i) - channel(x - 1, y - 1, i), 0, max);
                diff[i] =
                    static_cast<std::uint32_t>(channel(x, y, i) - p) & static_cast<unsigned>(max);
            }
            if (rgb) {
                for (int i = 0; i < 3; ++i)
                    data += u8(static_cast<int>(diff[i]));
            } else {
                data += value_bytes(
                    diff[0] << f.shift[0] | diff[1] << f.shift[1] | diff[2] << f.shift[2], f);
            }
        }
    return u8(stream << 4 | 0x40) + u8(2) + tight_data(z, stream, data);
}

std::string tight_fill(rgb_colour c, const test_format& f, int resets = 0)
{
    return u8(0x80 | resets) + tpixel(c, f);
}

std::string jpeg_of(const image& img, int quality = 95)
{
    std::string rgb;
    for (const rgb_colour& c : img.px)
        rgb.append(reinterpret_cast<const char*>(c.data()), 3);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, reinterpret_cast<const unsigned char*>(rgb.data()), img.w, 0, img.h,
                          TJPF_RGB, &out, &size, TJSAMP_444, quality, 0),
              0);
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

std::string tight_jpeg(const std::string& jpeg)
{
    return u8(0x90) + compact_length(jpeg.size()) + jpeg;
}

std::string zlib_rect(deflaters* z, const image& img, const test_format& f)
{
    const std::string packed = z->compress(zlib_stream, rows_of_pixels(img, f, false));
    return be32(static_cast<std::uint32_t>(packed.size())) + packed;
}

// The picture expected after painting rectangles of known pixels on black.
struct canvas {
    int w;
    int h;
    std::vector<rgb_colour> px;
    canvas(int width, int height)
        : w(width), h(height), px(static_cast<std::size_t>(width * height), rgb_colour{})
    {
    }
    void paint(int x, int y, const image& img, const test_format& f)
    {
        for (int j = 0; j < img.h; ++j)
            for (int i = 0; i < img.w; ++i)
                if (x + i < w && y + j < h)
                    px[static_cast<std::size_t>((y + j) * w + x + i)] = quantized(img.at(i, j), f);
    }
    void fill(int x, int y, int fw, int fh, rgb_colour c, const test_format& f)
    {
        paint(x, y, image{fw, fh, std::vector<rgb_colour>(static_cast<std::size_t>(fw * fh), c)},
              f);
    }
    std::string bytes() const
    {
        std::string s;
        for (const rgb_colour& c : px)
            s.append(reinterpret_cast<const char*>(c.data()), 3);
        return s;
    }
};

struct decoded {
    std::string path;
    std::size_t file_size = 0;
    std::string picture;
    std::string err;
};

// Decodes every update of a recording in the format given, with --all-encodings unless told
// otherwise, as the export's message loop would.
decoded decode_blocks(const test_format& f, int w, int h, const std::vector<std::string>& blocks,
                      bool all_encodings = true)
{
    fbs_builder file = fbs_file(1);
    add_preamble(&file, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                 format_bytes(f));
    for (const std::string& b : blocks)
        add_block(&file, b, 0);
    decoded out;
    out.path = write_recording("tight.fbs", file.bytes);
    out.file_size = file.bytes.size();
    fbs_reader reader;
    session_format session;
    if (fbs_open(out.path.c_str(), &reader) != 0) {
        ADD_FAILURE() << "fbs_open";
        return out;
    }
    EXPECT_EQ(read_preamble(&reader, &session), 0);
    rgb_framebuffer picture;
    EXPECT_TRUE(allocate_framebuffer(&picture, session.width, session.height));
    session_decoder decoder;
    decoder.picture = &picture;
    decoder.format = session.format;
    decoder.path = out.path.c_str();
    decoder.all_encodings = all_encodings;
    out.err = stderr_of([&] {
        while (reader.block_left != 0) {
            if (reader.block_data[0] != 0) {
                ADD_FAILURE() << "not an update";
                break;
            }
            decode_framebuffer_update(&reader, &decoder);
        }
    });
    out.picture.assign(reinterpret_cast<const char*>(picture.pixels), framebuffer_bytes(picture));
    fbs_close(&reader);
    return out;
}

decoded decode_update(const test_format& f, int w, int h, const std::string& update)
{
    return decode_blocks(f, w, h, {update});
}

// Where byte in_block of an update block stands in the file of decode_blocks, after the header,
// the preamble, the blocks before it and its own length word.
std::size_t data_offset(const test_format& f, int w, int h, std::size_t in_block,
                        const std::vector<std::string>& before = {})
{
    fbs_builder file = fbs_file(1);
    add_preamble(&file, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                 format_bytes(f));
    for (const std::string& b : before)
        add_block(&file, b, 0);
    return file.bytes.size() + 4 + in_block;
}

std::string bad(const decoded& d, const char* encoding, std::size_t at, const char* why)
{
    return d.path + ": bad " + encoding + " data at byte " + std::to_string(at) + " (" + why +
           "); rest of the block dropped\n";
}

// Where a rectangle goes in its picture: inside with room around it, across several batches
// of inflated rows, or as wide as the picture.
struct placement {
    const char* name;
    int screen_w, screen_h;
    int x, y, w, h;
};

const placement placements[] = {
    {"small, inside", 16, 9, 2, 1, 13, 6},
    {"large, inside", 710, 160, 3, 2, 700, 150},
    {"full width", 710, 60, 0, 5, 710, 40},
};

} // namespace

TEST(ExportTight, EveryMethodAndFilterInEveryFormat)
{
    const std::vector<rgb_colour> two = {{250, 10, 130}, {5, 240, 60}};
    const std::vector<rgb_colour> five = {
        {0, 0, 0}, {255, 255, 255}, {200, 100, 0}, {30, 60, 250}, {128, 128, 128}};
    enum kind { fill, copy, copy_with_filter_byte, palette2, palette5, palette1, gradient };
    const struct {
        const char* name;
        kind k;
    } cases[] = {
        {"fill", fill},
        {"basic, copy filter implied", copy},
        {"basic, copy filter named", copy_with_filter_byte},
        {"palette of 2, a bit a pixel", palette2},
        {"palette of 5, a byte a pixel", palette5},
        {"palette of 1", palette1},
        {"gradient", gradient},
    };
    for (const test_format& f : formats)
        for (const placement& at : placements)
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(f.name) + ", " + at.name + ", " + c.name);
                deflaters z;
                const int stream = static_cast<int>(c.k) % 4;
                image img;
                std::string data;
                switch (c.k) {
                case fill:
                    img = image{at.w, at.h,
                                std::vector<rgb_colour>(static_cast<std::size_t>(at.w * at.h),
                                                        rgb_colour{90, 180, 250})};
                    data = tight_fill(img.px[0], f);
                    break;
                case copy:
                case copy_with_filter_byte:
                    img = random_image(at.w, at.h, 7);
                    data = tight_copy(&z, stream, img, f, c.k == copy_with_filter_byte);
                    break;
                case palette2:
                    img = palette_image(at.w, at.h, two, 8);
                    data = tight_palette(&z, stream, img, two, f);
                    break;
                case palette5:
                    img = palette_image(at.w, at.h, five, 9);
                    data = tight_palette(&z, stream, img, five, f);
                    break;
                case palette1:
                    img = palette_image(at.w, at.h, {five[2]}, 9);
                    data = tight_palette(&z, stream, img, {five[2]}, f);
                    break;
                case gradient:
                    img = random_image(at.w, at.h, 10);
                    data = tight_gradient(&z, stream, img, f);
                    break;
                }
                const decoded d =
                    decode_update(f, at.screen_w, at.screen_h,
                                  update_head(1) + rect_head(at.x, at.y, at.w, at.h, 7) + data);
                canvas want(at.screen_w, at.screen_h);
                want.paint(at.x, at.y, img, f);
                EXPECT_EQ(d.err, "");
                EXPECT_TRUE(d.picture == want.bytes());
            }
}

TEST(ExportTight, DataOfFewerThanTwelveBytesComesUncompressed)
{
    // Each rectangle is followed by a fill, which lands right only if the data was read as sent.
    const std::vector<rgb_colour> two = {{255, 0, 0}, {0, 0, 255}};
    for (const test_format& f : formats) {
        SCOPED_TRACE(f.name);
        deflaters z;
        const image pixels = random_image(11 / (f.bpp == 32 && !rgb_tpixels(f) ? 4 : 3), 1, 3);
        const image bits = palette_image(8, 11, two, 4); // 11 bytes of indices
        const std::string update = update_head(4) + rect_head(0, 0, pixels.w, 1, 7) +
                                   tight_copy(&z, 0, pixels, f, false) + rect_head(0, 1, 8, 11, 7) +
                                   tight_palette(&z, 1, bits, two, f) + rect_head(0, 12, 2, 1, 7) +
                                   tight_gradient(&z, 2, random_image(2, 1, 5), f) +
                                   rect_head(8, 0, 1, 1, 7) + tight_fill({0, 255, 0}, f);
        const decoded d = decode_update(f, 9, 13, update);
        canvas want(9, 13);
        want.paint(0, 0, pixels, f);
        want.paint(0, 1, bits, f);
        want.paint(0, 12, random_image(2, 1, 5), f);
        want.fill(8, 0, 1, 1, {0, 255, 0}, f);
        EXPECT_EQ(d.err, "");
        EXPECT_TRUE(d.picture == want.bytes());
    }
}

TEST(ExportTight, ZlibEncodingInEveryFormat)
{
    for (const test_format& f : formats)
        for (const placement& at : placements) {
            SCOPED_TRACE(std::string(f.name) + ", " + at.name);
            deflaters z;
            const image top = random_image(at.w, at.h / 2, 21);
            const image bottom = random_image(at.w, at.h - at.h / 2, 22);
            // Two rectangles and two updates on the one stream: the second continues the first.
            const decoded d = decode_blocks(
                f, at.screen_w, at.screen_h,
                {update_head(1) + rect_head(at.x, at.y, at.w, top.h, 6) + zlib_rect(&z, top, f),
                 update_head(1) + rect_head(at.x, at.y + top.h, at.w, bottom.h, 6) +
                     zlib_rect(&z, bottom, f)});
            canvas want(at.screen_w, at.screen_h);
            want.paint(at.x, at.y, top, f);
            want.paint(at.x, at.y + top.h, bottom, f);
            EXPECT_EQ(d.err, "");
            EXPECT_TRUE(d.picture == want.bytes());
        }
}

TEST(ExportTight, StreamsRunOnUntilTheirResetBits)
{
    const test_format& f = rgb888;
    const image a = random_image(6, 4, 31);
    const image b = random_image(6, 4, 32);
    const image c = random_image(6, 4, 33);
    const struct {
        const char* name;
        bool reset_deflater; // the server starts stream 1 afresh before the third rectangle
        int reset_bits;      // and says so in its control byte
        const char* why;     // nullptr: decodes
    } cases[] = {
        {"no reset", false, 0, nullptr},
        {"reset announced", true, 0x2, nullptr},
        {"reset announced by a fill", true, -1, nullptr},
        {"other streams reset", false, 0xd, nullptr},
        {"reset not announced", true, 0, "corrupt zlib data"},
        {"reset announced but not made", false, 0x2, "corrupt zlib data"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        deflaters z;
        // Streams 1 and 2 interleaved, rectangles of stream 1 in two updates and blocks.
        std::string first = update_head(2) + rect_head(0, 0, 6, 4, 7) +
                            tight_copy(&z, 1, a, f, false) + rect_head(6, 0, 6, 4, 7) +
                            tight_copy(&z, 2, b, f, true);
        if (k.reset_deflater)
            z.reset(1);
        std::string second;
        if (k.reset_bits < 0)
            second = update_head(2) + rect_head(12, 4, 1, 1, 7) + tight_fill({1, 2, 3}, f, 0x2) +
                     rect_head(0, 4, 6, 4, 7) + tight_copy(&z, 1, c, f, false);
        else
            second = update_head(1) + rect_head(0, 4, 6, 4, 7) +
                     tight_copy(&z, 1, c, f, false, k.reset_bits);
        const decoded d = decode_blocks(f, 13, 8, {first, second});
        canvas want(13, 8);
        want.paint(0, 0, a, f);
        want.paint(6, 0, b, f);
        if (k.why == nullptr) {
            want.paint(0, 4, c, f);
            if (k.reset_bits < 0)
                want.fill(12, 4, 1, 1, {1, 2, 3}, f);
            EXPECT_EQ(d.err, "");
        } else {
            EXPECT_EQ(d.err, bad(d, "Tight", data_offset(f, 13, 8, 4 + 12, {first}), k.why));
        }
        EXPECT_TRUE(d.picture == want.bytes());
    }
}

TEST(ExportTight, JpegWithinThreeLevelsOfTheOriginal)
{
    // A smooth picture, as JPEG is meant for, placed inside a larger black one.
    image img{48, 40, {}};
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x)
            img.px.push_back(rgb_colour{static_cast<unsigned char>(x * 5),
                                        static_cast<unsigned char>(y * 6),
                                        static_cast<unsigned char>(128 + (x - y) * 2)});
    const std::string jpeg = jpeg_of(img);
    const test_format* jpeg_formats[] = {&formats[0], &formats[1], &formats[3], &formats[5]};
    for (const test_format* f : jpeg_formats) {
        SCOPED_TRACE(f->name);
        const std::string update =
            update_head(1) + rect_head(5, 3, img.w, img.h, 7) + tight_jpeg(jpeg);
        // Whole in one block, and cut into blocks of 7 bytes, so that the JPEG crosses them.
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < update.size(); at += 7)
            pieces.push_back(update.substr(at, 7));
        for (const auto& blocks : {std::vector<std::string>{update}, pieces}) {
            const decoded d = decode_blocks(*f, 60, 50, blocks);
            EXPECT_EQ(d.err, "");
            ASSERT_EQ(d.picture.size(), 60u * 50 * 3);
            double error[3] = {0, 0, 0};
            bool outside_black = true;
            for (int y = 0; y < 50; ++y)
                for (int x = 0; x < 60; ++x) {
                    const auto* p =
                        reinterpret_cast<const unsigned char*>(d.picture.data()) + (y * 60 + x) * 3;
                    if (x < 5 || y < 3 || x >= 5 + img.w || y >= 3 + img.h) {
                        outside_black = outside_black && p[0] == 0 && p[1] == 0 && p[2] == 0;
                        continue;
                    }
                    for (int c = 0; c < 3; ++c)
                        error[c] += std::abs(p[c] - img.at(x - 5, y - 3)[c]);
                }
            EXPECT_TRUE(outside_black);
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(error[c] / (img.w * img.h), 3.0) << "channel " << c;
        }
    }
}

TEST(ExportTight, BadDataWarnsOnceAndDropsTheRestOfTheBlock)
{
    const test_format& f = rgb888;
    const image img = random_image(8, 4, 41);
    const std::vector<rgb_colour> three = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const auto with_index = [&](int index) {
        // A palette rectangle of 3 colours whose third row holds one bad index.
        std::string data;
        for (int i = 0; i < 32; ++i)
            data += u8(i == 17 ? index : i % 3);
        deflaters z;
        std::string s = u8(0x40) + u8(1) + u8(2);
        for (const rgb_colour& c : three)
            s += tpixel(c, f);
        const std::string packed = z.compress(0, data);
        return s + compact_length(packed.size()) + packed;
    };
    const auto zlib_of = [&](const std::string& data) {
        deflaters z;
        return z.compress(0, data);
    };
    const std::string pixels = rows_of_pixels(img, f, true);
    const std::string short_data = zlib_of(pixels.substr(0, pixels.size() - 1));
    const std::string long_data = zlib_of(pixels + "x");
    std::string garbage = zlib_of(pixels);
    garbage[garbage.size() / 2] = static_cast<char>(garbage[garbage.size() / 2] ^ 0x55);
    garbage[2] = static_cast<char>(0xff); // an invalid block type right at the start
    std::string bad_jpeg = jpeg_of(random_image(8, 4, 42));
    bad_jpeg[0] = 'x';
    deflaters raw;
    const std::string zlib_good = zlib_rect(&raw, img, f);
    const struct {
        const char* name;
        int x, w;
        std::int32_t encoding;
        std::string data;
        const char* why;
    } cases[] = {
        {"corrupt zlib data", 0, 8, 7, u8(0) + compact_length(garbage.size()) + garbage,
         "corrupt zlib data"},
        {"zlib data shorter than the rectangle", 0, 8, 7,
         u8(0) + compact_length(short_data.size()) + short_data,
         "zlib data shorter than the rectangle"},
        {"zlib data longer than the rectangle", 0, 8, 7,
         u8(0) + compact_length(long_data.size()) + long_data,
         "zlib data longer than the rectangle"},
        {"compressed length of zero", 0, 8, 7, u8(0) + compact_length(0),
         "zlib data shorter than the rectangle"},
        {"palette index one past the palette", 0, 8, 7, with_index(3),
         "palette index out of range"},
        {"palette index 255", 0, 8, 7, with_index(255), "palette index out of range"},
        {"filter 3", 0, 8, 7, u8(0x40) + u8(3), "unknown filter"},
        // libvncserver's uncompressed rows, announced one byte short.
        {"no zlib, rows of another length", 0, 8, 7,
         u8(0xa0) + compact_length(pixels.size() - 1) + pixels.substr(1),
         "uncompressed data of another length"},
        {"method 12", 0, 8, 7, u8(0xc0), "unknown compression method"},
        {"JPEG that is not one", 0, 8, 7, tight_jpeg(bad_jpeg), "bad JPEG header"},
        {"JPEG of another size", 0, 8, 7, tight_jpeg(jpeg_of(random_image(8, 5, 43))),
         "JPEG size differs from the rectangle"},
        {"basic rectangle beyond the screen", 10, 8, 7, tight_copy(&raw, 0, img, f, false),
         "rectangle beyond the screen"},
        {"JPEG beyond the screen", 9, 8, 7, tight_jpeg(jpeg_of(random_image(8, 4, 44))),
         "rectangle beyond the screen"},
        {"Zlib rectangle beyond the screen", 9, 8, 6, zlib_good, "rectangle beyond the screen"},
        {"Zlib: corrupt zlib data", 0, 8, 6,
         be32(static_cast<std::uint32_t>(garbage.size())) + garbage, "corrupt zlib data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad rectangle, then a fill in the same block that must be dropped; the next block's
        // update is decoded again.
        const std::string first = update_head(2) + rect_head(c.x, 0, c.w, 4, c.encoding) + c.data +
                                  rect_head(0, 4, 16, 1, 7) + tight_fill({255, 255, 255}, f);
        const std::string second =
            update_head(1) + rect_head(0, 5, 16, 1, 7) + tight_fill({0, 0, 255}, f);
        const decoded d = decode_blocks(f, 16, 6, {first, second});
        EXPECT_EQ(d.err,
                  bad(d, c.encoding == 6 ? "Zlib" : "Tight", data_offset(f, 16, 6, 4 + 12), c.why));
        canvas want(16, 6);
        want.fill(0, 5, 16, 1, {0, 0, 255}, f);
        // What the bad rectangle painted before its fault is its own; below it nothing changed.
        EXPECT_EQ(d.picture.substr(16 * 4 * 3), want.bytes().substr(16 * 4 * 3));
    }
}

TEST(ExportTight, FileCutAtEveryByteWarnsOnce)
{
    const test_format& f = rgb888;
    deflaters z;
    const std::vector<rgb_colour> two = {{255, 0, 0}, {0, 0, 255}};
    const image img = random_image(10, 6, 51);
    std::vector<std::string> rects = {
        rect_head(0, 0, 10, 6, 7) + tight_copy(&z, 0, img, f, false),
        rect_head(0, 6, 10, 6, 7) + tight_palette(&z, 1, palette_image(10, 6, two, 52), two, f),
        rect_head(10, 0, 10, 6, 7) + tight_gradient(&z, 2, random_image(10, 6, 53), f),
        rect_head(10, 6, 10, 6, 7) + tight_jpeg(jpeg_of(random_image(10, 6, 54))),
        rect_head(0, 12, 20, 1, 7) + tight_fill({9, 8, 7}, f),
        rect_head(0, 13, 10, 3, 6) + zlib_rect(&z, random_image(10, 3, 55), f),
    };
    std::string update = update_head(static_cast<int>(rects.size()));
    // Byte ranges of the rectangles' data: a cut inside one of them must say so.
    std::vector<std::pair<std::size_t, std::size_t>> data;
    for (const std::string& r : rects) {
        data.emplace_back(update.size() + 12, update.size() + r.size());
        update += r;
    }
    for (std::size_t cut = 0; cut < update.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const decoded d = decode_blocks(f, 20, 16, {update.substr(0, cut)});
        std::string want;
        for (const auto& [from, to] : data)
            if (cut >= from && cut < to) {
                const std::string encoding = cut >= data.back().first ? "Zlib" : "Tight";
                // A rectangle cut right after its header has its data at the end of the file.
                want = bad(d, encoding.c_str(),
                           cut == from ? d.file_size : data_offset(f, 20, 16, from),
                           "the file ends inside the rectangle");
            }
        EXPECT_EQ(d.err, want);
    }
}

TEST(ExportTight, BlocksSplitAnywhereDecodeTheSame)
{
    const test_format& f = formats[5]; // 16 bits: values straddle blocks too
    deflaters z;
    const std::vector<rgb_colour> five = {
        {0, 0, 0}, {248, 252, 248}, {200, 100, 0}, {24, 60, 248}, {128, 128, 128}};
    const image a = random_image(9, 5, 61);
    const image b = palette_image(9, 5, five, 62);
    const image c = random_image(9, 5, 63);
    const image e = random_image(9, 5, 64);
    // One statement a rectangle: the order of the compressions is the order on the wire.
    std::string update = update_head(5) + rect_head(0, 0, 9, 5, 7);
    update += tight_copy(&z, 0, a, f, false) + rect_head(9, 0, 9, 5, 7);
    update += tight_palette(&z, 3, b, five, f) + rect_head(0, 5, 9, 5, 7);
    update += tight_gradient(&z, 0, c, f) + rect_head(9, 5, 9, 5, 6);
    update += zlib_rect(&z, e, f) + rect_head(0, 10, 18, 1, 7) + tight_fill({248, 0, 248}, f);
    canvas want(18, 11);
    want.paint(0, 0, a, f);
    want.paint(9, 0, b, f);
    want.paint(0, 5, c, f);
    want.paint(9, 5, e, f);
    want.fill(0, 10, 18, 1, {248, 0, 248}, f);
    for (std::size_t split = 1; split < update.size(); ++split) {
        SCOPED_TRACE("split at " + std::to_string(split));
        const decoded d = decode_blocks(f, 18, 11, {update.substr(0, split), update.substr(split)});
        EXPECT_EQ(d.err, "");
        ASSERT_TRUE(d.picture == want.bytes());
    }
}

TEST(ExportTight, WithoutAllEncodingsBothStayUnknown)
{
    const test_format& f = rgb888;
    deflaters z;
    const image img = random_image(4, 2, 71);
    for (std::int32_t encoding : {6, 7}) {
        SCOPED_TRACE(encoding);
        const std::string data = encoding == 6 ? zlib_rect(&z, img, f) : tight_fill({1, 1, 1}, f);
        const decoded d = decode_blocks(
            f, 4, 4,
            {update_head(1) + rect_head(0, 0, 4, 2, encoding) + data,
             update_head(1) + rect_head(0, 2, 4, 2, 0) + rows_of_pixels(img, f, false)},
            false);
        EXPECT_EQ(d.err, "Unknown pixel encoding (" + std::to_string(encoding) + ")\n");
        canvas want(4, 4);
        want.paint(0, 2, img, f);
        EXPECT_TRUE(d.picture == want.bytes());
    }
}

TEST(ExportTight, DamagedDataNeverCrashes)
{
    // Every kind of rectangle in one update; random bytes after the update's header changed.
    // Whatever they become, decoding ends with at most one warning, the block's one drop.
    const std::vector<rgb_colour> two = {{255, 0, 0}, {0, 0, 255}};
    const std::vector<rgb_colour> five = {
        {0, 0, 0}, {255, 255, 255}, {200, 100, 0}, {30, 60, 250}, {128, 128, 128}};
    lcg random{77};
    for (const test_format* f : {&formats[0], &formats[3], &formats[5], &formats[7]}) {
        deflaters z;
        std::string update = update_head(7) + rect_head(0, 0, 12, 6, 7);
        update +=
            tight_copy(&z, 0, random_image(12, 6, 81), *f, false) + rect_head(12, 0, 12, 6, 7);
        update += tight_palette(&z, 1, palette_image(12, 6, two, 82), two, *f) +
                  rect_head(0, 6, 12, 6, 7);
        update += tight_palette(&z, 2, palette_image(12, 6, five, 83), five, *f) +
                  rect_head(12, 6, 12, 6, 7);
        update += tight_gradient(&z, 3, random_image(12, 6, 84), *f) + rect_head(0, 12, 12, 6, 7);
        update += tight_jpeg(jpeg_of(random_image(12, 6, 85))) + rect_head(12, 12, 12, 6, 6);
        update += zlib_rect(&z, random_image(12, 6, 86), *f) + rect_head(0, 18, 24, 1, 7) +
                  tight_fill({1, 2, 3}, *f);
        for (int run = 0; run < 300; ++run) {
            std::string damaged = update;
            for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n)
                damaged[4 + random() % (damaged.size() - 4)] = static_cast<char>(random());
            SCOPED_TRACE(std::string(f->name) + ", run " + std::to_string(run));
            const decoded d = decode_blocks(*f, 24, 19, {damaged});
            EXPECT_LE(std::count(d.err.begin(), d.err.end(), '\n'), 1);
        }
    }
}
