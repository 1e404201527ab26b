// Playback with --all-messages: the extension messages of current viewers, scripted.
#include "playback_peer.h"

#include <chrono>

using namespace std::string_literals;

namespace
{

const std::string fmt32 = format_rgb888_le();

// The update as served in the recording's own format: the noise byte comes out as 0.
std::string served(std::uint32_t rgb)
{
    std::string p = pixel888(rgb);
    p[3] = '\0';
    return update_header(1) + rect_header(0, 0, 1, 1, 0) + p;
}

std::string continuous_updates(bool on)
{
    return "\x96"s + static_cast<char>(on ? 1 : 0) + be16(0) + be16(0) + be16(1) + be16(1);
}

std::string fence_request(const std::string& payload)
{
    return "\xf8\0\0\0"s + be32(0x80000003u) + static_cast<char>(payload.size()) + payload;
}

std::string qemu_key(bool down, std::uint32_t sym)
{
    return "\xff\x00"s + be16(down ? 1 : 0) + be32(sym) + be32(0x19);
}

// Everything else a viewer may send, none of which asks for anything.
std::string housekeeping()
{
    return fence_request("\x01\x02\x03\x04"s) + "\xf8\0\0\0"s + be32(0) + "\x00"s +
           "\xfa\x00\x01\x02"s + "\xfb\x00"s + be16(2) + be16(1) + "\x01\x00"s + be32(7) + be16(0) +
           be16(0) + be16(2) + be16(1) + be32(0) + "\xff\x01"s + be16(2) + "\x03\x02"s +
           be32(48000) + "\xff\x01"s + be16(0) + "\x06\0\0\0"s + be32(0u - 8u) + be32(0x10000001u) +
           be32(3) + continuous_updates(false);
}

// Four one-pixel updates 150 ms apart.
std::string four_updates()
{
    std::vector<timed_block> blocks;
    for (std::uint32_t i = 0; i < 4; ++i)
        blocks.push_back({raw_update888(1, 1, 0x10 + i), i * 150});
    return recording(1, 1, 1, fmt32, blocks);
}

} // namespace

TEST(PlaybackAllMessages, ContinuousUpdatesStandForARequestWhileEnabled)
{
    const std::string path = session_file("cu.fbs", four_updates());
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--all-messages", path}));
    ASSERT_TRUE(viewer_handshake(&run));
    // No request at all: the mode alone starts the updates, and each follows at its gap.
    ASSERT_TRUE(write_bytes(run.to, continuous_updates(true)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hex(read_bytes(run.from, served(0x10).size())), hex(served(0x10)));
    EXPECT_EQ(hex(read_bytes(run.from, served(0x11).size())), hex(served(0x11)));
    const auto second = std::chrono::steady_clock::now() - start;
    EXPECT_GE(second, std::chrono::milliseconds(140));
    // Switched off, the next update waits for a request again.
    ASSERT_TRUE(write_bytes(run.to, continuous_updates(false)));
    EXPECT_EQ(hex(read_for(run.from, 500)), "") << "sent with the mode off and no request";
    ASSERT_TRUE(write_bytes(run.to, update_request()));
    EXPECT_EQ(hex(read_bytes(run.from, served(0x12).size())), hex(served(0x12)));
    EXPECT_EQ(hex(read_for(run.from, 400)), "") << "one request, one update";
    // Enabled again: the rest goes out without requests, and the file ends.
    ASSERT_TRUE(write_bytes(run.to, continuous_updates(true)));
    EXPECT_EQ(hex(read_bytes(run.from, served(0x13).size())), hex(served(0x13)));
    EXPECT_TRUE(wait_eof(run.from, 5000));
    std::string err;
    EXPECT_EQ(wait_playback(&run, &err), 0);
    EXPECT_EQ(err, "");
}

// --all-encodings, which serves any viewer, takes them as well.
TEST(PlaybackAllMessages, OtherExtensionMessagesAreTakenAndGetNoAnswer)
{
    for (const char* option : {"--all-messages", "--all-encodings"}) {
        SCOPED_TRACE(option);
        const std::string path = session_file("ext.fbs", four_updates());
        playback_run run;
        ASSERT_TRUE(start_playback(&run, transport::tcp, {option, path}));
        ASSERT_TRUE(viewer_handshake(&run));
        // Read 20 bytes at a time, so every message is cut somewhere.
        ASSERT_TRUE(write_bytes(run.to, housekeeping()));
        EXPECT_EQ(hex(read_for(run.from, 400)), "") << "answered, or taken for a request";
        ASSERT_TRUE(write_bytes(run.to, update_request() + housekeeping()));
        EXPECT_EQ(hex(read_bytes(run.from, served(0x10).size())), hex(served(0x10)));
        EXPECT_EQ(hex(read_for(run.from, 400)), "");
        end_viewer_stream(&run);
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), 0);
        EXPECT_EQ(err, "");
    }
}

TEST(PlaybackAllMessages, AQemuKeyEventIsThePauseKeyItCarries)
{
    const std::string path = session_file("qk.fbs", four_updates());
    playback_run run;
    ASSERT_TRUE(start_playback(&run, transport::stdio, {"--all-messages", "--pause=70", path}));
    ASSERT_TRUE(viewer_handshake(&run));
    ASSERT_TRUE(write_bytes(run.to, continuous_updates(true)));
    ASSERT_EQ(hex(read_bytes(run.from, served(0x10).size())), hex(served(0x10)));
    ASSERT_TRUE(write_bytes(run.to, qemu_key(true, 0x70) + qemu_key(false, 0x70)));
    EXPECT_EQ(hex(read_for(run.from, 500)), "") << "sent while paused";
    ASSERT_TRUE(write_bytes(run.to, qemu_key(true, 0x70)));
    EXPECT_EQ(hex(read_bytes(run.from, served(0x11).size(), 3000)), hex(served(0x11)));
    end_viewer_stream(&run);
    EXPECT_EQ(wait_playback(&run, nullptr), 0);
}

TEST(PlaybackAllMessages, WithoutALayoutOrWithoutTheOptionTheyAreProtocolErrors)
{
    struct {
        const char* name;
        bool all_messages;
        std::string bytes;
        std::string err;
    } const cases[] = {
        {"continuous updates without the option", false, continuous_updates(true),
         "Protocol error (150)\n"},
        {"a fence without the option", false, fence_request(""), "Protocol error (248)\n"},
        {"an extended clipboard without the option swallows the rest", false,
         "\x06\0\0\0"s + be32(0u - 4u) + be32(0) + "\xfc"s, ""},
        {"an unknown QEMU subtype", true, "\xff\x05"s, "Protocol error (255)\n"},
        {"type 252", true, update_request() + "\xfc"s, "Protocol error (252)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = session_file("err.fbs", four_updates());
        playback_run run;
        std::vector<std::string> args{path};
        if (c.all_messages)
            args.insert(args.begin(), "--all-messages");
        ASSERT_TRUE(start_playback(&run, transport::stdio, args));
        ASSERT_TRUE(viewer_handshake(&run));
        ASSERT_TRUE(write_bytes(run.to, c.bytes));
        if (c.err.empty())
            end_viewer_stream(&run);
        std::string err;
        EXPECT_EQ(wait_playback(&run, &err), c.err.empty() ? 0 : 1);
        EXPECT_EQ(err, c.err);
    }
}
