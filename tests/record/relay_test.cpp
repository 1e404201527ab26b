// The recorder's relay loop with a scripted viewer and server: what is forwarded, what is
// recorded and when, and how the recording ends.
#include "record/scripted_relay.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string notice(const std::string& path)
{
    return "dorvane: recording session to " + path + "\n";
}

std::string pattern(std::size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

std::string recorded_data(const parsed_session& s, std::size_t preamble_blocks = 4)
{
    std::string all;
    for (std::size_t i = preamble_blocks; i < s.blocks.size(); ++i)
        all += s.blocks[i].data;
    return all;
}

std::string session_preamble(const std::string& file)
{
    return file.substr(0, plain_preamble().size());
}

TEST(RecordRelay, ForwardsBothWaysAndRecordsEachServerRead)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::stdio));
    ASSERT_TRUE(plain_handshake(&run));
    const std::string burst = pattern(100000);
    ASSERT_TRUE(server_says(&run, burst));
    const std::string from_client = pattern(1000, 7);
    ASSERT_TRUE(client_says(&run, from_client));
    ASSERT_TRUE(server_says(&run, "tail"));
    close_fd(&run.server);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    EXPECT_EQ(read_until_eof(run.at_client, 2000), "");

    const std::string file = read_file(run.path);
    EXPECT_EQ(hex(session_preamble(file)), hex(plain_preamble()));
    const parsed_session s = parse_session(file);
    ASSERT_TRUE(s.whole && s.closed);
    EXPECT_EQ(recorded_data(s), burst + "tail");
    EXPECT_GE(s.blocks.size(), 4u + 3u) << "the burst needs two reads at least";
    for (std::size_t i = 4; i < s.blocks.size(); ++i)
        EXPECT_LE(s.blocks[i].data.size(), 65535u);
    EXPECT_EQ(s.blocks[4].ms, 0u) << "the first read is the time base";
    EXPECT_GE(s.closing_ms, s.blocks.back().ms);
}

// A viewer's long cut text, with and without an input log beside the recording: the server gets
// every byte as sent, and the file holds only the server's side.
TEST(RecordRelay, LongCutTextReachesTheServerWhole)
{
    for (const bool input_log : {false, true}) {
        SCOPED_TRACE(input_log ? "with --input-log" : "screen only");
        relay_run run;
        const std::string log_path = temp_path("input.rfm");
        std::vector<std::string> extra;
        if (input_log)
            extra.push_back("--input-log=" + log_path);
        ASSERT_TRUE(start_relay(&run, client_channel::stdio, extra));
        ASSERT_TRUE(plain_handshake(&run));
        std::string at_server;
        std::thread server_side([&] { at_server = read_until_eof(run.server, 20000); });
        const std::string sent = std::string("\x06\x00\x00\x00", 4) + be32(8u << 20) +
                                 std::string(8u << 20, '\x07') +
                                 std::string("\x04\x01\x00\x00", 4) + be32(0x61);
        ASSERT_TRUE(write_bytes(run.to_client, sent));
        close_client(&run);
        server_side.join();
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 0);
        EXPECT_EQ(err, notice(run.path));
        ASSERT_EQ(at_server.size(), sent.size());
        EXPECT_TRUE(at_server == sent) << "the bytes changed on the way";
        fbs_builder want;
        want.bytes = plain_preamble();
        EXPECT_EQ(read_file(run.path).size(), want.bytes.size() + 8);
        if (input_log) {
            // The key's line is written at the end, with the time up to it.
            const std::string log = read_file(log_path);
            EXPECT_TRUE(log.starts_with(
                "RFM 001.000\nshared\n# ClientCutText not supported yet\nkey a down"))
                << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
        }
    }
}

TEST(RecordRelay, StampsEachReadWithTheTimeSinceTheFirst)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::stdio));
    ASSERT_TRUE(plain_handshake(&run));
    // A pause before the first read must not count: the time base is that read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(server_says(&run, "first"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(server_says(&run, "second"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close_client(&run);
    EXPECT_EQ(finish_relay(&run, nullptr), 0);

    const parsed_session s = parse_session(read_file(run.path));
    ASSERT_TRUE(s.whole && s.closed);
    ASSERT_EQ(s.blocks.size(), 6u);
    EXPECT_EQ(s.blocks[4].data, "first");
    EXPECT_EQ(s.blocks[4].ms, 0u);
    EXPECT_EQ(s.blocks[5].data, "second");
    EXPECT_GE(s.blocks[5].ms, 1450u);
    EXPECT_LE(s.blocks[5].ms, 3000u);
    EXPECT_GE(s.closing_ms, s.blocks[5].ms + 450);
    EXPECT_LE(s.closing_ms, s.blocks[5].ms + 2500);
}

