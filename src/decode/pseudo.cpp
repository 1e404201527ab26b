// Where each encoding's rectangle ends, what the export decodes, and the count of what it could
// not decode.
#include "decode/decode.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace
{

// Pseudo-encodings a server sends as a bare rectangle header: acknowledgements of an extension,
// or declarations a viewer makes that carry nothing.
bool is_empty_pseudo_encoding(std::int32_t e)
{
    switch (e) {
    case encoding_pointer_pos: // the position is the rectangle's x and y
    case encoding_qemu_pointer_motion_change:
    case encoding_qemu_extended_key_event:
    case encoding_qemu_audio:
    case encoding_gii:
    case encoding_xvp:
    case encoding_fence:
    case encoding_continuous_updates:
    case encoding_extended_mouse_buttons:
    case encoding_keyboard_led_state: // the state is the rectangle's x
    case encoding_vmware_cursor_position:
        return true;
    default:
        // JPEG quality, compression level, fine quality and subsampling levels.
        return (e >= encoding_jpeg_quality_lowest && e <= encoding_jpeg_quality_highest) ||
               (e >= encoding_compress_level_lowest && e <= encoding_compress_level_highest) ||
               (e >= encoding_jpeg_fine_quality_lowest &&
                e <= encoding_jpeg_fine_quality_highest) ||
               (e >= encoding_jpeg_subsampling_lowest && e <= encoding_jpeg_subsampling_highest);
    }
}

std::size_t mask_bytes(std::int64_t w, std::int64_t h)
{
    return static_cast<std::size_t>((w + 7) / 8 * h);
}

// The 32-bit RGBA pixels of a cursor with alpha, whatever the session's format.
constexpr pixel_format rgba_format = [] {
    pixel_format f;
    f.bits_per_pixel = 32;
    f.bytes_per_pixel = 4;
    f.depth = 32;
    f.true_colour = 1;
    f.red_max = f.green_max = f.blue_max = 255;
    f.red_bits = f.green_bits = f.blue_bits = 8;
    f.red_shift = 16;
    f.green_shift = 8;
    return f;
}();

rect_layout known()
{
    return {};
}

rect_layout unknown()
{
    rect_layout l;
    l.end = rect_end::unknown;
    return l;
}

} // namespace

rect_layout find_rect_end(fbs_reader* r, layout_state* state, const rectangle& rect)
{
    const std::int64_t w = rect.w;
    const std::int64_t h = rect.h;
    const auto bpp = static_cast<std::size_t>(state->format.bytes_per_pixel);
    rect_layout l;
    switch (rect.encoding) {
    case encoding_raw:
        fbs_read(r, nullptr, static_cast<std::size_t>(w * h) * bpp);
        return l;
    case encoding_copy_rect: // the source position
        fbs_read(r, nullptr, 4);
        return l;
    case encoding_rre:     // a count, the background, then a pixel and four u16 a subrectangle
    case encoding_corre: { // the same with four bytes
        const std::size_t n = fbs_read_u32(r);
        fbs_read(r, nullptr, bpp + n * (bpp + (rect.encoding == encoding_rre ? 8 : 4)));
        return l;
    }
    case encoding_hextile:
        hextile_layout(r, bpp, w, h);
        return l;
    case encoding_zlib:
        l.state = zlib_stream;
        fbs_read(r, nullptr, fbs_read_u32(r));
        return l;
    case encoding_tight:
        return tight_layout(r, state->format, w, h);
    case encoding_trle:
        l = trle_layout(r, state, w, h);
        l.state = trle_palette;
        return l;
    case encoding_zrle:
    case encoding_zywrle:
        l.state = zrle_stream;
        fbs_read(r, nullptr, fbs_read_u32(r));
        return l;
    case encoding_last_rect:
        l.end = rect_end::last;
        return l;
    case encoding_desktop_size: // the rectangle's size is the new screen's
        return l;
    case encoding_extended_desktop_size: // a screen count, 3 padding bytes, 16 bytes a screen
        fbs_read(r, nullptr, 3 + 16 * std::size_t{fbs_read_u8(r)});
        return l;
    case encoding_rich_cursor: // w * h pixel values, then a bit mask of rows padded to bytes
        fbs_read(r, nullptr, static_cast<std::size_t>(w * h) * bpp + mask_bytes(w, h));
        return l;
    case encoding_x_cursor: // two colours and two bitmaps, none for a cursor of no pixels
        if (w * h > 0)
            fbs_read(r, nullptr, 6 + 2 * mask_bytes(w, h));
        return l;
    case encoding_cursor_with_alpha: {
        // The encoding of its RGBA pixels, then the pixels in it. Encodings that carry stream
        // state would have to be decoded to keep the streams in step: those are not taken.
        rectangle inner = rect;
        inner.encoding = static_cast<std::int32_t>(fbs_read_u32(r));
        switch (inner.encoding) {
        case encoding_raw:
        case encoding_rre:
        case encoding_corre:
        case encoding_hextile: {
            layout_state rgba;
            rgba.format = rgba_format;
            return find_rect_end(r, &rgba, inner);
        }
        default:
            return unknown();
        }
    }
    case encoding_qemu_led_state: // one byte of lock-key bits
        fbs_read(r, nullptr, 1);
        return l;
    case encoding_desktop_name: // a length and the name
        fbs_read(r, nullptr, fbs_read_u32(r));
        return l;
    case encoding_supported_messages:  // two 256-bit maps, as many bytes as the width says
    case encoding_supported_encodings: // the list, 4 bytes an encoding; its bytes are the width
    case encoding_server_identity:     // the text and its NUL, as long as the width
        fbs_read(r, nullptr, static_cast<std::size_t>(w));
        return l;
    default:
        return is_empty_pseudo_encoding(rect.encoding) ? known() : unknown();
    }
}

