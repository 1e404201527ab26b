// Recording real desktops: TigerVNC's Xvnc (with and without a password) and x11vnc on Xvfb,
// through the recorder with real viewers and alone with --shared. Each server is started once
// per test and shared by its recordings.
#include "fbs/fbs.h"
#include "record/scripted_relay.h"
#include "rfb/rfb.h"
#include "support/xpeers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int screen_width = 320;
constexpr int screen_height = 240;

// A screenshot once the screen has stopped changing: three in a row alike.
testing::AssertionResult settled_screen(int display, ppm_image* out)
{
    ppm_image previous;
    int alike = 0;
    for (int i = 0; i < 50 && alike < 2; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!x_screenshot(display, out))
            return testing::AssertionFailure() << "no screenshot of display " << display;
        alike = i > 0 && out->pixels == previous.pixels ? alike + 1 : 0;
        previous = *out;
    }
    if (alike < 2)
        return testing::AssertionFailure() << "display " << display << " never settled";
    return testing::AssertionSuccess();
}

// Something with colours in it that stays put while nobody moves the pointer; returns once its
// window is on the screen.
peer_process draw_eyes(int display, const std::string& geometry, const std::string& fg,
                       const std::string& bg)
{
    const std::string title = "xeyes " + fg + " on " + bg;
    peer_process eyes = spawn_on_display(
        display, {"xeyes", "-geometry", geometry, "-fg", fg, "-bg", bg, "-title", title});
    EXPECT_TRUE(wait_window_shown(display, title)) << title << " never appeared";
    return eyes;
}

// The session file read back: whole, ended by its closing block, its preamble parsed.
testing::AssertionResult complete_recording(const std::string& path, const char* header)
{
    const parsed_session s = parse_session(read_file(path));
    if (s.header != header)
        return testing::AssertionFailure() << "header " << hex(s.header);
    if (!s.whole || !s.closed)
        return testing::AssertionFailure() << "not ended by its closing block";
    fbs_reader reader;
    if (fbs_open(path.c_str(), &reader) != 0)
        return testing::AssertionFailure() << "fbs_open failed";
    session_format format;
    const int parsed = read_preamble(&reader, &format);
    fbs_close(&reader);
    if (parsed != 0 || format.width != screen_width || format.height != screen_height)
        return testing::AssertionFailure()
               << "preamble: " << parsed << ", " << format.width << "x" << format.height;
    return testing::AssertionSuccess();
}

// The file says no authentication, whatever the live session used.
std::string recorded_security(const std::string& path)
{
    const parsed_session s = parse_session(read_file(path));
    return s.blocks.size() > 1 ? hex(s.blocks[1].data) : "";
}

testing::AssertionResult last_exported_frame(const std::string& path, ppm_image* frame)
{
    const run_result r = run_dorvane({"-x", path});
    if (r.status != 0)
        return testing::AssertionFailure() << "export status " << r.status << ": " << r.err;
    std::vector<ppm_image> frames;
    if (!parse_ppm_stream(r.out, &frames) || frames.empty())
        return testing::AssertionFailure() << "no frames exported: " << r.err;
    *frame = frames.back();
    return testing::AssertionSuccess();
}

// The export comes to the picture and stays there. A viewer that leaves right after its last
// update brings no frame moment between that update and the end, so the picture is looked for
// in the frames, not only in the last one.
testing::AssertionResult export_settles_on(const std::string& path, const ppm_image& want)
{
    const run_result r = run_dorvane({"-x", path});
    std::vector<ppm_image> frames;
    if (r.status != 0 || !parse_ppm_stream(r.out, &frames) || frames.empty())
        return testing::AssertionFailure() << "no frames exported: " << r.err;
    std::size_t first = 0;
    while (first < frames.size() && image_difference(frames[first], want) != 0)
        ++first;
    if (first == frames.size())
        return testing::AssertionFailure() << "none of " << frames.size() << " frames shows it";
    for (std::size_t i = first; i < frames.size(); ++i)
        if (image_difference(frames[i], want) != 0)
            return testing::AssertionFailure() << "frame " << i << " left it again";
    return testing::AssertionSuccess();
}

ppm_image red_and_blue_exchanged(ppm_image img)
{
    for (std::size_t i = 0; i + 2 < img.pixels.size(); i += 3)
        std::swap(img.pixels[i], img.pixels[i + 2]);
    return img;
}

