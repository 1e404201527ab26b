// --keys with a real viewer: xtigervncviewer under Xvfb, its keyboard driven with xdotool, shows
// the picture of the moment each key moves the playback to, and its title follows.
#include "playback_peer.h"
#include "support/viewers.h"
#include "support/xpeers.h"

#include <chrono>
#include <thread>

namespace
{

constexpr int screen_w = 320;
constexpr int screen_h = 240;

// One colour per 10 s: red from 0 s, green from 10 s, blue from 20 s, yellow from 30 s; the
// recording ends at 40 s. A jump lands well inside a colour's span, so that the picture at the
// new time is known however long the viewer takes to show it.
const std::uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};

std::string four_colours()
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, screen_w, screen_h, format_rgb888_le(), "desk");
    for (std::uint32_t i = 0; i < std::size(colours); ++i)
        add_block(&f, raw_update888(screen_w, screen_h, colours[i]), i * 10000);
    add_closing_block(&f, 40000);
    return f.bytes;
}

ppm_image filled(std::uint32_t rgb)
{
    ppm_image img;
    img.width = screen_w;
    img.height = screen_h;
    for (int i = 0; i < screen_w * screen_h; ++i)
        img.pixels += std::string{static_cast<char>(rgb >> 16), static_cast<char>(rgb >> 8),
                                  static_cast<char>(rgb)};
    return img;
}

// The export's picture at the given second of the recording.
testing::AssertionResult exported_at(const std::string& path, int second, ppm_image* out)
{
    const run_result r = run_dorvane({"-x", "--framerate=1", path});
    std::vector<ppm_image> frames;
    if (r.status != 0 || !parse_ppm_stream(r.out, &frames) ||
        frames.size() <= static_cast<std::size_t>(second))
        return testing::AssertionFailure() << "no frame at " << second << " s: " << r.err;
    *out = frames[static_cast<std::size_t>(second)];
    return testing::AssertionSuccess();
}

// Looks at the window until it shows want exactly; false when 5 s pass first.
testing::AssertionResult shows(int display, const std::string& window, const ppm_image& want)
{
    ppm_image seen;
    long differing = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        if (window_picture(display, window, &seen) &&
            image_difference(seen, want, 0, &differing) == 0)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return testing::AssertionFailure() << "the window shows " << seen.width << "x" << seen.height
                                       << " with " << differing << " pixels not as wanted";
}

// Looks at the window's title until it holds every part and none of the absent ones; false
// when 5 s pass first.
testing::AssertionResult titled(int display, const std::string& window,
                                const std::vector<std::string>& parts,
                                const std::vector<std::string>& absent = {})
{
    std::string title;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        title = run_on_display(display, {"xdotool", "getwindowname", window}).out;
        bool all = true;
        for (const std::string& part : parts)
            all = all && title.find(part) != std::string::npos;
        for (const std::string& part : absent)
            all = all && title.find(part) == std::string::npos;
        if (all)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return testing::AssertionFailure() << "the title is " << title;
}

class KeysRealViewer : public testing::Test
{
  protected:
    static void TearDownTestSuite() { stop_shared_xvfb(); }
};

TEST_F(KeysRealViewer, TigervncViewerSeeksPausesAndSpeedsUp)
{
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    x_server* x = shared_xvfb();
    ASSERT_NE(x, nullptr) << "Xvfb did not start";

    const std::string path = session_file("keys.fbs", four_colours());
    // What the export shows in each colour's span is what the viewer must show there.
    std::vector<ppm_image> want;
    for (int second : {5, 15, 25}) {
        ppm_image frame;
        ASSERT_TRUE(exported_at(path, second, &frame));
        want.push_back(frame);
    }
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(image_difference(want[i], filled(colours[i])), 0) << "export at span " << i;

    const int display = free_display(60);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process program = spawn_dorvane(
        {"-p", "--all-encodings", "--keys", ":" + std::to_string(display), path}, opts);
    ASSERT_TRUE(wait_listening(5900 + display)) << "playback is not listening";
    peer_process viewer = spawn_on_display(
        x->display,
        {"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0", "-RemoteResize=0",
         "-SendClipboard=0", "-SendPrimary=0", "-AcceptClipboard=0", "-MenuKey=", "-geometry",
         "+0+0", "127.0.0.1::" + std::to_string(5900 + display)});
    const std::string window = viewer_window(x->display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    xdotool(x->display, {"mousemove", "--window", window, "10", "10"});
    xdotool(x->display, {"windowfocus", "--sync", window});

    EXPECT_TRUE(shows(x->display, window, want[0])) << "at the start";
    EXPECT_TRUE(titled(x->display, window, {"desk", "/ 0:40", "1x"}));

    xdotool(x->display, {"key", "Right"});
    EXPECT_TRUE(shows(x->display, window, want[1])) << "after Right";
    EXPECT_TRUE(titled(x->display, window, {"0:1"}));
    xdotool(x->display, {"key", "Right"});
    EXPECT_TRUE(shows(x->display, window, want[2])) << "after Right, Right";
    EXPECT_TRUE(titled(x->display, window, {"0:2"}));
    xdotool(x->display, {"key", "Left"});
    EXPECT_TRUE(shows(x->display, window, want[1])) << "after Left";

    xdotool(x->display, {"key", "space"});
    EXPECT_TRUE(titled(x->display, window, {"paused"}));
    xdotool(x->display, {"key", "Up"});
    EXPECT_TRUE(titled(x->display, window, {"2x", "paused"}));
    xdotool(x->display, {"key", "space"});
    EXPECT_TRUE(titled(x->display, window, {"2x"}, {"paused"}));
    // Still the picture of the span jumped back to.
    EXPECT_TRUE(shows(x->display, window, want[1])) << "after Space, Up, Space";

    stop_process(&viewer);
    EXPECT_EQ(wait_process(&program, 10000), 0);
    EXPECT_EQ(read_until_eof(program.err, 2000), "");
}

} // namespace
