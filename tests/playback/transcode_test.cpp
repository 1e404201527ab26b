// Rewriting recorded server messages into the viewer's pixel format, byte for byte.
#include "playback/playback.h"
#include "playback_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <random>

namespace
{

// What transcode_server_message writes for the message at the start of the recording's
// stream, with what it printed and what it reported.
struct transcoded {
    std::string out;
    std::string err;
    bool answered = false;
    std::size_t block_left_after = 0;
    std::uint32_t block_time_after = 0;
    unsigned char next_byte = 0; // at the reader's position afterwards, when in a block
};

transcoded transcode_first(const std::string& file_format16, const std::string& client_format16,
                           const std::vector<timed_block>& blocks, int level = 0)
{
    transcoded t;
    fbs_reader reader;
    const std::string path =
        session_file("transcode.fbs", recording(1, 4, 4, file_format16, blocks));
    const int opened = fbs_open(path.c_str(), &reader);
    unlink(path.c_str()); // the mapping outlives the name
    if (opened != 0) {
        ADD_FAILURE() << "fbs_open";
        return t;
    }
    session_format file_format;
    if (read_preamble(&reader, &file_format) != 0) {
        ADD_FAILURE() << "read_preamble";
        fbs_close(&reader);
        return t;
    }
    session_format client_format = file_format;
    std::array<unsigned char, 16> wire;
    std::copy(client_format16.begin(), client_format16.end(), wire.begin());
    client_format.format = parse_pixel_format(wire);

    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    const int saved_verbosity = verbosity;
    verbosity = level;
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    t.answered = transcode_server_message(&reader, file_format, client_format.format, stream);
    std::fflush(stderr);
    t.err = testing::internal::GetCapturedStderr();
    verbosity = saved_verbosity;
    std::fclose(stream);
    t.out.assign(data, size);
    std::free(data);
    t.block_left_after = reader.block_left;
    t.block_time_after = reader.block_time;
    if (reader.block_left != 0)
        t.next_byte = reader.block_data[0];
    fbs_close(&reader);
    return t;
}

const std::string fmt32 = format_rgb888_le();
const std::string fmt16 = format_rgb565_le();

// Three colours and their pixel values in each client format, worked out by hand: each channel
// keeps its top bits.
constexpr std::uint32_t c1 = 0x123456, c2 = 0xff8001, c3 = 0x08fcc0;

struct client_case {
    const char* name;
    std::string format16;
    std::string p1, p2, p3;
};

std::vector<client_case> client_cases()
{
    const auto b = [](std::initializer_list<int> bytes) {
        std::string s;
        for (int v : bytes)
            s += static_cast<char>(v);
        return s;
    };
    return {
        {"bgr233", pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6), b({0x48}), b({0x27}),
         b({0xf8})},
        {"bgr233 big-endian", pixel_format_bytes(8, 8, true, true, 7, 7, 3, 0, 3, 6), b({0x48}),
         b({0x27}), b({0xf8})},
        {"rgb565", fmt16, b({0xaa, 0x11}), b({0x00, 0xfc}), b({0xf8, 0x0f})},
        {"rgb565 big-endian", pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0),
         b({0x11, 0xaa}), b({0xfc, 0x00}), b({0x0f, 0xf8})},
        {"rgb888", fmt32, b({0x56, 0x34, 0x12, 0}), b({0x01, 0x80, 0xff, 0}),
         b({0xc0, 0xfc, 0x08, 0})},
        {"rgb888 big-endian", pixel_format_bytes(32, 24, true, true, 255, 255, 255, 16, 8, 0),
         b({0, 0x12, 0x34, 0x56}), b({0, 0xff, 0x80, 0x01}), b({0, 0x08, 0xfc, 0xc0})},
        // Fewer than 8 bits per pixel: no whole byte per pixel, yet one byte is written for each.
        {"bgr233 in 4 bits", pixel_format_bytes(4, 4, false, true, 7, 7, 3, 0, 3, 6), b({0x48}),
         b({0x27}), b({0xf8})},
        {"bgr233 in 4 bits big-endian", pixel_format_bytes(4, 4, true, true, 7, 7, 3, 0, 3, 6),
         b({0x48}), b({0x27}), b({0xf8})},
    };
}

// A message written with a pixel function: the recording's pixels, or the client's.
struct message_case {
    const char* name;
    std::function<std::string(const std::function<std::string(int)>&)> build;
};

