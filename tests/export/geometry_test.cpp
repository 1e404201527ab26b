// Desktop resizes within a file and the size of the frames: the first screen's, with
// --all-encodings the largest screen the files reach, or --geometry's for every file; the
// picture cut or padded at the right and bottom.
#include "settings_fixtures.h"

#include <sys/resource.h>

namespace
{

std::string raw_at(int x, int y, const std::string& row)
{
    return update_head(1) + rect_head(x, y, static_cast<int>(row.size()), 1, 0) + pixels(row);
}

std::string desktop_size(int w, int h)
{
    return update_head(1) + rect_head(0, 0, w, h, -223);
}

std::string extended_desktop_size(int reason, int status, int w, int h)
{
    return update_head(1) + rect_head(reason, status, w, h, -308) + u8(1) + std::string(3, '\0') +
           be32(0) + be16(0) + be16(0) + be16(static_cast<std::uint32_t>(w)) +
           be16(static_cast<std::uint32_t>(h)) + be32(0);
}

export_settings with_geometry(int w, int h)
{
    export_settings s = all_encodings();
    s.geometry_width = static_cast<std::uint16_t>(w);
    s.geometry_height = static_cast<std::uint16_t>(h);
    return s;
}

} // namespace

TEST(ExportResize, FramesHoldTheLargestScreenAndThePictureKeepsWhatTheyCut)
{
    // Grown to 3 x 2, the picture fills frames of 3 x 2, which pad the first screen black. The
    // frames run to the recording's end at 130 ms: the fourth shows the last update again.
    const std::string path = write_recording(
        "grow.fbs", recording(2, 1,
                              {{raw_at(0, 0, "rg"), 0},
                               {desktop_size(3, 2) + raw_at(2, 1, "b") + raw_at(0, 1, "w"), 50},
                               {update_head(1) + rect_head(0, 0, 1, 1, 1) + be16(2) + be16(1), 100},
                               {bell(), 130}}));
    const captured grow = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(grow.err, "");
    EXPECT_EQ(grow.out, ppm(3, 2, {"rgk", "kkk"}) + ppm(3, 2, {"rgk", "wkb"}) +
                            ppm(3, 2, {"bgk", "wkb"}) + ppm(3, 2, {"bgk", "wkb"}));
    // Cut to --geometry's 2 x 1, the picture keeps what lies outside, and a later CopyRect
    // brings it into view.
    const captured cut = capture_settings_export({path}, with_geometry(2, 1));
    EXPECT_EQ(cut.err, "");
    EXPECT_EQ(cut.out,
              ppm(2, 1, {"rg"}) + ppm(2, 1, {"rg"}) + ppm(2, 1, {"bg"}) + ppm(2, 1, {"bg"}));

    // Shrunk, the old content stays at the top left and the frame is padded black; grown again,
    // the new area starts black.
    const std::string shrink = write_recording(
        "shrink.fbs", recording(3, 2,
                                {{update_head(1) + rect_head(0, 0, 3, 2, 0) + pixels("wwwwww"), 0},
                                 {desktop_size(1, 1), 50},
                                 {desktop_size(3, 2) + raw_at(2, 0, "r"), 90},
                                 {bell(), 130}}));
    const captured r = capture_settings_export({shrink}, all_encodings());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ppm(3, 2, {"www", "www"}) + ppm(3, 2, {"wkk", "kkk"}) +
                         ppm(3, 2, {"wkr", "kkk"}) + ppm(3, 2, {"wkr", "kkk"}));
}

TEST(ExportResize, ResizesWithinThePicturesMemoryMoveTheRows)
{
    // 3 x 2 to 2 x 3 (narrower and taller in the same bytes), then to 3 x 1 (wider and
    // shorter): what both sizes share stays in place on the screen, the rest is black. The
    // frames hold all three screens: 3 x 3.
    const std::string path = write_recording(
        "reshape.fbs", recording(3, 2,
                                 {{update_head(1) + rect_head(0, 0, 3, 2, 0) + pixels("rgbbgr"), 0},
                                  {desktop_size(2, 3), 50},
                                  {desktop_size(3, 1), 90},
                                  {bell(), 130}}));
    const captured r = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ppm(3, 3, {"rgb", "bgr", "kkk"}) + ppm(3, 3, {"rgk", "bgk", "kkk"}) +
                         ppm(3, 3, {"rgk", "kkk", "kkk"}) + ppm(3, 3, {"rgk", "kkk", "kkk"}));
}

