// Pseudo-encodings and the server messages beyond RFB 3.3 with --all-encodings, consumed byte
// for byte, and the line that counts what was not decoded.
#include "settings_fixtures.h"

#include <climits>

namespace
{

// An update whose middle rectangle is the pseudo-encoding: the raw pixels around it land only
// if it was consumed exactly.
std::string around(const std::string& pseudo_rect)
{
    return update_head(3) + rect_head(0, 0, 1, 1, 0) + px('r') + pseudo_rect +
           rect_head(1, 0, 1, 1, 0) + px('g');
}

} // namespace

TEST(ExportPseudo, EachIsConsumedExactlyAndPaintsNothing)
{
    struct pseudo_case {
        const char* name;
        std::string rect;
    };
    const pseudo_case cases[] = {
        {"RichCursor 2 x 3: pixel values, then a mask of whole bytes per row",
         rect_head(1, 1, 2, 3, -239) + pixels("wwwwww") + u8(0xc0) + u8(0x40) + u8(0x80)},
        {"RichCursor 9 x 1: two mask bytes to the row",
         rect_head(0, 0, 9, 1, -239) + pixels("wwwwwwwww") + u8(0xff) + u8(0x80)},
        {"XCursor 9 x 2: two colours, a bitmap and a mask",
         rect_head(4, 4, 9, 2, -240) + std::string("\xff\xff\xff\0\0\0", 6) +
             std::string(8, '\x55')},
        {"XCursor of no pixels has no data", rect_head(0, 0, 0, 0, -240)},
        {"cursor with alpha: raw RGBA pixels",
         rect_head(0, 0, 2, 2, -314) + be32(0) + std::string(16, '\x7f')},
        {"PointerPos", rect_head(100, 200, 0, 0, -232)},
        {"VMware cursor position", rect_head(100, 200, 0, 0, 0x574d5666)},
        {"QEMU pointer motion change", rect_head(1, 0, 0, 0, -257)},
        {"QEMU extended key event", rect_head(0, 0, 0, 0, -258)},
        {"QEMU audio", rect_head(0, 0, 0, 0, -259)},
        {"QEMU LED state: one byte", rect_head(0, 0, 0, 0, -261) + u8(7)},
        {"DesktopName: length and name", rect_head(0, 0, 0, 0, -307) + be32(4) + "desk"},
        {"ExtendedDesktopSize of the same size, two screens",
         rect_head(0, 0, 2, 1, -308) + u8(2) + std::string(3, '\0') + std::string(32, '\x01')},
        {"ContinuousUpdates", rect_head(0, 0, 0, 0, -313)},
        {"JPEG quality level", rect_head(0, 0, 0, 0, -23)},
        {"compression level", rect_head(0, 0, 0, 0, -256)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const captured r = one_frame_of(2, 1, around(c.rect));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ppm(2, 1, {"rg"}));
    }
}

TEST(ExportPseudo, LastRectEndsTheUpdate)
{
    // Servers announce 65535 rectangles and end with LastRect; the next message follows at once.
    const std::string update = update_head(65535) + rect_head(0, 0, 1, 1, 0) + px('r') +
                               rect_head(0, 0, 0, 0, -224) + update_head(1) +
                               rect_head(1, 0, 1, 1, 0) + px('g');
    const std::string path =
        write_recording("last.fbs", recording(2, 1, {{update, 0}, {bell(), 41}}));
    const captured r = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(r.err, "");
    // The recording lasts 41 ms: two "pal" frames cover it.
    EXPECT_EQ(r.out, ppm(2, 1, {"rg"}) + ppm(2, 1, {"rg"}));
}

TEST(ExportPseudo, WhatStillCannotBeDecodedKeepsTheRuleAndIsCounted)
{
    // A cursor with alpha in another inner encoding, a pseudo-encoding of unknown data and a
    // real encoding still unknown each end their update; the line at the end counts
    // them by encoding, in number order.
    fbs_builder f = fbs_file();
    add_preamble(&f, 2, 1, format_rgb888_le());
    add_block(&f, around(rect_head(0, 0, 1, 1, -314) + be32(7) + "x"), 0);
    add_block(&f, around(rect_head(0, 0, 0, 0, -311)), 0);
    add_block(&f, around(rect_head(0, 0, 1, 1, 21)), 0);
    add_block(&f, around(rect_head(0, 0, 1, 1, 21)), 0);
    add_block(&f, bell(), 41);
    const std::string path = write_recording("unknown.fbs", f.bytes);
    const captured r = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(r.err, "Unknown pixel encoding (-314)\nUnknown pixel encoding (-311)\n"
                     "Unknown pixel encoding (21)\nUnknown pixel encoding (21)\n" +
                         path +
                         ": 4 updates, 4 rectangles not decoded (encoding -314: 1, encoding "
                         "-311: 1, encoding 21: 2)\n");
    EXPECT_EQ(r.out, ppm(2, 1, {"rk"}) + ppm(2, 1, {"rk"}));

    // Beyond eight kinds the rest are summed.
    fbs_builder g = fbs_file();
    add_preamble(&g, 2, 1, format_rgb888_le());
    for (int e = 20; e < 30; ++e)
        add_block(&g, around(rect_head(0, 0, 1, 1, e)), 0);
    const std::string many = write_recording("many.fbs", g.bytes);
    const captured m = capture_settings_export({many}, all_encodings());
    EXPECT_NE(m.err.find(many + ": 10 updates, 10 rectangles not decoded (encoding 20: 1, "
                                "encoding 21: 1, encoding 22: 1, encoding 23: 1, encoding 24: 1, "
                                "encoding 25: 1, encoding 26: 1, encoding 27: 1, other "
                                "encodings: 2)\n"),
              std::string::npos)
        << m.err;

    // Without --all-encodings nothing is counted, and a clean file has no line.
    export_settings plain;
    plain.numerator = 25;
    plain.denominator = 1;
    EXPECT_EQ(capture_settings_export({path}, plain).err,
              "Unknown pixel encoding (-314)\nUnknown pixel encoding (-311)\n"
              "Unknown pixel encoding (21)\nUnknown pixel encoding (21)\n");
    EXPECT_EQ(one_frame_of(2, 1, around(rect_head(0, 0, 0, 0, -232))).err, "");
}

