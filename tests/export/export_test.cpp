// Whole files: the message loop, the messages, several files, broken and hostile input, and
// the program and real video tools on the frame stream.
#include "export_fixtures.h"

#include <sys/resource.h>

#include <climits>
#include <csignal>
#include <random>
#include <sstream>

namespace
{

std::string raw_update(int x, int y, int w, int h, char colour)
{
    return update_head(1) + rect_head(x, y, w, h, 0) +
           pixels(std::string(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), colour));
}

std::string cut_text(std::string_view text)
{
    return std::string("\x03\0\0\0", 4) + be32(static_cast<std::uint32_t>(text.size())) +
           std::string(text);
}

std::string colour_map_entries()
{
    return std::string("\x01\0", 2) + be16(0) + be16(1) + be16(65535) + be16(0) + be16(0);
}

std::string frames_of(int w, int h, const std::vector<std::string>& rows, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += ppm(w, h, rows);
    return s;
}

// Standard error without the lines that other parts print at these levels: the reader's block
// trace and the recorded format.
std::string own_lines(const std::string& err)
{
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.rfind("next_packet(): ", 0) == 0 || line == "file uses format:" ||
            line.find(" RFB session") != std::string::npos || line.rfind("red ", 0) == 0)
            continue;
        kept += line + "\n";
    }
    return kept;
}

} // namespace