struct viewer_recording {
    std::string path;
    int status = -1;
    std::string err;
};

// Records one viewer's visit: the recorder waits on a free display, the viewer (argv with
// "%display%" in place of its target) connects, takes its picture and leaves.
viewer_recording record_viewer(int rfb_port, std::vector<std::string> viewer)
{
    viewer_recording v;
    v.path = temp_path("viewer.fbs");
    viewer_recorder recorder;
    if (!start_viewer_recorder(&recorder, {server_arg(rfb_port), v.path})) {
        ADD_FAILURE() << "the recorder is not listening";
        return v;
    }
    for (auto& a : viewer)
        if (a == "%display%")
            a = "127.0.0.1:" + std::to_string(recorder.display);
    const run_result shot = run_program(viewer, {}, 30000);
    EXPECT_EQ(shot.status, 0) << shot.err;
    v.status = wait_process(&recorder.proc, 10000);
    v.err = read_until_eof(recorder.proc.err, 2000);
    return v;
}

// The session file so far, ended the way a stopped recorder ends it, so that its export shows
// the last update however close it came to the one before.
std::string closed_copy(const std::string& path)
{
    const parsed_session s = parse_session(read_file(path));
    fbs_builder f;
    f.bytes = s.header;
    for (const parsed_block& b : s.blocks)
        add_block(&f, b.data, b.ms);
    add_closing_block(&f, (s.blocks.empty() ? 0 : s.blocks.back().ms) + 1000);
    const std::string copy = temp_path("so-far.fbs");
    write_file(copy, f.bytes);
    return copy;
}

// Waits (bounded) until what the recorder has written exports to the screen as it is: a loaded
// machine can hold a polling server such as x11vnc back for seconds.
testing::AssertionResult recording_shows(const std::string& path, int x_display, ppm_image* screen)
{
    long differing = -1;
    for (int i = 0; i < 150; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!settled_screen(x_display, screen))
            return testing::AssertionFailure() << "the screen never settled";
        const std::string copy = closed_copy(path);
        const run_result r = run_dorvane({"-x", "--framerate=1/1", copy});
        unlink(copy.c_str());
        std::vector<ppm_image> frames;
        if (r.status != 0 || !parse_ppm_stream(r.out, &frames) || frames.empty())
            continue;
        if (image_difference(frames.back(), *screen, 0, &differing) == 0)
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "the recording never showed the screen; " << differing << " pixels differ";
}

