// Playback to TigerVNC's viewer of what TigerVNC's server sent (--all-messages): a recorded
// server Fence and EndOfContinuousUpdates passed through, and a whole session recorded through
// the program with the viewer against Xvnc, played to its end.
//
// What the viewer does with them: a server Fence with the request bit set is answered at once
// with a Fence of its own, the request bit cleared and the payload returned; EndOfContinuous-
// Updates tells it the server has continuous updates, so after its first update it sends
// EnableContinuousUpdates for the whole screen and no more update requests. Neither of its
// answers is an RFB 3.3 message.
#include "playback_peer.h"
#include "rfb/rfb.h"
#include "support/viewers.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace std::string_literals;

namespace
{

constexpr int screen_w = 320;
constexpr int screen_h = 240;

// Sits between the viewer and the program, keeping what the viewer sends. When the program
// closes its side, the viewer's connection is kept open, so that the viewer still shows the
// last picture it was sent until the test lets it go.
struct viewer_tap {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> program_ended{false};
    std::mutex lock;
    std::string from_viewer;
    std::thread thread;

    viewer_tap() = default;
    viewer_tap(const viewer_tap&) = delete;
    viewer_tap& operator=(const viewer_tap&) = delete;
    ~viewer_tap()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        close_fd(&listener);
    }

    std::string seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return from_viewer;
    }
};

