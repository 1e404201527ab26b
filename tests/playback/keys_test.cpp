// --keys: a scripted viewer presses the player's keys and sees the picture, the title and the
// pace follow.
#include "playback_peer.h"

#include <chrono>

namespace
{

using steady = std::chrono::steady_clock;

const std::string fmt32 = format_rgb888_le();

// Colours 1 to 7 over a 2 x 1 screen at 0, 10, ..., 60 s; the recording ends at 70 s.
std::string seven_updates()
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 2, 1, fmt32, "desk");
    for (std::uint32_t i = 0; i < 7; ++i)
        add_block(&f, raw_update888(2, 1, i + 1), i * 10000);
    add_closing_block(&f, 70000);
    return f.bytes;
}

struct key_viewer {
    playback_run run;
    std::uint32_t colour = 0; // of the left pixel
    std::string title;
    int updates = 0;
};

std::uint32_t number(const std::string& b, std::size_t at, int n)
{
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// One message: a FramebufferUpdate of Raw and DesktopName rectangles, or a resize.
bool take(key_viewer* v, int timeout_ms)
{
    const std::string head = read_bytes(v->run.from, 4, timeout_ms);
    if (head.size() != 4 || head[0] != 0)
        return false;
    for (std::uint32_t i = 0, n = number(head, 2, 2); i < n; ++i) {
        const std::string r = read_bytes(v->run.from, 12, 5000);
        if (r.size() != 12)
            return false;
        const auto encoding = static_cast<std::int32_t>(number(r, 8, 4));
        const std::size_t pixels = std::size_t{number(r, 4, 2)} * number(r, 6, 2);
        if (encoding == -307) {
            const std::string length = read_bytes(v->run.from, 4, 5000);
            v->title = read_bytes(v->run.from, number(length, 0, 4), 5000);
            continue;
        }
        if (encoding != 0)
            return false;
        const std::string data = read_bytes(v->run.from, pixels * 4, 5000);
        if (data.size() != pixels * 4)
            return false;
        if (pixels != 0 && number(r, 0, 2) == 0)
            v->colour = static_cast<unsigned char>(data[0]);
        ++v->updates;
    }
    return write_bytes(v->run.to, update_request(true, 2, 1));
}

// Takes messages until the condition holds; false after timeout_ms.
template <typename Condition> bool until(key_viewer* v, Condition done, int timeout_ms = 3000)
{
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
        if (left <= 0 || !take(v, static_cast<int>(left)))
            return done();
    }
    return true;
}

void press(key_viewer* v, std::uint32_t key)
{
    write_bytes(v->run.to, key_event(true, key) + key_event(false, key));
}

std::string set_encodings(const std::vector<std::int32_t>& list)
{
    std::string m = std::string("\x02\0", 2) + be16(static_cast<std::uint32_t>(list.size()));
    for (const std::int32_t e : list)
        m += be32(static_cast<std::uint32_t>(e));
    return m;
}

const std::string dash = "\xe2\x80\x94";

} // namespace

TEST(PlaybackKeys, EachKeyMovesThePlaybackAndTheTitleFollows)
{
    const std::string path = session_file("keys.fbs", seven_updates());
    key_viewer v;
    ASSERT_TRUE(
        start_playback(&v.run, transport::stdio, {"--all-encodings", "--keys", "--pause=p", path}));
    ASSERT_TRUE(viewer_handshake(&v.run));
    ASSERT_TRUE(write_bytes(v.run.to, set_encodings({0, -307}) + update_request(false, 2, 1)));
    EXPECT_TRUE(until(&v, [&] { return v.colour == 1 && !v.title.empty(); }));
    EXPECT_EQ(v.title, "desk " + dash + " 0:00 / 1:10, 1x");
    // Paused, the position stands still while the jumps are made, and each jump shows the
    // picture of its time at once.
    press(&v, ' ');
    press(&v, 0xff50); // Home
    EXPECT_TRUE(until(&v, [&] { return v.title == "desk " + dash + " 0:00 / 1:10, 1x, paused"; }))
        << v.title;
    const struct {
        const char* name;
        std::uint32_t key;
        std::uint32_t colour; // the picture at the new time
        const char* clock;    // the title's, where it is checked
    } steps[] = {
        {"Right", 0xff53, 2, nullptr}, {"Right", 0xff53, 3, "0:20"},
        {"Left", 0xff51, 2, nullptr},  {"5: half way, 35 s", '5', 4, "0:35"},
        {"Home", 0xff50, 1, nullptr},  {"9: 63 s", '9', 7, "1:03"},
        {"0", '0', 1, nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto pressed = steady::now();
        press(&v, s.key);
        EXPECT_TRUE(until(
            &v, [&] { return v.colour == s.colour; }, 2000))
            << v.colour;
        EXPECT_LT(steady::now() - pressed, std::chrono::milliseconds(1500));
        if (s.clock == nullptr)
            continue;
        const std::string want = "desk " + dash + " " + s.clock + " / 1:10, 1x, paused";
        EXPECT_TRUE(until(
            &v, [&] { return v.title == want; }, 2500))
            << v.title;
    }
    // Shift and Right: a minute on.
    write_bytes(v.run.to, key_event(true, 0xffe1));
    press(&v, 0xff53);
    write_bytes(v.run.to, key_event(false, 0xffe1));
    EXPECT_TRUE(until(
        &v, [&] { return v.colour == 7; }, 2000))
        << v.colour;
    press(&v, 0xff50);
    EXPECT_TRUE(until(
        &v, [&] { return v.colour == 1; }, 2000))
        << v.colour;
    press(&v, 0xff52); // Up
    press(&v, 0xff52);
    EXPECT_TRUE(until(&v, [&] { return v.title == "desk " + dash + " 0:00 / 1:10, 4x, paused"; }))
        << v.title;
    const int before = v.updates;
    EXPECT_FALSE(until(
        &v, [&] { return v.updates > before; }, 1200))
        << "sent while paused";
    // The key of --pause is not the player's, and still pauses and resumes.
    press(&v, 'p');
    press(&v, 'p');
    press(&v, ' ');
    // At 4x the next update, 10 s on, comes after 2.5 s.
    const auto resumed = steady::now();
    EXPECT_TRUE(until(
        &v, [&] { return v.colour == 2; }, 5000));
    const auto gap = steady::now() - resumed;
    EXPECT_GT(gap, std::chrono::milliseconds(2000));
    EXPECT_LT(gap, std::chrono::milliseconds(3500));
    for (int i = 0; i < 6; ++i)
        press(&v, 0xff54); // Down, one more than the slowest speed takes
    EXPECT_TRUE(until(&v, [&] { return v.title.find(", 1/8x") != std::string::npos; })) << v.title;
    // Page Down ends the only file, and with it the playback.
    press(&v, 0xff56);
    EXPECT_TRUE(wait_eof(v.run.from, 3000));
    std::string err;
    EXPECT_EQ(wait_playback(&v.run, &err), 0);
    EXPECT_EQ(err, "");
}