TEST(ExportLoop, MessagesAndWhenFramesComeDue)
{
    struct loop_case {
        const char* name;
        std::vector<std::pair<std::string, int>> blocks;
        std::string want_err;
        int frames;      // all showing want
        char want = 'r'; // the 1 x 1 picture
    };
    const std::vector<loop_case> cases = {
        {"an update ending its block takes the next block's time",
         {{raw_update(0, 0, 1, 1, 'r'), 10}, {bell(), 95}},
         "",
         2},
        {"a next block at exactly a frame moment gives none",
         {{raw_update(0, 0, 1, 1, 'r'), 0}, {bell(), 40}},
         "",
         0},
        {"an update ending inside its block takes that block's time",
         {{raw_update(0, 0, 1, 1, 'r') + bell(), 95}, {bell(), 1000}},
         "",
         2},
        {"bell and cut text never write frames",
         {{raw_update(0, 0, 1, 1, 'r'), 0}, {bell(), 30}, {cut_text("hi"), 200}, {bell(), 500}},
         "",
         0},
        {"cut text across blocks resumes right after the text",
         {{cut_text("abcdefghij").substr(0, 11), 0},
          {"defg", 0},
          {"hij" + raw_update(0, 0, 1, 1, 'r'), 0},
          {bell(), 41}},
         "",
         1},
        {"cut text longer than the file ends the stream",
         {{raw_update(0, 0, 1, 1, 'r') + bell(), 0},
          {cut_text("abc").substr(0, 4) + be32(1000), 500}},
         "",
         0},
        {"colour map entries: the rest of the block is skipped",
         {{colour_map_entries() + raw_update(0, 0, 1, 1, 'w'), 0},
          {raw_update(0, 0, 1, 1, 'r'), 0},
          {bell(), 41}},
         "Unknown RFB message\n",
         1},
        {"an unknown type skips its block at any position",
         {{raw_update(0, 0, 1, 1, 'r') + bell() + "\xff" + raw_update(0, 0, 1, 1, 'w'), 0},
          {update_head(0), 41}},
         "Unknown RFB message\n",
         1},
        {"an update of no rectangles still writes the frames due",
         {{raw_update(0, 0, 1, 1, 'r'), 0}, {update_head(0), 10}, {bell(), 95}},
         "",
         2},
        {"two updates at 10 and 95 ms: two frames of the first",
         {{raw_update(0, 0, 1, 1, 'r'), 10}, {raw_update(0, 0, 1, 1, 'g'), 95}},
         "",
         2},
        {"a pause gives a burst of the picture before it",
         {{raw_update(0, 0, 1, 1, 'r'), 0}, {raw_update(0, 0, 1, 1, 'g'), 10000}},
         "",
         249},
        {"the closing block's time ends the last update",
         {{raw_update(0, 0, 1, 1, 'r'), 0}, {"", 130}},
         "",
         3},
        {"a file ending after its preamble writes nothing", {}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const captured r =
            capture_export({write_recording("loop.fbs", recording(1, 1, c.blocks))}, 25, 1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.want_err);
        EXPECT_EQ(r.out, frames_of(1, 1, {std::string(1, c.want)}, c.frames));
    }
}

TEST(ExportLoop, UnknownEncodingDropsTheRestOfItsBlock)
{
    // The second rectangle's encoding is unknown: the first stays, the third (in the same block)
    // is dropped, and the frames due after the skip are written.
    for (std::int32_t encoding : {3, -239, 16, 6, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(encoding);
        const std::string update = update_head(3) + rect_head(0, 0, 1, 1, 0) + px('r') +
                                   rect_head(1, 0, 1, 1, encoding) + px('g') +
                                   rect_head(1, 0, 1, 1, 0) + px('w');
        const captured r = capture_export(
            {write_recording("encoding.fbs", recording(2, 1, {{update, 0}, {bell(), 41}}))}, 25, 1);
        EXPECT_EQ(r.err, "Unknown pixel encoding (" + std::to_string(encoding) + ")\n");
        EXPECT_EQ(r.out, ppm(2, 1, {"rk"}));
    }
    // A rectangle head that ends its block has already moved the reader on, so the skip drops
    // the whole next block.
    const std::string head_only =
        update_head(2) + rect_head(0, 0, 1, 1, 0) + px('r') + rect_head(1, 0, 1, 1, 3);
    const captured r = capture_export(
        {write_recording("encoding.fbs", recording(2, 1,
                                                   {{head_only, 0},
                                                    {raw_update(1, 0, 1, 1, 'g'), 50},
                                                    {raw_update(0, 0, 1, 1, 'w') + bell(), 90}}))},
        25, 1);
    EXPECT_EQ(r.err, "Unknown pixel encoding (3)\n");
    EXPECT_EQ(r.out, frames_of(2, 1, {"rk"}, 2));
}

TEST(ExportLoop, MessagesAtEachVerbosity)
{
    // Minor version 0, an update with an unknown second encoding, a Bell and a colour map in the
    // next block, then an empty update: two frames.
    const std::string path =
        write_recording("verbose.fbs", recording(2, 1,
                                                 {{update_head(2) + rect_head(0, 0, 1, 1, 0) +
                                                       px('r') + rect_head(1, 0, 1, 1, 3) + "junk",
                                                   0},
                                                  {bell() + colour_map_entries(), 41},
                                                  {update_head(0), 100}},
                                                 0));
    const std::string warning = "Warning: FBS version 1.0 file with ambiguous pixel format\n";
    const std::string format = "file uses format:\n2x1x32 little endian true color RFB session\n"
                               "red ff/16, green ff/8, blue ff/0\n";
    const std::string unknowns = "Unknown pixel encoding (3)\nUnknown RFB message\n";
    const struct {
        int level;
        std::string want;
        bool whole; // compared whole, else without the lines of other parts
    } cases[] = {
        {0, warning + unknowns, true},
        {1, warning + format + unknowns, true},
        {2,
         warning + format + "Unknown pixel encoding (3)\nEncoded frame 1\nUnknown RFB message\n" +
             "Encoded frame 2\n",
         true},
        {3,
         warning + "Framebuffer update (2 rects)\nUnknown pixel encoding (3)\nEncoded frame 1\n" +
             "Unknown RFB message\nFramebuffer update (0 rects)\nEncoded frame 2\n",
         false},
        {4,
         warning + "Framebuffer update (2 rects)\nrect 0: (0,0) 1x1 type 0\n" +
             "rect 1: (1,0) 1x1 type 3\nUnknown pixel encoding (3)\nEncoded frame 1\n" +
             "Unknown RFB message\nFramebuffer update (0 rects)\nEncoded frame 2\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        const captured r = capture_export({path}, 25, 1, c.level);
        EXPECT_EQ(c.whole ? r.err : own_lines(r.err), c.want);
        EXPECT_EQ(r.out, frames_of(2, 1, {"rk"}, 2));
    }
}

TEST(ExportFiles, SeveralFilesFollowOneAnotherAndFailuresGiveStatusOne)
{
    const std::string first = write_recording(
        "first.fbs", recording(2, 1, {{raw_update(0, 0, 2, 1, 'b'), 0}, {bell(), 41}}));
    const std::string second = write_recording(
        "second.fbs", recording(1, 2, {{raw_update(0, 0, 1, 2, 'g'), 0}, {bell(), 81}}));
    fbs_builder bad_protocol = fbs_file(1);
    add_block(&bad_protocol, "RFB 004.000\n");
    const std::string protocol = write_recording("protocol.fbs", bad_protocol.bytes);
    const std::string header = write_recording("header.fbs", "FBS 002.000\n");
    const std::string empty = write_recording("empty.fbs", "");
    const std::string missing = temp_path("missing.fbs");

    const std::string both = ppm(2, 1, {"bb"}) + frames_of(1, 2, {"g", "g"}, 2);
    const captured ok = capture_export({first, second}, 25, 1);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.out, both);

    const captured bad = capture_export({first, missing, protocol, header, empty, second}, 25, 1);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, missing + ": No such file or directory\nUnknown RFB protocol\n" + header +
                           ": Incorrect FBS version\nCouldn't map input file: Invalid argument\n");
    EXPECT_EQ(bad.out, both);

    // Each file counts its own frames.
    const captured counted = capture_export({first, second}, 25, 1, 2);
    EXPECT_EQ(own_lines(counted.err), "Encoded frame 1\nEncoded frame 1\nEncoded frame 2\n");
}

TEST(ExportFiles, InvalidFrameRateWritesNoFramesAndSaysSoOnce)
{
    const std::string path = write_recording(
        "rate.fbs",
        recording(1, 1, {{raw_update(0, 0, 1, 1, 'r'), 0}, {colour_map_entries(), 5000}}));
    const struct {
        std::int32_t numerator, denominator;
    } cases[] = {{25, 0}, {25, -1}, {-1, 1}, {0, 0}, {INT_MIN, INT_MIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.numerator) + "/" + std::to_string(c.denominator));
        const captured r = capture_export({path, path}, c.numerator, c.denominator);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The decoding still runs, so each file's own faults are still reported.
        EXPECT_EQ(r.err, "Invalid frame rate " + std::to_string(c.numerator) + "/" +
                             std::to_string(c.denominator) +
                             ": the denominator must be positive and the numerator not negative;"
                             " no frames will be written\nUnknown RFB message\n"
                             "Unknown RFB message\n");
    }
}

