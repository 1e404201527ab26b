// The largest screen a recording reaches, found before the export in one pass that steps over
// every rectangle by the decode layer's layouts and paints none, so that all frames can have
// that one size.
#include "export/export.h"

#include <algorithm>

namespace
{

struct screen_walk {
    layout_state layout;
    std::int64_t width = 0; // the frames so far
    std::int64_t height = 0;
    screen_left_out* left_out = nullptr;
};

void reach(screen_walk* s, std::int64_t w, std::int64_t h)
{
    const std::int64_t width = std::max(s->width, w);
    const std::int64_t height = std::max(s->height, h);
    // Screens narrow and tall beside screens wide and short would make frames larger than any
    // of them, too large to write: the frames hold what they can, and the rest is cut off.
    if (width * height > max_resize_pixels && (s->width != 0 || s->height != 0)) {
        if (s->left_out != nullptr && !s->left_out->any)
            *s->left_out = screen_left_out{true, w, h};
        return;
    }
    s->width = width;
    s->height = height;
}

void walk_update(fbs_reader* r, screen_walk* s)
{
    fbs_read(r, nullptr, 2);
    const unsigned count = fbs_read_u16(r);
    for (unsigned i = 0; i < count && r->block_left != 0; ++i) {
        const rectangle rect = read_rect_head(r);
        if (r->ran_out)
            return;
        const rect_layout l = find_rect_end(r, &s->layout, rect);
        // As the painter: a refusal of this viewer's own request changes nothing, and a resize
        // this large the decoder refuses itself, and says so.
        const bool resize =
            rect.encoding == encoding_desktop_size ||
            (rect.encoding == encoding_extended_desktop_size && (rect.x != 1 || rect.y == 0));
        if (l.end == rect_end::next && resize && std::int64_t{rect.w} * rect.h <= max_resize_pixels)
            reach(s, rect.w, rect.h);
        // What an unknown encoding or bad data leaves is dropped with it, as the export drops it.
        if (l.end == rect_end::unknown || l.end == rect_end::bad)
            fbs_drop_block(r);
        if (l.end != rect_end::next)
            return;
    }
}

} // namespace

bool largest_screen(const char* path, const export_settings& settings, std::int64_t* width,
                    std::int64_t* height, screen_left_out* left_out)
{
    // The export says what is wrong with a file, and the reader's trace and the format lines
    // come with it; here they would only be said twice.
    fbs_mapping mapping;
    fbs_reader reader;
    if (!fbs_map(path, &mapping, true) || !fbs_has_header(mapping) ||
        fbs_start(path, mapping, &reader, false) != 0)
        return false;
    session_format format;
    if (read_preamble_quietly(&reader, &format) != 0 || reader.ran_out)
        return false;
    screen_walk s;
    // As export_file: --pixel-format applies to a file made through a viewer only.
    const bool forced = settings.has_pixel_format && reader.minor_version == 0;
    s.layout.format = forced ? settings.forced_format : format.format;
    s.width = *width;
    s.height = *height;
    s.left_out = left_out;
    // The first screen is the picture the export starts from, whatever its size.
    if (s.width == 0 && s.height == 0) {
        s.width = format.width;
        s.height = format.height;
    } else {
        reach(&s, format.width, format.height);
    }
    // Only the encodings of --all-encodings hold a resize.
    const bool all_encodings = settings.all_encodings || settings.pointer;
    while (all_encodings && reader.block_left != 0) {
        if (reader.block_data[0] == server_framebuffer_update) {
            walk_update(&reader, &s);
        } else if (find_message_end(&reader, true) == message_end::unknown) {
            // A message of unknown length: resume where the next block starts.
            fbs_drop_block(&reader);
        }
    }
    *width = s.width;
    *height = s.height;
    return true;
}