// Records alone while a second picture appears, so the recording holds later updates than the
// first and the export has frames to show; stops with SIGINT once the recording shows the
// settled screen.
viewer_recording record_shared(int rfb_port, int x_display, ppm_image* screen,
                               const std::vector<std::string>& extra)
{
    viewer_recording v;
    v.path = temp_path("shared.fbs");
    spawn_options opts;
    opts.pipe_err = true;
    std::vector<std::string> args{"-r", "-s", server_arg(rfb_port)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(v.path);
    peer_process recorder = spawn_dorvane(args, opts);
    // The notice follows the first update request; Xvnc answers it only once something changes.
    const std::string notice = "dorvane: recording session to " + v.path + "\n";
    v.err = read_bytes(recorder.err, notice.size(), 20000);
    EXPECT_EQ(v.err, notice);
    {
        peer_process eyes = draw_eyes(x_display, "80x60+200+150", "yellow", "magenta");
        EXPECT_TRUE(recording_shows(v.path, x_display, screen)) << "with the second picture";
        kill(recorder.pid, SIGINT);
        v.status = wait_process(&recorder, 10000);
    }
    v.err += read_until_eof(recorder.err, 2000);
    return v;
}

std::string notice(const std::string& path)
{
    return "dorvane: recording session to " + path + "\n";
}

void check_viewer_recordings(int rfb_port, int x_display, const char* passwd_file)
{
    ppm_image screen;
    ASSERT_TRUE(settled_screen(x_display, &screen));

    {
        SCOPED_TRACE("vncsnapshot through the recorder");
        const std::string snap = temp_path("snap");
        // Xvnc answers the first request with a cursor rectangle that the export cannot decode,
        // and it drops the rest of that update. vncsnapshot asks again after a second, at once
        // once more, and after another second: the export's frames of that second show the
        // third picture.
        std::vector<std::string> viewer{"vncsnapshot", "-quiet", "-count", "4", "-fps", "1"};
        viewer.insert(viewer.end(), {"-encodings", "hextile copyrect raw"});
        if (passwd_file != nullptr)
            viewer.insert(viewer.end(), {"-passwd", passwd_file});
        viewer.insert(viewer.end(), {"%display%", snap + ".jpg"});
        const viewer_recording v = record_viewer(rfb_port, viewer);
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, notice(v.path));
        EXPECT_TRUE(complete_recording(v.path, "FBS 001.000\n"));
        EXPECT_EQ(recorded_security(v.path), "00 00 00 01");

        ppm_image seen;
        ASSERT_TRUE(load_image(snap + "00003.jpg", &seen));
        long differing = 0;
        EXPECT_GE(image_difference(seen, screen, 24, &differing), 0);
        EXPECT_EQ(differing, 0) << "the viewer's picture is not the screen";

        // The viewer asked for red and blue in each other's place; the file cannot say so
        // (hence the warning of version 1.0 files) and the export keeps the server's format.
        EXPECT_TRUE(export_settles_on(v.path, red_and_blue_exchanged(screen)));
    }
    if (passwd_file == nullptr) {
        SCOPED_TRACE("gvnccapture through the recorder");
        const std::string capture = temp_path("capture.png");
        const viewer_recording v =
            record_viewer(rfb_port, {"gvnccapture", "-q", "%display%", capture});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, notice(v.path));
        EXPECT_TRUE(complete_recording(v.path, "FBS 001.000\n"));
        EXPECT_EQ(recorded_security(v.path), "01 01");
        ppm_image seen;
        ASSERT_TRUE(load_image(capture, &seen));
        long differing = 0;
        EXPECT_EQ(image_difference(seen, screen, 0, &differing), 0);
    }
}

// Returns the recording's path.
std::string check_shared_recording(int rfb_port, int x_display,
                                   const std::vector<std::string>& extra = {})
{
    SCOPED_TRACE("alone with --shared");
    ppm_image screen;
    const viewer_recording v = record_shared(rfb_port, x_display, &screen, extra);
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.err, notice(v.path));
    EXPECT_TRUE(complete_recording(v.path, "FBS 001.001\n"));
    EXPECT_EQ(recorded_security(v.path), "00 00 00 01");
    ppm_image frame;
    EXPECT_TRUE(last_exported_frame(v.path, &frame));
    long differing = 0;
    EXPECT_EQ(image_difference(frame, screen, 0, &differing), 0);
    return v.path;
}

std::string private_file(const std::string& bytes)
{
    const std::string path = temp_path("auth");
    write_file(path, bytes);
    chmod(path.c_str(), 0600);
    return path;
}

TEST(RecordRealPeers, XvncWithoutAuthentication)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("vncsnapshot");
    REQUIRE_PEER("gvnccapture");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    x_server x;
    xvnc_options opts;
    opts.width = screen_width;
    opts.height = screen_height;
    ASSERT_TRUE(start_xvnc(&x, opts));
    peer_process eyes = draw_eyes(x.display, "150x100+20+30", "red", "blue");
    check_viewer_recordings(x.rfb_port, x.display, nullptr);
    check_shared_recording(x.rfb_port, x.display);
}

