// ZRLE, TRLE and ZYWRLE with --all-encodings: every subencoding byte by byte, every pixel
// format family against Raw, the one zlib stream of a file, and broken or cut data.
#include "settings_fixtures.h"

#include <random>

namespace
{

struct tile_case {
    const char* name;
    int width;
    int height;
    std::string tiles; // the uncompressed tile data of one rectangle at (0, 0)
    std::vector<std::string> want;
};

std::string zrle_update(int w, int h, const std::string& tiles, std::int32_t encoding = 16)
{
    deflater z;
    return update_head(1) + rect_head(0, 0, w, h, encoding) + zrle_data(&z, tiles);
}

std::string trle_update(int w, int h, const std::string& tiles)
{
    return update_head(1) + rect_head(0, 0, w, h, 15) + tiles;
}

// Hex of a short picture; a long one is only told apart by its size.
std::string brief(const std::string& s)
{
    return s.size() <= 400 ? hex(s) : std::to_string(s.size()) + " bytes";
}

std::string row_of(int n, char c)
{
    return std::string(static_cast<std::size_t>(n), c);
}

void expect_tiles(const std::vector<tile_case>& cases, bool trle)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string update = trle ? trle_update(c.width, c.height, c.tiles)
                                        : zrle_update(c.width, c.height, c.tiles);
        const captured r = one_frame_of(c.width, c.height, update);
        EXPECT_EQ(r.err, "");
        const std::string want = ppm(c.width, c.height, c.want);
        EXPECT_TRUE(r.out == want) << "got  " << brief(r.out) << "\nwant " << brief(want);
    }
}

// Subencodings that ZRLE and TRLE share, on tiles of one tile each.
std::vector<tile_case> shared_cases()
{
    return {
        {"raw", 3, 2, u8(0) + cpixels("rgbwyc"), {"rgb", "wyc"}},
        {"solid", 3, 2, u8(1) + cpx('m'), {"mmm", "mmm"}},
        {"palette of 2, 1-bit indices, rows padded to whole bytes",
         10,
         2,
         u8(2) + cpixels("rb") + u8(0xaa) + u8(0x80) + u8(0x07) + u8(0xc0),
         {"brbrbrbrbr", "rrrrrbbbbb"}},
        {"palette of 3, 2-bit indices",
         5,
         1,
         u8(3) + cpixels("rgb") + u8(0x19) + u8(0x00),
         {"rgbgr"}},
        {"palette of 4", 4, 1, u8(4) + cpixels("wkrg") + u8(0x1b), {"wkrg"}},
        {"palette of 5, 4-bit indices",
         3,
         1,
         u8(5) + cpixels("rgbwy") + u8(0x40) + u8(0x20),
         {"yrb"}},
        {"palette of 16", 2, 1, u8(16) + cpixels("rgbwycmoekrgbwyc") + u8(0xf0), {"cr"}},
        {"plain RLE, runs across rows",
         3,
         2,
         u8(128) + cpx('r') + u8(1) + cpx('g') + u8(2) + cpx('b') + u8(0),
         {"rrg", "ggb"}},
        {"palette RLE: single pixels and runs",
         4,
         2,
         u8(130) + cpixels("rb") + u8(0) + u8(0x81) + u8(2) + u8(0) + u8(0x81) + u8(1) + u8(0),
         {"rbbb", "rbbr"}},
        {"palette RLE of 127 colours",
         2,
         1,
         u8(255) + cpixels("r" + row_of(125, 'k') + "g") + u8(126) + u8(0),
         {"gr"}},
    };
}

} // namespace

TEST(ExportZrle, EachSubencodingPaintsItsPixels)
{
    auto cases = shared_cases();
    cases.push_back({"plain RLE run lengths 255, 256 and 1: [254], [255, 0], [0]",
                     64,
                     8,
                     u8(128) + cpx('r') + u8(254) + cpx('g') + u8(255) + u8(0) + cpx('b') + u8(0),
                     {row_of(64, 'r'), row_of(64, 'r'), row_of(64, 'r'), row_of(63, 'r') + "g",
                      row_of(64, 'g'), row_of(64, 'g'), row_of(64, 'g'), row_of(63, 'g') + "b"}});
    cases.push_back({"palette of 17, 8-bit indices, as TigerVNC's viewer reads them",
                     2,
                     1,
                     u8(17) + cpixels("rgbwycmoekrgbwyck") + u8(16) + u8(3),
                     {"kw"}});
    cases.push_back({"tiles of 64 from the left, the last one narrower",
                     66,
                     1,
                     u8(1) + cpx('r') + u8(1) + cpx('g'),
                     {row_of(64, 'r') + "gg"}});
    cases.push_back({"rows of tiles from the top, the last one lower", 1, 65,
                     u8(1) + cpx('r') + u8(1) + cpx('g'), [] {
                         std::vector<std::string> rows(64, "r");
                         rows.push_back("g");
                         return rows;
                     }()});
    expect_tiles(cases, false);
}

TEST(ExportTrle, EachSubencodingPaintsItsPixels)
{
    auto cases = shared_cases();
    cases.push_back({"plain RLE run lengths 255 and 1 fill a tile", 16, 16,
                     u8(128) + cpx('r') + u8(254) + cpx('g') + u8(0), [] {
                         std::vector<std::string> rows(16, row_of(16, 'r'));
                         rows.back().back() = 'g';
                         return rows;
                     }()});
    cases.push_back({"a run of 256 is [255, 0]", 16, 16, u8(128) + cpx('b') + u8(255) + u8(0),
                     std::vector<std::string>(16, row_of(16, 'b'))});
    cases.push_back({"tiles of 16, the last one narrower",
                     18,
                     1,
                     u8(1) + cpx('r') + u8(1) + cpx('g'),
                     {row_of(16, 'r') + "gg"}});
    cases.push_back(
        {"127 packs indices into the previous tile's palette",
         18,
         1,
         u8(3) + cpixels("rgb") + u8(0x19) + u8(0x00) + u8(0x00) + u8(0x00) + u8(127) + u8(0x90),
         {"rgbgr" + row_of(11, 'r') + "bg"}});
    cases.push_back({"129 runs over the previous tile's palette",
                     17,
                     1,
                     u8(130) + cpixels("rb") + u8(0x80) + u8(15) + u8(129) + u8(1),
                     {row_of(16, 'r') + "b"}});
    cases.push_back({"127 after a solid tile fills with its colour",
                     17,
                     1,
                     u8(1) + cpx('y') + u8(127),
                     {row_of(17, 'y')}});
    cases.push_back({"a raw tile keeps the palette for a later reuse",
                     33,
                     1,
                     u8(2) + cpixels("gb") + u8(0x55) + u8(0x55) + u8(0) +
                         cpixels(row_of(16, 'w')) + u8(127) + u8(0x80),
                     {"gbgbgbgbgbgbgbgb" + row_of(16, 'w') + "b"}});
    expect_tiles(cases, true);
}

