// Real viewers watching played-back recordings: vncsnapshot, xtigervncviewer under Xvfb and
// gvnccapture. Each must show the picture that the export of the same recording gives.
//
// Viewer habits worth knowing: xtigervncviewer has no CoRRE decoder and shows a menu-key hint
// over the picture unless -MenuKey is empty; gvnccapture saves its picture after the first
// rectangle and decodes it as 32-bit whatever the server announced; vncsnapshot asks for red
// and blue in each other's place and saves a JPEG, so it is compared with a tolerance.
#include "scene.h"
#include "support/viewers.h"
#include "support/xpeers.h"

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

// ---- recordings with a known picture ----------------------------------------------------------

const rgb palette[] = {{255, 0, 0},    {0, 255, 0},    {0, 0, 255},     {255, 255, 0},
                       {0, 255, 255},  {255, 0, 255},  {255, 255, 255}, {128, 64, 32},
                       {16, 128, 200}, {96, 200, 120}, {0, 0, 0}};

rgb colour(int k)
{
    return palette[static_cast<std::size_t>(k) % std::size(palette)];
}

// Hextile tiles in turn: background only; background, foreground and plain subrectangles;
// background and coloured subrectangles; coloured subrectangles on the background carried
// over from the tile before (as the protocol has it); raw.
void add_hextile(scene* s, int x, int y, int w, int h)
{
    s->rects += rect_header(x, y, w, h, 5);
    const auto byte = [](int v) { return std::string(1, static_cast<char>(v)); };
    int k = 0;
    rgb bg{};
    for (int ty = 0; ty < h; ty += 16) {
        for (int tx = 0; tx < w; tx += 16, ++k) {
            const int tw = std::min(16, w - tx);
            const int th = std::min(16, h - ty);
            const int px = x + tx;
            const int py = y + ty;
            const auto sub = [&](int sx, int sy, int sw, int sh) {
                return byte(sx << 4 | sy) + byte((sw - 1) << 4 | (sh - 1));
            };
            switch (k % 5) {
            case 0:
                bg = colour(k);
                s->rects += byte(2) + pixel(*s, bg);
                paint(s, px, py, tw, th, bg);
                break;
            case 1: {
                bg = colour(k);
                const rgb fg = colour(k + 3);
                s->rects += byte(2 | 4 | 8) + pixel(*s, bg) + pixel(*s, fg) + byte(2) +
                            sub(0, 0, std::max(1, tw / 2), std::max(1, th / 2)) +
                            sub(tw - 1, th - 1, 1, 1);
                paint(s, px, py, tw, th, bg);
                paint(s, px, py, std::max(1, tw / 2), std::max(1, th / 2), fg);
                paint(s, px + tw - 1, py + th - 1, 1, 1, fg);
                break;
            }
            case 2:
                bg = colour(k);
                s->rects += byte(2 | 8 | 16) + pixel(*s, bg) + byte(3) + pixel(*s, colour(k + 1)) +
                            sub(0, th - 1, tw, 1) + pixel(*s, colour(k + 2)) +
                            sub(tw / 2, 0, 1, th) + pixel(*s, colour(k + 4)) +
                            sub(1 % tw, 1 % th, 1, 1);
                paint(s, px, py, tw, th, bg);
                paint(s, px, py + th - 1, tw, 1, colour(k + 1));
                paint(s, px + tw / 2, py, 1, th, colour(k + 2));
                paint(s, px + 1 % tw, py + 1 % th, 1, 1, colour(k + 4));
                break;
            case 3:
                s->rects += byte(8 | 16) + byte(1) + pixel(*s, colour(k + 5)) +
                            sub(tw / 4, th / 4, std::max(1, tw / 2), std::max(1, th / 2));
                paint(s, px, py, tw, th, bg);
                paint(s, px + tw / 4, py + th / 4, std::max(1, tw / 2), std::max(1, th / 2),
                      colour(k + 5));
                break;
            default:
                s->rects += byte(1);
                for (int row = py; row < py + th; ++row)
                    for (int col = px; col < px + tw; ++col) {
                        s->rects += pixel(*s, gradient(col, row));
                        paint(s, col, row, 1, 1, gradient(col, row));
                    }
                break;
            }
        }
    }
    ++s->count;
}

