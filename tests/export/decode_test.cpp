// The picture that each encoding paints, byte for byte, through whole recordings.
#include "export_fixtures.h"

namespace
{

struct picture_case {
    const char* name;
    int width;
    int height;
    std::string update; // one whole FramebufferUpdate
    std::vector<std::string> want;
};

void expect_pictures(const std::vector<picture_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const captured r = one_frame(c.width, c.height, c.update);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        const std::string want = ppm(c.width, c.height, c.want);
        EXPECT_EQ(r.out, want) << "got  " << hex(r.out) << "\nwant " << hex(want);
    }
}

std::string hextile_tile(int flags, const std::string& rest = "")
{
    return u8(flags) + rest;
}

enum {
    raw_tile = 1,
    background = 2,
    foreground = 4,
    any_subrects = 8,
    coloured = 16,
};

} // namespace

TEST(ExportDecode, EachEncodingPaintsItsPixels)
{
    expect_pictures({
        {"raw full screen, rows top to bottom",
         4,
         2,
         update_head(1) + rect_head(0, 0, 4, 2, 0) + pixels("rgbwycmo"),
         {"rgbw", "ycmo"}},
        {"raw inner rectangle",
         4,
         2,
         update_head(1) + rect_head(1, 1, 2, 1, 0) + pixels("ro"),
         {"kkkk", "krok"}},
        {"raw of width 0 reads nothing",
         4,
         2,
         update_head(2) + rect_head(0, 0, 0, 2, 0) + rect_head(3, 0, 1, 1, 0) + px('g'),
         {"kkkg", "kkkk"}},
        {"copyrect from the left half",
         4,
         2,
         update_head(2) + rect_head(0, 0, 2, 2, 0) + pixels("rgbw") + rect_head(2, 0, 2, 2, 1) +
             be16(0) + be16(0),
         {"rgrg", "bwbw"}},
        {"copyrect of height 0 moves nothing",
         4,
         2,
         update_head(2) + rect_head(0, 0, 1, 1, 0) + px('r') + rect_head(1, 0, 1, 0, 1) + be16(0) +
             be16(0),
         {"rkkk", "kkkk"}},
        {"rre: background, then subrectangles in order",
         4,
         2,
         update_head(1) + rect_head(0, 0, 4, 2, 2) + be32(3) + px('b') + px('r') + be16(1) +
             be16(0) + be16(2) + be16(1) + px('g') + be16(3) + be16(1) + be16(1) + be16(1) +
             px('y') + be16(2) + be16(0) + be16(1) + be16(2),
         {"bryb", "bbyg"}},
        {"rre of size 0: no background, subrectangles still placed",
         4,
         2,
         update_head(1) + rect_head(1, 0, 0, 0, 2) + be32(2) + px('b') + px('r') + be16(0) +
             be16(1) + be16(2) + be16(1) + px('g') + be16(0) + be16(0) + be16(0) + be16(5),
         {"kkkk", "krrk"}},
        {"rre subrectangle relative to its rectangle",
         4,
         2,
         update_head(1) + rect_head(2, 0, 2, 2, 2) + be32(1) + px('w') + px('m') + be16(1) +
             be16(1) + be16(1) + be16(1),
         {"kkww", "kkwm"}},
        {"corre: one byte per coordinate",
         4,
         2,
         update_head(1) + rect_head(0, 0, 4, 2, 4) + be32(2) + px('b') + px('r') + u8(1) + u8(0) +
             u8(3) + u8(1) + px('c') + u8(0) + u8(1) + u8(1) + u8(1),
         {"brrr", "cbbb"}},
        {"hextile tile with background, foreground and a subrectangle",
         4,
         2,
         update_head(1) + rect_head(0, 0, 4, 2, 5) +
             hextile_tile(background | foreground | any_subrects,
                          px('b') + px('r') + u8(1) + u8(0x10) + u8(0x10)),
         {"brrb", "bbbb"}},
        {"hextile raw tile",
         4,
         2,
         update_head(1) + rect_head(0, 0, 4, 2, 5) + hextile_tile(raw_tile, pixels("rgbwycmo")),
         {"rgbw", "ycmo"}},
        {"hextile of width 0 reads nothing",
         4,
         2,
         update_head(2) + rect_head(0, 0, 0, 5, 5) + rect_head(0, 1, 1, 1, 0) + px('y'),
         {"kkkk", "ykkk"}},
    });
}

