// --viewers: one program, viewer after viewer, each with a playback of its own.
#include "playback_peer.h"

#include <unistd.h>

namespace
{

const std::string fmt32 = format_rgb888_le();
constexpr std::size_t served_update_size = 4 + 12 + 4;

// Updates of colours 1, 2, 3, 100 ms apart, played round and round.
std::string three_updates()
{
    return recording(1, 1, 1, fmt32,
                     {{raw_update888(1, 1, 1), 0},
                      {raw_update888(1, 1, 2), 100},
                      {raw_update888(1, 1, 3), 200}});
}

struct viewer {
    int fd = -1;
    ~viewer() { close_fd(&fd); }
};

bool handshake(int fd)
{
    if (read_bytes(fd, 12, 5000) != "RFB 003.003\n" || !write_bytes(fd, "RFB 003.003\n"))
        return false;
    if (read_bytes(fd, 4, 5000).size() != 4 || !write_bytes(fd, std::string("\x01", 1)))
        return false;
    return read_bytes(fd, 24, 5000).size() == 24;
}

// The colour of the next update, after a request; 0 when none came.
unsigned next_colour(int fd)
{
    if (!write_bytes(fd, update_request(true)))
        return 0;
    const std::string m = read_bytes(fd, served_update_size, 5000);
    return m.size() == served_update_size ? static_cast<unsigned char>(m[16]) : 0;
}

} // namespace

TEST(PlaybackViewers, EachViewerHasAPlaybackOfItsOwnAndTheLimitHolds)
{
    const std::string path = session_file("three.fbs", three_updates());
    const int display = free_display(50);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process program =
        spawn_dorvane({"-p", "--viewers=2", "--loop", ":" + std::to_string(display), path}, opts);
    ASSERT_TRUE(wait_listening(5900 + display));
    viewer a, b, c;
    a.fd = connect_loopback(5900 + display);
    ASSERT_TRUE(handshake(a.fd));
    EXPECT_EQ(next_colour(a.fd), 1u);
    EXPECT_EQ(next_colour(a.fd), 2u);
    b.fd = connect_loopback(5900 + display);
    ASSERT_TRUE(handshake(b.fd));
    EXPECT_EQ(next_colour(b.fd), 1u) << "the second viewer starts at the beginning";
    EXPECT_EQ(next_colour(a.fd), 3u);
    // Both places are taken: a third viewer waits.
    c.fd = connect_loopback(5900 + display);
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(read_for(c.fd, 600), "");
    // The first one leaves; the third gets its place, the second plays on.
    close_fd(&a.fd);
    ASSERT_TRUE(handshake(c.fd));
    EXPECT_EQ(next_colour(c.fd), 1u);
    EXPECT_EQ(next_colour(b.fd), 2u);
    EXPECT_EQ(next_colour(b.fd), 3u);
    EXPECT_EQ(next_colour(b.fd), 1u) << "--loop";
    // A stop ends every playback with the program.
    EXPECT_EQ(stop_process(&program), 0);
    EXPECT_TRUE(wait_eof(b.fd, 5000));
    EXPECT_TRUE(wait_eof(c.fd, 5000));
}

TEST(PlaybackViewers, EveryFileIsCheckedBeforeAnyViewerWaits)
{
    const std::string good = session_file("good.fbs", three_updates());
    const std::string broken = session_file("broken.fbs", "FBS 001.001\n");
    const std::string missing = temp_path("missing.fbs");
    const int display = free_display(50);
    const run_result r = run_dorvane(
        {"-p", "--viewers=0", ":" + std::to_string(display), good, missing, broken}, {}, 5000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(missing + ": No such file or directory\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Unknown RFB protocol\n"), std::string::npos) << r.err;
    EXPECT_FALSE(port_listening(5900 + display));
}
