// Playback sessions against a scripted viewer: handshake, pacing, keys, files and endings.
#include "playback_peer.h"

#include <chrono>

namespace
{

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

const std::string fmt32 = format_rgb888_le();
const std::string fmt16 = format_rgb565_le();

// The same update as the recording's, in the rgb888 format it was recorded in: the noise in
// the unused byte comes out as 0.
std::string raw_update888_served(int w, int h, std::uint32_t rgb)
{
    std::string m = update_header(1) + rect_header(0, 0, w, h, 0);
    for (int i = 0; i < w * h; ++i) {
        std::string p = pixel888(rgb);
        p[3] = '\0';
        m += p;
    }
    return m;
}

class PlaybackSession : public testing::TestWithParam<transport>
{
};

INSTANTIATE_TEST_SUITE_P(Transports, PlaybackSession,
                         testing::Values(transport::stdio, transport::tcp),
                         [](const testing::TestParamInfo<transport>& p) {
                             return std::string(p.param == transport::stdio ? "Stdio" : "Tcp");
                         });

TEST_P(PlaybackSession, HandshakeThenNothingUntilTheFirstRequest)
{
    // The recorded format's padding is not ours to repeat: ServerInit pads with zeros.
    std::string recorded_format = fmt32;
    recorded_format.replace(13, 3, "\xaa\xbb\xcc");
    const std::string path = session_file(
        "hs.fbs", recording(1, 2, 1, recorded_format, {{raw_update888(2, 1, 0x123456), 0}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, GetParam(), {path}));
    std::string got;
    ASSERT_TRUE(viewer_handshake(&run, &got));
    EXPECT_EQ(hex(got), hex(std::string("RFB 003.003\n") + std::string("\0\0\0\x01", 4) + be16(2) +
                            be16(1) + fmt32.substr(0, 13) + std::string(3, '\0') + be32(0)));

    EXPECT_EQ(hex(read_for(run.from, 300)), "");
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const std::string want = raw_update888_served(2, 1, 0x123456);
    EXPECT_EQ(hex(read_bytes(run.from, want.size())), hex(want));
    // The recording is over: the program ends by itself and the viewer sees the end.
    EXPECT_TRUE(wait_eof(run.from, 10000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    EXPECT_EQ(err, "");
}

TEST_P(PlaybackSession, EachUpdateWaitsForItsRequestButBellAndCutTextDoNot)
{
    const std::string a = raw_update888(1, 1, 0x0000ff);
    const std::string b = raw_update888(1, 1, 0x00ff00);
    const std::string path = session_file(
        "req.fbs",
        recording(1, 1, 1, fmt32, {{bell() + a, 0}, {cut_text("hi"), 0}, {cut_text("") + b, 0}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, GetParam(), {path}));
    ASSERT_TRUE(viewer_handshake(&run));
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const std::string first = bell() + raw_update888_served(1, 1, 0x0000ff);
    EXPECT_EQ(hex(read_bytes(run.from, first.size())), hex(first));
    EXPECT_EQ(hex(read_for(run.from, 300)), "") << "a second update went out on one request";

    ASSERT_TRUE(write_bytes(run.to, update_request(true)));
    const std::string second = cut_text("hi") + cut_text("") + raw_update888_served(1, 1, 0x00ff00);
    EXPECT_EQ(hex(read_bytes(run.from, second.size())), hex(second));
    EXPECT_TRUE(wait_eof(run.from, 10000));
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

// 8 MiB of cut text whose every byte would be a protocol error if taken for a message type; the
// update request after it is still seen.
TEST_P(PlaybackSession, LongCutTextFromTheViewerIsPassedOver)
{
    const std::string path =
        session_file("cut.fbs", recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 0x0000ff), 0}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, GetParam(), {path}));
    ASSERT_TRUE(viewer_handshake(&run));
    const std::string text(8u << 20, '\x07');
    ASSERT_TRUE(write_bytes(run.to, std::string("\x06\x00\x00\x00", 4) + be32(8u << 20) + text +
                                        update_request()));
    const std::string update = raw_update888_served(1, 1, 0x0000ff);
    EXPECT_EQ(hex(read_bytes(run.from, update.size())), hex(update));
    EXPECT_TRUE(wait_eof(run.from, 10000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    EXPECT_EQ(err, "");
}

TEST(PlaybackPassThrough, BlocksGoOutAsRecordedAtTheirGaps)
{
    // A recording made with a viewer attached: its bytes are whatever that viewer asked for,
    // so they go out untouched, even after this viewer asks for another format. The preamble's
    // last block carries the start of the stream, which goes out first.
    fbs_builder f = fbs_file(0);
    add_block(&f, "RFB 003.003\n", 0);
    add_block(&f, be32(1), 0);
    add_block(&f, be16(1) + be16(1) + fmt32 + be32(0) + "head", 0);
    add_block(&f, "first block", 0);
    add_block(&f, std::string("\x07\x00\xff second", 9), 400);
    add_block(&f, "third", 800);
    const std::string path = session_file("pass.fbs", f.bytes);

    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {path}));
    ASSERT_TRUE(viewer_handshake(&run));
    EXPECT_EQ(hex(read_for(run.from, 200)), "");
    ASSERT_TRUE(write_bytes(run.to, set_pixel_format(fmt16) + update_request()));
    const auto start = clock_type::now();
    EXPECT_EQ(read_bytes(run.from, 15), "headfirst block");
    const long t1 = ms_since(start);
    EXPECT_EQ(hex(read_bytes(run.from, 9)), hex(std::string("\x07\x00\xff second", 9)));
    const long t2 = ms_since(start);
    EXPECT_EQ(read_bytes(run.from, 5), "third");
    const long t3 = ms_since(start);
    EXPECT_LT(t1, 1000);
    // One request keeps the blocks flowing at their recorded gaps of 400 ms (less the time a
    // busy machine may take to deliver the block before).
    EXPECT_GE(t2 - t1, 250);
    EXPECT_LT(t2 - t1, 3000);
    EXPECT_GE(t3 - t2, 250);
    EXPECT_LT(t3 - t2, 3000);
    EXPECT_TRUE(wait_eof(run.from, 10000));
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackTiming, BlockStampedBeforeTheLastSentIsDueAtOnce)
{
    // A clock stepped back during the recording: 5000, then 1000.
    const std::string path = session_file("step.fbs", recording(1, 1, 1, fmt32,
                                                                {{raw_update888(1, 1, 1), 5000},
                                                                 {raw_update888(1, 1, 2), 1000},
                                                                 {raw_update888(1, 1, 3), 1500}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {path}));
    ASSERT_TRUE(viewer_handshake(&run));
    const std::string one = raw_update888_served(1, 1, 1);
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    EXPECT_EQ(hex(read_bytes(run.from, one.size())), hex(one));
    const auto start = clock_type::now();
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const std::string two = raw_update888_served(1, 1, 2);
    EXPECT_EQ(hex(read_bytes(run.from, two.size(), 3000)), hex(two));
    EXPECT_LT(ms_since(start), 2000);
    // Later gaps are measured from there again: 500 ms.
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const std::string three = raw_update888_served(1, 1, 3);
    EXPECT_EQ(hex(read_bytes(run.from, three.size())), hex(three));
    EXPECT_GE(ms_since(start), 400);
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackTiming, ClientInputDuringAGapKeepsTheDeadline)
{
    // A viewer moving its pointer every 50 ms must not push the next update back each time: the
    // wait goes on to the deadline taken when it began.
    const std::string path = session_file(
        "busy.fbs",
        recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 1), 0}, {raw_update888(1, 1, 2), 800}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {path}));
    ASSERT_TRUE(viewer_handshake(&run));
    const std::string one = raw_update888_served(1, 1, 1);
    const std::string two = raw_update888_served(1, 1, 2);
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    ASSERT_EQ(hex(read_bytes(run.from, one.size())), hex(one));
    const auto start = clock_type::now();
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const std::string pointer = std::string("\x05\x00", 2) + be16(0) + be16(0);
    std::string got;
    while (got.size() < two.size() && ms_since(start) < 5000) {
        ASSERT_TRUE(write_bytes(run.to, pointer));
        got += read_bytes(run.from, two.size() - got.size(), 50);
    }
    const long took = ms_since(start);
    EXPECT_EQ(hex(got), hex(two));
    EXPECT_GE(took, 500);
    EXPECT_LT(took, 3000);
    end_viewer_stream(&run);
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackKeys, PauseKeyFlipsOnOddPressesPerChunk)
{
    std::vector<timed_block> blocks;
    for (std::uint32_t i = 0; i < 4; ++i)
        blocks.push_back({raw_update888(1, 1, i), i * 50});
    const std::string path = session_file("pause.fbs", recording(1, 1, 1, fmt32, blocks));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--pause=70", path}));
    ASSERT_TRUE(viewer_handshake(&run));
    const std::string u0 = raw_update888_served(1, 1, 0);
    const std::string u1 = raw_update888_served(1, 1, 1);
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    ASSERT_EQ(hex(read_bytes(run.from, u0.size())), hex(u0));

    const std::uint32_t pause = 0x70;
    // Press and release in one chunk: one press, paused. The request waits.
    ASSERT_TRUE(write_bytes(run.to, key_event(true, pause) + key_event(false, pause)));
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    EXPECT_EQ(hex(read_for(run.from, 400)), "") << "sent while paused";
    // Two presses within one chunk cancel out; a release alone is no press.
    ASSERT_TRUE(write_bytes(run.to, key_event(true, pause) + key_event(true, pause)));
    EXPECT_EQ(hex(read_for(run.from, 400)), "") << "two presses in one chunk resumed";
    ASSERT_TRUE(write_bytes(run.to, key_event(false, pause)));
    EXPECT_EQ(hex(read_for(run.from, 400)), "") << "a release resumed";
    // Another key changes nothing either.
    ASSERT_TRUE(write_bytes(run.to, key_event(true, 0x71)));
    EXPECT_EQ(hex(read_for(run.from, 400)), "") << "another key resumed";
    // One more press resumes, and the overdue update goes out at once.
    ASSERT_TRUE(write_bytes(run.to, key_event(true, pause)));
    EXPECT_EQ(hex(read_bytes(run.from, u1.size(), 3000)), hex(u1));
    end_viewer_stream(&run);
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackKeys, KeySymbolZeroIsNoPauseOrCycleKey)
{
    const std::string path = session_file(
        "nokey.fbs",
        recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 1), 0}, {raw_update888(1, 1, 2), 100}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {path}));
    ASSERT_TRUE(viewer_handshake(&run));
    const std::string u1 = raw_update888_served(1, 1, 1);
    const std::string u2 = raw_update888_served(1, 1, 2);
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    ASSERT_EQ(hex(read_bytes(run.from, u1.size())), hex(u1));
    // Without --pause and --cycle a press of key symbol 0 neither pauses nor ends the file.
    ASSERT_TRUE(write_bytes(run.to, key_event(true, 0) + update_request()));
    EXPECT_EQ(hex(read_bytes(run.from, u2.size(), 3000)), hex(u2));
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackKeys, CycleKeyEndsATranscodedFileAtOnce)
{
    const std::string a = session_file(
        "cyc-a.fbs",
        recording(1, 1, 1, fmt32,
                  {{raw_update888(1, 1, 0xa0), 0}, {raw_update888(1, 1, 0xa1), 20000}}));
    const std::string b = session_file(
        "cyc-b.fbs",
        recording(
            1, 1, 1, fmt16,
            {{update_header(1) + rect_header(0, 0, 1, 1, 0) + std::string("\x1f\x00", 2), 0}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"-v", "--cycle=ff0d", a, b}));
    ASSERT_TRUE(viewer_handshake(&run));
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const std::string a0 = raw_update888_served(1, 1, 0xa0);
    ASSERT_EQ(hex(read_bytes(run.from, a0.size())), hex(a0));
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    const auto start = clock_type::now();
    ASSERT_TRUE(write_bytes(run.to, key_event(true, 0xff0d)));
    // The next file follows without a handshake, served in the format of the first file; the
    // outstanding request takes its first update.
    const std::string b0 = update_header(1) + rect_header(0, 0, 1, 1, 0) +
                           pixel888(0xf8).substr(0, 3) + std::string(1, '\0');
    EXPECT_EQ(hex(read_bytes(run.from, b0.size(), 5000)), hex(b0));
    EXPECT_LT(ms_since(start), 3000);
    EXPECT_TRUE(wait_eof(run.from, 10000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    const std::string formats = "file uses format:\n1x1x32 little endian true color RFB session\n"
                                "red ff/16, green ff/8, blue ff/0\n";
    const std::string formats16 = "file uses format:\n1x1x16 little endian true color RFB session\n"
                                  "red 1f/11, green 3f/5, blue 1f/0\n";
    EXPECT_EQ(err, formats + "Playing " + a + "\nPlayback (" + a + ") done; ret=1\n" + formats16 +
                       "Playing " + b + "\nPlayback (" + b + ") done; ret=1\n");
}

TEST(PlaybackKeys, CycleKeyInAPassedThroughFileWaitsForAGapOver100Ms)
{
    fbs_builder f = fbs_file(0);
    add_preamble(&f, 1, 1, fmt32);
    add_block(&f, "A0", 0);
    add_block(&f, "A1", 1000);
    add_block(&f, "A2", 1100); // 100 ms: still this file
    add_block(&f, "A3", 1201); // 101 ms: the file ends before this one
    add_block(&f, "A4", 1202);
    const std::string a = session_file("cyc0-a.fbs", f.bytes);
    fbs_builder g = fbs_file(0);
    add_preamble(&g, 1, 1, fmt32);
    add_block(&g, "B0", 0);
    const std::string b = session_file("cyc0-b.fbs", g.bytes);

    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--cycle=ff0d", a, b}));
    ASSERT_TRUE(viewer_handshake(&run));
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    ASSERT_EQ(read_bytes(run.from, 2), "A0");
    ASSERT_TRUE(write_bytes(run.to, key_event(true, 0xff0d)));
    EXPECT_EQ(read_bytes(run.from, 6, 5000), "A1A2B0");
    EXPECT_TRUE(wait_eof(run.from, 10000));
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackFiles, LoopReplaysFromTheFirstUpdateInTheClientsFormat)
{
    const std::string path = session_file(
        "loop.fbs",
        recording(1, 1, 1, fmt32,
                  {{raw_update888(1, 1, 0xff0000), 0}, {raw_update888(1, 1, 0x0000ff), 0}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--loop", path}));
    ASSERT_TRUE(viewer_handshake(&run));
    // rgb565 little-endian: red f8 00 -> 00 f8, blue -> 1f 00.
    ASSERT_TRUE(write_bytes(run.to, set_pixel_format(fmt16)));
    const std::string head = update_header(1) + rect_header(0, 0, 1, 1, 0);
    const std::string red = head + std::string("\x00\xf8", 2);
    const std::string blue = head + std::string("\x1f\x00", 2);
    for (const std::string& want : {red, blue, red, blue, red}) {
        ASSERT_TRUE(write_bytes(run.to, update_request(true)));
        ASSERT_EQ(hex(read_bytes(run.from, want.size())), hex(want));
    }
    end_viewer_stream(&run);
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    EXPECT_EQ(err, "");
}

TEST(PlaybackFiles, LoopOverFilesWithNothingToSendStops)
{
    const std::string empty = session_file("empty.fbs", recording(1, 1, 1, fmt32, {}));
    // SetColourMapEntries is not served: its block is skipped and nothing is sent.
    const std::string colours = session_file(
        "colours.fbs", recording(1, 1, 1, fmt32, {{std::string("\x01\0\0\0\0\0", 6), 0}}));
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--loop", empty, colours}));
    ASSERT_TRUE(viewer_handshake(&run));
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    EXPECT_TRUE(wait_eof(run.from, 10000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    EXPECT_EQ(err, "Unknown RFB message\n");
}

TEST(PlaybackFiles, FilesPlayInTurnAndAMissingOneEndsWithStatus1)
{
    const std::string a =
        session_file("turn-a.fbs", recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 0x0a), 0}}));
    const std::string b =
        session_file("turn-b.fbs", recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 0x0b), 0}}));
    const std::string missing = temp_path("missing.fbs");
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {a, b, missing, a}));
    ASSERT_TRUE(viewer_handshake(&run));
    for (std::uint32_t rgb : {0x0au, 0x0bu}) {
        ASSERT_TRUE(write_bytes(run.to, update_request()));
        const std::string want = raw_update888_served(1, 1, rgb);
        ASSERT_EQ(hex(read_bytes(run.from, want.size())), hex(want));
    }
    EXPECT_TRUE(wait_eof(run.from, 10000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 1);
    EXPECT_EQ(err, missing + ": No such file or directory\n");
}