TEST(ExportZrle, BadTileDataWarnsOnceAndDropsTheRestOfTheBlock)
{
    struct bad_case {
        const char* name;
        std::int32_t encoding;
        int width;
        std::string tiles;
        const char* why;
    };
    const bad_case cases[] = {
        {"ZRLE index past its palette", 16, 2, u8(3) + cpixels("rgb") + u8(0xc0),
         "palette index out of range"},
        {"ZRLE palette RLE index past its palette", 16, 2, u8(130) + cpixels("rg") + u8(2) + u8(0),
         "palette index out of range"},
        {"ZRLE run beyond the tile", 16, 2, u8(128) + cpx('r') + u8(2), "run beyond the tile"},
        {"ZRLE run of 255s beyond the tile", 16, 2, u8(128) + cpx('r') + u8(255) + u8(255),
         "run beyond the tile"},
        {"ZRLE 129 is unused", 16, 2, u8(129), "unknown tile subencoding"},
        {"ZRLE raw tile cut short", 16, 2, u8(0) + cpx('r'), "data cut short"},
        {"ZRLE no tile at all", 16, 2, "", "data cut short"},
        {"TRLE 17 to 126 are unused", 15, 2, u8(17), "unknown tile subencoding"},
        {"TRLE reuse before any palette", 15, 2, u8(127) + u8(0),
         "palette reused before one was sent"},
        {"TRLE palette RLE index", 15, 2, u8(130) + cpixels("rg") + u8(5),
         "palette index out of range"},
        {"ZYWRLE inner tile cut short", 17, 2, u8(0) + u8(0) + cpx('r'), "data cut short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A raw rectangle before the bad one stays; the one after it, in the same block, is
        // dropped with the rest of the block; the next block's update is decoded.
        deflater z;
        const std::string data = c.encoding == 15 ? c.tiles : zrle_data(&z, c.tiles);
        const std::string update = update_head(3) + rect_head(0, 0, 1, 1, 0) + px('r') +
                                   rect_head(0, 1, c.width, 1, c.encoding) + data +
                                   rect_head(1, 0, 1, 1, 0) + px('g');
        fbs_builder f = fbs_file();
        add_preamble(&f, 2, 2, format_rgb888_le());
        const std::size_t at = next_block_data(f) + update_head(3).size() + 12 + 4 + 12;
        add_block(&f, update, 0);
        add_block(&f, update_head(1) + rect_head(1, 1, 1, 1, 0) + px('b'), 41);
        add_block(&f, bell(), 81);
        const std::string path = write_recording("bad-tile.fbs", f.bytes);
        const captured r = capture_settings_export({path}, all_encodings());
        const std::string name = c.encoding == 15 ? "TRLE" : c.encoding == 16 ? "ZRLE" : "ZYWRLE";
        EXPECT_EQ(r.err, path + ": bad " + name + " data at byte " + std::to_string(at) + " (" +
                             c.why + "); rest of the block dropped\n" + path +
                             ": 1 update, 1 rectangle not decoded (encoding " +
                             std::to_string(c.encoding) + ": 1)\n");
        // The third frame runs the frames to the recording's end at 81 ms.
        EXPECT_EQ(r.out,
                  ppm(2, 2, {"rk", "kk"}) + ppm(2, 2, {"rk", "kb"}) + ppm(2, 2, {"rk", "kb"}));
    }
}

TEST(ExportZrle, TheStreamRunsOnAcrossRectanglesAndStartsAfreshPerFile)
{
    // The second rectangle repeats the first one's tiles, so the compressor sends it as a
    // reference into the stream's history: decodable only by the same stream.
    std::string tiles = u8(0) + cpixels("rgbwycmoekrgbwyc");
    deflater z;
    const std::string first = update_head(1) + rect_head(0, 0, 4, 4, 16) + zrle_data(&z, tiles);
    const std::string second = update_head(1) + rect_head(4, 0, 4, 4, 16) + zrle_data(&z, tiles);
    ASSERT_LT(second.size(), first.size());
    const std::string path =
        write_recording("stream.fbs", recording(8, 4, {{first, 0}, {second, 10}, {bell(), 41}}));
    const std::vector<std::string> rows = {"rgbwrgbw", "ycmoycmo", "ekrgekrg", "bwycbwyc"};
    const captured r = capture_settings_export({path, path}, all_encodings());
    EXPECT_EQ(r.err, "");
    // Each file lasts 41 ms: two "pal" frames.
    const std::string file = ppm(8, 4, rows) + ppm(8, 4, rows);
    EXPECT_EQ(r.out, file + file);
}

TEST(ExportZrle, ZlibFailureWarnsAndLaterRectanglesAreSkippedByLength)
{
    deflater z;
    const std::string broken =
        update_head(1) + rect_head(0, 0, 2, 1, 16) + be32(4) + "abcd" + rect_head(0, 0, 1, 1, 0);
    const std::string red = zrle_data(&z, u8(1) + cpx('r'));
    const std::string green = zrle_data(&z, u8(1) + cpx('g'));
    const std::string later = update_head(3) + rect_head(0, 0, 2, 1, 16) + red +
                              rect_head(0, 0, 2, 1, 17) + green + rect_head(1, 0, 1, 1, 0) +
                              px('b');
    fbs_builder f = fbs_file();
    add_preamble(&f, 2, 1, format_rgb888_le());
    const std::size_t at = next_block_data(f) + 4 + 12;
    add_block(&f, broken, 0);
    add_block(&f, later, 10);
    add_block(&f, bell(), 41);
    const std::string path = write_recording("zlib.fbs", f.bytes);
    const captured r = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(r.err,
              path + ": bad ZRLE data at byte " + std::to_string(at) +
                  " (incorrect header check); rest of the block dropped\n" + path +
                  ": 2 updates, 3 rectangles not decoded (encoding 16: 2, encoding 17: 1)\n");
    EXPECT_EQ(r.out, ppm(2, 1, {"kb"}) + ppm(2, 1, {"kb"}));
}

TEST(ExportZrle, CompactPixelFollowsTheFormat)
{
    // Each format's pixels through ZRLE and TRLE tiles give the picture that Raw gives of the
    // same values. compact: the bytes of the 4-byte wire pixel that a CPIXEL keeps.
    struct format_case {
        const char* name;
        std::string format;
        int bytes;
        bool big_endian;
        std::uint32_t mask; // the bits the channels use
        const char* compact;
    };
    const format_case cases[] = {
        {"bgr233", pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6), 1, false, 0xff, "all"},
        {"rgb565 little-endian", format_rgb565_le(), 2, false, 0xffff, "all"},
        {"rgb565 big-endian", pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0), 2, true,
         0xffff, "all"},
        {"rgb555", pixel_format_bytes(16, 15, false, true, 31, 31, 31, 10, 5, 0), 2, false, 0x7fff,
         "all"},
        {"rgb888 little-endian: the low three bytes, first on the wire", format_rgb888_le(), 4,
         false, 0xffffff, "first3"},
        {"rgb888 big-endian: the low three bytes, last on the wire",
         pixel_format_bytes(32, 24, true, true, 255, 255, 255, 16, 8, 0), 4, true, 0xffffff,
         "last3"},
        {"colours in the high bytes, little-endian: last on the wire",
         pixel_format_bytes(32, 24, false, true, 255, 255, 255, 24, 16, 8), 4, false, 0xffffff00,
         "last3"},
        {"colours in the high bytes, big-endian: first on the wire",
         pixel_format_bytes(32, 24, true, true, 255, 255, 255, 24, 16, 8), 4, true, 0xffffff00,
         "first3"},
        {"colours fitting both, little-endian: first on the wire",
         pixel_format_bytes(32, 12, false, true, 15, 15, 15, 8, 12, 16), 4, false, 0x000fff00,
         "first3"},
        {"colours fitting both, big-endian: first on the wire",
         pixel_format_bytes(32, 12, true, true, 15, 15, 15, 8, 12, 16), 4, true, 0x000fff00,
         "first3"},
        {"colours in all four bytes: the whole pixel",
         pixel_format_bytes(32, 24, false, true, 255, 255, 255, 0, 8, 24), 4, false, 0xff00ffff,
         "all"},
        {"depth 32 still compacts, as servers send it",
         pixel_format_bytes(32, 32, false, true, 255, 255, 255, 16, 8, 0), 4, false, 0xffffff,
         "first3"},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> values(8);
        for (auto& v : values)
            v = static_cast<std::uint32_t>(random()) & c.mask;
        const auto full = [&](std::uint32_t v) { return value_bytes(v, c.bytes, c.big_endian); };
        const auto compact = [&](std::uint32_t v) {
            const std::string s = full(v);
            return std::string(c.compact) == "all"      ? s
                   : std::string(c.compact) == "first3" ? s.substr(0, 3)
                                                        : s.substr(1, 3);
        };
        // 4 x 2 each: raw; a palette of values 0 to 2; plain RLE; palette RLE.
        std::string raw_pixels, tiles_raw = u8(0), tiles_palette = u8(3), tiles_rle = u8(128),
                                tiles_palette_rle = u8(131);
        for (auto v : values) {
            raw_pixels += full(v);
            tiles_raw += compact(v);
        }
        for (int i = 0; i < 3; ++i)
            tiles_palette += compact(values[static_cast<std::size_t>(i)]);
        tiles_palette += u8(0x18) + u8(0x96); // indices 0 1 2 0 / 2 1 1 2
        std::string palette_pixels;
        for (int i : {0, 1, 2, 0, 2, 1, 1, 2})
            palette_pixels += full(values[static_cast<std::size_t>(i)]);
        tiles_rle += compact(values[0]) + u8(4) + compact(values[1]) + u8(2);
        std::string rle_pixels;
        for (int i : {0, 0, 0, 0, 0, 1, 1, 1})
            rle_pixels += full(values[static_cast<std::size_t>(i)]);
        tiles_palette_rle += compact(values[3]) + compact(values[4]) + compact(values[5]) +
                             u8(0x82) + u8(2) + u8(0) + u8(0x81) + u8(3);
        std::string palette_rle_pixels;
        for (int i : {5, 5, 5, 3, 4, 4, 4, 4})
            palette_rle_pixels += full(values[static_cast<std::size_t>(i)]);

        auto run = [&](const std::string& update) {
            fbs_builder f = fbs_file();
            add_preamble(&f, 4, 8, c.format);
            add_block(&f, update, 0);
            add_block(&f, bell(), 41);
            return capture_settings_export({write_recording("formats.fbs", f.bytes)},
                                           all_encodings());
        };
        std::string raw_update = update_head(4);
        int row = 0;
        for (const std::string* p :
             {&raw_pixels, &palette_pixels, &rle_pixels, &palette_rle_pixels})
            raw_update += rect_head(0, 2 * row++, 4, 2, 0) + *p;
        const captured want = run(raw_update);
        ASSERT_EQ(want.err, "");
        for (std::int32_t encoding : {15, 16}) {
            SCOPED_TRACE(encoding);
            std::string update = update_head(4);
            deflater z;
            const std::string pieces[] = {tiles_raw, tiles_palette, tiles_rle, tiles_palette_rle};
            for (int i = 0; i < 4; ++i)
                update += rect_head(0, 2 * i, 4, 2, encoding) +
                          (encoding == 15 ? pieces[i] : zrle_data(&z, pieces[i]));
            const captured got = run(update);
            EXPECT_EQ(got.err, "");
            EXPECT_TRUE(got.out == want.out)
                << "got  " << brief(got.out) << "\nwant " << brief(want.out);
        }
    }
}

