// --watch: a file still being written is followed to its closing block, message by message, as
// whole messages reach the file.
#include "playback_peer.h"
#include "support/xpeers.h"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace
{

const std::string fmt32 = format_rgb888_le();
constexpr std::size_t served_update_size = 4 + 12 + 4;

std::string block(const std::string& data, std::uint32_t ms)
{
    fbs_builder b;
    add_block(&b, data, ms);
    return b.bytes;
}

void append(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

} // namespace

TEST(PlaybackWatch, FollowsTheFileUntilItsClosingBlock)
{
    for (const bool reencoding : {false, true}) {
        SCOPED_TRACE(reencoding ? "with --all-encodings" : "transcoded");
        const std::string path =
            session_file("live.fbs", recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 1), 0}}));
        playback_run run;
        std::vector<std::string> args = {"--watch", path};
        if (reencoding)
            args.insert(args.begin(), "--all-encodings");
        ASSERT_TRUE(start_playback(&run, transport::stdio, args));
        ASSERT_TRUE(viewer_handshake(&run));
        ASSERT_TRUE(write_bytes(run.to, update_request(true)));
        const std::string first = read_bytes(run.from, served_update_size, 5000);
        ASSERT_EQ(first.size(), served_update_size);
        EXPECT_EQ(static_cast<unsigned char>(first[16]), 1);
        ASSERT_TRUE(write_bytes(run.to, update_request(true)));
        // Nothing more is written: the playback waits rather than ending.
        EXPECT_EQ(read_for(run.from, 400), "");
        // The next update in two blocks: the first alone is not sent, the second completes it.
        const std::string second = raw_update888(1, 1, 2);
        append(path, block(second.substr(0, 10), 500));
        EXPECT_EQ(read_for(run.from, 400), "") << "half an update sent";
        const auto written = std::chrono::steady_clock::now();
        append(path, block(second.substr(10), 510));
        const std::string got = read_bytes(run.from, served_update_size, 5000);
        const auto late = std::chrono::steady_clock::now() - written;
        ASSERT_EQ(got.size(), served_update_size);
        EXPECT_EQ(static_cast<unsigned char>(got[16]), 2);
        EXPECT_LT(late, std::chrono::milliseconds(500));
        // A block written in two pieces is waited for whole.
        ASSERT_TRUE(write_bytes(run.to, update_request(true)));
        const std::string third = block(raw_update888(1, 1, 3), 700);
        append(path, third.substr(0, 9));
        EXPECT_EQ(read_for(run.from, 300), "");
        append(path, third.substr(9));
        const std::string got3 = read_bytes(run.from, served_update_size, 5000);
        ASSERT_EQ(got3.size(), served_update_size);
        EXPECT_EQ(static_cast<unsigned char>(got3[16]), 3);
        // The closing block ends the playback.
        fbs_builder closing;
        add_closing_block(&closing, 800);
        append(path, closing.bytes);
        EXPECT_TRUE(wait_eof(run.from, 3000));
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), 0);
        EXPECT_EQ(err, "");
    }
}