// One rectangle: the whole screen in Hextile, 32-bit (what gvnccapture can take).
scene hextile_scene()
{
    scene s;
    add_hextile(&s, 0, 0, screen_w, screen_h);
    return s;
}

// Every encoding in one 16-bit update; CoRRE only for viewers that decode it.
scene mixed_scene16(bool with_corre)
{
    scene s;
    s.sixteen = true;
    add_raw(&s, 0, 0, screen_w, screen_h);
    add_rre(&s, false, 16, 16, 96, 64, {255, 0, 0},
            {{8, 8, 20, 20, {0, 255, 0}},
             {40, 30, 50, 30, {0, 0, 255}},
             {0, 0, 1, 1, {255, 255, 255}}});
    if (with_corre)
        add_rre(&s, true, 128, 16, 64, 64, {255, 255, 0},
                {{4, 4, 8, 50, {0, 0, 0}}, {30, 10, 20, 20, {80, 160, 240}}});
    add_hextile(&s, 16, 100, 200, 100);
    add_copyrect(&s, 230, 100, 80, 60, 16, 16);
    add_raw(&s, 317, 237, 3, 3);
    return s;
}

// The recording of one update, and an empty update after it: far off for the viewers, so that
// the session stays open while they look, and soon after for the export, whose frames then
// show the picture after the first update.
std::string scene_recording(const scene& s, std::uint32_t tail_ms)
{
    const std::string format = s.sixteen ? format_rgb565_le() : format_rgb888_le();
    return recording(1, screen_w, screen_h, format,
                     {{update_header(s.count) + s.rects, 0}, {update_header(0), tail_ms}});
}

testing::AssertionResult exported_picture(const scene& s, ppm_image* out)
{
    const std::string path = session_file("export.fbs", scene_recording(s, 100));
    const run_result r = run_dorvane({"-x", "--framerate=pal", path});
    std::vector<ppm_image> frames;
    if (r.status != 0 || !parse_ppm_stream(r.out, &frames) || frames.empty())
        return testing::AssertionFailure() << "no frames exported: " << r.err;
    *out = frames.back();
    return testing::AssertionSuccess();
}

// ---- the program serving one viewer -----------------------------------------------------------

struct served {
    peer_process program;
    int display = -1;
};

testing::AssertionResult serve(served* sv, const scene& s)
{
    const std::string path = session_file("viewer.fbs", scene_recording(s, 60000));
    sv->display = free_display(60);
    spawn_options opts;
    opts.pipe_err = true;
    sv->program = spawn_dorvane({"-p", ":" + std::to_string(sv->display), path}, opts);
    if (wait_listening(5900 + sv->display))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "playback is not listening";
}

// The viewer has left: the program ends normally, having said nothing.
void expect_clean_end(served* sv)
{
    EXPECT_EQ(wait_process(&sv->program, 10000), 0);
    EXPECT_EQ(read_until_eof(sv->program.err, 2000), "");
}

testing::AssertionResult same_picture(const ppm_image& seen, const ppm_image& want, int tolerance,
                                      long allowed_outliers = 0)
{
    long differing = 0;
    const int worst = image_difference(seen, want, tolerance, &differing);
    if (worst < 0)
        return testing::AssertionFailure() << "size " << seen.width << "x" << seen.height;
    if (differing > allowed_outliers)
        return testing::AssertionFailure() << differing << " pixels differ by more than "
                                           << tolerance << " (worst " << worst << ")";
    return testing::AssertionSuccess();
}

class RealViewers : public testing::Test
{
  protected:
    // One X server for the viewers that need a screen.
    static void TearDownTestSuite() { stop_shared_xvfb(); }
    static x_server* screen() { return shared_xvfb(); }
};

