#include "fbs/fbs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

progress_line progress;

namespace
{

constexpr long long redraw_interval_ns = 250'000'000;

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// "m:ss", or "h:mm:ss" from an hour on; whole seconds, so that the line does not flicker.
int format_time(char* out, std::size_t size, double ms)
{
    const auto total = static_cast<long long>(ms > 0 ? ms / 1000 : 0);
    if (total >= 3600)
        return std::snprintf(out, size, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                             total % 60);
    return std::snprintf(out, size, "%lld:%02lld", total / 60, total % 60);
}

double percent_of(double position, double begin, double end)
{
    if (!(end > begin))
        return 100;
    const double p = (position - begin) / (end - begin) * 100;
    return p < 0 ? 0 : p > 100 ? 100 : p;
}

void draw(progress_line* p, long long now_ns)
{
    double position = p->position_ms;
    if (p->exporting && p->times != nullptr)
        position = time_map_file_time(*p->times,
                                      static_cast<double>(p->count - p->file_start) * p->frame_ms);
    if (position < p->window_begin_ms)
        position = p->window_begin_ms;
    if (position > p->window_end_ms)
        position = p->window_end_ms;

    char at[32];
    char end[32];
    format_time(at, sizeof at, position);
    format_time(end, sizeof end, p->window_end_ms);
    char line[192];
    int n = std::snprintf(line, sizeof line, "file %d of %d: %s of %s (%.0f%%), %llu %s",
                          p->file_index, p->file_count, at, end,
                          std::floor(percent_of(position, p->window_begin_ms, p->window_end_ms)),
                          static_cast<unsigned long long>(p->count),
                          p->exporting ? "frames" : "messages sent");
    const double elapsed_ms = static_cast<double>(now_ns - p->started_ns) / 1e6;
    // Rates need some history first; before that the line leaves them out.
    if (p->exporting && p->count > 0 && elapsed_ms >= 500 && n > 0 &&
        n < static_cast<int>(sizeof line)) {
        const double done = static_cast<double>(p->count);
        const double left_frames = p->expected_frames > done ? p->expected_frames - done : 0;
        char left[32];
        format_time(left, sizeof left, left_frames * elapsed_ms / done);
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n),
                           ", %.1fx real time, %s left", done * p->frame_ms / elapsed_ms, left);
    }
    if (n < 0)
        return;
    if (n >= static_cast<int>(sizeof line))
        n = static_cast<int>(sizeof line) - 1;
    // One write per redraw: the carriage return goes back over the old line and blanks cover
    // what a shorter line leaves of it.
    char out[1 + sizeof line];
    int k = 0;
    out[k++] = '\r';
    for (int i = 0; i < n; ++i)
        out[k++] = line[i];
    for (int i = n; i < p->drawn_length; ++i)
        out[k++] = ' ';
    std::fwrite(out, 1, static_cast<std::size_t>(k), stderr);
    std::fflush(stderr);
    p->drawn_length = n;
    p->drawn = true;
    p->drawn_ns = now_ns;
}

} // namespace

void progress_start_run(progress_line* p, bool exporting, int file_count, double frame_ms,
                        double expected_frames)
{
    *p = progress_line{};
    p->on = true;
    p->exporting = exporting;
    p->file_count = file_count;
    p->frame_ms = frame_ms;
    p->expected_frames = expected_frames;
    p->started_ns = monotonic_ns();
}

void progress_start_file(progress_line* p, const time_map& times)
{
    // With --loop the list comes round again.
    p->file_index = p->file_index % (p->file_count > 0 ? p->file_count : 1) + 1;
    time_map whole = times;
    time_map_to_end(&whole);
    p->times = &times;
    p->window_begin_ms = times.settings.begin_ms;
    p->window_end_ms = whole.last_block_ms;
    if (times.settings.until_ms >= 0 && times.settings.until_ms < p->window_end_ms)
        p->window_end_ms = times.settings.until_ms;
    if (p->window_end_ms < p->window_begin_ms)
        p->window_end_ms = p->window_begin_ms;
    p->position_ms = p->window_begin_ms;
    p->file_start = p->count;
    draw(p, monotonic_ns());
}

void progress_tick(progress_line* p)
{
    const long long now = monotonic_ns();
    if (!p->drawn || now - p->drawn_ns >= redraw_interval_ns)
        draw(p, now);
}

void progress_file_done(progress_line* p)
{
    if (p->on && p->times != nullptr)
        draw(p, monotonic_ns());
}

void progress_end(progress_line* p)
{
    progress_erase(p);
    *p = progress_line{};
}

void progress_erase(progress_line* p)
{
    if (p->on && p->drawn && p->drawn_length > 0) {
        char out[1 + 192 + 1];
        int k = 0;
        out[k++] = '\r';
        for (int i = 0; i < p->drawn_length && k < static_cast<int>(sizeof out) - 1; ++i)
            out[k++] = ' ';
        out[k++] = '\r';
        std::fwrite(out, 1, static_cast<std::size_t>(k), stderr);
        std::fflush(stderr);
        p->drawn_length = 0;
    }
}

double frames_foreseen(const char* path, const time_settings& settings, double frame_ms,
                       bool to_the_end)
{
    // Quietly: the export itself reports a file it cannot read.
    fbs_mapping mapping;
    if (!fbs_map(path, &mapping, true) || mapping.length < fbs_header_size)
        return 0;
    fbs_reader reader;
    reader.map = mapping.data;
    reader.map_length = mapping.length;
    time_map times;
    time_map_start(&times, settings, reader);
    const double shown = time_map_to_end(&times);
    if (!(frame_ms > 0) || !(shown > 0))
        return 0;
    // Frame k is written while its moment lies strictly before the end; to the end, also the
    // one frame whose moment reaches it.
    return std::ceil(shown / frame_ms) - (to_the_end ? 0 : 1);
}