TEST(ExportDecode, HextileColoursFollowTheirRules)
{
    const std::string sixteen_red = pixels(std::string(16, 'r'));
    expect_pictures({
        {"background carries across a raw tile within the rectangle",
         36,
         1,
         update_head(1) + rect_head(0, 0, 36, 1, 5) + hextile_tile(background, px('b')) +
             hextile_tile(raw_tile, sixteen_red) + hextile_tile(0),
         {std::string(16, 'b') + std::string(16, 'r') + "bbbb"}},
        {"a raw tile ignores its other bits and reads no colours",
         36,
         1,
         update_head(1) + rect_head(0, 0, 36, 1, 5) + hextile_tile(background, px('b')) +
             hextile_tile(31, sixteen_red) + hextile_tile(0),
         {std::string(16, 'b') + std::string(16, 'r') + "bbbb"}},
        {"background starts black in each rectangle",
         4,
         2,
         update_head(2) + rect_head(0, 0, 4, 1, 5) + hextile_tile(background, px('b')) +
             rect_head(0, 1, 4, 1, 5) + hextile_tile(0),
         {"bbbb", "kkkk"}},
        {"foreground carries across rectangles; coloured subrectangles do not replace it",
         4,
         3,
         update_head(3) + rect_head(0, 0, 4, 1, 5) +
             hextile_tile(background | foreground | any_subrects,
                          px('b') + px('r') + u8(1) + u8(0x00) + u8(0x00)) +
             rect_head(0, 1, 4, 1, 5) +
             hextile_tile(background | any_subrects | coloured,
                          px('w') + u8(1) + px('g') + u8(0x10) + u8(0x00)) +
             rect_head(0, 2, 4, 1, 5) +
             hextile_tile(background | any_subrects, px('y') + u8(1) + u8(0x20) + u8(0x10)),
         {"rbbb", "wgww", "yyrr"}},
        {"a background or foreground never given is black",
         4,
         2,
         update_head(3) + rect_head(0, 0, 4, 2, 0) + pixels("wwwwwwww") + rect_head(0, 0, 4, 1, 5) +
             hextile_tile(0) + rect_head(0, 1, 4, 1, 5) +
             hextile_tile(background | any_subrects, px('g') + u8(1) + u8(0x10) + u8(0x00)),
         {"kkkk", "gkgg"}},
        {"a subrectangle covers position through position + size, both ends included",
         4,
         3,
         update_head(1) + rect_head(0, 0, 4, 3, 5) +
             hextile_tile(background | foreground | any_subrects,
                          px('b') + px('r') + u8(1) + u8(0x11) + u8(0x21)),
         {"bbbb", "brrr", "brrr"}},
        {"subrectangles follow the tile's origin",
         20,
         1,
         update_head(1) + rect_head(0, 0, 20, 1, 5) + hextile_tile(background, px('b')) +
             hextile_tile(any_subrects | coloured, u8(1) + px('r') + u8(0x10) + u8(0x00)),
         {std::string(16, 'b') + "brbb"}},
    });
}

TEST(ExportDecode, HextileTilesRunRowByRowWithSmallerEdges)
{
    // 20 x 20: tiles 16 x 16, 4 x 16, 16 x 4, 4 x 4 in that order.
    std::vector<std::string> want(20);
    for (int row = 0; row < 20; ++row)
        want[row] = row < 16 ? std::string(16, 'r') + "gggg" : std::string(16, 'b') + "wwww";
    expect_pictures({{"four tiles", 20, 20,
                      update_head(1) + rect_head(0, 0, 20, 20, 5) +
                          hextile_tile(background, px('r')) + hextile_tile(background, px('g')) +
                          hextile_tile(background, px('b')) + hextile_tile(background, px('w')),
                      want}});
}

TEST(ExportDecode, CopyRectOverlapsAsFromAnUnchangedPicture)
{
    const std::string start = rect_head(0, 0, 3, 4, 0) + pixels("rgbcmywoekbr");
    auto copy = [&](int sx, int sy, int x, int y, int w, int h) {
        return update_head(2) + start + rect_head(x, y, w, h, 1) +
               be16(static_cast<std::uint32_t>(sx)) + be16(static_cast<std::uint32_t>(sy));
    };
    expect_pictures({
        {"down by one row", 3, 4, copy(0, 0, 0, 1, 3, 3), {"rgb", "rgb", "cmy", "woe"}},
        {"up by one row", 3, 4, copy(0, 1, 0, 0, 3, 3), {"cmy", "woe", "kbr", "kbr"}},
        {"right by one column", 3, 4, copy(0, 0, 1, 0, 2, 4), {"rrg", "ccm", "wwo", "kkb"}},
        {"left by one column", 3, 4, copy(1, 0, 0, 0, 2, 4), {"gbb", "myy", "oee", "brr"}},
        {"down and right", 3, 4, copy(0, 0, 1, 1, 2, 3), {"rgb", "crg", "wcm", "kwo"}},
        {"onto itself", 3, 4, copy(0, 0, 0, 0, 3, 4), {"rgb", "cmy", "woe", "kbr"}},
    });
}