TEST(RecordRelay, ViewerLeavingEndsTheRecordingAndClosesBothConnections)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::tcp));
    ASSERT_TRUE(plain_handshake(&run));
    ASSERT_TRUE(server_says(&run, "update"));
    ASSERT_TRUE(client_says(&run, "request"));
    close_client(&run);
    EXPECT_TRUE(wait_eof(run.server, 5000)) << "server connection left open";
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    fbs_builder want;
    want.bytes = plain_preamble();
    add_block(&want, "update");
    const std::string file = read_file(run.path);
    ASSERT_EQ(file.size(), want.bytes.size() + 8);
    EXPECT_EQ(hex(file.substr(0, want.bytes.size())), hex(want.bytes));
    EXPECT_TRUE(parse_session(file).closed);
}

TEST(RecordRelay, FirstStopSignalHalfClosesAndKeepsRecordingTheServer)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::stdio));
        ASSERT_TRUE(plain_handshake(&run));
        ASSERT_TRUE(server_says(&run, "before"));
        ASSERT_TRUE(client_says(&run, "forwarded"));
        kill(run.proc.pid, sig);
        EXPECT_TRUE(wait_eof(run.server, 5000)) << "no half-close";
        // Still read, no longer forwarded: a write to the half-closed side would fail.
        ASSERT_TRUE(write_bytes(run.to_client, "withheld"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(server_says(&run, "after"));
        close_fd(&run.server);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 0);
        EXPECT_EQ(err, notice(run.path));
        const parsed_session s = parse_session(read_file(run.path));
        EXPECT_TRUE(s.whole && s.closed);
        EXPECT_EQ(recorded_data(s), "beforeafter");
    }
}

// A server that sends without pause until its connection breaks, and a viewer that reads
// everything (or nothing).
struct flood {
    std::atomic<bool> stop{false};
    std::string sent;
    std::string received;
    std::thread server_thread;
    std::thread client_thread;

    void start(relay_run* run, bool client_reads)
    {
        server_thread = std::thread([this, fd = run->server] {
            for (unsigned seed = 1; !stop; ++seed) {
                const std::string piece = pattern(32768, seed);
                if (!write_bytes(fd, piece))
                    break;
                sent += piece;
            }
        });
        if (client_reads)
            client_thread = std::thread([this, fd = run->at_client] {
                char buf[65536];
                while (!stop) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 100) <= 0)
                        continue;
                    const ssize_t n = read(fd, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    received.append(buf, static_cast<std::size_t>(n));
                }
            });
    }
    // Once the recorder has ended: the viewer reads what is left up to the end of stream, and
    // the server's next write fails.
    void join()
    {
        if (client_thread.joinable())
            client_thread.join();
        stop = true;
        server_thread.join();
    }
};

TEST(RecordRelay, SecondStopSignalEndsAtOnceOnAWholeBlock)
{
    const struct {
        int first;
        int second;
        bool client_reads;
    } cases[] = {
        {SIGINT, SIGINT, true},
        {SIGTERM, SIGTERM, true},
        {SIGINT, SIGTERM, true},
        {SIGTERM, SIGINT, true},
        // The viewer stopped reading and the recorder is stuck writing to it.
        {SIGINT, SIGINT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second
                                        << (c.client_reads ? "" : ", viewer not reading"));
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::stdio));
        ASSERT_TRUE(plain_handshake(&run));
        // A byte through the loop: its signal handlers are in place.
        ASSERT_TRUE(server_says(&run, "!"));
        kill(run.proc.pid, c.first);
        EXPECT_TRUE(wait_eof(run.server, 5000)) << "no half-close";
        flood f;
        f.start(&run, c.client_reads);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(run.proc.pid, c.second);
        std::string err;
        const int status = finish_relay(&run, &err, 5000);
        f.join();
        EXPECT_EQ(status, 0);
        EXPECT_EQ(err, notice(run.path));

        const std::string file = read_file(run.path);
        EXPECT_EQ(hex(session_preamble(file)), hex(plain_preamble()));
        const parsed_session s = parse_session(file);
        EXPECT_TRUE(s.whole) << "a block was cut";
        EXPECT_FALSE(s.closed);
        const std::string data = recorded_data(s);
        ASSERT_GT(data.size(), 1u);
        EXPECT_EQ(data[0], '!');
        EXPECT_EQ(f.sent.compare(0, data.size() - 1, data, 1), 0) << "not what the server sent";
        if (c.client_reads) {
            EXPECT_GE(f.received.size(), data.size() - 1) << "recorded before it was forwarded";
        }
        unlink(run.path.c_str());
    }
}

