// --pointer: cursor shapes of each encoding, positions from the file's rectangles and from an
// input log, composited onto the frames and checked against a compositor of the test's own.
#include "export_fixtures.h"

#include "export/pointer.h"

#include <algorithm>
#include <array>

namespace
{

struct shape_model {
    int w = 0, h = 0, hot_x = 0, hot_y = 0;
    std::vector<std::array<int, 4>> rgba; // premultiplied
};

// The pixel bytes of the picture with the shape's hotspot at (x, y), blended as premultiplied
// alpha.
std::string composite(std::vector<rgb_colour> picture, int width, int height, const shape_model& s,
                      int x, int y)
{
    for (int r = 0; r < s.h; ++r) {
        for (int c = 0; c < s.w; ++c) {
            const int px_x = x - s.hot_x + c;
            const int px_y = y - s.hot_y + r;
            if (px_x < 0 || px_y < 0 || px_x >= width || px_y >= height)
                continue;
            const auto& v = s.rgba[static_cast<std::size_t>(r * s.w + c)];
            rgb_colour& d = picture[static_cast<std::size_t>(px_y * width + px_x)];
            for (int i = 0; i < 3; ++i)
                d[i] = static_cast<unsigned char>(v[i] + (d[i] * (255 - v[3]) + 127) / 255);
        }
    }
    std::string out;
    for (const rgb_colour& c : picture)
        out.append(reinterpret_cast<const char*>(c.data()), 3);
    return out;
}

std::array<int, 4> opaque(char c)
{
    const rgb_colour v = colour_of(c);
    return {v[0], v[1], v[2], 255};
}

} // namespace

