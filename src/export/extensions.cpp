// What real servers send beyond the original protocol, read with --all-encodings: the later
// encodings and pseudo-encodings of a rectangle, the extension messages, and the count of what
// still could not be decoded.
#include "export/export.h"
#include "export/pointer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Pseudo-encodings a server sends as a bare rectangle header: acknowledgements of an extension,
// or declarations a viewer makes that carry nothing.
bool is_empty_pseudo_encoding(std::int32_t e)
{
    switch (e) {
    case -232: // PointerPos: the position is the rectangle's x and y
    case -257: // QEMU pointer motion change
    case -258: // QEMU extended key event
    case -259: // QEMU audio
    case -305: // gii
    case -309: // xvp
    case -312: // Fence
    case -313: // ContinuousUpdates
    case -316: // ExtendedMouseButtons
    // VMware's cursor position, the one positive pseudo-encoding seen: Xvnc sends it on every
    // pointer move to a TigerVNC viewer that asked for it.
    case 0x574d5666:
        return true;
    default:
        // JPEG quality, compression level, fine quality and subsampling levels.
        return (e <= -23 && e >= -32) || (e <= -247 && e >= -256) || (e <= -412 && e >= -512) ||
               (e <= -763 && e >= -768);
    }
}

namespace
{

std::size_t mask_bytes(std::int64_t w, std::int64_t h)
{
    return static_cast<std::size_t>((w + 7) / 8 * h);
}

} // namespace

later_rect decode_later_rect(fbs_reader* reader, export_decoder* d, std::int64_t x, std::int64_t y,
                             std::int64_t w, std::int64_t h, std::int32_t encoding)
{
    switch (encoding) {
    case 15:
        return decode_trle(reader, d, x, y, w, h);
    case 16:
        return decode_zrle(reader, d, x, y, w, h, false);
    case 17:
        return decode_zrle(reader, d, x, y, w, h, true);
    case -224: // LastRect
        return later_rect::last;
    case -223: // DesktopSize: the rectangle's size is the new screen's
        resize_picture(d, w, h);
        return later_rect::decoded;
    case -308: { // ExtendedDesktopSize: a screen count, 3 padding bytes, 16 bytes per screen
        const unsigned screens = fbs_read_u8(reader);
        fbs_read(reader, nullptr, 3 + 16 * std::size_t{screens});
        // x 1 answers this viewer's own request; a non-zero y then says it was refused and
        // the size means nothing.
        if (x != 1 || y == 0)
            resize_picture(d, w, h);
        return later_rect::decoded;
    }
    case -239: // RichCursor: w * h pixel values, then a bit mask of w * h bits, rows whole bytes
    case -240: // XCursor: two colours and two bitmaps, none for a cursor of no pixels
        if (export_pointer.on) {
            pointer_shape_rect(reader, d->format, encoding, x, y, w, h);
        } else if (encoding == -239) {
            fbs_read(reader, nullptr,
                     static_cast<std::size_t>(w * h * d->format.bytes_per_pixel) +
                         mask_bytes(w, h));
        } else if (w * h > 0) {
            fbs_read(reader, nullptr, 6 + 2 * mask_bytes(w, h));
        }
        return later_rect::decoded;
    case -314: { // cursor with alpha: the encoding of its RGBA pixels, then the pixels
        const auto inner = static_cast<std::int32_t>(fbs_read_u32(reader));
        if (inner != 0)
            return later_rect::unknown;
        if (export_pointer.on)
            pointer_shape_rect(reader, d->format, encoding, x, y, w, h);
        else
            fbs_read(reader, nullptr, static_cast<std::size_t>(w * h * 4));
        return later_rect::decoded;
    }
    case -232:       // PointerPos
    case 0x574d5666: // VMware's cursor position
        if (export_pointer.on)
            pointer_position_rect(x, y);
        return later_rect::decoded;
    case -261: // QEMU LED state: one byte
        fbs_read(reader, nullptr, 1);
        return later_rect::decoded;
    case -307: // DesktopName: a length and the name
        fbs_read(reader, nullptr, fbs_read_u32(reader));
        return later_rect::decoded;
    default:
        return is_empty_pseudo_encoding(encoding) ? later_rect::decoded : later_rect::unknown;
    }
}

bool skip_later_message(fbs_reader* reader)
{
    switch (reader->block_data[0]) {
    case 150: // EndOfContinuousUpdates
        fbs_read(reader, nullptr, 1);
        return true;
    case 248: // Fence: type, 3 padding bytes, flags, payload length, payload
        fbs_read(reader, nullptr, 8);
        fbs_read(reader, nullptr, fbs_read_u8(reader));
        return true;
    case 250: // xvp: type, padding, version, code
        fbs_read(reader, nullptr, 4);
        return true;
    case 255: { // QEMU: only the audio submessage has a known layout
        unsigned char head[4] = {};
        if (fbs_peek(*reader, head, sizeof head) < sizeof head || head[1] != 1 || head[2] != 0 ||
            head[3] > 2)
            return false;
        fbs_read(reader, nullptr, 4);
        if (head[3] == 2) // data, after its length; 0 and 1 end and begin the stream
            fbs_read(reader, nullptr, fbs_read_u32(reader));
        return true;
    }
    default:
        return false;
    }
}

void note_undecoded(export_decoder* d, std::int32_t encoding)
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

void report_undecoded(const export_decoder& d)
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
