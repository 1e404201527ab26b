// --watch: a file still being written is followed to its closing block, message by message, as
// whole messages reach the file.
#include "playback_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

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
        const std::string path = session_file(
            "live.fbs", recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 1), 0}}));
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