TEST(ExportZrle, EverySplitDecodesAlikeAndEveryCutIsHarmless)
{
    // ZRLE and TRLE tiles of every kind in one update, split into two blocks at every byte and
    // cut short at every byte.
    deflater z;
    // One piece after the other: the order of a sum's operands is not the order of evaluation.
    const std::string first = zrle_data(&z, u8(128) + cpx('g') + u8(191) + u8(2) + cpixels("rb") +
                                                u8(0xa0) + u8(0x50) + u8(0xf0));
    const std::string second = zrle_data(&z, u8(0) + cpixels("rgbw"));
    const std::string update = update_head(3) + rect_head(0, 0, 68, 3, 16) + first +
                               rect_head(0, 3, 4, 1, 16) + second + rect_head(0, 4, 17, 1, 15) +
                               u8(130) + cpixels("yc") + u8(0x80) + u8(9) + u8(0) + u8(1) +
                               u8(0x81) + u8(3) + u8(129) + u8(0x80) + u8(0);
    const std::string whole =
        write_recording("whole.fbs", recording(68, 5, {{update, 0}, {bell(), 41}}));
    const captured want = capture_settings_export({whole}, all_encodings());
    ASSERT_EQ(want.err, "");
    // The recording lasts 41 ms: two "pal" frames.
    const std::string frame =
        ppm(68, 5,
            {row_of(64, 'g') + "brbr", row_of(64, 'g') + "rbrb", row_of(64, 'g') + "bbbb",
             "rgbw" + row_of(64, 'k'), row_of(11, 'y') + "ccccc" + "y" + row_of(51, 'k')});
    ASSERT_TRUE(want.out == frame + frame);
    for (std::size_t at = 1; at < update.size(); ++at) {
        SCOPED_TRACE(at);
        const std::string split = write_recording(
            "split.fbs",
            recording(68, 5, {{update.substr(0, at), 0}, {update.substr(at), 0}, {bell(), 41}}));
        const captured r = capture_settings_export({split}, all_encodings());
        std::remove(split.c_str());
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out == want.out);

        // Cut there, the stream ends inside the update: at most one warning, and whole frames,
        // the two that run to the block's 41 ms.
        fbs_builder f = fbs_file();
        add_preamble(&f, 68, 5, format_rgb888_le());
        add_block(&f, update.substr(0, at), 41);
        const std::string cut_path = write_recording("cut.fbs", f.bytes);
        const captured cut = capture_settings_export({cut_path}, all_encodings());
        std::remove(cut_path.c_str());
        std::vector<std::string> frames;
        EXPECT_TRUE(split_frames(cut.out, &frames));
        EXPECT_EQ(frames.size(), 2u);
        const std::string warning = cut_path + ": bad ";
        const std::size_t warned = cut.err.find(warning);
        if (warned != std::string::npos) {
            EXPECT_EQ(cut.err.find(warning, warned + 1), std::string::npos) << cut.err;
        }
    }
}

