#include "fbs/fbs.h"
#include "rfb/rfb.h"
#include "support/core_support.h"
#include "support/support.h"

#include <random>
#include <string>

using namespace std::string_literals;

namespace
{

pixel_format format_of(const std::string& wire16)
{
    return parse_pixel_format(std::span<const unsigned char, pixel_format_size>(
        reinterpret_cast<const unsigned char*>(wire16.data()), pixel_format_size));
}

pixel_format format(int bpp, bool big_endian, int rmax, int gmax, int bmax, int rshift, int gshift,
                    int bshift)
{
    return format_of(
        pixel_format_bytes(bpp, bpp, big_endian, true, rmax, gmax, bmax, rshift, gshift, bshift));
}

std::string rgb_string(const unsigned char* rgb)
{
    return std::string(reinterpret_cast<const char*>(rgb), 3);
}

std::string put(const pixel_format& f, unsigned char r, unsigned char g, unsigned char b)
{
    const unsigned char rgb[3] = {r, g, b};
    return written_by([&](std::FILE* s) { put_pixel(rgb, f, s); });
}

} // namespace

TEST(PixelFormat, ParsesTheWireLayout)
{
    const std::string wire = "\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\xee\xee\xee"s;
    const pixel_format f = format_of(wire);
    EXPECT_EQ(f.bits_per_pixel, 32);
    EXPECT_EQ(f.bytes_per_pixel, 4);
    EXPECT_EQ(f.depth, 24);
    EXPECT_EQ(f.big_endian, 0);
    EXPECT_EQ(f.true_colour, 1);
    EXPECT_EQ(f.red_max, 255);
    EXPECT_EQ(f.green_max, 255);
    EXPECT_EQ(f.blue_max, 255);
    EXPECT_EQ(f.red_bits, 8);
    EXPECT_EQ(f.green_bits, 8);
    EXPECT_EQ(f.blue_bits, 8);
    EXPECT_EQ(f.red_shift, 16);
    EXPECT_EQ(f.green_shift, 8);
    EXPECT_EQ(f.blue_shift, 0);

    // every field from its own bytes, the maxima big-endian, flags kept as sent
    const pixel_format g =
        format_of("\x10\x0f\x80\xfe\x12\x34\x00\x1f\xff\xff\x0b\x05\xff\x00\x00\x00"s);
    EXPECT_EQ(g.bits_per_pixel, 16);
    EXPECT_EQ(g.depth, 15);
    EXPECT_EQ(g.big_endian, 0x80);
    EXPECT_EQ(g.true_colour, 0xfe);
    EXPECT_EQ(g.red_max, 0x1234);
    EXPECT_EQ(g.red_bits, 13);
    EXPECT_EQ(g.green_max, 31);
    EXPECT_EQ(g.green_bits, 5);
    EXPECT_EQ(g.blue_max, 0xffff);
    EXPECT_EQ(g.blue_bits, 16);
    EXPECT_EQ(g.red_shift, 11);
    EXPECT_EQ(g.green_shift, 5);
    EXPECT_EQ(g.blue_shift, 255);
}

TEST(PixelFormat, BytesPerPixelIsClampedToAPixelValue)
{
    struct {
        int bpp;
        int bytes;
    } const cases[] = {{0, 0},  {7, 0},  {8, 1},  {15, 1}, {16, 2},  {24, 3},
                       {31, 3}, {32, 4}, {39, 4}, {40, 4}, {128, 4}, {255, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bpp);
        const pixel_format f = format(c.bpp, false, 255, 255, 255, 0, 8, 16);
        EXPECT_EQ(f.bits_per_pixel, c.bpp);
        EXPECT_EQ(f.bytes_per_pixel, c.bytes);
    }
}