TEST(RecordRelay, SharedModeAsksForAnUpdateAfterEachReadUntilStopped)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::none));
    ASSERT_TRUE(write_bytes(run.server, "RFB 003.008\n"));
    ASSERT_EQ(read_bytes(run.server, 12), "RFB 003.003\n");
    ASSERT_TRUE(write_bytes(run.server, be32(1)));
    ASSERT_EQ(read_bytes(run.server, 1), "s");
    ASSERT_TRUE(write_bytes(run.server, server_init(0x1234, 0x0567, "")));
    const std::string request = std::string("\x03\x01\x00\x00\x00\x00\x12\x34\x05\x67", 10);
    ASSERT_EQ(read_bytes(run.server, 24).size(), 24u); // SetEncodings
    ASSERT_EQ(hex(read_bytes(run.server, 10)), hex(request));
    std::string updates;
    for (unsigned i = 1; i <= 3; ++i) {
        const std::string update = pattern(50 * i, i);
        updates += update;
        ASSERT_TRUE(write_bytes(run.server, update));
        EXPECT_EQ(hex(read_bytes(run.server, 10)), hex(request)) << "after update " << i;
    }
    EXPECT_EQ(read_for(run.server, 200), "") << "one request per read";
    kill(run.proc.pid, SIGINT);
    // Nothing but the end of stream: no request after the stop.
    EXPECT_TRUE(wait_eof(run.server, 5000));
    ASSERT_TRUE(write_bytes(run.server, "late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close_fd(&run.server);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    const parsed_session s = parse_session(read_file(run.path));
    EXPECT_EQ(s.header, "FBS 001.001\n");
    EXPECT_TRUE(s.whole && s.closed);
    EXPECT_EQ(recorded_data(s, 3), updates + "late");
}

TEST(RecordRelay, FailedReadEndsLikeEndOfStreamWithoutRecordingIt)
{
    for (const char resetter : {'S', 'C'}) {
        SCOPED_TRACE(resetter);
        relay_run run;
        ASSERT_TRUE(start_relay(&run, client_channel::tcp));
        ASSERT_TRUE(plain_handshake(&run));
        ASSERT_TRUE(server_says(&run, "data"));
        // Closing with a zero linger time resets the connection: the recorder's next read fails.
        int& fd = resetter == 'S' ? run.server : run.tcp_client;
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close_fd(&fd);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 0);
        EXPECT_EQ(err, notice(run.path) + "read: Connection reset by peer\n");
        const parsed_session s = parse_session(read_file(run.path));
        EXPECT_TRUE(s.whole && s.closed);
        EXPECT_EQ(recorded_data(s), "data");
    }
}

TEST(RecordRelay, OutputWriteFailureIsReportedOnceAndTheRelayGoesOn)
{
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "fails while relaying" : "fails on closing");
        relay_run run;
        run.path = "/dev/full";
        ASSERT_TRUE(start_relay(&run, client_channel::stdio));
        ASSERT_TRUE(plain_handshake(&run));
        if (big) {
            ASSERT_TRUE(server_says(&run, pattern(100000)));
            ASSERT_TRUE(client_says(&run, "still relayed"));
            ASSERT_TRUE(server_says(&run, pattern(100000, 3)));
        }
        close_client(&run);
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, notice(run.path) + "Error writing file: No space left on device\n");
    }
}

TEST(RecordRelay, FailedConnectionToTheServerEndsWithStatusOne)
{
    const int port = free_tcp_port();
    for (const bool events : {false, true}) {
        SCOPED_TRACE(events);
        const std::string path = temp_path("session");
        std::vector<std::string> args{"-r", "-c", server_arg(port)};
        if (events)
            args.push_back("--type=events");
        args.push_back(path);
        const run_result r = run_dorvane(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "connect: Connection refused\n");
        EXPECT_EQ(read_file(path), events ? "" : "FBS 001.000\n");
    }
}

