#include "playback/playback.h"

#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace
{

// The main loop reads the client between server messages: a message's head in pieces of at
// most 20 bytes, a tail in pieces up to this size.
constexpr std::size_t client_read_max = 64 * 1024;

// A cycle-key press in a passed-through file waits for a pause in the recording longer than
// this, so that the switch does not cut into a burst of blocks.
constexpr long cycle_gap_us = 100000;

timeval wall_clock()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

bool later(const timeval& a, const timeval& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

timeval add_time(timeval a, const timeval& b)
{
    a.tv_sec += b.tv_sec;
    a.tv_usec += b.tv_usec;
    if (a.tv_usec >= 1000000) {
        a.tv_usec -= 1000000;
        ++a.tv_sec;
    }
    return a;
}

timeval subtract_time(timeval a, const timeval& b)
{
    a.tv_sec -= b.tv_sec;
    a.tv_usec -= b.tv_usec;
    if (a.tv_usec < 0) {
        a.tv_usec += 1000000;
        --a.tv_sec;
    }
    return a;
}

// A recording whose clock stepped back has a block stamped before the one sent last; it is due
// at once rather than after the weeks an unsigned difference would make of it.
std::uint32_t block_delay(std::uint32_t block_ms, std::uint32_t last_sent_ms)
{
    return block_ms >= last_sent_ms ? block_ms - last_sent_ms : 0;
}

// Waits for client input, with the time-out only when timed is set. Returns select's result.
int wait_for_client(int fd, timeval timeout, bool timed)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    return select(fd + 1, &readable, nullptr, nullptr, timed ? &timeout : nullptr);
}

// What one chunk of client bytes asked for, taken together.
struct chunk_notes {
    bool request = false;
    int pause_presses = 0;
    bool cycle = false;
    int continuous = 0; // EnableContinuousUpdates: 1 enabled, -1 disabled, 0 not sent
    std::vector<std::uint32_t> player_presses; // --keys: the keys the player takes, in order
};

bool update_wanted(const viewer_state& viewer)
{
    return viewer.update_requested || viewer.continuous_updates;
}

// --all-messages: the extension messages are taken and dropped, but for two. A QEMU extended
// key event counts as the KeyEvent it carries, so that the pause and cycle keys still work for
// a viewer that has seen the recorded server accept them; EnableContinuousUpdates is noted.
// Fences need no answer: playback never sends one of its own to be answered.
std::array<unsigned char, client_message_max>
viewer_extension(const std::array<unsigned char, client_message_max>& m, bool all_messages,
                 chunk_notes* notes)
{
    switch (client_message_extension(m, all_messages)) {
    case client_extension::qemu_key_event:
        return qemu_key_as_key_event(m);
    case client_extension::continuous_updates:
        notes->continuous = m[1] != 0 ? 1 : -1;
        return m;
    default:
        return m;
    }
}

chunk_notes handle_client_chunk(playback_state* run, std::span<const unsigned char> chunk)
{
    chunk_notes notes;
    viewer_state& viewer = run->viewer;
    const playback_settings& settings = run->settings;
    const bool ok = feed_client_chunk(
        &viewer.assembler, chunk,
        [&](const std::array<unsigned char, client_message_max>& wire) {
            const std::array<unsigned char, client_message_max> m =
                viewer_extension(wire, viewer.assembler.all_messages, &notes);
            switch (m[0]) {
            case client_set_pixel_format: // the size stays that of the first file
                viewer.format.format =
                    parse_pixel_format(std::span<const unsigned char, client_message_max>(m)
                                           .subspan<4, pixel_format_size>());
                viewer.format_set = true;
                if (verbosity >= 1) {
                    std::fputs("client SetPixelFormat:\n", stderr);
                    print_session_format(stderr, viewer.format);
                }
                break;
            case client_set_encodings:
                if (settings.all_encodings)
                    finish_set_encodings(&viewer);
                break;
            case client_framebuffer_update_request:
                notes.request = true;
                if (verbosity >= 3)
                    std::fputs("FramebufferUpdateRequest\n", stderr);
                break;
            case client_key_event:
                if (settings.keys &&
                    player_takes_key(&run->player, load_u32_be(&m[4]), m[1] != 0)) {
                    notes.player_presses.push_back(load_u32_be(&m[4]));
                    break;
                }
                if (m[1] != 0) { // key releases do not count
                    // 0 stands for a key that was not given, never for the key symbol 0.
                    const std::uint32_t key = load_u32_be(&m[4]);
                    if (settings.pause_key != 0 && key == settings.pause_key)
                        ++notes.pause_presses;
                    if (settings.cycle_key != 0 && key == settings.cycle_key)
                        notes.cycle = true;
                }
                break;
            default:
                break;
            }
        },
        [&](const client_message_assembler&, std::span<const unsigned char> tail) {
            if (settings.all_encodings)
                take_encodings_bytes(&viewer, tail);
        });
    if (!ok) {
        std::fprintf(stderr, "Protocol error (%d)\n",
                     static_cast<int>(viewer.assembler.message[0]));
        std::exit(1);
    }
    return notes;
}

// The mapped times of --speed, --idle-limit, --begin and --until, and the progress line.
struct playback_clock {
    time_map times;
    double last_sent_shown = 0;
};

// False when no option changes a time or shows progress: the recorded times are used as they
// are, at no cost per message.
bool start_playback_clock(playback_clock* c, const playback_state& run, const fbs_reader& reader)
{
    const playback_settings& o = run.settings;
    if (!times_mapped(o.timing) && !o.progress && !o.keys)
        return false;
    time_settings timing = o.timing;
    if (o.keys)
        timing.speed = run.player.speed; // the speed keys change it as the file plays
    time_map_start(&c->times, timing, reader);
    c->last_sent_shown = time_map_shown(&c->times, reader);
    if (progress.on)
        progress_start_file(&progress, c->times);
    return true;
}

// The wait before the message at the reader: the gap in shown time since the one sent last.
// Before --begin every gap is 0, so the messages go out as fast as the requests come.
timeval playback_clock_delay(playback_clock* c, const fbs_reader& reader)
{
    const double gap_ms = time_map_shown(&c->times, reader) - c->last_sent_shown;
    const auto us = static_cast<long long>(gap_ms > 0 ? gap_ms * 1000 + 0.5 : 0);
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return t;
}

void playback_clock_sent(playback_clock* c, const fbs_reader& reader)
{
    c->last_sent_shown = time_map_shown(&c->times, reader);
    if (progress.on) {
        ++progress.count;
        progress.position_ms = reader.block_time;
        progress_tick(&progress);
    }
}

// A followed file is the live session's own clock: each message goes out as soon as all of it
// is in the file, so that the playback catches up with what was written before it started and
// then keeps up with the recorder. Until then the file is looked at again this often.
timeval follow_timeout(bool starved)
{
    constexpr long poll_us = 100000;
    return starved ? timeval{0, poll_us} : timeval{};
}

// --keys: the time of the file's last block, its closing one when it has it.
std::uint32_t end_time(fbs_reader reader)
{
    const int saved = verbosity;
    verbosity = 0;
    while (reader.block_left != 0)
        next_packet(&reader);
    verbosity = saved;
    return reader.block_time;
}

// Serves the file from the reader's position until its end, the cycle key or the client's end.
int play_loop(playback_state* run, fbs_reader* reader, const session_format& file_format,
              client_endpoint client, int stream_fd, std::FILE* stream, reencode_file* reencoding)
{
    viewer_state& viewer = run->viewer;
    player_state& player = run->player;
    std::uint32_t last_sent_ms = reader->block_time;
    bool paused = false;
    bool cycle_pending = false;
    int result = 1;
    playback_clock clock;
    const bool timed = start_playback_clock(&clock, *run, *reader);
    const bool following = reader->grow_fd >= 0;
    // --keys: where the file starts, for jumps back, and a picture of a jump still to be sent.
    const fbs_reader file_start = *reader;
    const bool keys = run->settings.keys && reencoding != nullptr;
    bool screen_due = false;
    bool moved = false;
    const auto next_ms = [&] {
        return reader->block_left != 0 ? reader->block_time : player.end_ms;
    };
    if (keys)
        player_set_position(&player, reader->block_time);
    // --keys: the next message is due when the position, running on at the speed from at, reaches
    // its time; the map of shown times is made again for a speed that changed.
    const auto reanchor = [&](double at) {
        const time_settings settings = clock.times.settings; // the start clears the map
        time_map_start(&clock.times, settings, file_start);
        const double ahead = (static_cast<double>(next_ms()) - at) / clock.times.settings.speed;
        clock.last_sent_shown =
            std::max(0.0, time_map_shown(&clock.times, *reader) - std::max(0.0, ahead));
    };
    // Sends the title when it is due and an update is wanted; returns the milliseconds until it
    // may be due again, or -1.
    const auto title_step = [&]() -> long long {
        if (!keys || screen_due)
            return -1;
        const std::string title =
            player_title(player, player_position(player, paused, next_ms()), paused);
        long long wait = -1;
        if (!player_title_due(player, viewer, title, &wait) || !update_wanted(viewer))
            return wait;
        write_player_title(&player, &viewer, title, stream);
        std::fflush(stream);
        ++run->messages_sent;
        if (reader->minor_version != 0)
            viewer.update_requested = false;
        return -1;
    };
    reencode_file layouts; // --watch without re-encoding: what reads the messages' layouts
    if (following && reencoding == nullptr) {
        layouts.minor_version = reader->minor_version;
        layouts.data_format = file_format.format;
    }
    for (;;) {
        // A followed file whose next message is not all written yet is looked at again soon.
        const bool starved =
            following && !follow_file(reader, &layouts, reencoding, timed ? &clock.times : nullptr);
        const std::uint32_t delay = block_delay(reader->block_time, last_sent_ms);
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(delay / 1000);
        timeout.tv_usec = static_cast<suseconds_t>(delay % 1000 * 1000);
        // Past --until the file ends once the window's last stretch has been waited out,
        // whether or not a request is outstanding; so does a re-encoded file at its end, which
        // is the recording's end time, so that its last picture stays on screen till then.
        const bool ending = !starved && (reader->block_left == 0 ||
                                         (timed && past_until(clock.times.settings, *reader)));
        if (timed)
            timeout = playback_clock_delay(&clock, *reader);
        if (following)
            timeout = follow_timeout(starved);
        const timeval deadline = add_time(wall_clock(), timeout);
        if (cycle_pending) {
            result = 1;
            if (timeout.tv_sec != 0 || timeout.tv_usec > cycle_gap_us)
                return result;
        }

        // A jump's picture goes out as soon as it is asked for, also while paused.
        const bool screen_now = screen_due && update_wanted(viewer);
        if (screen_now)
            timeout = timeval{};

        // Wait until the message is due, handling what the client sends meanwhile.
        moved = false;
        for (;;) {
            const bool timed_wait =
                screen_now || starved || (!paused && (update_wanted(viewer) || ending));
            timeval wait = timeout;
            const long long title_ms = title_step();
            const bool title_wake =
                title_ms >= 0 &&
                (!timed_wait || title_ms * 1000 < static_cast<long long>(timeout.tv_sec) * 1000000 +
                                                      timeout.tv_usec);
            if (title_wake)
                wait = timeval{static_cast<time_t>(title_ms / 1000),
                               static_cast<suseconds_t>(title_ms % 1000 * 1000)};
            const int ready = wait_for_client(client.in, wait, timed_wait || title_wake);
            if (ready == 0 && !title_wake)
                break;
            if (ready < 0 && errno != EINTR) {
                perror("select");
                run->status = 1;
                return -1;
            }
            if (ready > 0) {
                std::array<unsigned char, client_read_max> chunk;
                const ssize_t got =
                    read(client.in, chunk.data(), client_read_size(viewer.assembler, chunk.size()));
                if (got <= 0)
                    return -1;
                const chunk_notes notes = handle_client_chunk(
                    run,
                    std::span<const unsigned char>(chunk.data(), static_cast<std::size_t>(got)));
                if (notes.request)
                    viewer.update_requested = true;
                if (notes.continuous != 0)
                    viewer.continuous_updates = notes.continuous > 0;
                if (notes.pause_presses % 2 != 0)
                    paused = !paused;
                if (notes.cycle) {
                    cycle_pending = true;
                    result = 1;
                    if (reader->minor_version != 0)
                        return result;
                }
                for (const std::uint32_t key : notes.player_presses) {
                    if (!keys)
                        break;
                    const std::uint32_t at = player_position(player, paused, next_ms());
                    const player_request asked =
                        player_press(&player, key, at, file_start.block_time);
                    player_set_position(&player, at);
                    if (asked.toggle_pause)
                        paused = !paused;
                    if (asked.speed)
                        clock.times.settings.speed = player.speed;
                    if (asked.toggle_pause || asked.speed) {
                        reanchor(at);
                        moved = true; // the wait starts over at the new pace
                    }
                    if (asked.end_file)
                        return 1;
                    if (asked.seek) {
                        seek_reencode(reencoding, run, reader, file_start, asked.seek_ms);
                        // The next message is due at its time after the one jumped to.
                        last_sent_ms = asked.seek_ms;
                        player_set_position(&player, asked.seek_ms);
                        reanchor(asked.seek_ms);
                        screen_due = true;
                        moved = true;
                    }
                }
                if (moved || (screen_due && update_wanted(viewer)))
                    break;
            }
            const timeval now = wall_clock();
            if (!later(deadline, now))
                break;
            timeout = subtract_time(deadline, now);
        }

        if (starved || moved)
            continue;
        if (screen_due && update_wanted(viewer)) {
            write_jump_screen(reencoding, stream);
            std::fflush(stream);
            ++run->messages_sent;
            screen_due = false;
            if (reader->minor_version != 0)
                viewer.update_requested = false;
            continue;
        }
        if (ending && !paused)
            return 1;
        if (update_wanted(viewer) && !paused) {
            last_sent_ms = reader->block_time;
            if (keys)
                player_set_position(&player, reader->block_time);
            if (timed)
                playback_clock_sent(&clock, *reader);
            if (reencoding != nullptr) {
                const reencode_outcome sent = reencode_message(reencoding, reader, stream);
                run->messages_sent += sent.sent ? 1 : 0;
                viewer.update_requested = viewer.update_requested && !sent.answered;
            } else if (reader->minor_version == 0) {
                // Recorded as the server sent it, for a client whose format is not known: the
                // block goes out untouched, and every later one follows at its recorded gap.
                write_all(stream_fd, reader->block_data, reader->block_left);
                next_packet(reader);
                ++run->messages_sent;
            } else {
                if (server_message_handled(reader->block_data[0]))
                    ++run->messages_sent;
                if (transcode_server_message(reader, file_format, viewer.format.format, stream))
                    viewer.update_requested = false;
            }
            std::fflush(stream);
        }
        if (reader->block_left == 0 && reencoding == nullptr && (!following || reader->closed))
            return 1;
    }
}

} // namespace