TEST(ExportZywrle, RawTilesUndoTheWaveletOthersAreZrle)
{
    // Coefficients as 0x00RRGGBB values, as the server packs them: the first channel's byte holds
    // the red-minus-green difference (halved), the second the luma less 128, the third the
    // blue-minus-green difference.
    const auto coefficient = [](int v, int y, int u) {
        return value_bytes(
            static_cast<std::uint32_t>((v & 0xff) << 16 | (y & 0xff) << 8 | (u & 0xff)), 3, false);
    };
    struct zywrle_case {
        const char* name;
        int width;
        int height;
        std::string tiles;
        std::string want; // R, G, B bytes
    };
    const auto grey = [](int g, int n) {
        return std::string(static_cast<std::size_t>(3 * n), static_cast<char>(g));
    };
    const zywrle_case cases[] = {
        {"flat grey: the averages alone", 2, 2,
         u8(0) + u8(0) + coefficient(0, 0, 0) + coefficient(0, 0, 0) + coefficient(0, 0, 0) +
             coefficient(0, 32, 0),
         grey(160, 4)},
        {"a horizontal detail and colour differences: worked by hand", 2, 2,
         // Sub-bands in the order diagonal, vertical, horizontal, average.
         u8(0) + u8(0) + coefficient(0, 0, 0) + coefficient(0, 0, 0) + coefficient(0, 16, 0) +
             coefficient(10, 0, -6),
         "\xa2\x8e\x82\x82\x6e\x62\xa2\x8e\x82\x82\x6e\x62"},
        {"edges right of and below the even part pass unchanged", 3, 3,
         u8(0) + u8(0) + coefficient(0, 0, 0) + coefficient(0, 0, 0) + coefficient(0, 0, 0) +
             coefficient(0, 0, 0) + cpixels("rgbwy"),
         // right strip (rows 0, 1), bottom strip (columns 0, 1), corner
         std::string("\x80\x80\x80\x80\x80\x80\xff\x00\x00", 9) +
             std::string("\x80\x80\x80\x80\x80\x80\x00\xff\x00", 9) +
             std::string("\x00\x00\xff\xff\xff\xff\xff\xff\x00", 9)},
        {"a raw inner tile of one row has no even part: it stays as sent", 3, 1,
         u8(0) + u8(0) + cpixels("rgb"), std::string("\xff\0\0\0\xff\0\0\0\xff", 9)},
        {"a solid tile is ZRLE's", 2, 1, u8(1) + cpx('m'), std::string("\xff\0\xff\xff\0\xff", 6)},
        {"an inner tile may be of any subencoding", 2, 2,
         u8(0) + u8(130) + coefficient(0, 0, 0) + coefficient(0, 32, 0) + u8(0x80) + u8(2) + u8(1),
         grey(160, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const captured r =
            one_frame_of(c.width, c.height, zrle_update(c.width, c.height, c.tiles, 17));
        EXPECT_EQ(r.err, "");
        const std::string want = ppm_header(c.width, c.height) + c.want;
        EXPECT_TRUE(r.out == want) << "got  " << brief(r.out) << "\nwant " << brief(want);
    }
    // In an 8-bit format a raw tile is plain raw, as in ZRLE.
    fbs_builder f = fbs_file();
    add_preamble(&f, 2, 1, pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6));
    add_block(&f, zrle_update(2, 1, u8(0) + u8(0x07) + u8(0xc0), 17), 0);
    add_block(&f, bell(), 41);
    const captured r =
        capture_settings_export({write_recording("zywrle8.fbs", f.bytes)}, all_encodings());
    EXPECT_EQ(r.err, "");
    const std::string frame = ppm_header(2, 1) + std::string("\xe0\0\0\0\0\xc0", 6);
    EXPECT_EQ(r.out, frame + frame);
}

TEST(ExportZrle, MutatedStreamsExportWithoutHarm)
{
    // A recording of every later encoding, pseudo-encoding and message, with bytes changed at
    // random: whole frames come out, and the sanitizer build sees no stray access.
    deflater z;
    std::string tiles;
    for (int i = 0; i < 6; ++i)
        tiles += u8(0) + cpixels(row_of(64 * 3, "rgbwycmo"[i])) + u8(2 + i) +
                 cpixels("rgbwycmo").substr(0, static_cast<std::size_t>(3 * (2 + i))) +
                 std::string(64 * 32, '\x21') + u8(128 + i) + cpixels("yc") + u8(0x81) + u8(200) +
                 u8(0);
    const std::string zrle = zrle_data(&z, tiles);
    const std::string zywrle = zrle_data(&z, u8(0) + u8(0) + cpixels(row_of(64 * 5, 'e')));
    const std::string update =
        update_head(6) + rect_head(0, 0, 130, 64, 16) + zrle + rect_head(3, 5, 64, 5, 17) + zywrle +
        rect_head(1, 1, 20, 2, 15) + u8(130) + cpixels("rb") + u8(0x81) + u8(20) + u8(129) +
        u8(0x80) + u8(38) + rect_head(1, 1, 9, 2, -239) + pixels(row_of(18, 'w')) +
        std::string(4, '\xff') + rect_head(0, 0, 100, 80, -223) + rect_head(0, 0, 0, 0, -224);
    const std::string messages = u8(150) + u8(248) + std::string(3, '\0') + be32(0) + u8(2) + "ab" +
                                 u8(255) + u8(1) + be16(2) + be32(3) + "xyz";
    // Only data bytes change: lengths and timestamps stay, so that the frames stay few.
    std::mt19937 random(3);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        // The same bytes read as pixels of 4, 2 and 1 bytes.
        const std::string formats[] = {format_rgb888_le(), format_rgb565_le(),
                                       pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6)};
        fbs_builder f = fbs_file();
        add_preamble(&f, 130, 70, formats[round % 3]);
        std::vector<std::pair<std::size_t, std::size_t>> data;
        for (const auto& [block, ms] :
             std::vector<std::pair<std::string, int>>{{update, 0}, {messages, 30}, {update, 60}}) {
            data.emplace_back(next_block_data(f), block.size());
            add_block(&f, block, static_cast<std::uint32_t>(ms));
        }
        add_block(&f, bell(), 99);
        std::string bytes = f.bytes;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            const auto& [at, size] = data[random() % data.size()];
            bytes[at + random() % size] = static_cast<char>(random());
        }
        const std::string path = write_recording("mutated.fbs", bytes);
        const captured r = capture_settings_export({path}, all_encodings());
        std::remove(path.c_str());
        std::vector<std::string> frames;
        EXPECT_TRUE(split_frames(r.out, &frames));
        // Frames due at 40 and 80 ms, and the one that reaches the recording's end at 99 ms.
        EXPECT_LE(frames.size(), 3u);
    }
}