namespace
{

// A viewer that announced Raw alone: with --all-encodings every rectangle comes as Raw, in the
// format of ServerInit, and the viewer keeps the colour of one pixel.
struct raw_watcher {
    int to = -1;
    int from = -1;
    int width = 0;
    int height = 0;
    int shifts[3] = {16, 8, 0};
    std::uint32_t pixel = 0; // red, green, blue of (4, 4)
};

std::uint32_t number(const std::string& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Reads one server message; false at the end of the stream or on anything but Raw.
bool take_message(raw_watcher* w, int timeout_ms)
{
    const std::string type = read_bytes(w->from, 1, timeout_ms);
    if (type.size() != 1)
        return false;

    if (type[0] == 2)
        return true;
    if (type[0] == 3) {
        const std::string head = read_bytes(w->from, 7, 5000);
        return head.size() == 7 &&
               read_bytes(w->from, number(head, 3, 4), 5000).size() == number(head, 3, 4);
    }
    const std::string head = read_bytes(w->from, 3, 5000);
    if (type[0] != 0 || head.size() != 3)
        return false;
    const std::uint32_t count = number(head, 1, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string r = read_bytes(w->from, 12, 5000);
        if (r.size() != 12 || number(r, 8, 4) != 0)
            return false;
        const std::uint32_t x = number(r, 0, 2), y = number(r, 2, 2);
        const std::uint32_t rw = number(r, 4, 2), rh = number(r, 6, 2);
        const std::string data = read_bytes(w->from, std::size_t{rw} * rh * 4, 10000);
        if (data.size() != std::size_t{rw} * rh * 4)
            return false;
        if (x <= 4 && y <= 4 && x + rw > 4 && y + rh > 4) {
            const std::size_t at = ((4 - y) * rw + (4 - x)) * 4;
            const std::uint32_t v =
                static_cast<unsigned char>(data[at]) |
                static_cast<unsigned char>(data[at + 1]) << 8 |
                static_cast<unsigned char>(data[at + 2]) << 16 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3])) << 24;
            w->pixel = (v >> w->shifts[0] & 0xff) << 16 | (v >> w->shifts[1] & 0xff) << 8 |
                       (v >> w->shifts[2] & 0xff);
        }
    }
    return write_bytes(w->to, update_request(true, w->width, w->height));
}

// Takes messages until the pixel has the colour, at most timeout_ms.
bool pixel_becomes(raw_watcher* w, std::uint32_t rgb, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (w->pixel != rgb) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !take_message(w, static_cast<int>(left.count())))
            return w->pixel == rgb;
    }
    return true;
}

} // namespace

// The recorder records an Xvnc desktop alone while a watcher plays the file to a viewer: what
// the desktop shows reaches the viewer within a second, and stopping the recorder ends it.
TEST(PlaybackWatchRealPeers, FollowsALiveRecordingOfXvnc)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("xsetroot");
    x_server x;
    ASSERT_TRUE(start_xvnc(&x));
    ASSERT_EQ(run_on_display(x.display, {"xsetroot", "-solid", "#204060"}).status, 0);
    const std::string path = temp_path("live.fbs");
    spawn_options quiet;
    quiet.pipe_err = true;
    peer_process recorder =
        spawn_dorvane({"-r", "-s", "--server=127.0.0.1:" + std::to_string(x.display), path}, quiet);
    // The watcher starts once the recorder has written the handshake and a first update.
    for (int tries = 0; tries < 100; ++tries) {
        std::error_code ignored;
        if (std::filesystem::file_size(path, ignored) > 1000 && !ignored)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--all-encodings", "--watch", path}));
    std::string init;
    ASSERT_TRUE(viewer_handshake(&run, &init));
    raw_watcher w;
    w.to = run.to;
    w.from = run.from;
    w.width = static_cast<int>(number(init, 16, 2));
    w.height = static_cast<int>(number(init, 18, 2));
    ASSERT_EQ(number(init, 20, 1), 32u) << "a 32-bit desktop";
    for (int c = 0; c < 3; ++c)
        w.shifts[c] = static_cast<int>(number(init, 30 + static_cast<std::size_t>(c), 1));
    ASSERT_TRUE(write_bytes(run.to, std::string("\x02\0\0\x01", 4) + be32(0)));
    ASSERT_TRUE(write_bytes(run.to, update_request(false, w.width, w.height)));
    EXPECT_TRUE(pixel_becomes(&w, 0x204060, 5000)) << std::hex << w.pixel;
    for (const std::uint32_t colour : {0xc03020u, 0x30a050u}) {
        char name[16];
        std::snprintf(name, sizeof name, "#%06x", colour);
        ASSERT_EQ(run_on_display(x.display, {"xsetroot", "-solid", name}).status, 0);
        EXPECT_TRUE(pixel_becomes(&w, colour, 1000)) << name << ": " << std::hex << w.pixel;
    }
    kill(recorder.pid, SIGINT);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    while (take_message(&w, 3000)) {
    }
    EXPECT_TRUE(wait_eof(run.from, 3000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    EXPECT_EQ(err, "");
}