void serve_handshake(client_endpoint client, const session_format& file_format)
{
    write_all(client.out, "RFB 003.003\n", 12);
    unsigned char version[12];
    if (read_exact(client.in, version, sizeof version) != 0)
        return;
    static constexpr unsigned char security_none[4] = {0, 0, 0, 1};
    write_all(client.out, security_none, sizeof security_none);
    unsigned char shared_flag;
    if (read_exact(client.in, &shared_flag, 1) != 0)
        return;
    std::array<unsigned char, server_init_head_size + 4> init{}; // name length 0, no name
    const auto head = encode_server_init(file_format);
    std::copy(head.begin(), head.end(), init.begin());
    write_all(client.out, init.data(), init.size());
}

int play_file(playback_state* run, const char* path, client_endpoint client, bool first_file)
{
    fbs_reader reader;
    const bool follow = run->settings.watch && path == run->followed;
    if ((follow ? fbs_open_growing(path, &reader) : fbs_open(path, &reader)) != 0) {
        run->status = 1;
        return -1;
    }
    session_format file_format;
    if (read_preamble_named(&reader, &file_format,
                            run->settings.keys ? &run->player.name : nullptr) != 0) {
        fbs_close(&reader);
        run->status = 1;
        return -1;
    }
    if (first_file) {
        serve_handshake(client, file_format);
        run->viewer.format = file_format;
    }

    // Messages are written through a stream of their own, so that one message costs one write
    // and closing it at the end of the file leaves the client's descriptor open.
    const int stream_fd = dup(client.out);
    if (stream_fd < 0) {
        perror("dup");
        fbs_close(&reader);
        run->status = 1;
        return -1;
    }
    std::FILE* stream = fdopen(stream_fd, "w");
    if (stream == nullptr) {
        perror("fdopen");
        close(stream_fd);
        fbs_close(&reader);
        run->status = 1;
        return -1;
    }
    std::array<char, 1 << 16> stream_buffer;
    setvbuf(stream, stream_buffer.data(), _IOFBF, stream_buffer.size());

    if (verbosity >= 1)
        std::fprintf(stderr, "Playing %s\n", path);
    int result = 1;
    reencode_file reencoding;
    const bool all_encodings = run->settings.all_encodings;
    if (all_encodings)
        start_reencode(&reencoding, run, path, file_format, reader);
    if (run->settings.keys)
        run->player.end_ms = end_time(reader);
    if (reader.block_left != 0 || (follow && !reader.closed))
        result = play_loop(run, &reader, file_format, client, stream_fd, stream,
                           all_encodings ? &reencoding : nullptr);
    if (verbosity >= 1)
        std::fprintf(stderr, "Playback (%s) done; ret=%d\n", path, result);
    std::fclose(stream);
    fbs_close(&reader);
    return result;
}