TEST(ExportFiles, ScreenOfNoPixelsGivesHeaderOnlyFrames)
{
    const std::string path =
        write_recording("flat.fbs", recording(0, 3,
                                              {{raw_update(0, 0, 2, 2, 'r') + update_head(1) +
                                                    rect_head(0, 0, 2, 2, 1) + be16(0) + be16(1),
                                                0},
                                               {bell(), 81}}));
    const captured r = capture_export({path}, 25, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "P6 0 3 255\nP6 0 3 255\n");
}

TEST(ExportFiles, PictureThatCannotBeAllocatedSkipsTheFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit would break the sanitizer's own mappings";
#else
    const std::string huge =
        write_recording("huge.fbs", recording(65535, 65535, {{raw_update(0, 0, 1, 1, 'r'), 0}}));
    const std::string small = write_recording(
        "small.fbs", recording(1, 1, {{raw_update(0, 0, 1, 1, 'r'), 0}, {bell(), 41}}));
    auto limited_export = [&] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
        setrlimit(RLIMIT_AS, &limit);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        std::vector<const char*> files{huge.c_str(), small.c_str()};
        export_settings pal;
        pal.numerator = 25;
        pal.denominator = 1;
        const int status = export_files(files.data(), 2, pal);
        std::fputs(status == 1 ? "|status 1" : "|status 0", stderr);
        std::exit(status);
    };
    EXPECT_EXIT(limited_export(), testing::ExitedWithCode(1),
                "^couldn't malloc framebuffer\\|status 1$");