std::size_t cursor_data_size(std::int32_t encoding, std::int64_t width, std::int64_t height,
                             const pixel_format& format)
{
    if (width <= 0 || height <= 0)
        return 0;
    const auto area = static_cast<std::size_t>(width * height);
    switch (encoding) {
    case encoding_rich_cursor:
        return area * static_cast<std::size_t>(format.bytes_per_pixel) + mask_bytes(width, height);
    case encoding_x_cursor:
        return 6 + 2 * mask_bytes(width, height);
    case encoding_cursor_with_alpha:
        return area * 4;
    default:
        return 0;
    }
}

encoding_support support_of(std::int32_t encoding)
{
    switch (encoding) {
    case encoding_raw:
    case encoding_copy_rect:
    case encoding_rre:
    case encoding_corre:
    case encoding_hextile:
        return encoding_support::plain;
    default:
        return encoding_support::all_encodings;
    }
}

const char* encoding_label(std::int32_t encoding)
{
    switch (encoding) {
    case encoding_zlib:
        return "Zlib";
    case encoding_tight:
        return "Tight";
    case encoding_trle:
        return "TRLE";
    case encoding_zrle:
        return "ZRLE";
    case encoding_zywrle:
        return "ZYWRLE";
    default:
        return "rectangle";
    }
}

void note_undecoded(session_decoder* d, std::int32_t encoding)
{
    undecoded_tally& t = d->undecoded;
    ++t.rectangles;
    if (!t.in_this_update) {
        t.in_this_update = true;
        ++t.updates;
    }
    int i = 0;
    while (i < t.kinds && t.encodings[static_cast<std::size_t>(i)].encoding < encoding)
        ++i;
    if (i < t.kinds && t.encodings[static_cast<std::size_t>(i)].encoding == encoding) {
        ++t.encodings[static_cast<std::size_t>(i)].count;
        return;
    }
    if (t.kinds == static_cast<int>(t.encodings.size())) {
        ++t.others;
        return;
    }
    for (int k = t.kinds; k > i; --k)
        t.encodings[static_cast<std::size_t>(k)] = t.encodings[static_cast<std::size_t>(k - 1)];
    t.encodings[static_cast<std::size_t>(i)] = {encoding, 1};
    ++t.kinds;
}

void report_undecoded(const session_decoder& d)
{
    const undecoded_tally& t = d.undecoded;
    if (t.rectangles == 0)
        return;
    std::fprintf(stderr, "%s: %" PRIu64 " %s, %" PRIu64 " %s not decoded (",
                 d.path == nullptr ? "-" : d.path, t.updates, t.updates == 1 ? "update" : "updates",
                 t.rectangles, t.rectangles == 1 ? "rectangle" : "rectangles");
    for (int i = 0; i < t.kinds; ++i) {
        const undecoded_tally::entry& e = t.encodings[static_cast<std::size_t>(i)];
        std::fprintf(stderr, "%sencoding %d: %" PRIu64, i == 0 ? "" : ", ", e.encoding, e.count);
    }
    if (t.others > 0)
        std::fprintf(stderr, ", other encodings: %" PRIu64, t.others);
    std::fputs(")\n", stderr);
}
