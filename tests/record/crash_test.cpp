// A recorder killed with SIGKILL at a random moment of a real session leaves a file that holds
// the session up to half a second before the kill and exports without a warning.
#include "record/scripted_relay.h"
#include "support/xpeers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace
{

using steady = std::chrono::steady_clock;

TEST(RecordCrash, KilledRecorderLeavesAFileThatExportsUpToTheKill)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("ico");
    x_server x;
    ASSERT_TRUE(start_xvnc(&x));
    // A screen that never stops changing, so that updates arrive all the time.
    peer_process ico = spawn_on_display(x.display, {"ico", "-faces", "-sleep", "0.02"});

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 6; ++round) {
        const bool sync = round % 2 == 1;
        const int after_ms = std::uniform_int_distribution<int>(300, 2500)(random);
        SCOPED_TRACE("round " + std::to_string(round) + (sync ? ", --sync" : "") + ", kill after " +
                     std::to_string(after_ms) + " ms");
        const std::string path = temp_path("killed.fbs");
        std::vector<std::string> args{"-r", "-s", server_arg(x.rfb_port)};
        if (sync)
            args.push_back("--sync");
        args.push_back(path);
        spawn_options opts;
        opts.pipe_err = true;
        peer_process recorder = spawn_dorvane(args, opts);
        // The notice comes right before the first update is read: the file's time base.
        const std::string notice = "dorvane: recording session to " + path + "\n";
        ASSERT_EQ(read_bytes(recorder.err, notice.size(), 10000), notice);
        const auto base = steady::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        const auto killed_at = steady::now();
        kill(recorder.pid, SIGKILL);
        EXPECT_EQ(wait_process(&recorder, 10000), 128 + SIGKILL);
        const auto elapsed_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(killed_at - base).count();

        const parsed_session s = parse_session(read_file(path));
        EXPECT_EQ(s.header, "FBS 001.001\n");
        EXPECT_FALSE(s.closed);
        ASSERT_GT(s.blocks.size(), 4u) << "no update recorded";
        // What came more than half a second before the kill is there; a loaded machine may
        // delay the kill and the recorder a little more.
        EXPECT_GE(static_cast<long long>(s.blocks.back().ms) + 500 + 300, elapsed_ms);

        const run_result r = run_dorvane({"-x", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("Unknown"), std::string::npos) << r.err;
        std::vector<ppm_image> frames;
        ASSERT_TRUE(parse_ppm_stream(r.out, &frames));
        EXPECT_GE(frames.size(), 1u);
        // One frame for each moment of 30000/1001 per second strictly before the last block:
        // a block stamped on a frame's moment does not bring that frame.
        const unsigned long long last = s.blocks.back().ms;
        EXPECT_EQ(frames.size(), last == 0 ? 0 : (last * 30000ull - 1) / 1001000ull) << r.err;
        unlink(path.c_str());
    }
}

} // namespace