TEST(PlaybackFiles, FirstFileThatCannotBePlayedMakesNoHandshake)
{
    struct {
        const char* name;
        std::string bytes; // empty: no file at all
        std::string err;
    } const cases[] = {
        {"missing", "", ": No such file or directory\n"},
        {"header", "FBS 002.000\n", ": Incorrect FBS version\n"},
        {"preamble", recording(1, 1, 1, fmt32, {}).replace(20, 4, "004."),
         "Unknown RFB protocol\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path(c.name);
        if (!c.bytes.empty())
            write_file(path, c.bytes);
        playback_run run;
        ASSERT_TRUE(start_playback(&run, transport::stdio, {"-v", path}));
        EXPECT_EQ(hex(read_for(run.from, 5000)), "");
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), 1);
        const std::string want = c.err[0] == ':' ? path + c.err : c.err;
        EXPECT_EQ(err, want);
    }
}

TEST(PlaybackErrors, ClientMessageTypeOf7OrMoreIsAProtocolError)
{
    const std::string path =
        session_file("proto.fbs", recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 1), 60000}}));
    struct {
        std::string bytes;
        const char* err;
    } const cases[] = {
        {std::string("\x07", 1), "Protocol error (7)\n"},
        {std::string("\xff", 1), "Protocol error (255)\n"},
        // A good message first; the bad type follows in the same chunk.
        {update_request() + std::string("\xc8", 1), "Protocol error (200)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        playback_run run;
        ASSERT_TRUE(start_playback(&run, transport::stdio, {path}));
        ASSERT_TRUE(viewer_handshake(&run));
        ASSERT_TRUE(write_bytes(run.to, c.bytes));
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), 1);
        EXPECT_EQ(err, c.err);
    }
}