std::vector<message_case> message_cases()
{
    using pix = std::function<std::string(int)>;
    const auto one = [](int v) { return std::string(1, static_cast<char>(v)); };
    return {
        {"Raw 3x1",
         [](const pix& p) {
             return update_header(1) + rect_header(1, 2, 3, 1, 0) + p(1) + p(2) + p(3);
         }},
        {"Raw 0x5 and 5x0 carry no pixels",
         [](const pix& p) {
             return update_header(3) + rect_header(0, 0, 0, 5, 0) + rect_header(0, 0, 5, 0, 0) +
                    rect_header(0, 0, 1, 1, 0) + p(2);
         }},
        {"CopyRect",
         [](const pix&) {
             return update_header(1) + rect_header(1, 1, 2, 2, 1) + be16(0x0102) + be16(0x0304);
         }},
        {"RRE",
         [](const pix& p) {
             return update_header(1) + rect_header(0, 0, 4, 4, 2) + be32(2) + p(1) + p(2) +
                    be16(0) + be16(1) + be16(2) + be16(3) + p(3) + be16(3) + be16(2) + be16(1) +
                    be16(0);
         }},
        {"RRE without subrectangles",
         [](const pix& p) {
             return update_header(1) + rect_header(0, 0, 4, 4, 2) + be32(0) + p(3);
         }},
        {"CoRRE",
         [one](const pix& p) {
             return update_header(1) + rect_header(0, 0, 4, 4, 4) + be32(1) + p(2) + p(1) + one(1) +
                    one(2) + one(3) + one(1);
         }},
        {"Hextile masks",
         [one](const pix& p) {
             // 17x1: a 16x1 tile with background, foreground and one coloured subrectangle,
             // then a 1x1 raw tile. 1x17: foreground and two plain subrectangles, then an
             // empty tile.
             return update_header(2) + rect_header(0, 0, 17, 1, 5) + one(0x1e) + p(1) + p(2) +
                    one(1) + p(3) + one(0x20) + one(0x30) + one(0x01) + p(2) +
                    rect_header(0, 0, 1, 17, 5) + one(0x0c) + p(3) + one(2) + one(0x00) +
                    one(0x00) + one(0x01) + one(0x02) + one(0x00);
         }},
        {"Hextile 17x17 cut into four tiles",
         [one](const pix& p) {
             std::string m = update_header(1) + rect_header(0, 0, 17, 17, 5);
             const int sizes[4] = {16 * 16, 1 * 16, 16 * 1, 1};
             for (int t = 0; t < 4; ++t) {
                 m += one(1);
                 for (int i = 0; i < sizes[t]; ++i)
                     m += p(1 + t % 3);
             }
             return m;
         }},
        {"no rectangles", [](const pix&) { return update_header(0); }},
    };
}

TEST(Transcode, EveryEncodingIntoEveryClientFormat)
{
    const std::string recorded[4] = {"", pixel888(c1), pixel888(c2), pixel888(c3)};
    for (const client_case& cc : client_cases()) {
        const std::string served[4] = {"", cc.p1, cc.p2, cc.p3};
        for (const message_case& mc : message_cases()) {
            SCOPED_TRACE(std::string(cc.name) + ": " + mc.name);
            const std::string in = mc.build([&](int i) { return recorded[i]; });
            const std::string want = mc.build([&](int i) { return served[i]; });
            // A Bell follows in the next block: the update must end exactly where it should.
            const transcoded t = transcode_first(fmt32, cc.format16, {{in, 0}, {bell(), 77}});
            EXPECT_EQ(hex(t.out), hex(want));
            EXPECT_TRUE(t.answered);
            EXPECT_EQ(t.err, "");
            EXPECT_EQ(t.block_time_after, 77u);
            EXPECT_EQ(t.next_byte, 2);
        }
    }
}

TEST(Transcode, MessagesSplitAcrossBlocksReadAsOneStream)
{
    const std::string in =
        update_header(1) + rect_header(0, 0, 2, 1, 0) + pixel888(c1) + pixel888(c2);
    const client_case cc = client_cases()[2];
    const std::string want = update_header(1) + rect_header(0, 0, 2, 1, 0) + cc.p1 + cc.p2;
    for (std::size_t cut : {1u, 3u, 14u, 16u, 17u, 19u}) {
        SCOPED_TRACE(cut);
        const transcoded t =
            transcode_first(fmt32, cc.format16, {{in.substr(0, cut), 0}, {in.substr(cut), 5}});
        EXPECT_EQ(hex(t.out), hex(want));
        EXPECT_EQ(t.block_left_after, 0u);
    }
}