TEST(RecordRealPeers, XvncWithVncAuthentication)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("vncpasswd");
    REQUIRE_PEER("vncsnapshot");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    const std::string passwd = make_vnc_password_file("recorder");
    ASSERT_FALSE(passwd.empty());
    x_server x;
    xvnc_options opts;
    opts.width = screen_width;
    opts.height = screen_height;
    opts.password_file = passwd;
    ASSERT_TRUE(start_xvnc(&x, opts));
    peer_process eyes = draw_eyes(x.display, "150x100+20+30", "red", "blue");
    check_viewer_recordings(x.rfb_port, x.display, passwd.c_str());

    {
        SCOPED_TRACE("alone with --shared and no password");
        const std::string path = temp_path("shared.fbs");
        const run_result r = run_dorvane({"-r", "-s", server_arg(x.rfb_port), path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "dorvane compiled without libvncauth: can't authenticate!\n"
                         "Error during authentication\n");
        fbs_builder want = fbs_file(1);
        add_block(&want, "RFB 003.003\n");
        add_block(&want, be32(1));
        EXPECT_EQ(hex(read_file(path)), hex(want.bytes));
    }

    const run_result stored = run_program({"vncpasswd", "-f"}, "recorder\n");
    ASSERT_EQ(stored.out.size(), 8u) << stored.err;
    const std::string stored_file = private_file(stored.out);
    for (const std::string& auth : {private_file("recorder\n"), stored_file, passwd}) {
        SCOPED_TRACE("alone with --auth-file=" + auth);
        const std::string path =
            check_shared_recording(x.rfb_port, x.display, {"--auth-file=" + auth});
        const std::string recorded = read_file(path);
        EXPECT_EQ(recorded.find("recorder"), std::string::npos);
        EXPECT_EQ(recorded.find(stored.out), std::string::npos);
    }
    {
        SCOPED_TRACE("a wrong password");
        const std::string path = temp_path("refused.fbs");
        const std::string auth = private_file("recordex\n");
        const run_result r =
            run_dorvane({"-r", "-s", server_arg(x.rfb_port), "--auth-file=" + auth, path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Authentication failed: server " + server_arg(x.rfb_port).substr(9) +
                             " refused the password of --auth-file=" + auth +
                             "\nError during authentication\n");
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the session file is left behind";
    }
}

// A server that offers no type a 3.3 client may use says so, and the recorder passes it on.
TEST(RecordRealPeers, XvncRefusingTheSharedModeSaysWhy)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("vncpasswd");
    const std::string passwd = make_vnc_password_file("recorder");
    ASSERT_FALSE(passwd.empty());
    x_server x;
    xvnc_options opts;
    opts.password_file = passwd;
    // Anonymous TLS: no certificate needed, and no security type of RFB 3.3.
    opts.extra = {"-SecurityTypes", "TLSVnc"};
    ASSERT_TRUE(start_xvnc(&x, opts));
    const std::string path = temp_path("refused.fbs");
    const run_result r =
        run_dorvane({"-r", "-s", server_arg(x.rfb_port), "--auth-file=" + passwd, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "server " + server_arg(x.rfb_port).substr(9) +
                         " refused the connection: No supported security type for 3.3 "
                         "client\nError during authentication\n");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(RecordRealPeers, X11vncWithRfbauth)
{
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("x11vnc");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    x_server x;
    ASSERT_TRUE(start_xvfb(&x, screen_width, screen_height));
    peer_process eyes = draw_eyes(x.display, "150x100+20+30", "red", "blue");
    const std::string rfbauth = temp_path("rfbauth");
    const run_result stored = run_program({"x11vnc", "-storepasswd", "recorder", rfbauth});
    ASSERT_EQ(stored.status, 0) << stored.err;
    chmod(rfbauth.c_str(), 0600);
    const int port = free_tcp_port();
    peer_process server = spawn_process({"x11vnc", "-display", ":" + std::to_string(x.display),
                                         "-rfbport", std::to_string(port), "-localhost", "-rfbauth",
                                         rfbauth, "-forever", "-shared", "-nocursor", "-quiet"});
    ASSERT_TRUE(wait_listening(port, 20000));
    for (const std::string& auth : {rfbauth, private_file("recorder\n")}) {
        SCOPED_TRACE("--auth-file=" + auth);
        check_shared_recording(port, x.display, {"--auth-file=" + auth});
    }
}

TEST(RecordRealPeers, X11vncOnXvfb)
{
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("x11vnc");
    REQUIRE_PEER("vncsnapshot");
    REQUIRE_PEER("gvnccapture");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xwd");
    x_server x;
    ASSERT_TRUE(start_xvfb(&x, screen_width, screen_height));
    peer_process eyes = draw_eyes(x.display, "150x100+20+30", "red", "blue");
    const int port = free_tcp_port();
    // x11vnc paints the pointer into its updates unless told not to; the screenshot has none.
    peer_process server = spawn_process({"x11vnc", "-display", ":" + std::to_string(x.display),
                                         "-rfbport", std::to_string(port), "-localhost", "-nopw",
                                         "-forever", "-shared", "-nocursor", "-quiet"});
    ASSERT_TRUE(wait_listening(port, 20000));
    check_viewer_recordings(port, x.display, nullptr);
    check_shared_recording(port, x.display);
}

} // namespace