TEST_F(RealViewers, VncsnapshotShowsBothRecordings)
{
    REQUIRE_PEER("vncsnapshot");
    struct {
        const char* name;
        scene s;
    } const cases[] = {
        {"32-bit Hextile", hextile_scene()},
        {"16-bit, every encoding", mixed_scene16(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ppm_image want;
        ASSERT_TRUE(exported_picture(c.s, &want));
        ASSERT_TRUE(same_picture(want, picture_of(c.s), 0)) << "the export is not the picture";
        served sv;
        ASSERT_TRUE(serve(&sv, c.s));
        const std::string jpeg = temp_path("snapshot.jpg");
        const run_result shot =
            run_program({"vncsnapshot", "-quiet", "-allowblank", "-quality", "100",
                         "127.0.0.1:" + std::to_string(sv.display), jpeg},
                        {}, 30000);
        ASSERT_EQ(shot.status, 0) << shot.err;
        ppm_image seen;
        ASSERT_TRUE(load_image(jpeg, &seen));
        // JPEG blurs the one-pixel details of the tiles a little.
        EXPECT_TRUE(same_picture(seen, want, 40, screen_w * screen_h / 100));
        expect_clean_end(&sv);
    }
}

TEST_F(RealViewers, TigervncViewerShowsBothRecordingsExactly)
{
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    x_server* x = screen();
    ASSERT_NE(x, nullptr) << "Xvfb did not start";
    struct {
        const char* name;
        scene s;
    } const cases[] = {
        {"32-bit Hextile", hextile_scene()},
        {"16-bit, every encoding it decodes", mixed_scene16(false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ppm_image want;
        ASSERT_TRUE(exported_picture(c.s, &want));
        ASSERT_TRUE(same_picture(want, picture_of(c.s), 0)) << "the export is not the picture";
        served sv;
        ASSERT_TRUE(serve(&sv, c.s));
        spawn_options quiet;
        peer_process viewer = spawn_on_display(
            x->display,
            {"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0", "-RemoteResize=0",
             "-SendClipboard=0", "-SendPrimary=0", "-AcceptClipboard=0", "-ViewOnly",
             "-MenuKey=", "-geometry", "+0+0", "127.0.0.1::" + std::to_string(5900 + sv.display)},
            quiet);
        const run_result found = run_on_display(
            x->display,
            {"xdotool", "search", "--sync", "--onlyvisible", "--limit", "1", "--name", "TigerVNC$"},
            15000);
        const std::string window = found.out.substr(0, found.out.find('\n'));
        ASSERT_FALSE(window.empty()) << "no viewer window";
        // The picture arrives soon after the window; look until it is there.
        ppm_image seen;
        bool same = false;
        for (int tries = 0; tries < 50 && !same; ++tries) {
            if (tries > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            same = window_picture(x->display, window, &seen) && same_picture(seen, want, 0);
        }
        EXPECT_TRUE(same_picture(seen, want, 0));
        stop_process(&viewer);
        expect_clean_end(&sv);
    }
}

TEST_F(RealViewers, GvnccaptureSavesTheHextileRecordingExactly)
{
    REQUIRE_PEER("gvnccapture");
    const scene s = hextile_scene();
    ppm_image want;
    ASSERT_TRUE(exported_picture(s, &want));
    served sv;
    ASSERT_TRUE(serve(&sv, s));
    const std::string png = temp_path("capture.png");
    const run_result shot = run_program(
        {"gvnccapture", "-q", "127.0.0.1:" + std::to_string(sv.display), png}, {}, 30000);
    ASSERT_EQ(shot.status, 0) << shot.err;
    ppm_image seen;
    ASSERT_TRUE(load_image(png, &seen));
    EXPECT_TRUE(same_picture(seen, want, 0));
    expect_clean_end(&sv);
}

} // namespace
