// --pixel-format: a recording made through a viewer (FBS 001.000) decoded in the format the
// viewer chose, which its ServerInit does not tell.
#include "settings_fixtures.h"

#include "cli/values.h"

#include <random>

namespace
{

export_settings forced(const char* value)
{
    export_settings s;
    s.numerator = 25;
    s.denominator = 1;
    s.has_pixel_format = parse_pixel_format_value(value, &s.forced_format);
    EXPECT_TRUE(s.has_pixel_format) << value;
    return s;
}

std::string recording_in(const std::string& format16, int minor, int w, int h,
                         const std::string& update)
{
    fbs_builder f = fbs_file(minor);
    add_preamble(&f, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), format16);
    add_block(&f, update, 0);
    add_block(&f, bell(), 41);
    return f.bytes;
}

const std::string ambiguous = "Warning: FBS version 1.0 file with ambiguous pixel format\n";

} // namespace

TEST(ExportPixelFormat, RedAndBlueSwappedByTheViewerExportRight)
{
    // The server announced 0x00RRGGBB; the viewer (as vncsnapshot does) asked for blue in the
    // low byte, and that is what the file holds.
    const std::string bgr_pixels = std::string("\xff\0\0\0", 4) + std::string("\0\0\xff\0", 4);
    const std::string path = write_recording(
        "swapped.fbs", recording_in(format_rgb888_le(), 0, 2, 1,
                                    update_head(1) + rect_head(0, 0, 2, 1, 0) + bgr_pixels));
    const captured as_recorded = capture_export({path}, 25, 1);
    EXPECT_EQ(as_recorded.err, ambiguous);
    EXPECT_EQ(as_recorded.out, ppm(2, 1, {"br"}));
    const captured right = capture_settings_export({path}, forced("bgr888"));
    EXPECT_EQ(right.err, ambiguous);
    EXPECT_EQ(right.out, ppm(2, 1, {"rb"}));
}

TEST(ExportPixelFormat, NamedAndFullFormsDecodeAsTheirFormat)
{
    // The pixels of a file made through a viewer decode like those of a file that records the
    // same format itself. The formats as the option's documentation defines them:
    struct named_case {
        const char* value;
        std::string format16;
        int bytes;
    };
    const named_case cases[] = {
        {"rgb888", pixel_format_bytes(32, 24, false, true, 255, 255, 255, 16, 8, 0), 4},
        {"bgr888", pixel_format_bytes(32, 24, false, true, 255, 255, 255, 0, 8, 16), 4},
        {"rgb565", pixel_format_bytes(16, 16, false, true, 31, 63, 31, 11, 5, 0), 2},
        {"bgr565", pixel_format_bytes(16, 16, false, true, 31, 63, 31, 0, 5, 11), 2},
        {"bgr233", pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6), 1},
        {"16:16:be:31/63/31:11/5/0", pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0),
         2},
        {"32:24:be:255/255/255:0/8/16",
         pixel_format_bytes(32, 24, true, true, 255, 255, 255, 0, 8, 16), 4},
    };
    std::mt19937 random(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string data;
        for (int i = 0; i < 6 * c.bytes; ++i)
            data += static_cast<char>(random());
        deflater z;
        const std::string update = update_head(2) + rect_head(0, 0, 3, 1, 0) +
                                   data.substr(0, static_cast<std::size_t>(3 * c.bytes)) +
                                   rect_head(0, 1, 3, 1, 0) +
                                   data.substr(static_cast<std::size_t>(3 * c.bytes));
        const captured want = capture_export(
            {write_recording("own.fbs", recording_in(c.format16, 1, 3, 2, update))}, 25, 1);
        // The ServerInit of the viewer's file says something else, of another size even.
        const captured got = capture_settings_export(
            {write_recording("viewer.fbs", recording_in(format_rgb888_le(), 0, 3, 2, update))},
            forced(c.value));
        EXPECT_EQ(got.err, ambiguous);
        EXPECT_EQ(got.out, want.out);
    }
}

TEST(ExportPixelFormat, AFileThatRecordsItsFormatKeepsIt)
{
    const std::string path = write_recording(
        "own-format.fbs", recording_in(format_rgb888_le(), 1, 1, 1,
                                       update_head(1) + rect_head(0, 0, 1, 1, 0) + px('r')));
    const captured r = capture_settings_export({path}, forced("bgr888"));
    EXPECT_EQ(r.err,
              path + ": --pixel-format not applied: the file records its own pixel format\n");
    EXPECT_EQ(r.out, ppm(1, 1, {"r"}));
}

TEST(ExportPixelFormat, TheFramesSizeReadsTheRectanglesInTheViewersFormat)
{
    // Two 16-bit pixels, then a resize to 3 x 1: read in the server's 32-bit format, the pixels
    // would take the resize's header with them, and the frames would stay 2 x 1.
    const std::string rgb565 = std::string("\x00\xf8", 2) + std::string("\xe0\x07", 2);
    const std::string path = write_recording(
        "viewer-resize.fbs", recording_in(format_rgb888_le(), 0, 2, 1,
                                          update_head(2) + rect_head(0, 0, 2, 1, 0) + rgb565 +
                                              rect_head(0, 0, 3, 1, -223)));
    export_settings s = forced("rgb565");
    s.all_encodings = true;
    const captured r = capture_settings_export({path}, s);
    EXPECT_EQ(r.err, ambiguous);
    // Five bits of red and six of green, as the top bits of their bytes.
    const std::string frame = ppm_header(3, 1) + std::string("\xf8\0\0\0\xfc\0\0\0\0", 9);
    EXPECT_EQ(r.out, frame + frame);
}