TEST(ExportPointer, EachCursorEncodingIsDrawnAtTheFilesAndTheLogsPositions)
{
    // An 8 x 6 blue screen; a RichCursor with PointerPos at 100 ms, an XCursor with VMware's
    // position at 300 ms, a cursor with alpha at 500 ms, and a closing Bell at 800 ms. The log
    // moves the pointer at 400 and 600 ms of the recording.
    const std::string rich = rect_head(1, 0, 2, 2, -239) + pixels("rgwy") + u8(0xc0) + u8(0x80);
    const std::string xcursor = rect_head(0, 0, 3, 1, -240) + u8(255) + u8(0) + u8(0) + u8(0) +
                                u8(255) + u8(0) + u8(0xa0) + u8(0xe0);
    const std::string alpha =
        rect_head(0, 0, 1, 1, -314) + be32(0) + u8(64) + u8(0) + u8(0) + u8(128);
    const std::string path = write_recording(
        "pointer.fbs",
        recording(8, 6,
                  {{update_head(1) + rect_head(0, 0, 8, 6, 0) + pixels(std::string(48, 'b')), 10},
                   {update_head(2) + rich + rect_head(2, 2, 0, 0, -232), 100},
                   {update_head(2) + xcursor + rect_head(5, 3, 0, 0, 0x574d5666), 300},
                   {update_head(1) + alpha, 500},
                   {bell(), 800}}));
    const std::string base = path.substr(path.rfind('/') + 1);
    const std::string log = temp_path("pointer.rfm");
    write_file(log, "RFM 001.000\nshared\n# Screen recording began 50ms before: " + base +
                        "\npointer 1 4 delay 350ms\n# At 500ms from start\npointer 6 5 delay "
                        "200ms\n");

    const shape_model shapes[3] = {
        {2, 2, 1, 0, {opaque('r'), opaque('g'), opaque('w'), {0, 0, 0, 0}}},
        {3, 1, 0, 0, {opaque('r'), opaque('g'), opaque('r')}},
        {1, 1, 0, 0, {{64, 0, 0, 128}}},
    };
    const std::vector<rgb_colour> blue(48, colour_of('b'));
    std::vector<std::string> want;
    // The frames run to the closing block, so the last one is at 800 ms.
    for (int k = 1; 40 * k <= 800; ++k) {
        const int m = 40 * k;
        const int shape = m >= 500 ? 2 : m >= 300 ? 1 : 0;
        int x = 2, y = 2;
        if (m >= 600) {
            x = 6, y = 5;
        } else if (m >= 400) {
            x = 1, y = 4;
        } else if (m >= 300) {
            x = 5, y = 3;
        }
        want.push_back(m < 100 ? composite(blue, 8, 6, {}, 0, 0)
                               : composite(blue, 8, 6, shapes[shape], x, y));
    }

    const run_result r =
        run_dorvane({"-x", "--framerate=pal", "--pointer", "--input-log=" + log, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(r.out, &frames));
    ASSERT_EQ(frames.size(), want.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(frames[i] == want[i]) << "frame " << i + 1;

    // Without the log the file's own positions hold; without --pointer nothing is drawn, and
    // the frames are those of --all-encodings.
    const run_result file_only = run_dorvane({"-x", "--framerate=pal", "--pointer", path});
    frames.clear();
    ASSERT_TRUE(split_frames(file_only.out, &frames));
    ASSERT_EQ(frames.size(), want.size());
    EXPECT_TRUE(frames[14] == composite(blue, 8, 6, shapes[2], 5, 3));
    const run_result plain = run_dorvane({"-x", "--framerate=pal", "--all-encodings", path});
    frames.clear();
    ASSERT_TRUE(split_frames(plain.out, &frames));
    for (const std::string& f : frames)
        EXPECT_TRUE(f == composite(blue, 8, 6, {}, 0, 0));
}

TEST(ExportPointer, AFileWithoutCursorShapesGetsNoPointer)
{
    // The server drew the pointer itself: positions alone draw nothing. Both run to the
    // recording's end, as --all-encodings does.
    const std::string path =
        write_recording("noshape.fbs", recording(2, 1,
                                                 {{update_head(2) + rect_head(0, 0, 2, 1, 0) +
                                                       pixels("rg") + rect_head(1, 0, 0, 0, -232),
                                                   10},
                                                  {bell(), 200}}));
    EXPECT_EQ(run_dorvane({"-x", "--framerate=pal", "--pointer", "--all-encodings", path}).out,
              run_dorvane({"-x", "--framerate=pal", "--all-encodings", path}).out);
}

TEST(ExportPointer, LogsThatCannotBeLinedUpAreRefused)
{
    const std::string path = write_recording(
        "refused.fbs",
        recording(1, 1, {{update_head(1) + rect_head(0, 0, 1, 1, 0) + px('r'), 10}}));
    const std::string events = temp_path("events.rfm");
    write_file(events, "RFM 001.000\nshared\npointer 1 1 delay 20ms\n");
    const run_result r = run_dorvane({"-x", "--pointer", "--input-log=" + events, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--input-log=" + events +
                         ": no line ties this log to a screen recording; only a log that -r "
                         "--input-log wrote can be lined up with one\n");

    // A log written beside another file is used, with a word about it.
    const std::string other = temp_path("other.rfm");
    write_file(other, "RFM 001.000\nshared\n# Screen recording began 5ms before: other.fbs\n");
    const run_result warned = run_dorvane({"-x", "--pointer", "--input-log=" + other, path});
    EXPECT_EQ(warned.status, 0);
    EXPECT_EQ(warned.err,
              "--input-log=" + other + ": written beside other.fbs, used with " + path + "\n");

    // One log per file, in order.
    const run_result counted = run_dorvane({"-x", "--input-log=" + events, path, path});
    EXPECT_EQ(counted.status, 1);
    EXPECT_EQ(counted.err, "--input-log=" + events +
                               ": 1 input logs for 2 files; give one log per file, in the order "
                               "of the files\n");
}

TEST(ExportPointer, CursorShapesDecodeIndependentlyOfTheExport)
{
    // A 16-bit RichCursor of 9 x 1: the mask's row takes two bytes.
    pixel_format f;
    f.bits_per_pixel = 16;
    f.bytes_per_pixel = 2;
    f.depth = 16;
    f.true_colour = 1;
    f.red_max = 31;
    f.green_max = 63;
    f.blue_max = 31;
    f.red_bits = 5;
    f.green_bits = 6;
    f.blue_bits = 5;
    f.red_shift = 11;
    f.green_shift = 5;
    f.blue_shift = 0;
    std::vector<unsigned char> data(9 * 2 + 2, 0);
    data[16] = 0x1f; // the last pixel pure blue, little-endian
    data[18] = 0x00;
    data[19] = 0x80; // only the ninth pixel shows
    ASSERT_EQ(cursor_data_size(encoding_rich_cursor, 9, 1, f), data.size());
    cursor_shape s;
    decode_cursor_shape(encoding_rich_cursor, data.data(), 9, 1, 20, 0, f, &s);
    EXPECT_EQ(s.hot_x, 8); // kept inside the shape
    unsigned char blue[3];
    value_to_rgb(0x1f, f, blue);
    EXPECT_EQ(s.rgba[8 * 4 + 2], blue[2]);
    EXPECT_EQ(s.rgba[8 * 4 + 3], 255);
    EXPECT_EQ(s.rgba[0 * 4 + 3], 0);
}
