// --info on recordings of a real desktop: TigerVNC's Xvnc recorded alone with --shared, and
// through the recorder by TigerVNC's viewer asking for Tight and for ZRLE.
#include "support/xpeers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using wall_clock = std::chrono::steady_clock;

std::string server_to(int port)
{
    const int display = port >= 5900 ? port - 5900 : port + 65536 - 5900;
    return "--server=127.0.0.1:" + std::to_string(display);
}

std::string value_of(const std::string& text, const std::string& key)
{
    const std::string prefix = "\n" + key + ": ";
    const std::size_t at = ("\n" + text).find(prefix);
    if (at == std::string::npos)
        return "(missing)";
    const std::size_t from = at + prefix.size() - 1;
    return text.substr(from, text.find('\n', from) - from);
}

// The names of the "encoding NAME: ..." lines.
std::set<std::string> encodings_in(const std::string& text)
{
    std::set<std::string> names;
    for (std::size_t at = text.find("\nencoding "); at != std::string::npos;
         at = text.find("\nencoding ", at + 1)) {
        const std::size_t from = at + 10;
        names.insert(text.substr(from, text.find(':', from) - from));
    }
    return names;
}

struct recording {
    std::string path;
    double seconds = 0; // wall time from the recorder's start to its end
};

// The number of whole blocks the recorder has written so far, the closing block included.
std::size_t blocks_written(const std::string& path)
{
    const std::string f = read_file(path);
    std::size_t at = 12;
    std::size_t count = 0;
    while (f.size() >= at + 8) {
        const std::size_t length = std::size_t{static_cast<unsigned char>(f[at])} << 24 |
                                   std::size_t{static_cast<unsigned char>(f[at + 1])} << 16 |
                                   std::size_t{static_cast<unsigned char>(f[at + 2])} << 8 |
                                   static_cast<unsigned char>(f[at + 3]);
        const std::size_t next = at + 8 + (length + 3) / 4 * 4;
        if (next > f.size())
            break;
        at = next;
        ++count;
    }
    return count;
}

