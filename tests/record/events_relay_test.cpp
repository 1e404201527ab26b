// The event log through the program: a scripted viewer and a scripted server on loopback.
#include "record/scripted_relay.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{

const std::string header = "RFM 001.000\nshared\n";

std::string key(bool down, std::uint32_t sym)
{
    return std::string("\x04", 1) + static_cast<char>(down ? 1 : 0) + std::string(2, '\0') +
           be32(sym);
}

std::string pointer(unsigned buttons, std::uint32_t x, std::uint32_t y)
{
    return std::string("\x05", 1) + static_cast<char>(buttons) + be16(x) + be16(y);
}

std::string update_request()
{
    return std::string("\x03\x01", 2) + be16(0) + be16(0) + be16(64) + be16(48);
}

std::string set_pixel_format_and_encodings()
{
    return std::string("\x00\x00\x00\x00", 4) + format_rgb888_le() + std::string("\x02\x00", 2) +
           be16(2) + be32(5) + be32(0);
}

std::string cut_text(const std::string& text)
{
    return std::string("\x06\x00\x00\x00", 4) + be32(static_cast<std::uint32_t>(text.size())) +
           text;
}

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The program between a viewer and a server that this test plays both of, past the handshake.
struct relayed_session {
    relay_run run;
    std::string viewer_sent; // every byte the viewer sent after the handshake

    void send(const std::string& bytes)
    {
        ASSERT_TRUE(write_bytes(run.to_client, bytes));
        viewer_sent += bytes;
    }
};

void start_session(relayed_session* s, const std::string& name)
{
    s->run.path = temp_path(name);
    ASSERT_TRUE(start_relay(&s->run, client_channel::tcp, {"--type=events"}));
    ASSERT_TRUE(plain_handshake(&s->run));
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
        const std::size_t end = log.find('\n', start);
        const std::string line =
            log.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? log.size() : end + 1;
        logged_line l{line, -1};
        const std::size_t at = line.rfind(" delay ");
        if (at != std::string::npos && line.size() > at + 9 && line.ends_with("ms")) {
            l.text = line.substr(0, at);
            l.delay = std::atoi(line.c_str() + at + 7);
        }
        lines.push_back(l);
    }
    return lines;
}

TEST(EventLogRelay, ScriptedViewerInputIsLoggedAndPassedOn)
{
    relayed_session s;
    start_session(&s, "relay.rfm");
    if (testing::Test::HasFatalFailure())
        return;

    // The server's side still reaches the viewer untouched.
    std::string screen;
    for (int i = 0; i < 3000; ++i)
        screen += static_cast<char>(i * 7);
    ASSERT_TRUE(write_bytes(s.run.server, screen));
    EXPECT_EQ(read_bytes(s.run.tcp_client, screen.size()), screen);

    s.send(set_pixel_format_and_encodings() + update_request());
    s.send(pointer(0, 10, 20));
    pause_ms(300);
    s.send(key(true, 0x68)); // h, pressed and released at once
    pause_ms(30);
    s.send(update_request());
    pause_ms(20);
    s.send(key(false, 0x68));
    pause_ms(250);
    s.send(key(true, 0x69));
    pause_ms(30);
    s.send(key(false, 0x69));
    pause_ms(200);
    s.send(pointer(1, 10, 20));
    pause_ms(150);
    s.send(pointer(0, 30, 40));
    pause_ms(200);
    s.send(key(true, 0xff0d)); // Return, held for 600 ms
    pause_ms(300);
    s.send(update_request());
    pause_ms(300);
    s.send(key(false, 0xff0d));
    pause_ms(100);
    s.send(cut_text("clipboard"));
    pause_ms(100);
    s.send(pointer(0, 31, 40));
    pause_ms(150);
    close_client(&s.run);

    EXPECT_EQ(read_bytes(s.run.server, s.viewer_sent.size()), s.viewer_sent);
    EXPECT_TRUE(wait_eof(s.run.server, 10000)) << "the program kept the server connection open";
    EXPECT_EQ(wait_process(&s.run.proc, 10000), 0);
    EXPECT_EQ(read_until_eof(s.run.proc.err, 2000).find("Protocol error"), std::string::npos);

    const std::string log = read_file(s.run.path);
    ASSERT_TRUE(log.starts_with(header)) << log;
    ASSERT_TRUE(log.ends_with("\n")) << log;
    const std::vector<logged_line> lines = parse_log(log.substr(header.size()));

    // Delays measure the gaps between arrivals; allow for a slow machine on both sides.
    struct {
        const char* text;
        int delay; // -1: no suffix
    } const want[] = {
        {"pointer 10 20", 300}, {"press h", 300},
        {"press i", 230},       {"button 0 down", 150},
        {"button 0 up", -1},    {"pointer 30 40", 200},
        {"# At", -1},           {"key 0xff0d down", 600},
        {"key 0xff0d up", 100}, {"# ClientCutText not supported yet", -1},
        {"pointer 31 40", 250}, // written at the end: from the cut text to the close
    };
    ASSERT_EQ(lines.size(), std::size(want)) << log;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(log);
        SCOPED_TRACE(want[i].text);
        if (std::string(want[i].text) == "# At") {
            int u = 0;
            char rest[32] = {};
            ASSERT_EQ(std::sscanf(lines[i].text.c_str(), "# At %dms from start%31s", &u, rest), 1)
                << lines[i].text;
            EXPECT_EQ(lines[i].text, "# At " + std::to_string(u) + "ms from start");
            EXPECT_GT(u, 1000);
            EXPECT_LT(u, 3000);
            continue;
        }
        EXPECT_EQ(lines[i].text, want[i].text);
        if (want[i].delay < 0) {
            EXPECT_EQ(lines[i].delay, -1);
        } else {
            EXPECT_GE(lines[i].delay, want[i].delay - 60);
            EXPECT_LE(lines[i].delay, want[i].delay + 500);
        }
    }
}