namespace
{

// The files in turn, then again from the first with --loop.
void play_run(playback_state* run, const char* const* files, int count, client_endpoint client)
{
    if (count < 1)
        return;
    if (play_file(run, files[0], client, true) <= 0)
        return;
    std::uint64_t sent_before_round = 0;
    int i = 0;
    for (;;) {
        ++i;
        if (run->player.file_step < 0) {
            // Page Up: the file before the one that ended, the first one again at the start.
            i = std::max(0, i - 2);
            run->player.file_step = 0;
        }
        if (i == count) {
            if (!run->settings.loop)
                return;
            // Files that hold no message to send would be reopened for ever without a single
            // read from the client.
            if (run->messages_sent == sent_before_round)
                return;
            sent_before_round = run->messages_sent;
            i = 0;
        }
        if (play_file(run, files[i], client, false) <= 0)
            return;
    }
}

} // namespace

int play_files(const char* const* files, int count, client_endpoint client,
               const playback_settings& settings)
{
    playback_state run;
    run.settings = settings;
    // A viewer of any recording answers the fences and switches that the recording holds, so
    // the option that serves any viewer takes its extension messages too.
    run.viewer.assembler.all_messages = settings.all_messages || settings.all_encodings;
    run.player.speed = settings.timing.speed;
    if (settings.watch && count > 0)
        run.followed = files[count - 1];
    if (settings.progress)
        progress_start_run(&progress, false, count, 0, 0);
    play_run(&run, files, count, client);
    progress_end(&progress);
    return run.status;
}