TEST(ExportResize, ExtendedDesktopSizeResizesUnlessARequestWasRefused)
{
    struct resize_case {
        const char* name;
        int reason;
        int status;
        bool resized;
    };
    const resize_case cases[] = {
        {"a change on the server", 0, 0, true},
        {"this viewer's request granted", 1, 0, true},
        {"this viewer's request refused", 1, 3, false},
        {"another viewer's request", 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Frames of 3 x 1 show the pixel at x 2 only if the picture grew to hold it; the
        // recording lasts 41 ms, two "pal" frames.
        const std::string path = write_recording(
            "extended.fbs",
            recording(2, 1,
                      {{extended_desktop_size(c.reason, c.status, 3, 1) + raw_at(0, 0, "rgb"), 0},
                       {bell(), 41}}));
        const captured r = capture_settings_export({path}, with_geometry(3, 1));
        EXPECT_EQ(r.err, "");
        const std::string frame = ppm(3, 1, {c.resized ? "rgb" : "rgk"});
        EXPECT_EQ(r.out, frame + frame);
        // Without --geometry the frames grow with the picture, and only then.
        const captured sized = capture_settings_export({path}, all_encodings());
        EXPECT_EQ(sized.err, "");
        const std::string own = c.resized ? ppm(3, 1, {"rgb"}) : ppm(2, 1, {"rg"});
        EXPECT_EQ(sized.out, own + own);
    }
}

TEST(ExportResize, AHugeSizeIsRefusedAndThePictureStays)
{
    // Nor do the frames take the size the picture refused: they stay 2 x 1.
    const std::string path = write_recording(
        "huge-resize.fbs",
        recording(2, 1, {{desktop_size(65535, 65535) + raw_at(0, 0, "rg"), 0}, {bell(), 41}}));
    const captured r = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(r.err, path + ": desktop resize to 65535x65535 ignored: the picture would be too "
                            "large\n");
    EXPECT_EQ(r.out, ppm(2, 1, {"rg"}) + ppm(2, 1, {"rg"}));
}

TEST(ExportResize, FramesThatWouldHoldTooMuchCutTheLaterScreen)
{
    // 8193 x 1 and 1 x 8192 are small screens, but frames that hold both would have more
    // pixels than the decoder takes in one picture: the frames keep the first that fits, and
    // the file says what they cut off.
    const std::string path = write_recording(
        "narrow-and-tall.fbs", recording(2, 1,
                                         {{desktop_size(8193, 1) + raw_at(0, 0, "rg"), 0},
                                          {desktop_size(1, 8192) + raw_at(0, 0, "b"), 50},
                                          {bell(), 90}}));
    const captured r = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(r.err, path + ": the screen of 1x8192 is cut to frames of 8193x1: frames that hold "
                            "both would be too large\n");
    const std::string tall = ppm(8193, 1, {"b" + std::string(8192, 'k')});
    EXPECT_TRUE(r.out == ppm(8193, 1, {"rg" + std::string(8191, 'k')}) + tall + tall);
}

TEST(ExportResize, APictureThatCannotBeAllocatedIsNotResized)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit would break the sanitizer's own mappings";
#else
    const std::string path = write_recording(
        "no-memory.fbs",
        recording(2, 1, {{desktop_size(8000, 8000) + raw_at(0, 0, "rg"), 0}, {bell(), 41}}));
    // --geometry keeps the frames small: only the picture would need the memory.
    auto limited_export = [&] {
        // Room for 64 MB more than the process has mapped: not for the 192 MB picture.
        const std::string status = read_file("/proc/self/status");
        const std::size_t at = status.find("VmSize:");
        const rlim_t mapped = std::strtoull(status.c_str() + at + 7, nullptr, 10) * 1024;
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped + (rlim_t{64} << 20);
        setrlimit(RLIMIT_AS, &limit);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        const char* files[] = {path.c_str()};
        std::exit(export_files(files, 1, with_geometry(2, 1)));
    };
    EXPECT_EXIT(limited_export(), testing::ExitedWithCode(0),
                "^.*: desktop resize to 8000x8000 ignored: no memory for the picture\n$");
#endif
}