void run_tap(viewer_tap* t, int program_port)
{
    int viewer = -1;
    for (int waited = 0; viewer < 0 && !t->stop && waited < 30000; waited += 200)
        viewer = accept_within(t->listener, 200);
    if (viewer < 0)
        return;
    int program = connect_loopback(program_port, 10000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    char buf[65536];
    while (!t->stop && program >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{viewer, POLLIN, 0}, {program, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0)
            break;
        if (fds[1].revents != 0) {
            const ssize_t n = read(program, buf, sizeof buf);
            if (n <= 0) {
                t->program_ended = true;
                close_fd(&program);
                break;
            }
            if (!write_bytes(viewer, std::string_view(buf, static_cast<std::size_t>(n))))
                break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(viewer, buf, sizeof buf);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> guard(t->lock);
                t->from_viewer.append(buf, static_cast<std::size_t>(n));
            }
            if (!write_bytes(program, std::string_view(buf, static_cast<std::size_t>(n))))
                break;
        }
    }
    close_fd(&program);
    while (!t->stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close_fd(&viewer);
}

// The message types a viewer sent after a 3.3 handshake (version and shared flag), in order.
std::vector<unsigned> message_types(const std::string& from_viewer)
{
    std::vector<unsigned> types;
    if (from_viewer.size() < 13)
        return types;
    client_message_assembler a;
    a.all_messages = true;
    const std::string rest = from_viewer.substr(13);
    const bool ok =
        feed_client_chunk(&a,
                          std::span<const unsigned char>(
                              reinterpret_cast<const unsigned char*>(rest.data()), rest.size()),
                          [&](const auto& m) { types.push_back(m[0]); });
    EXPECT_TRUE(ok) << "the viewer sent a message without a known layout";
    return types;
}

bool contains(const std::vector<unsigned>& types, unsigned type)
{
    return std::find(types.begin(), types.end(), type) != types.end();
}

std::vector<std::string> tiger_viewer(int port)
{
    return {"xtigervncviewer",
            "-ReconnectOnError=0",
            "-AlertOnFatalError=0",
            "-SendClipboard=0",
            "-SendPrimary=0",
            "-AcceptClipboard=0",
            "-MenuKey=",
            "-geometry",
            "+0+0",
            "127.0.0.1::" + std::to_string(port)};
}

// The viewer's window shows want (exactly), looked at until it does or time runs out.
testing::AssertionResult window_shows(int display, const std::string& window, const ppm_image& want)
{
    ppm_image seen;
    long differing = -1;
    for (int tries = 0; tries < 50; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (window_picture(display, window, &seen) &&
            image_difference(seen, want, 0, &differing) == 0)
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "window " << seen.width << "x" << seen.height << ", "
                                       << differing << " pixels differ";
}

class TigerPlayback : public testing::Test
{
  protected:
    static void TearDownTestSuite() { stop_shared_xvfb(); }
    static x_server* screen() { return shared_xvfb(); }
};

// ---- a recorded server Fence, passed through ---------------------------------------------------

// A raw picture of stripes in the recorded rgb888 format, and what it looks like.
std::string stripes_update(ppm_image* picture)
{
    picture->width = screen_w;
    picture->height = screen_h;
    picture->pixels.clear();
    std::string m = update_header(1) + rect_header(0, 0, screen_w, screen_h, 0);
    for (int y = 0; y < screen_h; ++y)
        for (int x = 0; x < screen_w; ++x) {
            const std::uint32_t r = (x / 20 % 2) * 255, g = y, b = (x + y) % 256;
            m += pixel888(r << 16 | g << 8 | b);
            picture->pixels +=
                std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
        }
    return m;
}

TEST_F(TigerPlayback, ARecordedServerFenceIsAnsweredByTheViewer)
{
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    x_server* x = screen();
    ASSERT_NE(x, nullptr) << "Xvfb did not start";

    // As Xvnc sends them once the viewer has announced both: a Fence request with BlockBefore
    // and a payload, and the EndOfContinuousUpdates that offers continuous updates; then the
    // picture, and a late empty update that keeps the session open.
    const std::string server_fence = "\xf8\0\0\0"s + be32(0x80000001u) + "\x04"s + "tag!";
    ppm_image picture;
    const std::string update = stripes_update(&picture);
    const std::string path = session_file(
        "fence.fbs",
        recording(0, screen_w, screen_h, format_rgb888_le(),
                  {{server_fence + "\x96"s, 0}, {update, 10}, {update_header(0), 60000}}));

    for (const bool all_messages : {true, false}) {
        SCOPED_TRACE(all_messages ? "with --all-messages" : "without");
        const int display = free_display(60);
        std::vector<std::string> args{"-p", ":" + std::to_string(display), path};
        if (all_messages)
            args.insert(args.begin() + 1, "--all-messages");
        spawn_options opts;
        opts.pipe_err = true;
        peer_process program = spawn_dorvane(args, opts);
        ASSERT_TRUE(wait_listening(5900 + display));
        viewer_tap tap;
        tap.listener = listen_loopback(&tap.port);
        ASSERT_GE(tap.listener, 0);
        tap.thread = std::thread(run_tap, &tap, 5900 + display);
        std::vector<std::string> viewer_args = tiger_viewer(tap.port);
        viewer_args.insert(viewer_args.begin() + 1, "-ViewOnly");
        peer_process viewer = spawn_on_display(x->display, viewer_args);

        if (all_messages) {
            const std::string window = viewer_window(x->display, "TigerVNC$");
            ASSERT_FALSE(window.empty()) << "no viewer window";
            EXPECT_TRUE(window_shows(x->display, window, picture));
            const std::string answer = "\xf8\0\0\0"s + be32(0x00000001u) + "\x04"s + "tag!";
            EXPECT_NE(tap.seen().find(answer), std::string::npos)
                << "no fence answer: " << hex(tap.seen());
            const std::string enable =
                "\x96\x01"s + be16(0) + be16(0) + be16(screen_w) + be16(screen_h);
            EXPECT_NE(tap.seen().find(enable), std::string::npos) << hex(tap.seen());
            EXPECT_TRUE(process_running(&program)) << read_until_eof(program.err, 1000);
            stop_process(&viewer);
            EXPECT_EQ(wait_process(&program, 10000), 0);
            EXPECT_EQ(read_until_eof(program.err, 1000), "");
        } else {
            // The answer is the first message beyond RFB 3.3, and playback ends on it.
            EXPECT_EQ(wait_process(&program, 20000), 1);
            EXPECT_EQ(read_until_eof(program.err, 1000), "Protocol error (248)\n");
            stop_process(&viewer);
        }
    }
}

// ---- a session recorded through the program, played to its end --------------------------------

// A screenshot once the screen has stopped changing.
testing::AssertionResult settled_screen(int display, ppm_image* out)
{
    ppm_image previous;
    for (int i = 0; i < 30; ++i) {
        if (!x_screenshot(display, out))
            return testing::AssertionFailure() << "no screenshot of display " << display;
        if (i > 0 && out->pixels == previous.pixels)
            return testing::AssertionSuccess();
        previous = *out;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return testing::AssertionFailure() << "display " << display << " never settled";
}

TEST_F(TigerPlayback, ASessionRecordedThroughTheViewerPlaysToItsEnd)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    REQUIRE_PEER("xterm");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xsetroot");
    x_server* x = screen();
    ASSERT_NE(x, nullptr) << "Xvfb did not start";

    // The desktop: a coloured root, eyes that follow the pointer, and a terminal to type in.
    x_server vnc;
    ASSERT_TRUE(start_xvnc(&vnc)) << "Xvnc did not start";
    ASSERT_EQ(run_on_display(vnc.display, {"xsetroot", "-solid", "#2a6f97"}).status, 0);
    peer_process eyes = spawn_on_display(
        vnc.display, {"xeyes", "-geometry", "120x90+190+10", "-fg", "red", "-bg", "yellow"});
    peer_process term = spawn_on_display(
        vnc.display, {"xterm", "-geometry", "24x6+10+120", "-bg", "black", "-fg", "green"});
    ASSERT_FALSE(viewer_window(vnc.display, "xeyes").empty());
    ASSERT_FALSE(viewer_window(vnc.display, "xterm").empty());
    ppm_image before;
    ASSERT_TRUE(settled_screen(vnc.display, &before));

    // Recorded through the program, as users do, lossless so that pictures can be compared.
    const std::string path = temp_path("tiger.fbs");
    const int record_display = free_display(60);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process recorder =
        spawn_dorvane({"-r", ":" + std::to_string(record_display),
                       "--server=127.0.0.1:" + std::to_string(vnc.display), path},
                      opts);
    ASSERT_TRUE(wait_listening(5900 + record_display));
    std::vector<std::string> recording_viewer = tiger_viewer(5900 + record_display);
    recording_viewer.insert(recording_viewer.begin() + 1,
                            {"-RemoteResize=0", "-AutoSelect=0", "-FullColor=1", "-NoJPEG=1",
                             "-PointerEventInterval=0"});
    peer_process viewer = spawn_on_display(x->display, recording_viewer);
    std::string window = viewer_window(x->display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    // Into the terminal (the viewer sends no motion before the first button), then the eyes
    // follow the pointer to the top left.
    xdotool(x->display, {"mousemove", "--window", window, "60", "160"});
    xdotool(x->display, {"windowfocus", "--sync", window});
    xdotool(x->display, {"click", "1"});
    xdotool(x->display, {"type", "--delay", "80", "echo typed"});
    xdotool(x->display, {"key", "Return"});
    xdotool(x->display, {"mousemove", "--window", window, "20", "20"});
    xdotool(x->display, {"click", "1"});
    ppm_image server_picture;
    ASSERT_TRUE(settled_screen(vnc.display, &server_picture));
    ASSERT_NE(image_difference(before, server_picture), 0) << "the typing changed nothing";
    ASSERT_TRUE(window_shows(x->display, window, server_picture));
    stop_process(&viewer);
    ASSERT_EQ(wait_process(&recorder, 10000), 0) << read_until_eof(recorder.err, 1000);

    // Played back to a fresh viewer, with every message it answers the recording with.
    const int play_display = free_display(60);
    peer_process program =
        spawn_dorvane({"-p", "--all-messages", ":" + std::to_string(play_display), path}, opts);
    ASSERT_TRUE(wait_listening(5900 + play_display));
    viewer_tap tap;
    tap.listener = listen_loopback(&tap.port);
    ASSERT_GE(tap.listener, 0);
    tap.thread = std::thread(run_tap, &tap, 5900 + play_display);
    peer_process watcher = spawn_on_display(x->display, tiger_viewer(tap.port));
    EXPECT_EQ(wait_process(&program, 60000), 0) << "the playback did not end";
    EXPECT_EQ(read_until_eof(program.err, 1000), "");
    EXPECT_TRUE(tap.program_ended.load());
    window = viewer_window(x->display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    // The end of the playback is the end of the recording: what the server last showed.
    EXPECT_TRUE(window_shows(x->display, window, server_picture));
    const std::vector<unsigned> types = message_types(tap.seen());
    EXPECT_TRUE(contains(types, client_fence)) << "the recorded fence was not met";
    EXPECT_TRUE(contains(types, client_enable_continuous_updates));
    stop_process(&watcher);
}

} // namespace
