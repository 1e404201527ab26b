// Playback under --speed, --idle-limit, --begin and --until, and its progress line: the times
// at which a scripted viewer receives the updates.
#include "playback_peer.h"

#include <chrono>
#include <regex>

namespace
{

using clock_type = std::chrono::steady_clock;

const std::string fmt32 = format_rgb888_le();

// One update of the 1 x 1 screen as the viewer receives it in the recorded format.
constexpr std::size_t served_update_size = 4 + 12 + 4;

std::uint32_t colour_of_update(const std::string& m)
{
    return static_cast<unsigned char>(m[16]) | static_cast<unsigned char>(m[17]) << 8 |
           static_cast<unsigned char>(m[18]) << 16;
}

struct arrival {
    std::uint32_t colour = 0;
    long ms = 0; // since the first update arrived
};

// The viewer asks for one update at a time, the next as soon as one has arrived, and notes when
// each arrives, until the program closes the connection.
std::vector<arrival> receive_updates(playback_run* run, std::size_t block_size)
{
    std::vector<arrival> got;
    clock_type::time_point first;
    for (;;) {
        if (!write_bytes(run->to, update_request(true)))
            break;
        const std::string m = read_bytes(run->from, block_size, 10000);
        if (m.size() < block_size)
            break;
        const auto now = clock_type::now();
        if (got.empty())
            first = now;
        got.push_back(
            {colour_of_update(m),
             static_cast<long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count())});
    }
    return got;
}

std::string arrivals_text(const std::vector<arrival>& a)
{
    std::string s;
    for (const auto& x : a)
        s += std::to_string(x.colour) + "@" + std::to_string(x.ms) + " ";
    return s;
}

// Each gap between arrivals lies within a generous margin of the one wanted: the program's own
// schedule is relative, so the margin is taken gap by gap.
void expect_gaps(const std::vector<arrival>& got, const std::vector<long>& want_at)
{
    ASSERT_EQ(got.size(), want_at.size()) << arrivals_text(got);
    for (std::size_t i = 1; i < got.size(); ++i) {
        const long gap = got[i].ms - got[i - 1].ms;
        const long want = want_at[i] - want_at[i - 1];
        EXPECT_GE(gap, want - 60) << "gap " << i << ": " << arrivals_text(got);
        EXPECT_LE(gap, want + 350) << "gap " << i << ": " << arrivals_text(got);
    }
}

} // namespace

TEST(PlaybackTiming, UpdatesArriveAtTheMappedTimes)
{
    // Updates 1 to 4 at 0, 1, 2 and 2.4 s, in a transcoded and in a passed-through file.
    const std::vector<timed_block> blocks = {{raw_update888(1, 1, 1), 0},
                                             {raw_update888(1, 1, 2), 1000},
                                             {raw_update888(1, 1, 3), 2000},
                                             {raw_update888(1, 1, 4), 2400}};
    struct timing_case {
        std::vector<std::string> options;
        std::vector<long> want_at;
    } const cases[] = {
        {{}, {0, 1000, 2000, 2400}},
        {{"--speed=2"}, {0, 500, 1000, 1200}},
        {{"--idle-limit=0.3"}, {0, 300, 600, 900}},
        // Before --begin nothing waits; from there the gaps are kept.
        {{"--begin=1.5"}, {0, 0, 500, 900}},
        // 0.5..1 s at double speed is 250 ms; 1..2 s is 500, cut to 300; 2..2.4 s is 200.
        {{"--speed=2", "--idle-limit=0.3", "--begin=0.5"}, {0, 250, 550, 750}},
    };
    for (const int minor : {1, 0}) {
        const std::string path = session_file("mapped.fbs", recording(minor, 1, 1, fmt32, blocks));
        // A passed-through file sends each block as it is, after the first request.
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.options) + " minor " + std::to_string(minor));
            std::vector<std::string> args = c.options;
            args.push_back(path);
            playback_run run;
            ASSERT_TRUE(start_playback(&run, transport::stdio, args));
            ASSERT_TRUE(viewer_handshake(&run));
            const std::vector<arrival> got = receive_updates(&run, served_update_size);
            expect_gaps(got, c.want_at);
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(got[i].colour, i + 1);
            EXPECT_EQ(wait_playback(&run, nullptr), 0);
        }
    }
}

