#include "info/info.h"

namespace
{

encoding_tally* tally_of(info_facts* f, std::int32_t encoding)
{
    const auto known = static_cast<std::size_t>(f->encoding_count);
    for (std::size_t i = 0; i < known; ++i) {
        if (f->encodings[i].code == encoding)
            return &f->encodings[i];
    }
    if (known == f->encodings.size())
        return &f->other_encodings;
    f->encodings[known].code = encoding;
    ++f->encoding_count;
    return &f->encodings[known];
}

void resize(info_facts* f, const rectangle& h)
{
    ++f->resizes;
    f->last_width = static_cast<std::uint16_t>(h.w);
    f->last_height = static_cast<std::uint16_t>(h.h);
}

} // namespace

void scan_update(info_scan* s)
{
    info_facts* f = s->facts;
    fbs_reader* r = &s->reader;
    fbs_read(r, nullptr, 2);
    const unsigned count = fbs_read_u16(r);
    ++f->updates;
    for (unsigned i = 0; i < count; ++i) {
        const rectangle h = read_rect_head(r);
        if (r->ran_out)
            return;
        ++f->rectangles;
        encoding_tally* tally = tally_of(f, h.encoding);
        ++tally->rectangles;
        const std::uint64_t before = fbs_stream_offset(*r);
        // The layout the export's painters read decides: what it cannot walk, no export decodes.
        const rect_layout l = find_rect_end(r, &s->layout, h);
        if (l.end == rect_end::unknown) {
            if (!f->blocked) {
                f->blocked = true;
                f->blocker = h.encoding;
            }
        } else if (support_of(h.encoding) == encoding_support::all_encodings) {
            f->needs_all_encodings = true;
        }
        if (l.end == rect_end::next &&
            (h.encoding == encoding_desktop_size || h.encoding == encoding_extended_desktop_size))
            resize(f, h);
        // What an unknown encoding or bad data leaves is dropped with it, as the export drops it.
        if (l.end == rect_end::unknown || l.end == rect_end::bad)
            fbs_drop_block(r);
        tally->bytes += fbs_stream_offset(*r) - before;
        info_sync_blocks(s);
        if (l.end != rect_end::next || r->ran_out)
            return;
    }
}
