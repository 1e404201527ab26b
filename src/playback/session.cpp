#include "playback/playback.h"

#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>

namespace
{

// The main loop reads the client in pieces this small, between server messages.
constexpr std::size_t client_chunk_size = 20;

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
bool start_playback_clock(playback_clock* c, const playback_settings& o, const fbs_reader& reader)
{
    if (!times_mapped(o.timing) && !o.progress)
        return false;
    time_map_start(&c->times, o.timing, reader);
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

// Serves the file from the reader's position until its end, the cycle key or the client's end.
int play_loop(playback_state* run, fbs_reader* reader, const session_format& file_format,
              client_endpoint client, int stream_fd, std::FILE* stream, reencode_file* reencoding)
{
    viewer_state& viewer = run->viewer;
    std::uint32_t last_sent_ms = reader->block_time;
    bool paused = false;
    bool cycle_pending = false;
    int result = 1;
    playback_clock clock;
    const bool timed = start_playback_clock(&clock, run->settings, *reader);
    for (;;) {
        const std::uint32_t delay = block_delay(reader->block_time, last_sent_ms);
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(delay / 1000);
        timeout.tv_usec = static_cast<suseconds_t>(delay % 1000 * 1000);
        // Past --until the file ends once the window's last stretch has been waited out,
        // whether or not a request is outstanding.
        const bool ending = timed && past_until(clock.times.settings, *reader);
        if (timed)
            timeout = playback_clock_delay(&clock, *reader);
        const timeval deadline = add_time(wall_clock(), timeout);
        if (cycle_pending) {
            result = 1;
            if (timeout.tv_sec != 0 || timeout.tv_usec > cycle_gap_us)
                return result;
        }

        // Wait until the message is due, handling what the client sends meanwhile.
        for (;;) {
            const int ready =
                wait_for_client(client.in, timeout, !paused && (update_wanted(viewer) || ending));
            if (ready == 0)
                break;
            if (ready < 0 && errno != EINTR) {
                perror("select");
                run->status = 1;
                return -1;
            }
            if (ready > 0) {
                std::array<unsigned char, client_chunk_size> chunk;
                const ssize_t got = read(client.in, chunk.data(), chunk.size());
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
            }
            const timeval now = wall_clock();
            if (!later(deadline, now))
                break;
            timeout = subtract_time(deadline, now);
        }

        if (ending && !paused)
            return 1;
        if (update_wanted(viewer) && !paused) {
            last_sent_ms = reader->block_time;
            if (timed)
                playback_clock_sent(&clock, *reader);
            bool end_file = false;
            if (reencoding != nullptr) {
                const reencode_outcome sent = reencode_message(reencoding, reader, stream);
                run->messages_sent += sent.sent ? 1 : 0;
                viewer.update_requested = viewer.update_requested && !sent.answered;
                end_file = sent.end_file;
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
            if (end_file)
                return 1;
        }
        if (reader->block_left == 0)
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
    if (fbs_open(path, &reader) != 0) {
        run->status = 1;
        return -1;
    }
    session_format file_format;
    if (read_preamble(&reader, &file_format) != 0) {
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
    if (reader.block_left != 0)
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
    run.viewer.assembler.all_messages = settings.all_messages;
    if (settings.progress)
        progress_start_run(&progress, false, count, 0, 0);
    play_run(&run, files, count, client);
    progress_end(&progress);
    return run.status;
}