TEST_P(PlaybackSession, ViewerThatEndsItsStreamEndsThePlaybackWithStatus0)
{
    const std::string path = session_file(
        "close.fbs",
        recording(1, 1, 1, fmt32, {{raw_update888(1, 1, 1), 0}, {raw_update888(1, 1, 2), 60000}}));
    const std::string u1 = raw_update888_served(1, 1, 1);
    enum step { before_version, before_client_init, before_request, inside_request, waiting };
    struct {
        const char* name;
        step at;
        std::size_t want_bytes; // what the viewer has received when it ends its stream
    } const cases[] = {
        {"before its version", before_version, 12},
        {"before ClientInit", before_client_init, 16},
        {"before any request", before_request, 40},
        {"inside a request", inside_request, 40},
        {"while an update waits for its time", waiting, 40 + u1.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playback_run run;
        ASSERT_TRUE(start_playback(&run, GetParam(), {"-v", path}));
        std::string got = read_bytes(run.from, 12);
        if (c.at >= before_client_init) {
            ASSERT_TRUE(write_bytes(run.to, "RFB 003.003\n"));
            got += read_bytes(run.from, 4);
        }
        if (c.at >= before_request) {
            ASSERT_TRUE(write_bytes(run.to, std::string("\x01", 1)));
            got += read_bytes(run.from, 24);
        }
        if (c.at == inside_request) {
            ASSERT_TRUE(write_bytes(run.to, update_request().substr(0, 5)));
        }
        if (c.at == waiting) {
            ASSERT_TRUE(write_bytes(run.to, update_request() + update_request()));
            got += read_bytes(run.from, u1.size());
        }
        EXPECT_EQ(got.size(), c.want_bytes);
        end_viewer_stream(&run);
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), 0);
        EXPECT_NE(err.find("Playback (" + path + ") done; ret=-1\n"), std::string::npos) << err;
        EXPECT_EQ(hex(read_for(run.from, 100)), "");
    }
}