#endif
}

namespace
{

// A small recording that touches every message, every encoding and each Hextile flag.
std::string every_kind_of_message()
{
    const std::string hextile = update_head(1) + rect_head(1, 1, 20, 18, 5) + u8(2) + px('b') +
                                u8(1) + pixels(std::string(4 * 16, 'g')) + u8(4 | 8) + px('r') +
                                u8(2) + u8(0x00) + u8(0x11) + u8(0x33) + u8(0x00) + u8(8 | 16) +
                                u8(1) + px('y') + u8(0x12) + u8(0x21);
    return recording(24, 20,
                     {{raw_update(0, 0, 3, 2, 'w') + bell(), 0},
                      {update_head(2) + rect_head(2, 2, 5, 4, 2) + be32(1) + px('c') + px('m') +
                           be16(1) + be16(1) + be16(2) + be16(2) + rect_head(10, 0, 6, 6, 4) +
                           be32(1) + px('o') + px('e') + u8(1) + u8(1) + u8(3) + u8(3),
                       50},
                      {cut_text("clipboard"), 60},
                      {hextile, 100},
                      {update_head(1) + rect_head(4, 4, 10, 10, 1) + be16(0) + be16(0), 190},
                      {colour_map_entries(), 200},
                      {raw_update(20, 16, 8, 8, 'r'), 260},
                      {"", 300}});
}

void expect_whole_frames(const captured& r)
{
    std::vector<std::string> frames;
    EXPECT_TRUE(split_frames(r.out, &frames)) << r.out.size() << " bytes";
}

} // namespace

TEST(ExportSafety, EveryTruncationExportsWholeFrames)
{
    const std::string whole = every_kind_of_message();
    const captured full = capture_export({write_recording("whole.fbs", whole)}, 25, 1);
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(full.out, &frames));
    ASSERT_EQ(frames.size(), 7u);
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE("first " + std::to_string(n) + " bytes");
        const captured r =
            capture_export({write_recording("cut.fbs", whole.substr(0, n))}, 25, 1, 4);
        expect_whole_frames(r);
        if (HasFailure())
            return;
    }
}

TEST(ExportSafety, GarbageAfterThePreambleExportsWithoutHarm)
{
    std::vector<std::string> files;
    // Rectangles of the largest size in each encoding, cut off by the end of the stream.
    for (std::int32_t encoding : {0, 1, 2, 4, 5}) {
        files.push_back(recording(7, 5,
                                  {{update_head(65535) + rect_head(0, 0, 65535, 65535, encoding) +
                                        be32(0xffffffffu) + u8(0x1f),
                                    3000}}));
    }
    // Seeded random blocks, most of them starting with a real message type.
    std::mt19937 random(1234);
    for (int file = 0; file < 60; ++file) {
        std::vector<std::pair<std::string, int>> blocks;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int b = 0; b < count; ++b) {
            std::string data(1 + random() % 200, '\0');
            for (auto& c : data)
                c = static_cast<char>(random() % 4 == 0 ? random() % 6 : random());
            const unsigned char types[] = {0, 0, 0, 2, 3, 1, 0xff};
            data[0] = static_cast<char>(types[random() % 7]);
            blocks.emplace_back(data, static_cast<int>(random() % 3000));
        }
        files.push_back(recording(13 + file % 7, 9 + file % 5, blocks));
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        const captured r = capture_export({write_recording("garbage.fbs", files[i])}, 25, 1, 4);
        EXPECT_EQ(r.status, 0);
        expect_whole_frames(r);
    }
}

