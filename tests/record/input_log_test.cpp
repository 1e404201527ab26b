// --input-log: the viewer's input logged beside the screen recording, with scripted peers.
#include "record/scripted_relay.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace
{

const std::string rfm_header = "RFM 001.000\nshared\n";

// The input log without the line that ties it to its screen recording, which a log of
// --type=events has no counterpart of. It is there once the server has sent something after
// the handshake, and at most once.
std::string logged_input(const std::string& path)
{
    std::string log = read_file(path);
    const std::size_t at = log.find("# Screen recording began ");
    if (at == std::string::npos)
        return log;
    log.erase(at, log.find('\n', at) + 1 - at);
    EXPECT_EQ(log.find("# Screen recording began "), std::string::npos) << log;
    return log;
}

std::string notice(const std::string& path)
{
    return "dorvane: recording session to " + path + "\n";
}

std::string key(bool down, std::uint32_t sym)
{
    return "\x04"s + static_cast<char>(down ? 1 : 0) + "\0\0"s + be32(sym);
}

std::string pointer(unsigned buttons, std::uint32_t x, std::uint32_t y)
{
    return "\x05"s + static_cast<char>(buttons) + be16(x) + be16(y);
}

std::string update_request()
{
    return "\x03\x01"s + be16(0) + be16(0) + be16(64) + be16(48);
}

std::string viewer_setup()
{
    return "\x00\0\0\0"s + format_rgb888_le() + "\x02\x00"s + be16(2) + be32(5) + be32(0) +
           update_request();
}

std::string fence_request()
{
    return "\xf8\0\0\0"s + be32(0x80000000u) + "\x01\x00"s;
}

std::string update(std::size_t n, char fill)
{
    return "\x00\x00"s + be16(1) + be16(0) + be16(0) + be16(1) + be16(1) + be32(0) +
           std::string(n, fill);
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct logged_line {
    std::string text; // without the delay suffix
    int delay = -1;   // -1 when the line has no suffix
};

std::vector<logged_line> parse_log(const std::string& log)
{
    std::vector<logged_line> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        logged_line l{line, -1};
        // a time mark's time is compared like a delay
        if (line.starts_with("# At ")) {
            lines.push_back({"# At", std::atoi(line.c_str() + 5)});
            continue;
        }
        const std::size_t at = line.rfind(" delay ");
        if (at != std::string::npos && line.ends_with("ms")) {
            l.text = line.substr(0, at);
            l.delay = std::atoi(line.c_str() + at + 7);
        }
        lines.push_back(l);
    }
    return lines;
}

// Both logs hold the same lines in the same order, their delays within tolerance_ms.
testing::AssertionResult same_lines(const std::string& a, const std::string& b, int tolerance_ms)
{
    const std::vector<logged_line> la = parse_log(a);
    const std::vector<logged_line> lb = parse_log(b);
    if (la.size() != lb.size())
        return testing::AssertionFailure() << la.size() << " lines against " << lb.size();
    for (std::size_t i = 0; i < la.size(); ++i) {
        if (la[i].text != lb[i].text)
            return testing::AssertionFailure()
                   << "line " << i << ": \"" << la[i].text << "\" against \"" << lb[i].text << "\"";
        if ((la[i].delay < 0) != (lb[i].delay < 0) ||
            std::abs(la[i].delay - lb[i].delay) > tolerance_ms)
            return testing::AssertionFailure()
                   << "line " << i << " \"" << la[i].text << "\": delay " << la[i].delay
                   << " against " << lb[i].delay;
    }
    return testing::AssertionSuccess();
}

// Both session files hold the same blocks, their times within tolerance_ms.
testing::AssertionResult same_session(const std::string& a, const std::string& b, int tolerance_ms)
{
    const parsed_session sa = parse_session(a);
    const parsed_session sb = parse_session(b);
    if (sa.header != sb.header || !sa.whole || !sb.whole || !sa.closed || !sb.closed)
        return testing::AssertionFailure() << "header, or not whole and closed";
    if (sa.blocks.size() != sb.blocks.size())
        return testing::AssertionFailure()
               << sa.blocks.size() << " blocks against " << sb.blocks.size();
    for (std::size_t i = 0; i < sa.blocks.size(); ++i) {
        if (sa.blocks[i].data != sb.blocks[i].data)
            return testing::AssertionFailure() << "block " << i << " differs";
        if (std::abs(static_cast<long>(sa.blocks[i].ms) - static_cast<long>(sb.blocks[i].ms)) >
            tolerance_ms)
            return testing::AssertionFailure()
                   << "block " << i << " at " << sa.blocks[i].ms << " against " << sb.blocks[i].ms;
    }
    if (std::abs(static_cast<long>(sa.closing_ms) - static_cast<long>(sb.closing_ms)) >
        tolerance_ms)
        return testing::AssertionFailure()
               << "closing block " << sa.closing_ms << " against " << sb.closing_ms;
    return testing::AssertionSuccess();
}

// Several recorders driven in step by one script: each step goes to all of them before any is
// checked, so that they see the same bytes at nearly the same moments.
struct lockstep {
    std::vector<relay_run*> runs;

    testing::AssertionResult server_says(const std::string& bytes)
    {
        for (relay_run* r : runs)
            if (!write_bytes(r->server, bytes))
                return testing::AssertionFailure() << "server write failed";
        for (relay_run* r : runs)
            if (read_bytes(r->at_client, bytes.size()) != bytes)
                return testing::AssertionFailure() << "the viewer did not get " << hex(bytes);
        return testing::AssertionSuccess();
    }

    testing::AssertionResult client_says(const std::string& bytes)
    {
        for (relay_run* r : runs)
            if (!write_bytes(r->to_client, bytes))
                return testing::AssertionFailure() << "viewer write failed";
        for (relay_run* r : runs)
            if (read_bytes(r->server, bytes.size()) != bytes)
                return testing::AssertionFailure() << "the server did not get " << hex(bytes);
        return testing::AssertionSuccess();
    }
};

// A session with screen updates and input of every kind, timed like a person at a viewer.
void play_session(lockstep* all)
{
    for (relay_run* r : all->runs)
        ASSERT_TRUE(plain_handshake(r));
    ASSERT_TRUE(all->client_says(viewer_setup()));
    ASSERT_TRUE(all->server_says(update(300, '\x11')));
    pause_ms(200);
    ASSERT_TRUE(all->client_says(pointer(0, 10, 20)));
    pause_ms(300);
    ASSERT_TRUE(all->client_says(key(true, 0x68)));
    pause_ms(40);
    ASSERT_TRUE(all->client_says(update_request()));
    ASSERT_TRUE(all->server_says(update(5000, '\x22')));
    pause_ms(40);
    ASSERT_TRUE(all->client_says(key(false, 0x68)));
    pause_ms(250);
    ASSERT_TRUE(all->client_says(pointer(1, 10, 20)));
    pause_ms(150);
    ASSERT_TRUE(all->client_says(pointer(0, 30, 40) + update_request()));
    ASSERT_TRUE(all->server_says(update(20000, '\x33')));
    pause_ms(200);
    ASSERT_TRUE(all->client_says(key(true, 0xff0d)));
    pause_ms(600);
    ASSERT_TRUE(all->client_says(key(false, 0xff0d)));
    pause_ms(100);
    ASSERT_TRUE(all->client_says("\x06\0\0\0"s + be32(4) + "clip"));
    pause_ms(1100);
    ASSERT_TRUE(all->client_says(update_request() + pointer(0, 31, 40)));
    ASSERT_TRUE(all->server_says(update(10, '\x44')));
    pause_ms(150);
}

TEST(InputLog, ScriptedSessionLogsWhatTypeEventsLogsAndRecordsTheSameScreen)
{
    relay_run with_log;
    relay_run screen_only;
    relay_run events_only;
    const std::string input_path = temp_path("input.rfm");
    events_only.path = temp_path("events.rfm");
    ASSERT_TRUE(start_relay(&with_log, client_channel::tcp, {"--input-log=" + input_path}));
    ASSERT_TRUE(start_relay(&screen_only, client_channel::tcp));
    ASSERT_TRUE(start_relay(&events_only, client_channel::tcp, {"--type=events"}));
    lockstep all{{&with_log, &screen_only, &events_only}};
    play_session(&all);
    if (testing::Test::HasFatalFailure())
        return;
    for (relay_run* r : all.runs)
        close_client(r);
    for (relay_run* r : all.runs) {
        std::string err;
        EXPECT_EQ(finish_relay(r, &err), 0);
        EXPECT_EQ(err, notice(r->path));
        EXPECT_TRUE(wait_eof(r->server, 5000)) << "the server connection stayed open";
    }

    const std::string input = logged_input(input_path);
    const std::string events = read_file(events_only.path);
    ASSERT_TRUE(input.starts_with(rfm_header)) << input;
    EXPECT_TRUE(same_lines(input, events, 40)) << input << "\n---\n" << events;
    // the log is the one the session calls for, not merely the same one twice
    const std::vector<logged_line> lines = parse_log(input.substr(rfm_header.size()));
    std::vector<std::string> texts;
    for (const logged_line& l : lines)
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"pointer 10 20", "press h", "button 0 down",
                                               "button 0 up", "pointer 30 40", "key 0xff0d down",
                                               "key 0xff0d up", "# ClientCutText not supported yet",
                                               "# At", "pointer 31 40"}))
        << input;
    EXPECT_TRUE(same_session(read_file(with_log.path), read_file(screen_only.path), 40));
}

