// --pointer with a real viewer: xtigervncviewer under Xvfb, driven by xdotool, through
// -r --input-log to TigerVNC's Xvnc. The viewer draws the pointer itself from the cursor shape
// the server sends, so the recorded screen has none; the export puts it back where the viewer
// had it.
#include "export_fixtures.h"
#include "support/viewers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The recording time of the nth line (from 0) that starts with prefix: the delays up to its own,
// after the log's own start in the recording. -1 when there is none.
double logged_time(const std::string& log, const std::string& prefix, int nth)
{
    double offset = -1;
    double written = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("# Screen recording began "))
            offset = std::atof(line.c_str() + 25);
        if (const std::size_t at = line.rfind(" delay "); at != std::string::npos)
            written += std::atof(line.c_str() + at + 7);
        if (line.starts_with(prefix) && nth-- == 0)
            return offset + written;
    }
    return -1;
}

// The bounding box of the pixels where two frames of the same size differ.
struct box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
box difference(const std::string& a, const std::string& b, int width)
{
    box d;
    const std::size_t header = a.find("255\n") + 4;
    for (std::size_t i = header; i + 2 < a.size() && i + 2 < b.size(); i += 3) {
        if (a.compare(i, 3, b, i, 3) == 0)
            continue;
        const int p = static_cast<int>((i - header) / 3);
        d.left = std::min(d.left, p % width);
        d.right = std::max(d.right, p % width);
        d.top = std::min(d.top, p / width);
        d.bottom = std::max(d.bottom, p / width);
    }
    return d;
}

} // namespace

TEST(PointerViewer, TigervncViewerSessionShowsThePointerWhereItWas)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xsetroot");
    x_server desktop;
    xvnc_options xo;
    xo.width = 320;
    xo.height = 240;
    xo.extra = {"-localhost"};
    ASSERT_TRUE(start_xvnc(&desktop, xo));
    // A root window with a pointer shape of its own: without one the server sends an empty
    // cursor.
    ASSERT_EQ(run_on_display(desktop.display, {"xsetroot", "-cursor_name", "left_ptr"}).status, 0);
    x_server viewer_screen;
    ASSERT_TRUE(start_xvfb(&viewer_screen, 640, 480, 24));

    const std::string path = temp_path("pointer.fbs");
    const std::string log_path = temp_path("pointer.rfm");
    const int listen_display = free_display();
    spawn_options ro;
    ro.pipe_err = true;
    peer_process recorder =
        spawn_dorvane({"-r", "--bind=127.0.0.1", "--all-messages", "--input-log=" + log_path,
                       ":" + std::to_string(listen_display),
                       "--server=127.0.0.1:" + std::to_string(desktop.display), path},
                      ro);
    ASSERT_TRUE(wait_listening(5900 + listen_display));
    peer_process viewer = spawn_on_display(
        viewer_screen.display,
        {"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0", "-SendClipboard=0",
         "-SendPrimary=0", "-AcceptClipboard=0", "-MenuKey=", "-geometry", "+0+0",
         "127.0.0.1::" + std::to_string(5900 + listen_display)});
    const std::string window = viewer_window(viewer_screen.display, "TigerVNC");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int points[2][2] = {{100, 80}, {230, 170}};
    for (const auto& p : points) {
        xdotool(viewer_screen.display,
                {"mousemove", "--window", window, std::to_string(p[0]), std::to_string(p[1])});
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        xdotool(viewer_screen.display, {"click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    xdotool(viewer_screen.display, {"windowfocus", "--sync", window});
    xdotool(viewer_screen.display, {"type", "--delay", "60", "hello"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop_process(&viewer);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    read_until_eof(recorder.err, 1000);
    const std::string log = read_file(log_path);
    if (std::getenv("KEEP_POINTER_SESSION") != nullptr)
        std::fprintf(stderr, "%s\n%s\n", path.c_str(), log.c_str());
    ASSERT_NE(log.find("# Screen recording began "), std::string::npos) << log;

    const run_result plain =
        run_dorvane({"-x", "--all-encodings", "--framerate=pal", "--until=1:00:00", path});
    const run_result drawn = run_dorvane(
        {"-x", "--pointer", "--input-log=" + log_path, "--framerate=pal", "--until=1:00:00", path},
        {}, 60000);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    std::vector<std::string> a, b;
    ASSERT_TRUE(split_frames(plain.out, &a));
    ASSERT_TRUE(split_frames(drawn.out, &b));
    ASSERT_EQ(a.size(), b.size());
    // Before the log gives a position there is no pointer to draw.
    EXPECT_TRUE(a.front() == b.front());
    // Each click: in the frame one period after it, the pointer is drawn, its shape around
    // the point the click was made at.
    int click = 0;
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p[0]) + "," + std::to_string(p[1]));
        const double ms = logged_time(log, "button 0 up", click++);
        ASSERT_GE(ms, 0) << log;
        const auto k = static_cast<std::size_t>(ms / 40) + 1;
        ASSERT_LT(k, b.size());
        const box d = difference(a[k], b[k], 320);
        // left_ptr's hotspot is its tip, the top left of its shape.
        EXPECT_NEAR(d.left, p[0], 2);
        EXPECT_NEAR(d.top, p[1], 2);
        EXPECT_GT(d.right, p[0] + 4);
        EXPECT_GT(d.bottom, p[1] + 4);
        EXPECT_LT(d.right - d.left, 64);
        EXPECT_LT(d.bottom - d.top, 64);
    }

    // The video holds what was typed as a subtitle track.
    if (have_program("ffmpeg")) {
        const std::string video = temp_path("typed.mp4");
        const run_result made = run_dorvane(
            {"-x", "--pointer", "--input-log=" + log_path, "--video=" + video, path}, {}, 60000);
        ASSERT_EQ(made.status, 0) << made.err;
        const run_result srt =
            run_program({"ffmpeg", "-v", "error", "-i", video, "-map", "0:s", "-f", "srt", "-"});
        EXPECT_NE(srt.out.find("\nhello\n"), std::string::npos) << srt.out << srt.err;
    }
}