TEST(PlaybackVerbosity, ReportsFormatsRequestsAndRectangles)
{
    const std::string m = update_header(2) + rect_header(1, 2, 1, 1, 0) + pixel888(7) +
                          rect_header(3, 4, 5, 6, 1) + be16(9) + be16(8);
    const std::string path = session_file("verbose.fbs", recording(1, 8, 8, fmt32, {{m, 0}}));
    const std::string format_lines = "8x8x16 little endian true color RFB session\n"
                                     "red 1f/11, green 3f/5, blue 1f/0\n";
    const std::string level1 = "file uses format:\n8x8x32 little endian true color RFB session\n"
                               "red ff/16, green ff/8, blue ff/0\nPlaying " +
                               path + "\nclient SetPixelFormat:\n" + format_lines;
    const std::string done = "Playback (" + path + ") done; ret=1\n";
    struct {
        const char* level;
        std::string want; // stderr without the reader's block trace
    } const cases[] = {
        {"-v", level1 + done},
        {"-vv", level1 + done},
        {"-vvv", level1 + "FramebufferUpdateRequest\nFramebuffer update (2 rects)\n" + done},
        {"-vvvv", "file uses format:\n8x8x32 little endian true color RFB session\n"
                  "red ff/16, green ff/8, blue ff/0\nPlaying " +
                      path + "\nclient SetPixelFormat:\n" + format_lines +
                      "FramebufferUpdateRequest\nFramebuffer update (2 rects)\n"
                      "rect 0: (1,2) 1x1 type 0\nrect 1: (3,4) 5x6 type 1\nPlayback (" +
                      path + ") done; ret=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        playback_run run;
        ASSERT_TRUE(start_playback(&run, transport::stdio, {c.level, path}));
        ASSERT_TRUE(viewer_handshake(&run));
        ASSERT_TRUE(write_bytes(run.to, set_pixel_format(fmt16) + update_request()));
        EXPECT_TRUE(wait_eof(run.from, 10000));
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), 0);
        std::string without_trace;
        std::size_t at = 0;
        while (at < err.size()) {
            std::size_t end = err.find('\n', at);
            end = end == std::string::npos ? err.size() : end + 1;
            const std::string line = err.substr(at, end - at);
            if (line.rfind("next_packet(): ", 0) != 0)
                without_trace += line;
            at = end;
        }
        EXPECT_EQ(without_trace, c.want);
    }
}

} // namespace