TEST(ExportMessages, LaterMessagesAreConsumedAndWriteNoFrames)
{
    struct message_case {
        const char* name;
        std::string message;
    };
    const message_case cases[] = {
        {"EndOfContinuousUpdates", u8(150)},
        {"Fence with a payload",
         u8(248) + std::string(3, '\0') + be32(0x80000003u) + u8(3) + "abc"},
        {"Fence without one", u8(248) + std::string(3, '\0') + be32(0) + u8(0)},
        {"xvp", u8(250) + u8(0) + u8(1) + u8(1)},
        {"QEMU audio begins", u8(255) + u8(1) + be16(1)},
        {"QEMU audio ends", u8(255) + u8(1) + be16(0)},
        {"QEMU audio data", u8(255) + u8(1) + be16(2) + be32(5) + "12345"},
        {"extended clipboard: a negative length", u8(3) + std::string(3, '\0') +
                                                      be32(static_cast<std::uint32_t>(-5)) +
                                                      std::string("\x10\0\0\0\x01", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message's block is stamped later than the first update; had it counted as an
        // update, a frame showing only the red pixel would come due at 120 ms. The fifth frame
        // runs the frames to the recording's end at 170 ms.
        const std::string path = write_recording(
            "message.fbs", recording(2, 1,
                                     {{update_head(1) + rect_head(0, 0, 1, 1, 0) + px('r'), 0},
                                      {c.message, 100},
                                      {update_head(1) + rect_head(1, 0, 1, 1, 0) + px('g'), 130},
                                      {bell(), 170}}));
        const captured r = capture_settings_export({path}, all_encodings());
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, ppm(2, 1, {"rk"}) + ppm(2, 1, {"rk"}) + ppm(2, 1, {"rg"}) +
                             ppm(2, 1, {"rg"}) + ppm(2, 1, {"rg"}));
    }
}

TEST(ExportMessages, UnknownLayoutsAndPlainExportKeepTheRule)
{
    struct rule_case {
        const char* name;
        std::string message;
        bool all;
    };
    const rule_case cases[] = {
        {"QEMU submessage of unknown layout", u8(255) + u8(2) + be16(0), true},
        {"QEMU audio operation of unknown layout", u8(255) + u8(1) + be16(3), true},
        {"gii", u8(253) + u8(1) + be16(4), true},
        {"EndOfContinuousUpdates without --all-encodings", u8(150), false},
        {"Fence without --all-encodings", u8(248) + std::string(8, '\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unknown message's block is dropped; the update in the next block is decoded.
        const std::string path = write_recording(
            "rule.fbs", recording(2, 1,
                                  {{c.message, 0},
                                   {update_head(1) + rect_head(1, 0, 1, 1, 0) + px('g'), 0},
                                   {bell(), 41}}));
        export_settings settings = all_encodings();
        settings.all_encodings = c.all;
        const captured r = capture_settings_export({path}, settings);
        EXPECT_EQ(r.err, "Unknown RFB message\n");
        // With --all-encodings a second frame runs the frames to the recording's end at 41 ms;
        // the plain export stops at the last update.
        EXPECT_EQ(r.out, c.all ? ppm(2, 1, {"kg"}) + ppm(2, 1, {"kg"}) : ppm(2, 1, {"kg"}));
    }
    // Without --all-encodings a cut text length with the top bit set is still a length: the
    // skip runs past the end of this short file.
    const std::string cut =
        u8(3) + std::string(3, '\0') + be32(0xfffffffbu) + std::string("\x10\0\0\0\x01", 5);
    const std::string path = write_recording(
        "cut-text.fbs",
        recording(
            2, 1,
            {{cut, 0}, {update_head(1) + rect_head(1, 0, 1, 1, 0) + px('g'), 0}, {bell(), 41}}));
    export_settings plain;
    plain.numerator = 25;
    plain.denominator = 1;
    const captured r = capture_settings_export({path}, plain);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}