TEST(ExportDecode, ClipsAtTheScreenEdgeAndConsumesExactly)
{
    // Each case ends with a 1 x 1 white Raw rectangle at (0, 0): it lands only when everything
    // before it was consumed to the byte.
    const std::string white = rect_head(0, 0, 1, 1, 0) + px('w');
    const std::string base = rect_head(0, 0, 4, 2, 0) + pixels("rgbcmyoe");
    expect_pictures({
        {"raw past the right and bottom edges",
         4,
         2,
         update_head(2) + rect_head(2, 1, 3, 2, 0) + pixels("rgbcmy") + white,
         {"wkkk", "kkrg"}},
        {"raw wholly outside",
         4,
         2,
         update_head(2) + rect_head(4, 0, 2, 1, 0) + pixels("rg") + white,
         {"wkkk", "kkkk"}},
        {"raw at the largest coordinates",
         4,
         2,
         update_head(2) + rect_head(65535, 65535, 1, 1, 0) + px('r') + white,
         {"wkkk", "kkkk"}},
        {"copyrect source partly outside: those pixels stay",
         4,
         2,
         update_head(3) + base + rect_head(0, 0, 4, 2, 1) + be16(2) + be16(0) +
             rect_head(3, 1, 1, 1, 0) + px('k'),
         {"bcbc", "oeok"}},
        {"copyrect destination partly outside",
         4,
         2,
         update_head(2) + base + rect_head(2, 1, 4, 1, 1) + be16(0) + be16(0),
         {"rgbc", "myrg"}},
        {"copyrect source wholly outside",
         4,
         2,
         update_head(2) + base + rect_head(0, 0, 4, 2, 1) + be16(65535) + be16(65535),
         {"rgbc", "myoe"}},
        {"copyrect of the largest size",
         4,
         2,
         update_head(3) + base + rect_head(65535, 65535, 65535, 65535, 1) + be16(0) + be16(0) +
             white,
         {"wgbc", "myoe"}},
        {"rre reaching past the edges, subrectangle far outside",
         4,
         2,
         update_head(2) + rect_head(3, 1, 100, 100, 2) + be32(2) + px('b') + px('r') + be16(65535) +
             be16(0) + be16(65535) + be16(1) + px('g') + be16(0) + be16(0) + be16(65535) +
             be16(65535) + white,
         {"wkkk", "kkkg"}},
        {"corre subrectangle past the edge",
         4,
         2,
         update_head(2) + rect_head(0, 0, 4, 2, 4) + be32(1) + px('b') + px('r') + u8(2) + u8(1) +
             u8(255) + u8(255) + white,
         {"wbbb", "bbrr"}},
        {"hextile past the edges",
         4,
         2,
         update_head(2) + rect_head(2, 0, 20, 20, 5) + hextile_tile(background, px('r')) +
             hextile_tile(background, px('g')) + hextile_tile(background, px('b')) +
             hextile_tile(background | foreground | any_subrects,
                          px('w') + px('y') + u8(1) + u8(0xff) + u8(0xff)) +
             white,
         {"wkrr", "kkrr"}},
        {"hextile subrectangle past the edge",
         4,
         2,
         update_head(2) + rect_head(0, 0, 4, 2, 5) +
             hextile_tile(background | foreground | any_subrects,
                          px('b') + px('r') + u8(1) + u8(0x21) + u8(0xff)) +
             white,
         {"wbbb", "bbrr"}},
    });
}