TEST(Transcode, SixteenBitRecordingServedAt32BitsDoublesEveryPixel)
{
    // White in rgb565 is 248, 252, 248 in 8-bit channels.
    const std::string white16(2, '\xff');
    std::string in = update_header(1) + rect_header(0, 0, 10, 10, 0);
    std::string want = in;
    for (int i = 0; i < 100; ++i) {
        in += white16;
        want += std::string("\xf8\xfc\xf8\x00", 4);
    }
    const transcoded t = transcode_first(fmt16, fmt32, {{in, 0}});
    EXPECT_EQ(want.size() - 16, 400u);
    EXPECT_EQ(hex(t.out), hex(want));
}

TEST(Transcode, OwnFormatKeepsChannelBitsAndClearsTheRest)
{
    // The recording's unused byte holds 0xab; served in its own format it becomes 0.
    const std::string in = update_header(1) + rect_header(0, 0, 1, 1, 0) + pixel888(c2);
    const transcoded t = transcode_first(fmt32, fmt32, {{in, 0}});
    EXPECT_EQ(hex(t.out), hex(update_header(1) + rect_header(0, 0, 1, 1, 0) +
                              std::string("\x01\x80\xff\x00", 4)));
}

TEST(Transcode, BellAndCutTextAreCopiedAndDoNotAnswerTheRequest)
{
    struct {
        const char* name;
        std::string message;
    } const cases[] = {
        {"Bell", bell()},
        {"empty cut text", cut_text("")},
        {"cut text", cut_text("clip\xff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const transcoded t = transcode_first(fmt32, fmt16, {{c.message, 0}, {bell(), 9}});
        EXPECT_EQ(hex(t.out), hex(c.message));
        EXPECT_FALSE(t.answered);
        EXPECT_EQ(t.next_byte, 2);
    }
    EXPECT_EQ(cut_text("").size(), 8u);
}

TEST(Transcode, UnknownMessagesAndEncodingsSkipTheRestOfTheBlock)
{
    const std::string raw1 = rect_header(0, 0, 1, 1, 0) + pixel888(c1);
    const client_case cc = client_cases()[2];
    struct {
        const char* name;
        std::string block;
        std::string want;
        bool answered;
        const char* err;
        bool bell_kept = true; // the Bell block after the one that held the message
    } const cases[] = {
        {"SetColourMapEntries", std::string("\x01\0\0\0\0\x01\0\0\0\0\0\0", 12), "", false,
         "Unknown RFB message\n"},
        {"type 200", std::string("\xc8\x01\x02", 3), "", false, "Unknown RFB message\n"},
        // What came before the unknown rectangle has been written and goes out.
        {"cursor pseudo-encoding", update_header(3) + raw1 + rect_header(0, 0, 2, 2, -239) + "xyz",
         update_header(3) + rect_header(0, 0, 1, 1, 0) + cc.p1 + rect_header(0, 0, 2, 2, -239),
         true, "Unknown pixel encoding (-239)\n"},
        // The rectangle's header ends its block, so the reader already stands on the next
        // block: that is the one dropped.
        {"encoding 3 at the end of its block", update_header(1) + rect_header(0, 0, 2, 2, 3),
         update_header(1) + rect_header(0, 0, 2, 2, 3), true, "Unknown pixel encoding (3)\n",
         false},
        {"encoding 6", update_header(1) + rect_header(0, 0, 2, 2, 6) + "zlib",
         update_header(1) + rect_header(0, 0, 2, 2, 6), true, "Unknown pixel encoding (6)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const transcoded t = transcode_first(fmt32, cc.format16, {{c.block, 0}, {bell(), 42}});
        EXPECT_EQ(hex(t.out), hex(c.want));
        EXPECT_EQ(t.answered, c.answered);
        EXPECT_EQ(t.err, c.err);
        if (c.bell_kept) {
            EXPECT_EQ(t.block_time_after, 42u);
            EXPECT_EQ(t.next_byte, 2);
        } else {
            EXPECT_EQ(t.block_left_after, 0u);
        }
    }
}

TEST(Transcode, RecordingThatEndsInsideAMessageIsCompletedWithZeros)
{
    const client_case cc = client_cases()[5]; // rgb888 big-endian
    const std::string in = update_header(2) + rect_header(0, 0, 2, 1, 0) + pixel888(c1);
    const transcoded t = transcode_first(fmt32, cc.format16, {{in, 0}});
    // The second pixel reads as 0, and so does the whole second rectangle: a 0x0 Raw one.
    EXPECT_EQ(hex(t.out), hex(update_header(2) + rect_header(0, 0, 2, 1, 0) + cc.p1 +
                              std::string(4, '\0') + rect_header(0, 0, 0, 0, 0)));
    EXPECT_TRUE(t.answered);
    EXPECT_EQ(t.block_left_after, 0u);
}

TEST(Transcode, VerbosityNamesTheUpdateAndEachRectangle)
{
    const std::string m = update_header(2) + rect_header(1, 2, 1, 1, 0) + pixel888(c1) +
                          rect_header(300, 4, 5, 6, 1) + be16(0) + be16(0);
    EXPECT_EQ(transcode_first(fmt32, fmt32, {{m, 0}}, 2).err, "");
    EXPECT_EQ(transcode_first(fmt32, fmt32, {{m, 0}}, 3).err, "Framebuffer update (2 rects)\n");
    EXPECT_EQ(transcode_first(fmt32, fmt32, {{m, 0}}, 4).err,
              "Framebuffer update (2 rects)\nrect 0: (1,2) 1x1 type 0\n"
              "rect 1: (300,4) 5x6 type 1\n");
}

// The converted runs must give what pixel_to_rgb and put_pixel give one pixel at a time, for
// any pair of formats and wherever the blocks are cut.
TEST(Transcode, PixelRunsMatchPixelByPixelConversion)
{
    std::mt19937 rng(20240611);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    const int bpps[] = {8, 16, 24, 32, 4, 40};
    const int maxima[] = {1, 3, 7, 31, 63, 255, 0, 2, 100, 256, 1023, 65535};
    const auto random_format = [&]() {
        return pixel_format_bytes(bpps[pick(0, 5)], 24, pick(0, 1) == 1, true, maxima[pick(0, 11)],
                                  maxima[pick(0, 11)], maxima[pick(0, 11)], pick(0, 40),
                                  pick(0, 40), pick(0, 40));
    };
    for (int round = 0; round < 300; ++round) {
        const std::string from16 = random_format();
        const std::string to16 = random_format();
        std::array<unsigned char, 16> wf, wt;
        std::copy(from16.begin(), from16.end(), wf.begin());
        std::copy(to16.begin(), to16.end(), wt.begin());
        const pixel_format from = parse_pixel_format(wf);
        const pixel_format to = parse_pixel_format(wt);
        const std::size_t pixels = static_cast<std::size_t>(pick(0, 3000));
        std::string data(pixels * static_cast<std::size_t>(from.bytes_per_pixel) +
                             static_cast<std::size_t>(pick(0, 3)),
                         '\0');
        for (char& ch : data)
            ch = static_cast<char>(pick(0, 255));
        fbs_builder f = fbs_file(1);
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min<std::size_t>(
                data.size() - at,
                static_cast<std::size_t>(pick(0, 4) == 0 ? pick(1, 7) : pick(1, 5000)));
            add_block(&f, data.substr(at, n), 0);
            at += n;
        }
        const std::string path = session_file("runs.fbs", f.bytes);
        SCOPED_TRACE(hex(from16) + " -> " + hex(to16));
        fbs_reader a, b;
        ASSERT_EQ(fbs_open(path.c_str(), &a), 0);
        ASSERT_EQ(fbs_open(path.c_str(), &b), 0);
        // Read on past the end: those pixels are zeros on both sides.
        const std::size_t count = pixels + static_cast<std::size_t>(pick(0, 2));
        char *want_data = nullptr, *got_data = nullptr;
        std::size_t want_size = 0, got_size = 0;
        std::FILE* want_stream = open_memstream(&want_data, &want_size);
        std::FILE* got_stream = open_memstream(&got_data, &got_size);
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char rgb[3];
            pixel_to_rgb(&a, from, rgb);
            put_pixel(rgb, to, want_stream);
        }
        transcode_pixels(&b, make_pixel_conversion(from, to), got_stream, count);
        std::fclose(want_stream);
        std::fclose(got_stream);
        const std::string want(want_data, want_size), got(got_data, got_size);
        std::free(want_data);
        std::free(got_data);
        EXPECT_TRUE(got == want)
            << "first difference at byte "
            << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
        EXPECT_EQ(a.block_left, b.block_left);
        if (a.block_left != 0) {
            EXPECT_EQ(a.block_data - a.map, b.block_data - b.map);
        }
        fbs_close(&a);
        fbs_close(&b);
        unlink(path.c_str());
        if (HasFailure())
            return;
    }
}

} // namespace