TEST(ExportZywrle, TheTransformStaysInsideAnyTile)
{
    std::mt19937 random(5);
    std::vector<int> scratch;
    for (int bytes : {2, 4})
        for (int level = 1; level <= 3; ++level)
            for (int w = 1; w <= 64; w += 7)
                for (int h = 1; h <= 64; h += 9) {
                    pixel_format f;
                    f.bytes_per_pixel = bytes;
                    f.green_max = bytes == 2 ? 63 : 255;
                    SCOPED_TRACE(testing::Message()
                                 << bytes << " bytes, level " << level << ", " << w << "x" << h);
                    std::vector<std::uint32_t> values(static_cast<std::size_t>(w * h));
                    for (auto& v : values)
                        v = static_cast<std::uint32_t>(random());
                    if (bytes == 2)
                        for (auto& v : values)
                            v &= 0xffffu;
                    const std::vector<std::uint32_t> sent = values;
                    zywrle_synthesize(values.data(), w, h, level, f, &scratch);
                    // The pixels right of and below the part the transform covers come after
                    // its coefficients, unchanged: the right strip, the strip below, the
                    // corner.
                    const int aw = w & ~((1 << level) - 1);
                    const int ah = h & ~((1 << level) - 1);
                    if (aw == 0 || ah == 0) {
                        EXPECT_EQ(values, sent);
                        continue;
                    }
                    std::size_t next = static_cast<std::size_t>(aw * ah);
                    const auto at = [&](int row, int col) {
                        return values[static_cast<std::size_t>(row * w + col)];
                    };
                    for (int row = 0; row < ah; ++row)
                        for (int col = aw; col < w; ++col)
                            EXPECT_EQ(at(row, col), sent[next++]);
                    for (int row = ah; row < h; ++row)
                        for (int col = 0; col < aw; ++col)
                            EXPECT_EQ(at(row, col), sent[next++]);
                    for (int row = ah; row < h; ++row)
                        for (int col = aw; col < w; ++col)
                            EXPECT_EQ(at(row, col), sent[next++]);
                    for (int row = 0; row < ah; ++row)
                        for (int col = 0; col < aw; ++col) {
                            const std::uint32_t v = at(row, col);
                            // A transformed pixel is a value of the tile's size; a 32-bit one
                            // keeps the top byte the tile held there.
                            if (bytes == 2)
                                EXPECT_LE(v, 0xffffu);
                            else
                                EXPECT_EQ(v >> 24,
                                          sent[static_cast<std::size_t>(row * w + col)] >> 24);
                        }
                }
}