TEST(ExportDecode, RawConvertsEveryFormatAcrossAnyBlockSplit)
{
    // Each format's own encoding of red, green, blue, white and black; every split of the
    // update into blocks must give the same picture, including values cut between blocks.
    struct format_case {
        const char* name;
        std::string format;
        std::string values[5];
        std::string want; // picture bytes for the five colours
    };
    const std::string full = picture_bytes({"rgbwk"});
    const std::vector<format_case> cases = {
        {"32-bit little-endian 0x00RRGGBB",
         format_rgb888_le(),
         {px('r'), px('g'), px('b'), px('w'), px('k')},
         full},
        {"32-bit big-endian",
         pixel_format_bytes(32, 24, true, true, 255, 255, 255, 16, 8, 0),
         {std::string("\0\xff\0\0", 4), std::string("\0\0\xff\0", 4), std::string("\0\0\0\xff", 4),
          std::string("\0\xff\xff\xff", 4), std::string("\0\0\0\0", 4)},
         full},
        {"32-bit little-endian 0x00BBGGRR",
         pixel_format_bytes(32, 24, false, true, 255, 255, 255, 0, 8, 16),
         {std::string("\xff\0\0\0", 4), std::string("\0\xff\0\0", 4), std::string("\0\0\xff\0", 4),
          std::string("\xff\xff\xff\x00", 4), std::string("\0\0\0\xff", 4)},
         full},
        {"24-bit little-endian",
         pixel_format_bytes(24, 24, false, true, 255, 255, 255, 16, 8, 0),
         {std::string("\0\0\xff", 3), std::string("\0\xff\0", 3), std::string("\xff\0\0", 3),
          std::string("\xff\xff\xff", 3), std::string("\0\0\0", 3)},
         full},
        {"16-bit 5/6/5 little-endian",
         format_rgb565_le(),
         {std::string("\x00\xf8", 2), std::string("\xe0\x07", 2), std::string("\x1f\x00", 2),
          std::string("\xff\xff", 2), std::string("\0\0", 2)},
         std::string("\xf8\0\0\0\xfc\0\0\0\xf8\xf8\xfc\xf8\0\0\0", 15)},
        {"16-bit 5/6/5 big-endian",
         pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0),
         {std::string("\xf8\x00", 2), std::string("\x07\xe0", 2), std::string("\x00\x1f", 2),
          std::string("\xff\xff", 2), std::string("\0\0", 2)},
         std::string("\xf8\0\0\0\xfc\0\0\0\xf8\xf8\xfc\xf8\0\0\0", 15)},
        {"32-bit with 10-bit channels, which keep their top 8 bits",
         pixel_format_bytes(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0),
         {std::string("\0\0\xf0\x3f", 4), std::string("\0\xfc\x0f\0", 4),
          std::string("\xff\x03\0\0", 4), std::string("\xff\xff\xff\x3f", 4),
          std::string("\0\0\0\0", 4)},
         full},
        {"16-bit with a red shift beyond the value: no red",
         pixel_format_bytes(16, 16, false, true, 31, 63, 31, 40, 5, 0),
         {std::string("\x00\xf8", 2), std::string("\xe0\x07", 2), std::string("\x1f\x00", 2),
          std::string("\xff\xff", 2), std::string("\0\0", 2)},
         std::string("\0\0\0\0\xfc\0\0\0\xf8\0\xfc\xf8\0\0\0", 15)},
        {"8-bit 3/3/2",
         pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6),
         {"\x07", "\x38", "\xc0", "\xff", std::string("\0", 1)},
         std::string("\xe0\0\0\0\xe0\0\0\0\xc0\xe0\xe0\xc0\0\0\0", 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 5 columns by 3 rows, each row the five colours rotated by one.
        std::string message = update_head(1) + rect_head(0, 0, 5, 3, 0);
        std::string want;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 5; ++col) {
                const int i = (row + col) % 5;
                message += c.values[i];
                want += c.want.substr(static_cast<std::size_t>(i) * 3, 3);
            }
        for (std::size_t split = 1; split <= message.size(); ++split) {
            SCOPED_TRACE("blocks of " + std::to_string(split) + " bytes");
            fbs_builder f = fbs_file(1);
            add_preamble(&f, 5, 3, c.format);
            for (std::size_t at = 0; at < message.size(); at += split)
                add_block(&f, message.substr(at, split), 0);
            add_block(&f, bell(), 41);
            const captured r = capture_export({write_recording("format.fbs", f.bytes)}, 25, 1);
            ASSERT_EQ(r.out, ppm_header(5, 3) + want) << hex(r.out);
        }
    }
}

TEST(ExportDecode, FormatOfNoWholeBytesReadsNothingAndPaintsBlack)
{
    // Four bits per pixel make values of no bytes: every value is 0, and the next rectangle
    // begins right after the rectangle head.
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 2, 1, pixel_format_bytes(4, 4, false, true, 1, 1, 1, 0, 1, 2));
    add_block(&f,
              update_head(3) + rect_head(0, 0, 2, 1, 2) + be32(0) + rect_head(0, 0, 2, 1, 5) +
                  u8(background) + rect_head(1, 0, 1, 1, 0),
              0);
    add_block(&f, bell(), 41);
    const captured r = capture_export({write_recording("nibbles.fbs", f.bytes)}, 25, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ppm(2, 1, {"kk"}));
}