TEST(PlaybackTiming, UntilEndsEachFileAfterItsWindowThenTheNextOneOrTheLoopGoesOn)
{
    // Colours 1, 2, 3 at 0, 0.5 and 1.5 s; --until=1 leaves the third out and waits out the
    // half second after the second before the next file starts.
    const std::string path = session_file("until.fbs", recording(1, 1, 1, fmt32,
                                                                 {{raw_update888(1, 1, 1), 0},
                                                                  {raw_update888(1, 1, 2), 500},
                                                                  {raw_update888(1, 1, 3), 1500}}));
    {
        playback_run run;
        ASSERT_TRUE(start_playback(&run, transport::stdio, {"--until=1", path, path}));
        ASSERT_TRUE(viewer_handshake(&run));
        const auto start = clock_type::now();
        const std::vector<arrival> got = receive_updates(&run, served_update_size);
        const long total = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
                .count());
        expect_gaps(got, {0, 500, 1000, 1500});
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[2].colour, 1u);
        EXPECT_EQ(got[3].colour, 2u);
        // The second file's window too is waited out before the end.
        EXPECT_GE(total, 1900);
        EXPECT_EQ(wait_playback(&run, nullptr), 0);
    }
    {
        // With --loop the window is played again and again.
        playback_run run;
        ASSERT_TRUE(
            start_playback(&run, transport::stdio, {"--loop", "--begin=0.4", "--until=0.9", path}));
        ASSERT_TRUE(viewer_handshake(&run));
        std::vector<std::uint32_t> colours;
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(write_bytes(run.to, update_request(true)));
            const std::string m = read_bytes(run.from, served_update_size);
            ASSERT_EQ(m.size(), served_update_size);
            colours.push_back(colour_of_update(m));
        }
        EXPECT_EQ(colours, (std::vector<std::uint32_t>{1, 2, 1, 2, 1, 2}));
        stop_process(&run.process);
    }
}

TEST(PlaybackProgress, TheLineFollowsTheFilesAndIsErased)
{
    const std::string path =
        session_file("progress.fbs", recording(1, 1, 1, fmt32,
                                               {{raw_update888(1, 1, 1), 0},
                                                {raw_update888(1, 1, 2), 300},
                                                {raw_update888(1, 1, 3), 600}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--progress", path, path}));
    ASSERT_TRUE(viewer_handshake(&run));
    EXPECT_EQ(receive_updates(&run, served_update_size).size(), 6u);
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    // Every redraw starts with a carriage return; the last one covers the line with blanks.
    const std::regex line(R"(file [12] of 2: 0:00 of 0:00 \(\d+%\), \d+ messages sent *)");
    ASSERT_FALSE(err.empty());
    ASSERT_EQ(err.front(), '\r');
    std::size_t at = 1;
    std::vector<std::string> drawn;
    for (;;) {
        const std::size_t next = err.find('\r', at);
        drawn.push_back(err.substr(at, next - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    ASSERT_GE(drawn.size(), 3u);
    EXPECT_EQ(drawn.front(), "file 1 of 2: 0:00 of 0:00 (0%), 0 messages sent");
    EXPECT_EQ(drawn.back(), "");
    EXPECT_EQ(drawn[drawn.size() - 2].find_first_not_of(' '), std::string::npos);
    for (std::size_t i = 0; i + 2 < drawn.size(); ++i)
        EXPECT_TRUE(std::regex_match(drawn[i], line)) << drawn[i];
    EXPECT_NE(err.find("file 2 of 2: "), std::string::npos);
}

// With --all-encodings a file lasts until its closing block, after the time options, so that
// its last picture stays on screen as long as it was recorded; without, it ends at its last
// update. The second file starts only then.
TEST(PlaybackTiming, ReencodedFilesEndAtTheirEndTime)
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 1, 1, fmt32, "desk");
    add_block(&f, raw_update888(1, 1, 1), 0);
    add_block(&f, raw_update888(1, 1, 2), 200);
    add_block(&f, "", 1000); // the closing block
    const std::string path = session_file("closed.fbs", f.bytes);
    struct end_case {
        std::vector<std::string> options;
        long gap;            // between a file's two updates
        long second_file_at; // the second file's first update, after the first one's
    } const cases[] = {
        {{}, 200, 200},
        {{"--all-encodings"}, 200, 1000},
        {{"--all-encodings", "--speed=2"}, 100, 500},
        {{"--all-encodings", "--idle-limit=0.3"}, 200, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = c.options;
        args.push_back(path);
        args.push_back(path);
        playback_run run;
        ASSERT_TRUE(start_playback(&run, transport::stdio, args));
        ASSERT_TRUE(viewer_handshake(&run));
        const auto start = clock_type::now();
        const std::vector<arrival> got = receive_updates(&run, served_update_size);
        const long total = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start)
                .count());
        ASSERT_EQ(got.size(), 4u) << arrivals_text(got);
        EXPECT_EQ(got[2].colour, 1u);
        expect_gaps(got, {0, c.gap, c.second_file_at, c.second_file_at + c.gap});
        // The last file, too, is waited out to its end.
        EXPECT_GE(total, 2 * c.second_file_at - 60);
        EXPECT_EQ(wait_playback(&run, nullptr), 0);
    }
}