TEST(ExportZywrle, CoefficientsOfZeroAreMidGrey)
{
    // All coefficients 0: luma 128 and no colour difference, whatever the level; the edge
    // pixels, sent as they are, stay 0.
    std::vector<int> scratch;
    for (int bytes : {2, 4})
        for (int level = 1; level <= 3; ++level) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, level " << level);
            pixel_format f;
            f.bytes_per_pixel = bytes;
            f.green_max = bytes == 2 ? 63 : 255;
            const int w = 13, h = 9;
            std::vector<std::uint32_t> values(static_cast<std::size_t>(w * h), 0);
            zywrle_synthesize(values.data(), w, h, level, f, &scratch);
            const int aw = w & ~((1 << level) - 1);
            const int ah = h & ~((1 << level) - 1);
            const std::uint32_t grey = bytes == 2 ? 0x8410u : 0x808080u; // 5-6-5 or 0x00RRGGBB
            for (int row = 0; row < h; ++row)
                for (int col = 0; col < w; ++col)
                    EXPECT_EQ(values[static_cast<std::size_t>(row * w + col)],
                              row < ah && col < aw ? grey : 0u)
                        << row << "," << col;
        }
}

TEST(ExportZrle, LargePackedTilesMatchRaw)
{
    // Whole 64-pixel tiles and a narrower one, every index width, against Raw of the same
    // colours; an index past a palette of 3 is found anywhere in a large tile.
    std::mt19937 random(13);
    const std::string letters = "rgbwycmoekrgbwyc";
    for (int size : {2, 3, 4, 5, 16}) {
        SCOPED_TRACE(size);
        const int bits = size > 4 ? 4 : size > 2 ? 2 : 1;
        for (int w : {64, 61}) {
            const int h = 40;
            std::string tile =
                u8(size) + cpixels(letters.substr(0, static_cast<std::size_t>(size)));
            std::vector<std::string> rows;
            for (int r = 0; r < h; ++r) {
                std::string row;
                unsigned byte = 0;
                int used = 0;
                for (int c = 0; c < w; ++c) {
                    const int index = static_cast<int>(random() % static_cast<unsigned>(size));
                    row += letters[static_cast<std::size_t>(index)];
                    byte = byte << bits | static_cast<unsigned>(index);
                    used += bits;
                    if (used == 8) {
                        tile += u8(static_cast<int>(byte));
                        byte = 0;
                        used = 0;
                    }
                }
                if (used > 0)
                    tile += u8(static_cast<int>(byte << (8 - used)));
                rows.push_back(row);
            }
            const captured r = one_frame_of(w, h, zrle_update(w, h, tile));
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(r.out == ppm(w, h, rows));
            if (size == 3) {
                // Index 3 in the last row's first byte.
                std::string bad = tile;
                bad[bad.size() - static_cast<std::size_t>((w * bits + 7) / 8)] = '\xc0';
                const captured b = one_frame_of(w, h, zrle_update(w, h, bad));
                EXPECT_NE(b.err.find("(palette index out of range)"), std::string::npos) << b.err;
            }
        }
    }
}

TEST(ExportZrle, RectanglesOffTheScreenCostOnlyTheirBytes)
{
    // A million solid tiles beyond the picture compress to a few kilobytes; they are read, not
    // painted, and the rectangle after them is decoded.
    std::string tiles;
    for (int i = 0; i < 1024 * 1024; ++i)
        tiles += u8(1) + cpx('r');
    deflater z;
    const std::string update = update_head(2) + rect_head(100, 100, 65535, 65535, 16) +
                               zrle_data(&z, tiles) + rect_head(0, 0, 1, 1, 0) + px('g');
    const captured r = one_frame_of(2, 1, update);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ppm(2, 1, {"gk"}));

    // A TRLE tile off the screen still gives the palette that a tile inside reuses.
    const std::string trle = update_head(1) + rect_head(0, 0, 33, 17, 15) + u8(1) + cpx('r') +
                             u8(1) + cpx('g') + u8(2) + cpixels("bw") + std::string(16, '\x80') +
                             u8(127) + u8(0x80) + u8(0x00) + u8(1) + cpx('y') + u8(1) + cpx('c');
    std::vector<std::string> rows(16, row_of(16, 'r'));
    rows.push_back("w" + row_of(15, 'b'));
    const captured t = one_frame_of(16, 17, trle);
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(t.out, ppm(16, 17, rows));
}

