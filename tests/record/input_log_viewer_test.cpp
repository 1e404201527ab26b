// --input-log with a real viewer: xtightvncviewer under Xvfb, driven by xdotool, through three
// recorders in a row to TigerVNC's Xvnc. The first records the screen with --input-log, the
// second the event log of the same bytes with --type=events, the third the screen without the
// option, so that one session gives all three files to compare.
#include "record/scripted_relay.h"
#include "support/viewers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

struct logged_line {
    std::string text; // without the delay suffix; "# At" for a time mark
    int ms = -1;      // its delay or its time, -1 when it has none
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
        // The line that ties a log to its screen recording has no counterpart in a log of
        // events alone.
        if (line.starts_with("# Screen recording began "))
            continue;
        if (line.starts_with("# At ")) {
            lines.push_back({"# At", std::atoi(line.c_str() + 5)});
            continue;
        }
        const std::size_t at = line.rfind(" delay ");
        if (at != std::string::npos && line.ends_with("ms"))
            lines.push_back({line.substr(0, at), std::atoi(line.c_str() + at + 7)});
        else
            lines.push_back({line, -1});
    }
    return lines;
}

// Everything the server sent, handshake included, whatever the reads that cut it.
std::string recorded_bytes(const parsed_session& s)
{
    std::string all;
    for (const parsed_block& b : s.blocks)
        all += b.data;
    return all;
}

TEST(InputLogViewer, TightVncViewerSessionGivesBothFilesAsSeparateRecordingsWould)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtightvncviewer");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xeyes");
    x_server vnc;
    ASSERT_TRUE(start_xvnc(&vnc)) << "Xvnc did not start";
    x_server screen;
    ASSERT_TRUE(start_xvfb(&screen, 640, 480)) << "Xvfb did not start";
    // Something on the desktop that changes as the pointer moves.
    peer_process eyes = spawn_on_display(
        vnc.display, {"xeyes", "-geometry", "120x90+190+10", "-fg", "red", "-bg", "yellow"});
    ASSERT_FALSE(viewer_window(vnc.display, "xeyes").empty());

    const std::string input_path = temp_path("input.rfm");
    const std::string events_path = temp_path("events.rfm");
    const std::string with_option = temp_path("with.fbs");
    const std::string without_option = temp_path("without.fbs");
    spawn_options quiet;
    quiet.pipe_err = true;
    // Started from the server's end, each listening before the one in front of it connects.
    viewer_recorder screen_only;
    ASSERT_TRUE(
        start_viewer_recorder(&screen_only, {server_arg(vnc.rfb_port), without_option}, 40));
    const int last = screen_only.display;
    viewer_recorder events;
    ASSERT_TRUE(start_viewer_recorder(
        &events, {"--type=events", server_arg(5900 + last), events_path}, last + 1));
    const int middle = events.display;
    viewer_recorder both;
    ASSERT_TRUE(start_viewer_recorder(
        &both, {"--input-log=" + input_path, server_arg(5900 + middle), with_option}, middle + 1));
    const int first = both.display;

    peer_process viewer = spawn_on_display(
        screen.display,
        {"xtightvncviewer", "-geometry", "+0+0", "127.0.0.1::" + std::to_string(5900 + first)},
        quiet);
    const std::string window = viewer_window(screen.display, "TightVNC");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    type_and_click(screen.display, window);
    stop_process(&viewer);
    for (peer_process* p : {&both.proc, &events.proc, &screen_only.proc}) {
        EXPECT_EQ(wait_process(p, 10000), 0);
        const std::string err = read_until_eof(p->err, 1000);
        EXPECT_TRUE(err.starts_with("dorvane: recording session to ")) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }

    // The input log: what --type=events wrote of the same bytes, the delays within a margin
    // for the one relay between them.
    const std::string input = read_file(input_path);
    const std::string logged = read_file(events_path);
    expect_typed_and_clicked(input);
    const std::vector<logged_line> a = parse_log(input);
    const std::vector<logged_line> b = parse_log(logged);
    ASSERT_EQ(a.size(), b.size()) << input << "---\n" << logged;
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].text);
        EXPECT_EQ(a[i].text, b[i].text);
        EXPECT_EQ(a[i].ms < 0, b[i].ms < 0);
        EXPECT_NEAR(a[i].ms, b[i].ms, 30);
    }

    // The session file: what the recorder without the option wrote at the other end.
    const parsed_session s = parse_session(read_file(with_option));
    const parsed_session t = parse_session(read_file(without_option));
    ASSERT_TRUE(s.whole && s.closed && t.whole && t.closed);
    EXPECT_EQ(s.header, t.header);
    EXPECT_EQ(recorded_bytes(s), recorded_bytes(t));
    EXPECT_GT(recorded_bytes(s).size(), 2000u) << "no screen recorded";
    // Block by block where the relays kept the server's reads together, as they mostly do.
    EXPECT_EQ(s.blocks.size(), t.blocks.size());
    if (s.blocks.size() == t.blocks.size()) {
        for (std::size_t i = 0; i < s.blocks.size(); ++i) {
            EXPECT_EQ(s.blocks[i].data.size(), t.blocks[i].data.size()) << "block " << i;
            EXPECT_NEAR(s.blocks[i].ms, t.blocks[i].ms, 30) << "block " << i;
        }
    }
    EXPECT_NEAR(s.closing_ms, t.closing_ms, 30);
}

} // namespace