TEST(ExportGeometry, EveryFrameHasTheGivenSize)
{
    const std::string path = write_recording(
        "geometry.fbs",
        recording(
            3, 2,
            {{update_head(1) + rect_head(0, 0, 3, 2, 0) + pixels("rgbwyc"), 0}, {bell(), 41}}));
    struct geometry_case {
        const char* name;
        int width;
        int height;
        std::vector<std::string> want;
    };
    const geometry_case cases[] = {
        {"smaller: cut at the right and bottom", 2, 1, {"rg"}},
        {"larger: padded black", 4, 3, {"rgbk", "wyck", "kkkk"}},
        {"narrower and taller", 1, 3, {"r", "w", "k"}},
        {"the screen's own size", 3, 2, {"rgb", "wyc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool all : {false, true}) {
            export_settings s = with_geometry(c.width, c.height);
            s.all_encodings = all;
            const captured r = capture_settings_export({path}, s);
            EXPECT_EQ(r.err, "");
            // With --all-encodings a second frame runs the frames to the recording's end.
            const std::string frame = ppm(c.width, c.height, c.want);
            EXPECT_EQ(r.out, all ? frame + frame : frame);
        }
    }
    // Files of different sizes make frames of one size.
    const std::string small =
        write_recording("small.fbs", recording(1, 1, {{raw_at(0, 0, "m"), 0}, {bell(), 41}}));
    const captured two = capture_settings_export({small, path}, with_geometry(2, 2));
    EXPECT_EQ(two.out, ppm(2, 2, {"mk", "kk"}) + ppm(2, 2, {"mk", "kk"}) + ppm(2, 2, {"rg", "wy"}) +
                           ppm(2, 2, {"rg", "wy"}));
    // A resize to the given size needs no cutting at all.
    const std::string resized = write_recording(
        "to-geometry.fbs",
        recording(1, 1, {{desktop_size(2, 1) + raw_at(0, 0, "rg"), 0}, {bell(), 41}}));
    EXPECT_EQ(capture_settings_export({resized}, with_geometry(2, 1)).out,
              ppm(2, 1, {"rg"}) + ppm(2, 1, {"rg"}));
}

TEST(ExportGeometry, WithAllEncodingsTheFramesHaveTheLargestScreenOfTheFiles)
{
    // 2 x 1 and 1 x 2 make frames of 2 x 2, each file padded black at the right and bottom and
    // running to its own end (41 and 81 ms). The files that cannot be read say so once each,
    // as without --all-encodings.
    const std::string first =
        write_recording("first.fbs", recording(2, 1, {{raw_at(0, 0, "bb"), 0}, {bell(), 41}}));
    const std::string second = write_recording(
        "second.fbs",
        recording(1, 2,
                  {{update_head(1) + rect_head(0, 0, 1, 2, 0) + pixels("gg"), 0}, {bell(), 81}}));
    fbs_builder bad_protocol = fbs_file(1);
    add_block(&bad_protocol, "RFB 004.000\n");
    const std::string protocol = write_recording("protocol.fbs", bad_protocol.bytes);
    const std::string header = write_recording("header.fbs", "FBS 002.000\n");
    const std::string empty = write_recording("empty.fbs", "");
    const std::string missing = temp_path("missing.fbs");
    const captured r =
        capture_settings_export({first, missing, protocol, header, empty, second}, all_encodings());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing + ": No such file or directory\nUnknown RFB protocol\n" + header +
                         ": Incorrect FBS version\nCouldn't map input file: Invalid argument\n");
    const std::string b = ppm(2, 2, {"bb", "kk"});
    const std::string g = ppm(2, 2, {"gk", "gk"});
    EXPECT_EQ(r.out, b + b + g + g + g);
    // --geometry still sets the size.
    const captured given = capture_settings_export({first, second}, with_geometry(1, 1));
    EXPECT_EQ(given.out, ppm(1, 1, {"b"}) + ppm(1, 1, {"b"}) + ppm(1, 1, {"g"}) + ppm(1, 1, {"g"}) +
                             ppm(1, 1, {"g"}));
}

TEST(ExportGeometry, AFrameThatCannotBeAllocatedSkipsTheFile)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit would break the sanitizer's own mappings";
#else
    const std::string path =
        write_recording("frame.fbs", recording(1, 1, {{raw_at(0, 0, "r"), 0}, {bell(), 41}}));
    auto limited_export = [&] {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
        setrlimit(RLIMIT_AS, &limit);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        const char* files[] = {path.c_str()};
        export_settings s = with_geometry(65535, 65535);
        const int status = export_files(files, 1, s);
        std::fputs(status == 1 ? "|status 1" : "|status 0", stderr);
        std::exit(status);
    };
    EXPECT_EXIT(limited_export(), testing::ExitedWithCode(1),
                "^couldn't malloc framebuffer\\|status 1$");
#endif
}

TEST(ExportGeometry, WithoutOptionsTheOutputIsUnchanged)
{
    // The same recording, exported with the plain entry point and with default settings plus
    // --all-encodings, gives the same frames, and --all-encodings one more that runs them to
    // the recording's end at 130 ms.
    const std::string path = write_recording(
        "plain.fbs", recording(3, 2,
                               {{update_head(1) + rect_head(0, 0, 3, 2, 0) + pixels("rgbwyc"), 0},
                                {raw_at(1, 1, "m"), 50},
                                {bell(), 130}}));
    const captured plain = capture_export({path}, 25, 1);
    const captured all = capture_settings_export({path}, all_encodings());
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(plain.out,
              ppm(3, 2, {"rgb", "wyc"}) + ppm(3, 2, {"rgb", "wmc"}) + ppm(3, 2, {"rgb", "wmc"}));
    EXPECT_EQ(all.out, plain.out + ppm(3, 2, {"rgb", "wmc"}));
}

TEST(ExportProgram, SettingsReachTheExport)
{
    deflater z;
    const std::string update =
        update_head(1) + rect_head(0, 0, 2, 1, 16) + zrle_data(&z, u8(0) + cpixels("rb"));
    fbs_builder f = fbs_file(0);
    add_preamble(&f, 2, 1, format_rgb888_le());
    add_block(&f, update, 0);
    add_block(&f, bell(), 41);
    const std::string path = write_recording("program.fbs", f.bytes);
    // Read as blue-green-red the pixels swap colours; the frames are cut to 1 x 1, and run to
    // the recording's end at 41 ms.
    const run_result r = run_dorvane({"-x", "--framerate=pal", "--all-encodings",
                                      "--pixel-format=bgr888", "--geometry=1x1", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: FBS version 1.0 file with ambiguous pixel format\n");
    EXPECT_EQ(r.out, ppm(1, 1, {"b"}) + ppm(1, 1, {"b"}));
}
