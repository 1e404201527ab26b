// --keys: Space pauses, Right and Left jump 10 s (60 s with Shift), Up and Down double and halve
// the speed, Home goes to the file's start, Page Down and Page Up to the next and previous file,
// 0 to 9 jump to 0% to 90%. A viewer that announced DesktopName sees where it is in its title.
#include "playback/playback.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace
{

constexpr std::uint32_t key_space = 0x20;
constexpr std::uint32_t key_home = 0xff50;
constexpr std::uint32_t key_left = 0xff51;
constexpr std::uint32_t key_up = 0xff52;
constexpr std::uint32_t key_right = 0xff53;
constexpr std::uint32_t key_down = 0xff54;
constexpr std::uint32_t key_page_up = 0xff55;
constexpr std::uint32_t key_page_down = 0xff56;
constexpr std::uint32_t key_shift_left = 0xffe1;
constexpr std::uint32_t key_shift_right = 0xffe2;
constexpr std::int32_t desktop_name_encoding = -307;

constexpr double slowest = 1.0 / 8;
constexpr double fastest = 64;
constexpr long long title_gap_ms = 1000;

long long monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string clock_text(std::uint32_t ms)
{
    const std::uint32_t s = ms / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%u:%02u", s / 60, s % 60);
    return text;
}

std::string speed_text(double speed)
{
    char text[32];
    if (speed >= 1)
        std::snprintf(text, sizeof text, "%gx", speed);
    else
        std::snprintf(text, sizeof text, "1/%gx", 1 / speed);
    return text;
}

void put_be32(unsigned char* b, std::uint32_t v)
{
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

} // namespace

void player_set_position(player_state* player, double file_ms)
{
    player->anchor_ms = file_ms;
    player->anchor_at_ms = monotonic_ms();
}

std::uint32_t player_position(const player_state& player, bool paused, std::uint32_t limit_ms)
{
    double at = player.anchor_ms;
    if (!paused)
        at += static_cast<double>(monotonic_ms() - player.anchor_at_ms) * player.speed;
    return static_cast<std::uint32_t>(
        std::clamp(at, 0.0, std::max<double>(limit_ms, player.anchor_ms)));
}

bool player_takes_key(player_state* player, std::uint32_t keysym, bool down)
{
    if (keysym == key_shift_left || keysym == key_shift_right) {
        player->shift = down;
        return false;
    }
    if (!down)
        return false;
    switch (keysym) {
    case key_space:
    case key_home:
    case key_left:
    case key_up:
    case key_right:
    case key_down:
    case key_page_up:
    case key_page_down:
        return true;
    default:
        return keysym >= '0' && keysym <= '9';
    }
}

player_request player_press(player_state* p, std::uint32_t keysym, std::uint32_t position_ms,
                            std::uint32_t start_ms)
{
    player_state& player = *p;
    player_request r;
    const std::int64_t step = player.shift ? 60000 : 10000;
    const std::int64_t end = std::max(player.end_ms, start_ms);
    switch (keysym) {
    case key_space:
        r.toggle_pause = true;
        return r;
    case key_up:
    case key_down:
        player.speed =
            std::clamp(keysym == key_up ? player.speed * 2 : player.speed / 2, slowest, fastest);
        r.speed = true;
        return r;
    case key_page_down:
        r.end_file = true;
        return r;
    case key_page_up:
        r.end_file = true;
        player.file_step = -1;
        return r;
    case key_home:
        r.seek = true;
        r.seek_ms = start_ms;
        return r;
    case key_left:
    case key_right: {
        const std::int64_t to = std::int64_t{position_ms} + (keysym == key_right ? step : -step);
        r.seek = true;
        r.seek_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(to, start_ms, end));
        return r;
    }
    default: {
        const std::int64_t tenth = keysym - '0';
        r.seek = true;
        r.seek_ms = static_cast<std::uint32_t>(start_ms + (end - start_ms) * tenth / 10);
        return r;
    }
    }
}

std::string player_title(const player_state& player, std::uint32_t position_ms, bool paused)
{
    std::string t = player.name;
    t += " \xe2\x80\x94 "; // an em dash
    t += clock_text(position_ms) + " / " + clock_text(player.end_ms) + ", " +
         speed_text(player.speed);
    if (paused)
        t += ", paused";
    return t;
}

bool player_title_due(const player_state& player, const viewer_state& viewer,
                      const std::string& title, long long* wait_ms)
{
    *wait_ms = -1;
    if (!viewer_announced(viewer, desktop_name_encoding) || title == player.title_sent)
        return false;
    const long long now = monotonic_ms();
    if (player.title_at_ms >= 0 && now - player.title_at_ms < title_gap_ms) {
        *wait_ms = title_gap_ms - (now - player.title_at_ms);
        return false;
    }
    return true;
}

void write_player_title(player_state* player, viewer_state* viewer, const std::string& title,
                        std::FILE* stream)
{
    viewer->sent_mod4 = (viewer->sent_mod4 + sizeof(std::uint32_t) * 5 + title.size()) % 4;
    unsigned char head[4 + 12 + 4] = {0, 0, 0, 1};
    put_be32(head + 4 + 8, static_cast<std::uint32_t>(desktop_name_encoding));
    put_be32(head + 16, static_cast<std::uint32_t>(title.size()));
    fwrite_unlocked(head, 1, sizeof head, stream);
    fwrite_unlocked(title.data(), 1, title.size(), stream);
    player->title_sent = title;
    player->title_at_ms = monotonic_ms();
}
