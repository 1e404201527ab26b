// Under inetd the viewer's socket is standard input, output and error: with -c the program's
// diagnostics go to syslog, and the viewer gets nothing but RFB.
#include "support/viewers.h"
#include "support/xpeers.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int width = 64;
constexpr int height = 48;

// One full-screen Raw update of red, in the recorded format.
std::string red_update()
{
    std::string update = std::string("\x00\x00", 2) + be16(1) + be16(0) + be16(0) + be16(width) +
                         be16(height) + be32(0);
    for (int i = 0; i < width * height; ++i)
        update += std::string("\x00\x00\xff\x00", 4); // little-endian 0x00ff0000: red
    return update;
}

// A recording of one red screen, then a bell half a minute later: playback holds the session
// open meanwhile. -v makes it say what it plays.
std::string red_recording()
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, width, height, format_rgb888_le());
    add_block(&f, red_update(), 0);
    add_block(&f, std::string("\x02", 1), 30000);
    const std::string path = temp_path("red.fbs");
    write_file(path, f.bytes);
    return path;
}

// What the viewer gets from playback of that recording: the 3.3 handshake's server side and
// the update, in the recorded format.
std::string served_rfb()
{
    return "RFB 003.003\n" + be32(1) + be16(width) + be16(height) + format_rgb888_le() + be32(0) +
           red_update();
}

// The system logger's socket, taken by the test while no logger runs; empty when one does or
// the socket cannot be made.
struct log_capture {
    int fd = -1;
    ~log_capture()
    {
        if (fd >= 0) {
            close(fd);
            unlink("/dev/log");
        }
    }
};

bool capture_syslog(log_capture* c)
{
    struct stat st {
    };
    if (lstat("/dev/log", &st) == 0)
        return false;
    c->fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (c->fd < 0 || bind(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (c->fd >= 0)
            close(c->fd);
        c->fd = -1;
        return false;
    }
    chmod("/dev/log", 0666);
    return true;
}

// The program's own messages that arrive within a moment, without syslog's header; each must
// come with the daemon facility and the warning level (<28>).
std::vector<std::string> logged_by_dorvane(const log_capture& c)
{
    std::vector<std::string> lines;
    for (;;) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            return lines;
        char datagram[2048];
        const ssize_t n = recv(c.fd, datagram, sizeof datagram, 0);
        if (n <= 0)
            return lines;
        const std::string text(datagram, static_cast<std::size_t>(n));
        const std::size_t at = text.find(" dorvane[");
        const std::size_t start = text.find("]: ", at);
        if (at == std::string::npos || start == std::string::npos)
            continue;
        EXPECT_TRUE(text.starts_with("<28>")) << text;
        lines.push_back(text.substr(start + 3));
    }
}

TEST(Inetd, DiagnosticsOnTheViewersSocketGoToSyslog)
{
    const std::string path = red_recording();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int fd = 0; fd < 3; ++fd)
            dup2(pair[1], fd);
        close(pair[0]);
        close(pair[1]);
        const std::string program = dorvane_binary();
        execl(program.c_str(), program.c_str(), "-p", "-c", "-v", path.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pair[1]);
    const int viewer = pair[0];
    const std::string want = served_rfb();
    std::string got = read_bytes(viewer, 12);
    ASSERT_TRUE(write_bytes(viewer, "RFB 003.003\n"));
    got += read_bytes(viewer, 4);
    ASSERT_TRUE(write_bytes(viewer, "\x01"));
    got += read_bytes(viewer, 24);
    ASSERT_TRUE(write_bytes(viewer, std::string("\x03\x00", 2) + be16(0) + be16(0) + be16(width) +
                                        be16(height)));
    got += read_bytes(viewer, want.size() - got.size());
    shutdown(viewer, SHUT_WR);
    got += read_until_eof(viewer, 10000);
    close(viewer);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(got.size(), want.size()) << "the viewer got more than RFB";
    EXPECT_EQ(hex(got), hex(want));
}

TEST(Inetd, XinetdServesTigervncViewerWithTheWarningsInSyslog)
{
    REQUIRE_PEER("xinetd");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xwd");
    log_capture log;
    const bool capturing = capture_syslog(&log);

    const std::string path = red_recording();
    const int port = free_tcp_port();
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    const std::string config = temp_path("xinetd.conf");
    write_file(config, "defaults\n{\n    log_type = FILE " + temp_path("xinetd.log") +
                           "\n}\nservice dorvane-test\n{\n    type = UNLISTED\n"
                           "    port = " +
                           std::to_string(port) +
                           "\n    bind = 127.0.0.1\n    socket_type = stream\n"
                           "    protocol = tcp\n    wait = no\n    user = " +
                           me->pw_name + "\n    server = " + dorvane_binary() +
                           "\n    server_args = -p -c -v " + path + "\n}\n");
    peer_process inetd =
        spawn_process({"xinetd", "-dontfork", "-f", config, "-pidfile", temp_path("xinetd.pid")});
    ASSERT_TRUE(wait_listening(port, 10000)) << "xinetd does not listen";

    x_server x;
    ASSERT_TRUE(start_xvfb(&x));
    peer_process viewer = spawn_on_display(
        x.display,
        {"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0", "-RemoteResize=0",
         "-SendClipboard=0", "-SendPrimary=0", "-AcceptClipboard=0", "-ViewOnly",
         "-MenuKey=", "-geometry", "+0+0", "127.0.0.1::" + std::to_string(port)});
    const std::string window = viewer_window(x.display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    // The picture arrives soon after the window; look until it is there. A viewer that got a
    // diagnostic inside its stream would have dropped the session instead.
    long red = 0;
    for (int tries = 0; tries < 50 && red < width * height; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ppm_image seen;
        red = 0;
        if (window_picture(x.display, window, &seen))
            for (std::size_t i = 0; i + 2 < seen.pixels.size(); i += 3)
                red += seen.pixels.compare(i, 3, "\xff\x00\x00", 3) == 0 ? 1 : 0;
    }
    EXPECT_GE(red, width * height) << "the viewer does not show the recording";
    EXPECT_TRUE(process_running(&viewer)) << "the viewer dropped the session";
    stop_process(&viewer);

    if (!capturing) {
        GTEST_SKIP() << "a system logger holds /dev/log: its messages are not looked at";
    }
    std::vector<std::string> lines;
    for (int tries = 0; tries < 50 && lines.size() < 2; ++tries) {
        const std::vector<std::string> more = logged_by_dorvane(log);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    ASSERT_FALSE(lines.empty()) << "nothing of dorvane's reached syslog";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Playing " + path), lines.end())
        << testing::PrintToString(lines);
}

} // namespace
