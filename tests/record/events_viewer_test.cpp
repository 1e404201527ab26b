// The event log of real viewers under Xvfb, driven by xdotool, through the program to TigerVNC's
// Xvnc: xtigervncviewer (behind a filter, see below) and xtightvncviewer.
#include "record/scripted_relay.h"
#include "support/support.h"
#include "support/viewers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace
{

// TigerVNC's viewer announces pseudo-encodings for Fence, ContinuousUpdates, QEMU key events,
// desktop resizing and the extended clipboard; once Xvnc acknowledges them the viewer answers
// with messages outside the seven of RFB 3.3 (types 248, 150, 255, 251), which end an event log
// as a protocol error. This filter sits between the viewer and the program and strips every
// encoding but the plain ones from SetEncodings, so that the viewer speaks only RFB 3.3 messages.
// Everything else passes both ways unchanged.
struct encodings_filter {
    int listener = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> rewritten{0}; // SetEncodings messages seen
    std::thread thread;

    encodings_filter() = default;
    encodings_filter(const encodings_filter&) = delete;
    encodings_filter& operator=(const encodings_filter&) = delete;
    ~encodings_filter()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        close_fd(&listener);
    }
};

std::uint32_t u32_at(const std::string& s, std::size_t i)
{
    return std::uint32_t{static_cast<unsigned char>(s[i])} << 24 |
           std::uint32_t{static_cast<unsigned char>(s[i + 1])} << 16 |
           std::uint32_t{static_cast<unsigned char>(s[i + 2])} << 8 |
           std::uint32_t{static_cast<unsigned char>(s[i + 3])};
}

std::uint32_t u16_at(const std::string& s, std::size_t i)
{
    return std::uint32_t{static_cast<unsigned char>(s[i])} << 8 |
           std::uint32_t{static_cast<unsigned char>(s[i + 1])};
}

// Takes whole client messages off the front of *in into *out, rewriting SetEncodings. Returns
// false once a message type is not one of the seven: the rest then passes unexamined.
bool filter_messages(std::string* in, std::string* out, encodings_filter* f)
{
    constexpr std::size_t fixed[] = {20, 6, 4, 10, 8, 6, 8};
    while (!in->empty()) {
        const auto type = static_cast<unsigned char>((*in)[0]);
        if (type >= 7)
            return false;
        if (in->size() < fixed[type])
            return true;
        std::size_t tail = 0;
        if (type == 1)
            tail = 6 * u16_at(*in, 4);
        else if (type == 2)
            tail = 4 * u16_at(*in, 2);
        else if (type == 6)
            tail = u32_at(*in, 4);
        if (in->size() < fixed[type] + tail)
            return true;
        if (type == 2) {
            std::string kept;
            for (std::size_t i = 4; i < 4 + tail; i += 4)
                if (u32_at(*in, i) < 256)
                    kept += in->substr(i, 4);
            *out += std::string("\x02\x00", 2) + be16(static_cast<std::uint32_t>(kept.size() / 4)) +
                    kept;
            ++f->rewritten;
        } else {
            *out += in->substr(0, fixed[type] + tail);
        }
        in->erase(0, fixed[type] + tail);
    }
    return true;
}

void run_filter(encodings_filter* f, int target_port)
{
    // In short waits, so that a test that gives up early is not held here.
    int viewer = -1;
    for (int waited = 0; viewer < 0 && !f->stop && waited < 30000; waited += 200)
        viewer = accept_within(f->listener, 200);
    if (viewer < 0)
        return;
    int program = connect_loopback(target_port, 10000);
    if (program < 0) {
        close_fd(&viewer);
        return;
    }
    // RFB 3.8 with no authentication: version, chosen security type, ClientInit.
    std::size_t handshake_left = 12 + 1 + 1;
    bool parsing = true;
    std::string from_viewer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    while (!f->stop && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{viewer, POLLIN, 0}, {program, POLLIN, 0}};
        if (poll(fds, 2, 100) < 0)
            break;
        if (fds[1].revents != 0) {
            const ssize_t n = read(program, buf, sizeof buf);
            if (n <= 0 || !write_bytes(viewer, std::string_view(buf, static_cast<std::size_t>(n))))
                break;
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(viewer, buf, sizeof buf);
            if (n <= 0)
                break;
            from_viewer.append(buf, static_cast<std::size_t>(n));
            std::string out;
            const std::size_t pass = std::min(handshake_left, from_viewer.size());
            out += from_viewer.substr(0, pass);
            from_viewer.erase(0, pass);
            handshake_left -= pass;
            if (handshake_left == 0 && parsing)
                parsing = filter_messages(&from_viewer, &out, f);
            if (!parsing) {
                out += from_viewer;
                from_viewer.clear();
            }
            if (!write_bytes(program, out))
                break;
        }
    }
    close_fd(&viewer);
    close_fd(&program);
}