TEST(ExportProgram, ExportsThroughTheCommandLine)
{
    const std::string first = write_recording(
        "first.fbs", recording(2, 1, {{raw_update(0, 0, 2, 1, 'b'), 0}, {bell(), 41}}));
    const std::string second = write_recording(
        "second.fbs", recording(1, 2, {{raw_update(0, 0, 1, 2, 'g'), 0}, {bell(), 81}}));
    const run_result ok = run_dorvane({"-x", "--framerate=pal", first, second});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(ok.out, ppm(2, 1, {"bb"}) + frames_of(1, 2, {"g", "g"}, 2));

    // ntsc is the default: 41 ms holds one frame moment (33.4 ms), 81 ms two.
    const run_result ntsc = run_dorvane({"-x", first, "-v", "-v"});
    EXPECT_EQ(ntsc.status, 0);
    EXPECT_EQ(ntsc.out, ppm(2, 1, {"bb"}));
    EXPECT_EQ(own_lines(ntsc.err), "Encoded frame 1\n");

    const std::string missing = temp_path("missing.fbs");
    const run_result bad = run_dorvane({"-x", "--framerate=pal", missing, first});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, missing + ": No such file or directory\n");
    EXPECT_EQ(bad.out, ppm(2, 1, {"bb"}));

    const run_result rate = run_dorvane({"-x", "--framerate=25/0", first});
    EXPECT_EQ(rate.status, 0);
    EXPECT_EQ(rate.out, "");
    EXPECT_EQ(rate.err, "Invalid frame rate 25/0: the denominator must be positive and the "
                        "numerator not negative; no frames will be written\n");
}

TEST(ExportProgram, VideoToolsReadTheFrameStream)
{
    REQUIRE_PEER("ffmpeg");
    REQUIRE_PEER("ffprobe");
    // 25 frames a second: 2 frames of red (before 100 ms), 22 of green (before 1000 ms), then
    // 6 of blue up to the closing block at 1234 ms.
    const std::string path =
        write_recording("video.fbs", recording(64, 48,
                                               {{raw_update(0, 0, 64, 48, 'r'), 0},
                                                {raw_update(0, 0, 64, 48, 'g'), 100},
                                                {raw_update(8, 8, 48, 32, 'b'), 1000},
                                                {"", 1234}}));
    const run_result exported = run_dorvane({"-x", "--framerate=pal", path});
    ASSERT_EQ(exported.status, 0);
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(exported.out, &frames));
    ASSERT_EQ(frames.size(), 30u);

    // A peer that stops reading early must fail the test, not kill it with SIGPIPE.
    struct ignore_sigpipe {
        void (*saved)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~ignore_sigpipe() { std::signal(SIGPIPE, saved); }
    } const quiet;
    // ffprobe takes no codec option for its input; ppm_pipe is image2pipe for P6 frames.
    const run_result probe =
        run_program({"ffprobe", "-v", "error", "-f", "ppm_pipe", "-count_frames", "-select_streams",
                     "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", "pipe:0"},
                    exported.out);
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "30\n");

    const run_result decoded =
        run_program({"ffmpeg", "-v", "error", "-f", "image2pipe", "-c:v", "ppm", "-i", "pipe:0",
                     "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                    exported.out);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    std::string want;
    for (const auto& f : frames)
        want += f;
    EXPECT_TRUE(decoded.out == want) << decoded.out.size() << " bytes of " << want.size();
    EXPECT_EQ(frames[1], picture_bytes(std::vector<std::string>(48, std::string(64, 'r'))));
    EXPECT_EQ(frames[2], picture_bytes(std::vector<std::string>(48, std::string(64, 'g'))));
}