TEST(InputLog, AProtocolErrorEndsTheInputLogButNotTheRecording)
{
    relay_run run;
    const std::string input_path = temp_path("input.rfm");
    ASSERT_TRUE(start_relay(&run, client_channel::tcp, {"--input-log=" + input_path}));
    ASSERT_TRUE(plain_handshake(&run));
    ASSERT_TRUE(client_says(&run, viewer_setup()));
    ASSERT_TRUE(server_says(&run, update(100, '\x11')));
    ASSERT_TRUE(client_says(&run, key(true, 0x61)));
    pause_ms(50);
    // A fence without --all-messages: the log cannot follow the stream past it.
    ASSERT_TRUE(client_says(&run, fence_request() + key(false, 0x61)));
    ASSERT_TRUE(server_says(&run, update(200, '\x22')));
    ASSERT_TRUE(client_says(&run, key(true, 0x62) + key(false, 0x62)));
    ASSERT_TRUE(server_says(&run, update(300, '\x33')));
    close_client(&run);
    std::string err;
    // the session ran to its end; the status tells that its input log did not
    EXPECT_EQ(finish_relay(&run, &err), 1);
    EXPECT_EQ(err, notice(run.path) + "dorvane: viewer protocol error (248): input log " +
                       input_path + " ends here\n");

    const std::string input = logged_input(input_path);
    const std::vector<logged_line> lines = parse_log(input);
    ASSERT_EQ(lines.size(), 4u) << input;
    EXPECT_EQ(input.substr(0, rfm_header.size()), rfm_header);
    EXPECT_EQ(lines[2].text, "key a down"); // the line pending when the error came
    EXPECT_TRUE(input.ends_with("\n# Protocol error (248), log ends here\n")) << input;

    const parsed_session s = parse_session(read_file(run.path));
    ASSERT_TRUE(s.whole && s.closed);
    std::string screen;
    for (std::size_t i = 4; i < s.blocks.size(); ++i)
        screen += s.blocks[i].data;
    EXPECT_EQ(screen, update(100, '\x11') + update(200, '\x22') + update(300, '\x33'));
}