// One viewer, started with DISPLAY on the viewer's screen and the address appended.
struct viewer_case {
    std::vector<std::string> command;
    std::string title;                     // the end of the desktop window's title
    bool filtered;                         // through the encodings filter
    std::vector<std::string> options = {}; // further options of the program
};

// Types a word, clicks, moves and clicks again in the viewer, through the program to Xvnc,
// and gives back the event log.
void log_viewer_session(const viewer_case& vc, std::string* log)
{
    x_server vnc;
    ASSERT_TRUE(start_xvnc(&vnc)) << "Xvnc did not start";
    x_server screen;
    ASSERT_TRUE(start_xvfb(&screen, 640, 480)) << "Xvfb did not start";

    const std::string log_path = temp_path("viewer.rfm");
    spawn_options quiet;
    quiet.pipe_err = true;
    std::vector<std::string> args{"--type=events", log_path,
                                  "--server=127.0.0.1:" + std::to_string(vnc.display)};
    args.insert(args.end(), vc.options.begin(), vc.options.end());
    viewer_recorder recorder;
    ASSERT_TRUE(start_viewer_recorder(&recorder, args, 40));
    peer_process& program = recorder.proc;
    const int display = recorder.display;

    encodings_filter filter;
    int viewer_port = 5900 + display;
    if (vc.filtered) {
        filter.listener = listen_loopback(&filter.port);
        ASSERT_GE(filter.listener, 0);
        filter.thread = std::thread(run_filter, &filter, 5900 + display);
        viewer_port = filter.port;
    }

    // Through env, so that this display wins over one the test may have inherited.
    std::vector<std::string> command{"env", "DISPLAY=:" + std::to_string(screen.display)};
    command.insert(command.end(), vc.command.begin(), vc.command.end());
    command.push_back("127.0.0.1::" + std::to_string(viewer_port));
    peer_process viewer = spawn_process(command, quiet);

    // The desktop window appears once the session is up.
    const std::string window = viewer_window(screen.display, vc.title);
    ASSERT_FALSE(window.empty()) << "no viewer window";
    type_and_click(screen.display, window);

    stop_process(&viewer);
    EXPECT_EQ(wait_process(&program, 10000), 0);
    const std::string err = read_until_eof(program.err, 1000);
    EXPECT_EQ(err.find("rror"), std::string::npos) << err;
    if (vc.filtered) {
        filter.stop = true;
        filter.thread.join();
        EXPECT_GE(filter.rewritten.load(), 1);
    }
    *log = read_file(log_path);
}

TEST(EventLogViewer, TigerVncViewerKeysAndClicksAreLogged)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("xdotool");
    std::string log;
    log_viewer_session({{"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0",
                         "-RemoteResize=0", "-SendClipboard=0", "-SendPrimary=0",
                         "-AcceptClipboard=0", "-PointerEventInterval=0", "-geometry", "+0+0"},
                        "TigerVNC$",
                        true},
                       &log);
    expect_typed_and_clicked(log);
}

// A viewer that speaks plain RFB needs no filter: this is the set-up the README gives users.
TEST(EventLogViewer, TightVncViewerKeysAndClicksAreLoggedUnfiltered)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtightvncviewer");
    REQUIRE_PEER("xdotool");
    std::string log;
    log_viewer_session({{"xtightvncviewer", "-geometry", "+0+0"}, "TightVNC", false}, &log);
    expect_typed_and_clicked(log);
}

// The viewer as users run it, unfiltered: with --all-messages the Fence, continuous-update and
// QEMU key messages it sends to Xvnc are followed, the keys logged from the QEMU key events.
TEST(EventLogViewer, TigerVncViewerUnfilteredWithAllMessages)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("xdotool");
    std::string log;
    log_viewer_session({{"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0",
                         "-PointerEventInterval=0", "-geometry", "+0+0"},
                        "TigerVNC$",
                        false,
                        {"--all-messages"}},
                       &log);
    // its clipboard announcements are the one comment of their own
    expect_typed_and_clicked(log, {"# Extended clipboard, "});
    // the viewer's leaving ends the log after its last event, written in full
    EXPECT_TRUE(log.ends_with("\nbutton 2 up\n")) << log;
}

} // namespace