TEST(ExportZrle, DataPastTheLastTileIsBad)
{
    // After its one tile the rectangle inflates to a megabyte more: not what a server sends.
    deflater z;
    const std::string update = update_head(2) + rect_head(0, 0, 1, 1, 16) +
                               zrle_data(&z, u8(1) + cpx('r') + std::string(1 << 20, '\0')) +
                               rect_head(1, 0, 1, 1, 0) + px('g');
    const captured r = one_frame_of(2, 1, update);
    EXPECT_NE(r.err.find(": bad ZRLE data at byte "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" (more data than its tiles); rest of the block dropped\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, ppm(2, 1, {"rk"}));
}

TEST(ExportZywrle, MatchesTheReferenceDecoderOnRealStreams)
{
    // What x11vnc 0.9.16 sent for a 16 x 8 picture, asked for ZYWRLE at JPEG quality 7 (level
    // 1), in a 32-bit and a 16-bit format, and the pictures libvncclient decoded from them. The
    // transform shows: most bytes differ from the picture that was served.
    struct real_case {
        const char* name;
        std::string format;
        std::string update;
        std::string want;
    };
    const real_case cases[] = {
        {"rgb888", format_rgb888_le(),
         std::string("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x10\x00\x08\x00\x00\x00\x11\x00\x00\x00"
                     "\xdb\x78\x9c"
                     "\x62\x58\xc5\xd0\xc1\xc0\xb0\x81\x01\x04\x80\x8c\x19\x60\x46\x05\x18\x1d\x00"
                     "\x8b\x5f\x60"
                     "\x60\x98\xc0\xc0\xe0\xc0\xc0\xb0\x82\x81\x21\x83\x81\xa1\x9e\x61\x4b\xfd\x9b"
                     "\x3d\xce\x2c"
                     "\x47\x9c\x3e\x9d\xb1\xbe\x7a\x45\x7f\xcb\x1d\xd5\xf9\x4f\xd4\xe6\x30\x34\x32"
                     "\xdc\xa8\xd7"
                     "\x7b\xa0\xa7\xf9\x4e\xfd\xff\x74\xbb\x0b\xd3\xed\x76\xcb\x71\x6e\xd6\xcf\xf4"
                     "\x31\x7f\x68"
                     "\x3f\xdd\x8e\xd5\xff\xfc\x63\xe5\x13\xf6\xda\x8d\x91\xc6\x8d\x09\xd6\x2f\x62"
                     "\x9c\x6f\x7a"
                     "\x78\x9f\x55\x0f\x3e\xce\x1d\x7d\xfc\x2f\x03\x63\x13\x1b\x33\x4b\x13\x0b\x2b"
                     "\x13\x03\x73"
                     "\x13\x33\x1b\x13\x13\x90\x64\xe7\x60\x62\x6d\x62\x61\xe3\x64\x62\xe2\xe2\x62"
                     "\x62\x65\x62"
                     "\xe3\x66\x6d\x62\xe2\xe1\x05\x2a\x62\xe7\x69\x02\xf2\x99\xd8\x98\xf9\x80\x6c"
                     "\x26\x90\x6a"
                     "\xa0\x2c\x58\x0b\xbf\x80\xa0\x90\xb0\x88\xa8\x18\x93\xb8\x84\xa4\x94\xb4\x8c"
                     "\x2c\x93\xb8"
                     "\xb8\x9c\xbc\x82\x82\xa2\x92\xb2\x8a\xaa\x9a\xba\x86\x26\x00\x00\x00\xff\xff",
                     239),
         std::string("\xff\xff\xff\xff\xff\xff\xb7\xdf\x47\xc7\xef\x57\xeb\xe3\x5b\xeb\xe3\x5b\xcb"
                     "\xe7\x6f\xcb"
                     "\xe7\x6f\x95\xeb\x83\x95\xeb\x83\x53\xeb\x93\x53\xeb\x93\x26\xe8\xa0\x26\xe8"
                     "\xa0\x1e\xe6"
                     "\xae\x1e\xe6\xae\xf8\xf8\xf8\x0f\x0f\x0f\xff\xff\x97\xb7\xdf\x47\xeb\xe3\x5b"
                     "\xeb\xe3\x5b"
                     "\xcb\xe7\x6f\xcb\xe7\x6f\x95\xeb\x83\x95\xeb\x83\x53\xeb\x93\x53\xeb\x93\x26"
                     "\xe8\xa0\x26"
                     "\xe8\xa0\x1e\xe6\xae\x1e\xe6\xae\xf8\xf8\xf8\x08\x08\x08\x08\x08\x08\xf1\xf1"
                     "\xf1\xff\xac"
                     "\x5c\xff\xac\x5c\xfc\xaa\x6a\xfc\xaa\x6a\xaf\xb1\x8d\xaf\xb1\x8d\x7b\xdb\x09"
                     "\x7b\xdb\x09"
                     "\x5b\xe5\x13\x5b\xe5\x13\x07\xa1\xdd\x07\xa1\xdd\xf8\xf8\xf8\x08\x08\x08\x01"
                     "\x01\x01\x01"
                     "\x01\x01\xff\xfc\xac\xf0\x94\x44\xfc\xaa\x6a\xfc\xaa\x6a\xaf\xb1\x8d\xaf\xb1"
                     "\x8d\xab\xff"
                     "\x39\xab\xff\x39\x8b\xff\x43\x8b\xff\x43\x07\xa1\xdd\x07\xa1\xdd\xf8\xf8\xf8"
                     "\x08\x08\x08"
                     "\x01\x01\x01\x01\x01\x01\x08\x08\x08\xf1\xf1\xf1\xd4\x3c\x9a\xd4\x3c\x9a\xa4"
                     "\x26\x94\xa4"
                     "\x26\x94\xfa\xf0\x1e\xfa\xf0\x1e\xfa\xf0\x1e\xfa\xf0\x1e\x00\x36\xd4\x00\x36"
                     "\xd4\xf8\xf8"
                     "\xf8\x08\x08\x08\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\xff\xbb\xff"
                     "\xd3\x3b\x99"
                     "\xa4\x26\x94\xa4\x26\x94\xfa\xf0\x1e\xfa\xf0\x1e\xfa\xf0\x1e\xfa\xf0\x1e\x00"
                     "\x36\xd4\x00"
                     "\x36\xd4\xff\xc7\xff\x5d\x00\x25\x71\x00\x15\x71\x00\x15\x78\x00\x1e\x78\x00"
                     "\x1e\x75\x00"
                     "\x33\xff\x95\xff\xa4\x14\x9a\xa4\x14\x9a\x62\x14\xaa\x62\x14\xaa\x2e\x18\xbe"
                     "\x2e\x18\xbe"
                     "\x15\x1b\xd1\x15\x1b\xd1\x8d\x0f\x55\x8d\x0f\x55\xc9\x17\x6d\xc9\x17\x6d\xe0"
                     "\x20\x86\xe0"
                     "\x20\x86\xd5\x1d\x93\xd5\x1d\x93\xa4\x14\x9a\xa4\x14\x9a\x62\x14\xaa\x62\x14"
                     "\xaa\x2e\x18"
                     "\xbe\x2e\x18\xbe\x15\x1b\xd1\x15\x1b\xd1",
                     384)},
        {"rgb565", format_rgb565_le(),
         std::string("\x00\x00\x00\x01\x00\x00\x00\x00\x00\x10\x00\x08\x00\x00\x00\x11\x00\x00\x00"
                     "\xaf\x78\x9c"
                     "\x62\x58\xee\xc0\xc2\xc0\xc6\xc0\x70\x80\xe5\x00\x73\x03\x6b\x03\x1b\x03\x93"
                     "\x03\x73\x03"
                     "\xf3\xfe\xdf\xd7\x5e\x7f\xff\xf9\xe3\xe3\xcd\x8b\x55\x1b\xa5\x17\xda\xcc\xfc"
                     "\xff\xdf\xfe"
                     "\xcf\x2d\xe5\x68\x45\x9b\x9f\x97\x4f\x5e\xde\xa8\xb4\x41\x81\xe5\x89\xd3\x33"
                     "\xbb\xcb\x8c"
                     "\x99\xcf\x94\xcd\x54\x63\xd4\x62\xd4\xc2\x4f\xb8\x65\xaa\x69\xf1\x69\xff\x63"
                     "\x60\x6c\x62"
                     "\x63\x60\x06\x62\x86\x26\x66\x16\x26\x26\x10\x09\x14\x61\x61\x65\x62\x62\x63"
                     "\x6b\x62\x62"
                     "\x61\x6e\x62\x66\x67\x65\x6e\x62\x61\x61\x6f\x62\x65\x61\xe0\x00\x32\x98\x18"
                     "\x58\x9a\x98"
                     "\x39\xc1\x2a\xb9\xb8\x79\x78\xf9\xf8\x05\x04\x85\x84\x45\x44\xc5\xc4\x25\x24"
                     "\x85\xa4\x84"
                     "\xa5\x65\x64\x65\xe5\xe4\x15\x14\x95\x94\x55\x54\xd5\x00\x00\x00\x00\xff\xff",
                     195),
         std::string("\xf0\xfc\xf0\xf0\xfc\xf0\xb8\xec\x48\xb8\xec\x48\xd0\xe4\x50\xd0\xe4\x50\xc0"
                     "\xe4\x60\xc0"
                     "\xe4\x60\x88\xec\x78\x88\xec\x78\x48\xec\x88\x48\xec\x88\x20\xe4\x90\x20\xe4"
                     "\x90\x18\xe8"
                     "\xa8\x18\xe8\xa8\xe8\xfc\xe8\x00\x10\x00\xf8\xfc\x88\xb8\xec\x48\xd0\xe4\x50"
                     "\xd0\xe4\x50"
                     "\xc0\xe4\x60\xc0\xe4\x60\x88\xec\x78\x88\xec\x78\x48\xec\x88\x48\xec\x88\x20"
                     "\xe4\x90\x20"
                     "\xe4\x90\x18\xe8\xa8\x18\xe8\xa8\xe8\xfc\xe8\x00\x10\x00\x00\x10\x00\xe8\xfc"
                     "\xe8\xf0\xb0"
                     "\x50\xf0\xb0\x50\xe8\xac\x58\xe8\xac\x58\xa8\xb8\x78\xa8\xb8\x78\x68\xd8\x08"
                     "\x68\xd8\x08"
                     "\x40\xe4\x10\x40\xe4\x10\x00\xa4\xc0\x00\xa4\xc0\xe8\xfc\xe8\x00\x10\x00\x00"
                     "\x0c\x00\x00"
                     "\x0c\x00\xf8\xfc\xa0\xd8\x98\x38\xe8\xac\x58\xe8\xac\x58\xa8\xb8\x78\xa8\xb8"
                     "\x78\x98\xfc"
                     "\x38\x98\xfc\x38\x70\xfc\x40\x70\xfc\x40\x00\xa4\xc0\x00\xa4\xc0\xe8\xfc\xe8"
                     "\x00\x10\x00"
                     "\x00\x04\x00\x00\x04\x00\x00\x10\x00\xe8\xfc\xe8\xc0\x44\x80\xc0\x44\x80\x98"
                     "\x28\x88\x98"
                     "\x28\x88\xe8\xec\x18\xe8\xec\x18\xe8\xec\x18\xe8\xec\x18\x00\x38\xc8\x00\x38"
                     "\xc8\xe8\xfc"
                     "\xe8\x00\x10\x00\x00\x04\x00\x00\x04\x00\x00\x0c\x00\x00\x0c\x00\xf8\xc8\xf8"
                     "\xc0\x40\x80"
                     "\x98\x28\x88\x98\x28\x88\xe8\xec\x18\xe8\xec\x18\xe8\xec\x18\xe8\xec\x18\x00"
                     "\x38\xc8\x00"
                     "\x38\xc8\xf8\xd4\xf8\x48\x00\x18\x70\x00\x10\x70\x00\x10\x70\x00\x20\x70\x00"
                     "\x20\x68\x00"
                     "\x28\xf8\x9c\xf8\x98\x18\x98\x98\x18\x98\x58\x18\xa8\x58\x18\xa8\x28\x18\xb8"
                     "\x28\x18\xb8"
                     "\x08\x1c\xc8\x08\x1c\xc8\x78\x1c\x48\x80\x24\x50\xc0\x14\x60\xc0\x14\x60\xd8"
                     "\x28\x88\xd8"
                     "\x28\x88\xc0\x24\x80\xc0\x24\x80\x98\x18\x98\x98\x18\x98\x58\x18\xa8\x58\x18"
                     "\xa8\x28\x18"
                     "\xb8\x28\x18\xb8\x08\x1c\xc8\x08\x1c\xc8",
                     384)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fbs_builder f = fbs_file();
        add_preamble(&f, 16, 8, c.format);
        add_block(&f, c.update, 0);
        add_block(&f, bell(), 41);
        const captured r = capture_settings_export({write_recording("x11vnc-zywrle.fbs", f.bytes)},
                                                   all_encodings());
        EXPECT_EQ(r.err, "");
        const std::string frame = ppm_header(16, 8) + c.want;
        EXPECT_TRUE(r.out == frame + frame) << brief(r.out);
    }
}