TEST(InputLog, WithAllMessagesTheSameStreamIsLoggedToTheEnd)
{
    relay_run run;
    const std::string input_path = temp_path("input.rfm");
    ASSERT_TRUE(
        start_relay(&run, client_channel::tcp, {"--all-messages", "--input-log=" + input_path}));
    ASSERT_TRUE(plain_handshake(&run));
    ASSERT_TRUE(client_says(&run, viewer_setup()));
    ASSERT_TRUE(client_says(&run, key(true, 0x61)));
    ASSERT_TRUE(client_says(&run, fence_request() + key(false, 0x61)));
    ASSERT_TRUE(client_says(&run, "\xff\x00"s + be16(1) + be32(0x62) + be32(0x30)));
    ASSERT_TRUE(client_says(&run, "\xff\x00"s + be16(0) + be32(0x62) + be32(0x30)));
    close_client(&run);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    std::vector<std::string> texts;
    for (const logged_line& l : parse_log(logged_input(input_path)))
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"RFM 001.000", "shared", "press a", "press b"}));
}

TEST(InputLog, TheStopSequenceClosesBothFiles)
{
    relay_run run;
    const std::string input_path = temp_path("input.rfm");
    ASSERT_TRUE(start_relay(&run, client_channel::stdio, {"--input-log=" + input_path}));
    ASSERT_TRUE(plain_handshake(&run));
    ASSERT_TRUE(client_says(&run, viewer_setup() + pointer(0, 5, 6)));
    ASSERT_TRUE(server_says(&run, "before"));
    kill(run.proc.pid, SIGINT);
    EXPECT_TRUE(wait_eof(run.server, 5000)) << "no half-close";
    // still logged, though no longer forwarded
    ASSERT_TRUE(write_bytes(run.to_client, key(true, 0x7a) + key(false, 0x7a)));
    pause_ms(200);
    ASSERT_TRUE(server_says(&run, "after"));
    close_fd(&run.server);
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 0);
    EXPECT_EQ(err, notice(run.path));
    const parsed_session s = parse_session(read_file(run.path));
    EXPECT_TRUE(s.whole && s.closed);
    std::vector<std::string> texts;
    for (const logged_line& l : parse_log(logged_input(input_path)))
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"RFM 001.000", "shared", "pointer 5 6", "press z"}));
}