TEST(ExportDecode, StreamEndingInsideAnUpdateFinishesItWithZeros)
{
    // The first block paints the screen white and ends with a Bell, so that the update cut
    // short in the second block is the one whose frames come due.
    struct cut_case {
        const char* name;
        int width;
        std::string update;
        std::vector<std::string> want;
    };
    const std::vector<cut_case> cases = {
        {"raw: the missing pixels are black",
         4,
         update_head(1) + rect_head(0, 0, 4, 2, 0) + pixels("rgb"),
         {"rgbk", "kkkk"}},
        {"raw: a value cut in its middle",
         4,
         update_head(1) + rect_head(0, 0, 4, 2, 0) + pixels("rg") + px('b').substr(0, 2),
         {"rgbk", "kkkk"}},
        {"hextile: the missing tiles take the background",
         20,
         update_head(1) + rect_head(0, 0, 20, 2, 5) + hextile_tile(background, px('g')),
         {std::string(20, 'g'), std::string(20, 'g')}},
        {"hextile: a missing background is black",
         20,
         update_head(1) + rect_head(0, 0, 20, 2, 5) + hextile_tile(background),
         {std::string(20, 'k'), std::string(20, 'k')}},
        {"rre: the missing subrectangles place nothing",
         4,
         update_head(1) + rect_head(0, 0, 4, 2, 2) + be32(1000000) + px('b') + px('r') + be16(0) +
             be16(0) + be16(1),
         {"bbbb", "bbbb"}},
        {"rectangle head cut short",
         4,
         update_head(2) + rect_head(0, 0, 1, 1, 0) + px('r') + be16(1),
         {"rwww", "wwww"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string white = update_head(1) +
                                  rect_head(0, 0, static_cast<int>(c.width), 2, 0) +
                                  pixels(std::string(static_cast<std::size_t>(c.width) * 2, 'w'));
        const std::string path = write_recording(
            "cut.fbs", recording(c.width, 2, {{white + bell(), 0}, {c.update, 41}}));
        const captured r = capture_export({path}, 25, 1);
        EXPECT_EQ(r.out, ppm(c.width, 2, c.want)) << hex(r.out);
    }
}

TEST(ExportDecode, WideRowsConvertLikeSinglePixels)
{
    // Rows long enough for the word-wise conversion, clipped on the right, in Raw rectangles
    // and Hextile raw tiles, cut into blocks of several sizes.
    const int width = 35, height = 3;
    std::uint32_t seed = 99;
    std::vector<std::uint32_t> values(40 * 3 + 16 * 3);
    for (auto& v : values) {
        seed = seed * 1664525u + 1013904223u;
        v = seed;
    }
    std::string message = update_head(2) + rect_head(3, 0, 40, 3, 0);
    std::string want(static_cast<std::size_t>(width * height * 3), '\0');
    auto place = [&](int x, int y, std::uint32_t v) {
        message += be32(v).substr(3, 1) + be32(v).substr(2, 1) + be32(v).substr(1, 1) +
                   be32(v).substr(0, 1);
        if (x >= width || y >= height)
            return;
        const auto at = static_cast<std::size_t>((y * width + x) * 3);
        want[at] = static_cast<char>(v >> 16);
        want[at + 1] = static_cast<char>(v >> 8);
        want[at + 2] = static_cast<char>(v);
    };
    std::size_t next = 0;
    for (int y = 0; y < 3; ++y)
        for (int x = 3; x < 43; ++x)
            place(x, y, values[next++]);
    // A 16 x 3 raw tile at (1, 0), painted over the first rectangle.
    message += rect_head(1, 0, 16, 3, 5) + u8(raw_tile);
    for (int y = 0; y < 3; ++y)
        for (int x = 1; x < 17; ++x)
            place(x, y, values[next++]);
    for (std::size_t split :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, std::size_t{100000}}) {
        SCOPED_TRACE("blocks of " + std::to_string(split) + " bytes");
        fbs_builder f = fbs_file(1);
        add_preamble(&f, width, height, format_rgb888_le());
        for (std::size_t at = 0; at < message.size(); at += split)
            add_block(&f, message.substr(at, split), 0);
        add_block(&f, bell(), 41);
        const captured r = capture_export({write_recording("wide.fbs", f.bytes)}, 25, 1);
        EXPECT_EQ(r.out, ppm_header(width, height) + want);
    }
}