TEST(RecordRelay, OutputThatCannotBeOpenedEndsBeforeTheServerIsContacted)
{
    const struct {
        const char* label;
        std::vector<std::string> extra;
    } cases[] = {
        {"screen", {}},
        {"events", {"--type=events"}},
        {"dated name", {"--date"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        relay_run run;
        run.path = temp_path("missing") + "/session.fbs";
        ASSERT_TRUE(start_relay(&run, client_channel::stdio, c.extra, false));
        std::string err;
        EXPECT_EQ(finish_relay(&run, &err), 1);
        EXPECT_EQ(err, "fopen: No such file or directory\n");
        // A connection made before the process ended would still wait in the queue.
        run.server = accept_within(run.listener, 100);
        EXPECT_LT(run.server, 0) << "the server was contacted";
    }
}

// Holds the recorder still while both sides get ready, so that one wait reports both.
void stop_recorder(relay_run* run)
{
    kill(run->proc.pid, SIGSTOP);
    int raw = 0;
    waitpid(run->proc.pid, &raw, WUNTRACED);
}

TEST(RecordRelay, ServerIsServedBeforeTheClientInOnePass)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::stdio, {"--type=events"}));
    ASSERT_TRUE(plain_handshake(&run));
    const std::string encodings = std::string("\x02\x00", 2) + be16(1) + be32(0);
    ASSERT_TRUE(client_says(&run, encodings));
    stop_recorder(&run);
    // The viewer's key and the server's end of stream are both waiting: the server's end is
    // seen first and ends the session, so the key is neither passed on nor logged.
    ASSERT_TRUE(write_bytes(run.to_client, std::string("\x04\x01\x00\x00", 4) + be32(0x61)));
    shutdown(run.server, SHUT_WR);
    kill(run.proc.pid, SIGCONT);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    EXPECT_EQ(read_until_eof(run.server, 2000), "");
    EXPECT_EQ(read_file(run.path), "RFM 001.000\nshared\n");
}

std::string local_stamp(std::time_t t)
{
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", std::localtime(&t));
    return text;
}

TEST(RecordRelay, DateAppendsTheLocalTimeToTheName)
{
    relay_run run;
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(start_relay(&run, client_channel::stdio, {"--date"}));
    ASSERT_TRUE(plain_handshake(&run));
    close_client(&run);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    const std::time_t after = std::time(nullptr);

    const std::string prefix = "dorvane: recording session to " + run.path + "-";
    ASSERT_EQ(err.compare(0, prefix.size(), prefix), 0) << err;
    const std::string stamp = err.substr(prefix.size(), err.size() - prefix.size() - 1);
    ASSERT_EQ(stamp.size(), 15u) << err;
    EXPECT_EQ(stamp[8], '-');
    EXPECT_GE(stamp, local_stamp(before));
    EXPECT_LE(stamp, local_stamp(after));
    EXPECT_NE(access(run.path.c_str(), F_OK), 0) << "the undated name was written";
    const std::string file = read_file(run.path + "-" + stamp);
    EXPECT_EQ(hex(session_preamble(file)), hex(plain_preamble()));
    EXPECT_TRUE(parse_session(file).closed);
}

TEST(RecordRelay, DateNameMustFitTheBuffer)
{
    const struct {
        std::size_t length;
        std::string message;
    } cases[] = {
        // Fits, and then the system refuses a name that long.
        {65518, "fopen: File name too long\n"},
        {65519, "Filename is bigger than filename buffer size.  Increase BUFSIZE and recompile\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const run_result r = run_dorvane({"-r", "-c", "--date", std::string(c.length, 'n')});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(RecordRelay, EventsModeHandsEveryClientChunkToTheLog)
{
    relay_run run;
    ASSERT_TRUE(start_relay(&run, client_channel::stdio, {"--type=events"}));
    ASSERT_TRUE(plain_handshake(&run));
    auto key = [](bool down, char sym) {
        return std::string("\x04", 1) + static_cast<char>(down ? 1 : 0) + std::string(2, '\0') +
               be32(static_cast<unsigned char>(sym));
    };
    const std::string encodings = std::string("\x02\x00", 2) + be16(1) + be32(0);
    ASSERT_TRUE(client_says(&run, encodings + key(true, 'a') + key(false, 'a')));
    ASSERT_TRUE(server_says(&run, pattern(1000)));
    kill(run.proc.pid, SIGINT);
    EXPECT_TRUE(wait_eof(run.server, 5000));
    // Withheld from the server, still logged.
    ASSERT_TRUE(write_bytes(run.to_client, key(true, 'b') + key(false, 'b')));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close_client(&run);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    const std::string log = read_file(run.path);
    EXPECT_EQ(log.compare(0, 19, "RFM 001.000\nshared\n"), 0) << log;
    EXPECT_NE(log.find("\npress a"), std::string::npos) << log;
    // The line still pending at the end is written too.
    EXPECT_NE(log.find("\npress b"), std::string::npos) << log;
}

} // namespace
