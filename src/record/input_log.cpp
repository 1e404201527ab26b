// --input-log: the event log of the viewer's input, written beside the screen recording.
#include "record/record.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Reports the first failed write, straight after the call that showed it; the screen recording
// matters more than this log, so nothing else changes.
void check_input_log(input_log* in)
{
    if (in->failed || std::ferror(in->file) == 0)
        return;
    std::perror(in->path);
    in->failed = true;
}

timeval wall_clock()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

} // namespace

void open_input_log(input_log* in, const record_settings& options, const char* session_name,
                    const char* date_suffix)
{
    if (options.input_log == nullptr)
        return;
    const char* slash = std::strrchr(session_name, '/');
    in->screen_name = strdup(slash != nullptr ? slash + 1 : session_name);
    if (in->screen_name == nullptr) {
        std::fputs("Couldn't allocate buffer\n", stderr);
        std::exit(1);
    }
    // With -d both files carry the one stamp, so that the pair of a session is plain to see.
    const std::size_t length = std::strlen(options.input_log);
    const std::size_t suffix = std::strlen(date_suffix);
    in->path = static_cast<char*>(std::malloc(length + suffix + 1));
    if (in->path == nullptr) {
        std::fputs("Couldn't allocate buffer\n", stderr);
        std::exit(1);
    }
    std::memcpy(in->path, options.input_log, length);
    std::memcpy(in->path + length, date_suffix, suffix + 1);
    in->file = std::fopen(in->path, "wb");
    if (in->file == nullptr) {
        std::perror(in->path);
        std::exit(1);
    }
    in->log.assembler.all_messages = options.all_messages;
}

void log_input_chunk(input_log* in, std::span<const unsigned char> bytes)
{
    if (in->file == nullptr)
        return;
    const timeval now = wall_clock();
    if (event_log_chunk(&in->log, bytes, in->file, now)) {
        check_input_log(in);
        return;
    }
    // The rest of the viewer's stream cannot be taken apart any more; the session itself is
    // relayed all the same, so only this log stops, saying why in its last line.
    const int type = in->log.assembler.message[0];
    finish_event_log(&in->log, in->file, now);
    std::fprintf(in->file, "# Protocol error (%d), log ends here\n", type);
    std::fprintf(stderr, "dorvane: viewer protocol error (%d): input log %s ends here\n", type,
                 in->path);
    check_input_log(in);
    if (std::fclose(in->file) != 0 && !in->failed)
        std::perror(in->path);
    in->file = nullptr;
    in->failed = true;
}

bool close_input_log(input_log* in)
{
    if (in->file != nullptr) {
        finish_event_log(&in->log, in->file, wall_clock());
        check_input_log(in);
        if (std::fclose(in->file) != 0) {
            if (!in->failed)
                std::perror(in->path);
            in->failed = true;
        }
        in->file = nullptr;
    }
    std::free(in->path);
    in->path = nullptr;
    std::free(in->screen_name);
    in->screen_name = nullptr;
    return !in->failed;
}

void input_log_screen_start(input_log* in, timeval start)
{
    if (in->file == nullptr)
        return;
    if (!in->log.header_written) {
        // The line follows the header, once the viewer's first message has started the log.
        in->log.screen_name = in->screen_name;
        in->log.screen_start = start;
        return;
    }
    // The viewer spoke first: the log began before the screen's time base.
    const timeval& log_start = in->log.log_start;
    const long ms =
        (log_start.tv_sec - start.tv_sec) * 1000 +
        (static_cast<long>(log_start.tv_usec) - static_cast<long>(start.tv_usec)) / 1000;
    std::fprintf(in->file, "# Screen recording began %ldms before: %s\n", ms, in->screen_name);
    check_input_log(in);
}