TEST(InputLog, WithDateBothFilesCarryTheSameStamp)
{
    const std::string dir = temp_path("dated");
    std::filesystem::create_directory(dir);
    relay_run run;
    run.path = dir + "/screen.fbs";
    ASSERT_TRUE(start_relay(&run, client_channel::stdio, {"-d", "--input-log=" + dir + "/keys"}));
    ASSERT_TRUE(plain_handshake(&run));
    ASSERT_TRUE(client_says(&run, viewer_setup()));
    close_client(&run);
    EXPECT_EQ(finish_relay(&run, nullptr), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    const std::string stamp = "-YYYYmmdd-HHMMSS";
    ASSERT_EQ(names[0].size(), 4 + stamp.size()) << names[0];
    EXPECT_EQ(names[0].substr(0, 4), "keys");
    EXPECT_EQ(names[1], "screen.fbs" + names[0].substr(4));
    EXPECT_EQ(read_file(dir + "/" + names[0]), rfm_header);
}

TEST(InputLog, ItIsRejectedWithoutAViewerToLogAndWhenItCannotBeCreated)
{
    const std::string input_path = temp_path("never.rfm");
    const std::string session_path = temp_path("never.fbs");
    const std::string message = "--input-log=" + input_path +
                                ": only for recording the screen through a viewer (-r without -s "
                                "or --type=events)\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-r", "-s", "--input-log=" + input_path, session_path},
             {"-r", "--type=events", "-c", "--input-log=" + input_path, session_path},
             {"-p", "--input-log=" + input_path, session_path},
         }) {
        SCOPED_TRACE(args[1]);
        const run_result r = run_dorvane(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_FALSE(std::filesystem::exists(input_path));
        EXPECT_FALSE(std::filesystem::exists(session_path));
    }

    // A file that cannot be created stops the recording before anything else is made.
    relay_run run;
    const std::string missing = temp_path("no-such-dir") + "/keys.rfm";
    run.path = session_path;
    ASSERT_TRUE(start_relay(&run, client_channel::stdio, {"--input-log=" + missing}, false));
    std::string err;
    EXPECT_EQ(finish_relay(&run, &err), 1);
    EXPECT_EQ(err, missing + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(session_path));
}

} // namespace