TEST(EventLogRelay, UnknownMessageTypeEndsWithProtocolError)
{
    relayed_session s;
    start_session(&s, "protocol-error.rfm");
    if (testing::Test::HasFatalFailure())
        return;

    // The key-down line is still pending when the error ends the process.
    s.send(key(true, 0x78) + "\x07");
    EXPECT_EQ(wait_process(&s.run.proc, 10000), 1);
    const std::string err = read_until_eof(s.run.proc.err, 2000);
    EXPECT_TRUE(err.ends_with("Protocol error\n")) << err;
    EXPECT_EQ(read_file(s.run.path), header);
    // The bytes were passed on before they were examined.
    EXPECT_EQ(read_bytes(s.run.server, s.viewer_sent.size(), 5000), s.viewer_sent);
}

// 8 MiB of cut text whose bytes would each be a protocol error if taken for a message type:
// every byte reaches the server as sent, and the log holds the lines it would for a short text.
TEST(EventLogRelay, LongCutTextPassesWholeAndLogsOneLine)
{
    relayed_session s;
    start_session(&s, "long-cut.rfm");
    if (testing::Test::HasFatalFailure())
        return;
    std::string at_server;
    std::thread server_side([&] { at_server = read_until_eof(s.run.server, 20000); });
    s.send(key(true, 0x61) + key(false, 0x61));
    s.send(cut_text(std::string(8u << 20, '\x07')));
    s.send(pointer(0, 5, 6) + std::string("\x02\x00", 2) + be16(1) + be32(0));
    close_client(&s.run);
    server_side.join();
    EXPECT_EQ(wait_process(&s.run.proc, 10000), 0);
    EXPECT_EQ(read_until_eof(s.run.proc.err, 2000).find("Protocol error"), std::string::npos);
    ASSERT_EQ(at_server.size(), s.viewer_sent.size());
    EXPECT_TRUE(at_server == s.viewer_sent) << "the bytes changed on the way";

    const std::string log = read_file(s.run.path);
    ASSERT_TRUE(log.starts_with(header)) << log;
    std::vector<std::string> texts;
    for (const logged_line& l : parse_log(log.substr(header.size())))
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"press a", "# ClientCutText not supported yet",
                                               "pointer 5 6"}))
        << log;
}

} // namespace