TEST(PixelFormat, ChannelBits)
{
    struct {
        std::uint32_t maximum;
        int bits;
    } const cases[] = {{0, 1},   {1, 1},   {2, 1},   {3, 2},      {4, 2},      {5, 3},
                       {7, 3},   {8, 3},   {31, 5},  {63, 6},     {127, 7},    {255, 8},
                       {256, 8}, {257, 9}, {511, 9}, {32768, 15}, {32769, 16}, {65535, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        EXPECT_EQ(channel_bits(c.maximum), c.bits);
    }
}

TEST(PixelFormat, ServerInitRoundTripsWithZeroPadding)
{
    const std::string wire = "\x04\x00\x03\x00"s + // 1024 x 768
                             "\x20\x18\x01\x01\x00\xff\x00\x3f\x00\x1f\x10\x08\x00"s +
                             "\x12\x34\x56"s; // padding as a careless peer sends it
    const session_format s =
        parse_server_init(std::span<const unsigned char, server_init_head_size>(
            reinterpret_cast<const unsigned char*>(wire.data()), server_init_head_size));
    EXPECT_EQ(s.width, 1024);
    EXPECT_EQ(s.height, 768);
    EXPECT_EQ(s.format.big_endian, 1);
    EXPECT_EQ(s.format.green_max, 63);
    EXPECT_EQ(s.format.green_bits, 6);
    const auto out = encode_server_init(s);
    EXPECT_EQ(hex(std::string(out.begin(), out.end())), hex(wire.substr(0, 17) + "\0\0\0"s));

    // the low 8 bits of every one-byte field; derived fields are not written
    session_format t;
    t.width = 0xabcd;
    t.height = 1;
    t.format.bits_per_pixel = 0x108;
    t.format.bytes_per_pixel = 77;
    t.format.depth = 0x1ff;
    t.format.big_endian = 0x100;
    t.format.true_colour = 2;
    t.format.red_max = 0x8001;
    t.format.green_max = 0;
    t.format.blue_max = 0xffff;
    t.format.red_bits = 99;
    t.format.red_shift = 0x120;
    t.format.green_shift = 31;
    t.format.blue_shift = 255;
    const auto u = encode_server_init(t);
    EXPECT_EQ(hex(std::string(u.begin(), u.end())),
              hex("\xab\xcd\x00\x01\x08\xff\x00\x02\x80\x01\x00\x00\xff\xff\x20\x1f\xff\0\0\0"s));
}

TEST(PixelFormat, PrintsTwoLines)
{
    struct {
        session_format s;
        std::string want;
    } cases[] = {
        {{1024, 768, format(32, false, 255, 255, 255, 16, 8, 0)},
         "1024x768x32 little endian true color RFB session\n"
         "red ff/16, green ff/8, blue ff/0\n"},
        {{65535, 0, format(16, true, 31, 63, 0xabcd, 11, 5, 200)},
         "65535x0x16 big endian true color RFB session\n"
         "red 1f/11, green 3f/5, blue abcd/200\n"},
        {{8, 8, format_of(pixel_format_bytes(8, 8, false, false, 0, 0, 0, 0, 0, 0))},
         "8x8x8 little endian colormap RFB session\n"
         "red 0/0, green 0/0, blue 0/0\n"},
    };
    cases[1].s.format.big_endian = 7; // any non-zero flag is big
    cases[1].s.format.true_colour = 0x80;
    for (const auto& c : cases) {
        EXPECT_EQ(written_by([&](std::FILE* st) { print_session_format(st, c.s); }), c.want);
    }
}

TEST(PixelToRgb, ConvertsEachSizeAndByteOrder)
{
    const pixel_format rgb565_be = format(16, true, 31, 63, 31, 11, 5, 0);
    const pixel_format rgb565_le = format(16, false, 31, 63, 31, 11, 5, 0);
    const pixel_format bgr233 = format(8, false, 7, 7, 3, 0, 3, 6);
    struct {
        const char* name;
        pixel_format f;
        std::string bytes; // then 'Z', which must be the next byte left
        std::string rgb;
    } const cases[] = {
        {"565 big-endian", rgb565_be, "\xf8\x00"s, "\xf8\x00\x00"s},
        {"565 little-endian", rgb565_le, "\xf8\x00"s, "\x00\x1c\xc0"s},
        {"565 white: shifted up, not widened", rgb565_le, "\xff\xff"s, "\xf8\xfc\xf8"s},
        {"233", bgr233, "\xff"s, "\xe0\xe0\xc0"s},
        {"233 green only", bgr233, "\x38"s, "\x00\xe0\x00"s},
        {"24 little-endian", format(24, false, 255, 255, 255, 16, 8, 0), "\x11\x22\x33"s,
         "\x33\x22\x11"s},
        {"24 big-endian", format(24, true, 255, 255, 255, 16, 8, 0), "\x11\x22\x33"s,
         "\x11\x22\x33"s},
        {"32 little-endian", format(32, false, 255, 255, 255, 16, 8, 0), "\x11\x22\x33\x44"s,
         "\x33\x22\x11"s},
        {"32 big-endian", format(32, true, 255, 255, 255, 16, 8, 0), "\x11\x22\x33\x44"s,
         "\x22\x33\x44"s},
        {"32 top byte", format(32, true, 255, 1, 3, 24, 31, 30), "\xc1\x02\x03\x04"s,
         "\xc1\x80\xc0"s},
        {"colour map, maxima 0",
         format_of(pixel_format_bytes(8, 8, false, false, 0, 0, 0, 0, 0, 0)), "\xff"s, "\0\0\0"s},
        // outside the supported range
        {"channel wider than 8 bits keeps its top 8", format(32, false, 65535, 511, 256, 16, 0, 0),
         "\x34\x12\xcd\xab"s, "\xab\x1a\x00"s},
        {"shift of 32 or more selects nothing", format(32, false, 255, 255, 255, 32, 200, 255),
         "\xff\xff\xff\xff"s, "\0\0\0"s},
        {"fewer than 8 bits per pixel reads nothing", format(4, false, 255, 255, 255, 0, 0, 0), "",
         "\0\0\0"s},
        {"more than 32 bits per pixel reads 4 bytes", format(64, true, 255, 255, 255, 24, 16, 0),
         "\x01\x02\x03\x04"s, "\x01\x02\x04"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fbs_builder file = fbs_file(1);
        add_block(&file, c.bytes + "Z");
        fbs_reader r;
        ASSERT_TRUE(open_session_bytes(file.bytes, &r));
        unsigned char rgb[3] = {1, 2, 3};
        pixel_to_rgb(&r, c.f, rgb);
        EXPECT_EQ(hex(rgb_string(rgb)), hex(c.rgb));
        EXPECT_EQ(fbs_read_u8(&r), 'Z');
        fbs_close(&r);
    }
}

TEST(PixelToRgb, PixelsAcrossBlocksAndPastTheEnd)
{
    // A 32-bit pixel cut by a block boundary, then one that runs out of stream.
    const pixel_format f = format(32, false, 255, 255, 255, 16, 8, 0);
    fbs_builder file = fbs_file(1);
    add_block(&file, "\x10\x20"s);
    add_block(&file, "\x30\x00\x44\x55"s);
    fbs_reader r;
    ASSERT_TRUE(open_session_bytes(file.bytes, &r));
    unsigned char rgb[3];
    pixel_to_rgb(&r, f, rgb);
    EXPECT_EQ(hex(rgb_string(rgb)), hex("\x30\x20\x10"s));
    pixel_to_rgb(&r, f, rgb);
    EXPECT_EQ(hex(rgb_string(rgb)), hex("\x00\x55\x44"s));
    pixel_to_rgb(&r, f, rgb);
    EXPECT_EQ(hex(rgb_string(rgb)), hex("\0\0\0"s));
    EXPECT_EQ(r.block_left, 0u);
    fbs_close(&r);
}

TEST(PutPixel, WritesEachSizeAndByteOrder)
{
    const pixel_format rgb565_le = format(16, false, 31, 63, 31, 11, 5, 0);
    struct {
        const char* name;
        pixel_format f;
        std::string rgb;
        std::string want;
    } const cases[] = {
        {"565 white", rgb565_le, "\xff\xff\xff"s, "\xff\xff"s},
        {"565 white as read", rgb565_le, "\xf8\xfc\xf8"s, "\xff\xff"s},
        {"565 below one step", rgb565_le, "\x07\x03\x07"s, "\x00\x00"s},
        {"565 red little-endian", rgb565_le, "\xff\x00\x00"s, "\x00\xf8"s},
        {"565 red big-endian", format(16, true, 31, 63, 31, 11, 5, 0), "\xff\x00\x00"s,
         "\xf8\x00"s},
        {"233", format(8, true, 7, 7, 3, 0, 3, 6), "\x20\x40\x80"s, "\x91"s},
        {"24 little-endian", format(24, false, 255, 255, 255, 16, 8, 0), "\x11\x22\x33"s,
         "\x33\x22\x11"s},
        {"24 big-endian", format(24, true, 255, 255, 255, 16, 8, 0), "\x11\x22\x33"s,
         "\x11\x22\x33"s},
        {"32 little-endian", format(32, false, 255, 255, 255, 16, 8, 0), "\x11\x22\x33"s,
         "\x33\x22\x11\x00"s},
        {"32 big-endian", format(32, true, 255, 255, 255, 24, 16, 8), "\x11\x22\x33"s,
         "\x11\x22\x33\x00"s},
        {"32 channels overlap: or-ed", format(32, true, 255, 255, 255, 0, 4, 8), "\x0f\x0f\x0f"s,
         "\x00\x00\x0f\xff"s},
        // outside the supported range
        {"fewer than 8 bits per pixel still writes one byte", format(4, false, 1, 1, 1, 0, 1, 2),
         "\xff\x00\xff"s, "\x05"s},
        {"fewer than 8 bits per pixel, big-endian", format(0, true, 1, 1, 1, 0, 1, 2),
         "\xff\xff\x00"s, "\x03"s},
        {"wider channel widens the byte", format(32, false, 65535, 0, 0, 16, 40, 40),
         "\xab\xff\xff"s, "\x00\x00\x00\xab"s},
        {"shift of 32 or more drops the channel", format(32, true, 255, 255, 255, 32, 255, 0),
         "\xff\xff\x7f"s, "\x00\x00\x00\x7f"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* rgb = reinterpret_cast<const unsigned char*>(c.rgb.data());
        EXPECT_EQ(hex(put(c.f, rgb[0], rgb[1], rgb[2])), hex(c.want));
    }
}

TEST(PutPixel, GivesBackTheChannelBitsOfWhatWasRead)
{
    const pixel_format cases[] = {
        format(8, false, 7, 7, 3, 0, 3, 6),          format(8, true, 7, 7, 3, 5, 2, 0),
        format(8, false, 1, 3, 7, 7, 5, 2),          format(16, false, 31, 31, 31, 10, 5, 0),
        format(16, true, 31, 63, 31, 11, 5, 0),      format(16, false, 15, 15, 15, 12, 0, 4),
        format(24, true, 255, 255, 255, 0, 8, 16),   format(24, false, 63, 255, 3, 18, 2, 0),
        format(32, false, 255, 255, 255, 16, 8, 0),  format(32, true, 255, 255, 255, 24, 16, 8),
        format(32, false, 255, 255, 255, 22, 12, 2), format(32, true, 1, 1, 1, 31, 30, 29),
    };
    std::mt19937 random(12345);
    for (const pixel_format& f : cases) {
        const int n = f.bytes_per_pixel;
        SCOPED_TRACE(written_by([&](std::FILE* s) { print_session_format(s, {1, 1, f}); }));
        const std::uint32_t channels = std::uint32_t{f.red_max} << f.red_shift |
                                       std::uint32_t{f.green_max} << f.green_shift |
                                       std::uint32_t{f.blue_max} << f.blue_shift;
        // Every value of 8 and 16 bits, a random sample of the wider ones, all in one block.
        const std::uint32_t count = n <= 2 ? 1u << (8 * n) : 50000;
        std::string bytes;
        std::string want;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t v = n <= 2 ? i : static_cast<std::uint32_t>(random());
            for (int k = 0; k < n; ++k) {
                const int shift = f.big_endian ? 8 * (n - 1 - k) : 8 * k;
                bytes += static_cast<char>(v >> shift);
                want += static_cast<char>((v & channels) >> shift);
            }
        }
        fbs_builder file = fbs_file(1);
        add_block(&file, bytes);
        fbs_reader r;
        ASSERT_TRUE(open_session_bytes(file.bytes, &r));
        const std::string got = written_by([&](std::FILE* s) {
            for (std::uint32_t i = 0; i < count; ++i) {
                unsigned char rgb[3];
                pixel_to_rgb(&r, f, rgb);
                put_pixel(rgb, f, s);
            }
        });
        fbs_close(&r);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); i += static_cast<std::size_t>(n)) {
            if (got.compare(i, static_cast<std::size_t>(n), want, i, static_cast<std::size_t>(n)) !=
                0) {
                ADD_FAILURE() << "read " << hex(bytes.substr(i, static_cast<std::size_t>(n)))
                              << "wrote " << hex(got.substr(i, static_cast<std::size_t>(n)))
                              << "want " << hex(want.substr(i, static_cast<std::size_t>(n)));
                break;
            }
        }
    }
}