// Waits (bounded) until the recorder has written more than `count` blocks; returns how many.
std::size_t wait_for_blocks(const std::string& path, std::size_t count)
{
    std::size_t now = 0;
    for (int i = 0; i < 200 && (now = blocks_written(path)) <= count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(now, count) << "the recording of " << path << " did not grow";
    return now;
}

// The preamble of a desktop with a name: version, security, ServerInit and name blocks.
constexpr std::size_t preamble_blocks = 4;

// TigerVNC's viewer, shown on its own Xvfb, watches the desktop through the recorder for a
// while and is then closed, which ends the recording. "host::port" names a port: a display
// number of 100 or more would be taken for one.
recording record_viewer(int rfb_port, int x_display, int viewer_display,
                        const std::string& encoding)
{
    recording rec;
    rec.path = temp_path("viewer.fbs");
    const int display = free_display();
    const auto start = wall_clock::now();
    peer_process recorder =
        spawn_dorvane({"-r", ":" + std::to_string(display), server_to(rfb_port), rec.path});
    if (!wait_listening(5900 + display)) {
        ADD_FAILURE() << "the recorder is not listening";
        return rec;
    }
    peer_process viewer = spawn_on_display(
        viewer_display, {"xtigervncviewer", "-AutoSelect=0", "-PreferredEncoding=" + encoding,
                         "127.0.0.1::" + std::to_string(5900 + display)});
    // The viewer's first picture is in the file once a block follows the preamble.
    const std::size_t before = wait_for_blocks(rec.path, preamble_blocks);
    // Pointer moves: Xvnc tells the viewer where the pointer went.
    const run_result moved = run_on_display(
        x_display, {"xdotool", "mousemove", "200", "150", "sleep", "0.3", "mousemove", "60", "50"});
    EXPECT_EQ(moved.status, 0) << moved.err;
    wait_for_blocks(rec.path, before);
    stop_process(&viewer);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    rec.seconds = std::chrono::duration<double>(wall_clock::now() - start).count();
    return rec;
}

recording record_shared(int rfb_port, int x_display)
{
    recording rec;
    rec.path = temp_path("shared.fbs");
    const auto start = wall_clock::now();
    peer_process recorder = spawn_dorvane({"-r", "-s", server_to(rfb_port), rec.path});
    // Xvnc answers the first request only once something changes: draw after the handshake.
    const std::size_t before = wait_for_blocks(rec.path, preamble_blocks - 1);
    peer_process eyes = spawn_on_display(
        x_display, {"xeyes", "-geometry", "80x60+200+150", "-fg", "yellow", "-bg", "magenta"});
    wait_for_blocks(rec.path, before);
    // The first update starts the file's clock; the recording is to span more than a second.
    std::this_thread::sleep_until(wall_clock::now() + std::chrono::milliseconds(1500));
    kill(recorder.pid, SIGINT);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    rec.seconds = std::chrono::duration<double>(wall_clock::now() - start).count();
    return rec;
}

// What every recording of the 320 x 240 desktop says, whoever the viewer was.
void expect_sensible(const std::string& text, const recording& rec, const char* version)
{
    EXPECT_EQ(value_of(text, "version"), version);
    EXPECT_EQ(value_of(text, "complete"), "yes");
    EXPECT_EQ(value_of(text, "protocol").substr(0, 8), "RFB 003.");
    EXPECT_EQ(value_of(text, "security"), "1 (none)");
    EXPECT_EQ(value_of(text, "screen"), "320x240");
    EXPECT_EQ(value_of(text, "pixel-format"),
              "32 bpp, depth 24, little-endian, true colour, max 255/255/255, shift 16/8/0");
    EXPECT_NE(value_of(text, "name"), "(missing)");
    const double duration = std::strtod(value_of(text, "duration").c_str(), nullptr);
    EXPECT_GE(duration, 0);
    EXPECT_LE(duration, rec.seconds);
    EXPECT_GE(std::stoull(value_of(text, "updates")), 1u);
    EXPECT_GE(std::stoull(value_of(text, "rectangles")), 1u);
    // A viewer that understands resizes is told the size once when it says so.
    EXPECT_TRUE(value_of(text, "resizes") == "0" || value_of(text, "last-screen") == "320x240")
        << text;
}

// The encodings met are among those asked for, pseudo-encodings included.
void expect_encodings_within(const std::string& text, const std::set<std::string>& asked)
{
    for (const auto& name : encodings_in(text))
        EXPECT_TRUE(asked.count(name) == 1) << "encoding " << name << " was not asked for";
}

TEST(InfoRealPeers, XvncRecordings)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("xeyes");
    REQUIRE_PEER("xdotool");
    x_server x;
    ASSERT_TRUE(start_xvnc(&x));
    peer_process eyes = spawn_on_display(x.display, {"xeyes", "-geometry", "150x100+20+30", "-fg",
                                                     "red", "-bg", "blue", "-title", "red eyes"});
    ASSERT_TRUE(wait_window_shown(x.display, "red eyes"));

    const std::set<std::string> cursors = {"richcursor", "xcursor", "cursorwithalpha",
                                           "pointerpos"};
    {
        SCOPED_TRACE("alone with --shared: the encodings of the plain export");
        const recording rec = record_shared(x.rfb_port, x.display);
        const run_result r = run_dorvane({"--info", rec.path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_sensible(r.out, rec, "FBS 001.001");
        expect_encodings_within(r.out, {"hextile", "corre", "rre", "copyrect", "raw"});
        EXPECT_GT(std::strtod(value_of(r.out, "duration").c_str(), nullptr), 1.0);
        EXPECT_EQ(value_of(r.out, "exports"), "yes");
    }
    x_server viewer_screen;
    ASSERT_TRUE(start_xvfb(&viewer_screen, 640, 480));
    for (const std::string encoding : {"Tight", "ZRLE"}) {
        SCOPED_TRACE("TigerVNC's viewer preferring " + encoding);
        const recording rec = record_viewer(x.rfb_port, x.display, viewer_screen.display, encoding);
        const run_result r = run_dorvane({"--info", rec.path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_sensible(r.out, rec, "FBS 001.000");
        // The viewer lists every encoding it knows after the one it prefers, QEMU's extended
        // key events, which Xvnc acknowledges with an empty rectangle, and VMware's pointer
        // position.
        std::set<std::string> asked = cursors;
        asked.insert({"tight", "zrle", "hextile", "rre", "copyrect", "raw", "lastrect",
                      "desktopsize", "extendeddesktopsize", "desktopname", "qemuextendedkeyevent",
                      "vmwarecursorposition"});
        expect_encodings_within(r.out, asked);
        const std::string preferred = encoding == "Tight" ? "encoding tight" : "encoding zrle";
        EXPECT_NE(value_of(r.out, preferred), "(missing)") << r.out;
        EXPECT_NE(value_of(r.out, "encoding vmwarecursorposition"), "(missing)") << r.out;
        EXPECT_EQ(value_of(r.out, "exports"), "with --all-encodings");
        const run_result json = run_dorvane({"--info=json", rec.path});
        EXPECT_EQ(json.status, 0);
        EXPECT_NE(json.out.find("\"screen\":{\"width\":320,\"height\":240}"), std::string::npos);
    }
}

} // namespace
