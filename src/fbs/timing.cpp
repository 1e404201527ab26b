#include "fbs/fbs.h"

namespace
{

void count_block_time(time_map* m, double t)
{
    const time_settings& s = m->settings;
    m->last_block_ms = t;
    if (s.until_ms >= 0 && t > s.until_ms)
        t = s.until_ms;
    if (!(t > m->high_ms))
        return;
    double gap = (t - m->high_ms) / s.speed;
    if (s.idle_limit_ms >= 0 && gap > s.idle_limit_ms)
        gap = s.idle_limit_ms;
    m->gap_start_ms = m->high_ms;
    m->gap_shown_ms = m->shown_ms;
    m->high_ms = t;
    m->shown_ms += gap;
}

// Steps over one block as the reader does; false where the reader finds the end of the
// stream: no whole block left, or an empty one, which is counted first since the reader keeps
// its time.
bool count_next_block(time_map* m)
{
    const fbs_block b =
        fbs_block_at(m->map, m->map_length, static_cast<std::size_t>(m->counted - m->map));
    if (!b.whole)
        return false;
    count_block_time(m, b.time);
    m->counted = m->map + b.next;
    return b.length != 0;
}

// The time of the block after those counted, without counting it; false at the end.
bool peek_next_block_time(const time_map& m, double* t)
{
    const auto offset = static_cast<std::size_t>(m.counted - m.map);
    const std::size_t rest = m.map_length - offset;
    if (rest < 8)
        return false;
    const std::uint32_t length = load_u32_be(m.counted);
    const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
    if (rest - 8 < padded || length == 0)
        return false;
    *t = load_u32_be(m.counted + 4 + padded);
    return true;
}

} // namespace

double time_map_shown_at(time_map* m, double file_ms)
{
    double t = 0;
    while (peek_next_block_time(*m, &t) && t <= file_ms && count_next_block(m)) {
    }
    const time_settings& s = m->settings;
    t = file_ms;
    if (s.until_ms >= 0 && t > s.until_ms)
        t = s.until_ms;
    if (!(t > m->high_ms))
        return m->shown_ms;
    double gap = (t - m->high_ms) / s.speed;
    if (s.idle_limit_ms >= 0 && gap > s.idle_limit_ms)
        gap = s.idle_limit_ms;
    return m->shown_ms + gap;
}

void time_map_start(time_map* m, const time_settings& settings, const fbs_reader& reader)
{
    *m = time_map{};
    m->settings = settings;
    m->map = reader.map;
    m->map_length = reader.map_length;
    m->counted = reader.map + fbs_header_size;
    // The window starts at --begin: it is time 0 of what is shown.
    m->high_ms = settings.begin_ms;
    m->gap_start_ms = settings.begin_ms;
}

double time_map_shown(time_map* m, const fbs_reader& reader)
{
    while (m->counted < reader.next_block && count_next_block(m)) {
    }
    return m->shown_ms;
}

double time_map_to_end(time_map* m)
{
    while (count_next_block(m)) {
    }
    return m->shown_ms;
}

double time_map_file_time(const time_map& m, double shown_ms)
{
    if (shown_ms >= m.shown_ms)
        return m.high_ms;
    if (shown_ms <= m.gap_shown_ms)
        return m.gap_start_ms;
    // Inside the last gap; a gap cut short by the idle limit is taken as evenly slowed.
    return m.gap_start_ms + (shown_ms - m.gap_shown_ms) / (m.shown_ms - m.gap_shown_ms) *
                                (m.high_ms - m.gap_start_ms);
}
