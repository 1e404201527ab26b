// --all-encodings for playback: every rectangle reaches the viewer in an encoding it announced.
// What it did not announce is decoded by the shared decoders and sent as Raw, pseudo-
// rectangles it would not understand become empty Raw ones, and server messages it did not
// enable are left out.
#include "playback/playback.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{

// A FramebufferUpdate of this many rectangles may end early with LastRect.
constexpr unsigned open_count = 65535;
// Raw pixel values go out in pieces of about this many bytes.
constexpr std::size_t raw_batch_bytes = std::size_t{1} << 18;

// Two readers of one file stand at the same byte of the stream.
bool same_place(const fbs_reader& a, const fbs_reader& b)
{
    if (a.block_left == 0 || b.block_left == 0)
        return a.block_left == b.block_left;
    return a.next_block == b.next_block && a.block_left == b.block_left;
}

// a stands before b in the stream.
bool before(const fbs_reader& a, const fbs_reader& b)
{
    if (a.block_left == 0)
        return false;
    if (b.block_left == 0)
        return true;
    return a.next_block < b.next_block ||
           (a.next_block == b.next_block && a.block_left > b.block_left);
}

// Bytes that pass through go to the stream's descriptor straight from the mapping, as without
// the option, once there are enough of them to be worth the flush; the pieces that follow each
// other in a block go in one write.
constexpr std::size_t direct_write_bytes = 8192;

// Sends what passes so far; called before anything the playback makes itself.
void flush_pass(reencode_file* f, std::FILE* stream)
{
    pass_span& pending = f->pending;
    if (pending.n == 0)
        return;
    const int fd = pending.n >= direct_write_bytes ? fileno(stream) : -1;
    if (fd < 0) {
        fwrite_unlocked(pending.data, 1, pending.n, stream);
    } else {
        std::fflush(stream);
        write_all(fd, pending.data, pending.n);
    }
    pending = pass_span{};
}

void pass_out(reencode_file* f, const unsigned char* data, std::size_t n, std::FILE* stream)
{
    if (f->pending.n != 0 && f->pending.data + f->pending.n == data) {
        f->pending.n += n;
        return;
    }
    flush_pass(f, stream);
    f->pending = {data, n};
}

// Moves the reader on to end, writing the bytes on the way to the stream when there is one.
void advance_to(reencode_file* f, fbs_reader* reader, const fbs_reader& end, std::FILE* stream)
{
    while (reader->block_left != 0 && !same_place(*reader, end)) {
        std::size_t n = reader->block_left;
        if (end.block_left != 0 && reader->next_block == end.next_block)
            n = reader->block_left - end.block_left;
        if (stream != nullptr)
            pass_out(f, reader->block_data, n, stream);
        fbs_read(reader, nullptr, n);
    }
}

// The next n bytes of the message at the reader to the stream as they are.
void pass_bytes(reencode_file* f, fbs_reader* reader, std::size_t n, std::FILE* stream)
{
    // The readers that look ahead and that decode cross the same blocks as the one that sends;
    // only the sending one traces them.
    fbs_reader end = fbs_quiet(*reader);
    fbs_read(&end, nullptr, n);
    advance_to(f, reader, end, stream);
}

bool same_format(const pixel_format& a, const pixel_format& b)
{
    return a.bits_per_pixel == b.bits_per_pixel && a.depth == b.depth &&
           a.big_endian == b.big_endian && a.true_colour == b.true_colour &&
           a.red_max == b.red_max && a.green_max == b.green_max && a.blue_max == b.blue_max &&
           a.red_shift == b.red_shift && a.green_shift == b.green_shift &&
           a.blue_shift == b.blue_shift;
}

std::size_t mask_bytes(std::int64_t w, std::int64_t h)
{
    return static_cast<std::size_t>((w + 7) / 8 * h);
}

rectangle header_of(const rect_plan& p)
{
    rectangle h;
    h.x = p.x;
    h.y = p.y;
    h.w = p.w;
    h.h = p.h;
    h.encoding = p.encoding;
    return h;
}

// ---- what each rectangle becomes --------------------------------------------------------------

rect_action resize_action(reencode_file* f, const rect_plan& p, bool announced)
{
    viewer_state* viewer = f->viewer;
    // An ExtendedDesktopSize at x 1 answers a viewer's request; with a non-zero y it was
    // refused, and the screen keeps its size.
    const bool resizes = p.encoding == encoding_desktop_size || p.x != 1 || p.y == 0;
    if (!resizes)
        return announced ? rect_action::pass : rect_action::empty;
    rect_action action = rect_action::pass;
    if (!announced) {
        // Servers also send the screen's own size, to a viewer that has it already. After a
        // cut, the picture is then what the viewer shows, since a resize keeps the top left.
        if (p.w == viewer->width && p.h == viewer->height) {
            f->cut = false;
            return rect_action::empty;
        }
        if (p.encoding == encoding_desktop_size &&
            viewer_announced(*viewer, encoding_extended_desktop_size))
            action = rect_action::as_extended_desktop_size;
        else if (p.encoding == encoding_extended_desktop_size &&
                 viewer_announced(*viewer, encoding_desktop_size))
            action = rect_action::as_desktop_size;
        else
            action = rect_action::repaint;
    }
    if (action == rect_action::repaint) {
        if (!f->cut_told)
            std::fprintf(stderr,
                         "%s: desktop resized to %dx%d, which the viewer did not announce it "
                         "takes; the rest of the file is cut or padded to %dx%d\n",
                         f->path, p.w, p.h, viewer->width, viewer->height);
        f->cut_told = true;
        f->cut = true;
        return action;
    }
    f->cut = false;
    viewer->width = p.w;
    viewer->height = p.h;
    return action;
}

// A Tight rectangle's reset bits start the streams afresh on both sides when it goes to the
// viewer; when it does not, only the file's start afresh, which leaves them in step where the
// viewer's stream was never used.
bool carried_in_step(const reencode_file* f, const rect_plan& p)
{
    if (p.state < 0)
        return true;
    const unsigned bit = p.state >= tight_stream_0 ? 1u << (p.state - tight_stream_0) : 0u;
    return (p.resets & bit) != 0 || f->in_step[static_cast<std::size_t>(p.state)];
}

void note_carried(reencode_file* f, const rect_plan& p, bool passed)
{
    for (int i = 0; i < 4; ++i)
        if (p.resets & (1u << i)) {
            const auto s = static_cast<std::size_t>(tight_stream_0 + i);
            if (passed)
                f->viewer->used[s] = false;
            f->in_step[s] = !f->viewer->used[s];
        }
    if (p.state < 0)
        return;
    const auto s = static_cast<std::size_t>(p.state);
    if (passed)
        f->viewer->used[s] = true;
    else
        f->in_step[s] = false;
}

rect_action choose_action(reencode_file* f, const rect_plan& p, bool minor0, bool same)
{
    const bool announced = viewer_announced(*f->viewer, p.encoding);
    switch (p.encoding) {
    case encoding_raw:
    case encoding_copy_rect:
    case encoding_rre:
    case encoding_corre:
    case encoding_hextile:
    case encoding_zlib:
    case encoding_tight:
    case encoding_trle:
    case encoding_zrle:
    case encoding_zywrle:
        // The rectangle's place is on the file's screen, which the viewer's is not.
        if (f->cut)
            return rect_action::raw;
        break;
    default:
        break;
    }
    switch (p.encoding) {
    case encoding_raw:
    case encoding_copy_rect:
    case encoding_rre:
    case encoding_corre:
    case encoding_hextile:
        if (!announced)
            return rect_action::raw;
        return minor0 ? rect_action::pass : rect_action::transcode;
    case encoding_zlib:
    case encoding_tight:
    case encoding_trle:
    case encoding_zrle:
    case encoding_zywrle:
        // These carry pixel values the transcoder cannot reach: they go as they are only to a
        // viewer whose format is the file's, and whose streams are where the file's are.
        return announced && same && carried_in_step(f, p) ? rect_action::pass : rect_action::raw;
    case encoding_desktop_size:
    case encoding_extended_desktop_size:
        return resize_action(f, p, announced);
    case encoding_rich_cursor:
        if (!announced)
            return rect_action::empty;
        return same ? rect_action::pass : rect_action::transcode_cursor;
    default:
        return announced ? rect_action::pass : rect_action::empty;
    }
}

// ---- Raw that the playback makes itself -------------------------------------------------------

// put_pixel's value for 8-bit channels, with the bits under no channel set: they carry nothing,
// and noVNC draws a pixel whose unused byte is 0 as transparent in a large Raw rectangle.
struct raw_format {
    int bytes = 4;
    bool big_endian = false;
    std::uint32_t unused = 0;
    int down[3] = {0, 0, 0};
    int up[3] = {0, 0, 0};
    int shift[3] = {0, 0, 0};
    std::uint32_t keep[3] = {0, 0, 0};
    // 32-bit values whose channels are whole bytes: four pixels at a time are the R, G, B
    // bytes shuffled into place (-1 gives 0) and or-ed with the unused bits.
    bool whole_bytes = false;
    std::array<signed char, 16> shuffle{};
    std::array<unsigned char, 16> fill{};
};

raw_format make_raw_format(const pixel_format& f)
{
    raw_format k;
    k.bytes = f.bytes_per_pixel >= 2 && f.bytes_per_pixel <= 4 ? f.bytes_per_pixel : 1;
    k.big_endian = f.big_endian != 0;
    const int bits[3] = {f.red_bits, f.green_bits, f.blue_bits};
    const int shifts[3] = {f.red_shift, f.green_shift, f.blue_shift};
    std::uint64_t used = 0;
    for (int c = 0; c < 3; ++c) {
        const int b = std::clamp(bits[c], 1, 16);
        const bool reachable = static_cast<unsigned>(shifts[c]) < 32u;
        k.down[c] = b <= 8 ? 8 - b : 0;
        k.up[c] = b > 8 ? b - 8 : 0;
        k.shift[c] = reachable ? shifts[c] : 0;
        k.keep[c] = reachable ? 0xffffffffu : 0;
        if (reachable)
            used |= ((std::uint64_t{1} << b) - 1) << shifts[c];
    }
    const std::uint64_t all = (std::uint64_t{1} << (8 * k.bytes)) - 1;
    k.unused = static_cast<std::uint32_t>(all & ~used);
    k.whole_bytes = k.bytes == 4;
    int at[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c) {
        k.whole_bytes = k.whole_bytes && bits[c] == 8 && shifts[c] % 8 == 0 && shifts[c] < 32;
        at[c] = k.big_endian ? 3 - shifts[c] / 8 : shifts[c] / 8;
    }
    k.whole_bytes = k.whole_bytes && at[0] != at[1] && at[0] != at[2] && at[1] != at[2];
    for (int p = 0; p < 4; ++p)
        for (int b = 0; b < 4; ++b) {
            const auto i = static_cast<std::size_t>(4 * p + b);
            k.shuffle[i] = -1;
            for (int c = 0; c < 3; ++c)
                if (at[c] == b)
                    k.shuffle[i] = static_cast<signed char>(3 * p + c);
            const int shift = 8 * (k.big_endian ? 3 - b : b);
            k.fill[i] = static_cast<unsigned char>(k.unused >> shift);
        }
    return k;
}

#if defined(__x86_64__)
// Four pixels from each 16-byte load of 12 R, G, B bytes; the loads stay inside the row.
__attribute__((target("ssse3"))) std::int64_t encode_whole_bytes_ssse3(const raw_format& k,
                                                                       const unsigned char* rgb,
                                                                       unsigned char* out,
                                                                       std::int64_t count)
{
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.shuffle.data()));
    const __m128i fill = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.fill.data()));
    std::int64_t i = 0;
    for (; i + 6 <= count; i += 4, rgb += 12, out += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_or_si128(_mm_shuffle_epi8(v, order), fill));
    }
    return i;
}

const bool have_ssse3 = [] {
    __builtin_cpu_init(); // this runs among the static constructors
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

template <int n, bool big>
void encode_row(const raw_format& format, const unsigned char* rgb, unsigned char* out,
                std::int64_t count)
{
    const raw_format k = format; // local, so that the stores cannot alias it
    for (std::int64_t i = 0; i < count; ++i, rgb += 3, out += n) {
        std::uint32_t v = k.unused;
        for (int c = 0; c < 3; ++c)
            v |= (std::uint32_t{rgb[c]} >> k.down[c] << k.up[c] << k.shift[c]) & k.keep[c];
        for (int b = 0; b < n; ++b)
            out[b] = static_cast<unsigned char>(v >> (8 * (big ? n - 1 - b : b)));
    }
}

void encode_rgb_row(const raw_format& k, const unsigned char* rgb, unsigned char* out,
                    std::int64_t count)
{
#if defined(__x86_64__)
    if (k.whole_bytes && have_ssse3) {
        const std::int64_t done = encode_whole_bytes_ssse3(k, rgb, out, count);
        rgb += 3 * done;
        out += 4 * done;
        count -= done;
    }
#endif
    switch (k.bytes * 2 + (k.big_endian ? 1 : 0)) {
    case 4:
        encode_row<2, false>(k, rgb, out, count);
        break;
    case 5:
        encode_row<2, true>(k, rgb, out, count);
        break;
    case 6:
        encode_row<3, false>(k, rgb, out, count);
        break;
    case 7:
        encode_row<3, true>(k, rgb, out, count);
        break;
    case 8:
        encode_row<4, false>(k, rgb, out, count);
        break;
    case 9:
        encode_row<4, true>(k, rgb, out, count);
        break;
    default:
        encode_row<1, false>(k, rgb, out, count);
        break;
    }
}

// Raw made for the viewer goes in the format it set; for a file that passes the rest as
// recorded, to a viewer that set none, in the recorded one.
pixel_format raw_format_of(const reencode_file* f)
{
    return f->minor_version == 0 && !f->viewer->format_set ? f->data_format
                                                           : f->viewer->format.format;
}

void write_rect_head(std::FILE* stream, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h, std::int32_t encoding)
{
    unsigned char head[12];
    store_u16_be(head, x);
    store_u16_be(head + 2, y);
    store_u16_be(head + 4, w);
    store_u16_be(head + 6, h);
    store_u32_be(head + 8, static_cast<std::uint32_t>(encoding));
    fwrite_unlocked(head, 1, sizeof head, stream);
}

// The rectangle as the decoder's picture has it, the part inside the picture only.
void write_raw_rect(reencode_file* f, const raw_format& k, const rect_plan& p, std::FILE* stream)
{
    const rgb_framebuffer& picture = f->picture;
    const std::int64_t w = std::clamp<std::int64_t>(
        std::min<std::int64_t>(picture.width, f->viewer->width) - p.x, 0, p.w);
    const std::int64_t h = std::clamp<std::int64_t>(
        std::min<std::int64_t>(picture.height, f->viewer->height) - p.y, 0, p.h);
    if (w == 0 || h == 0) {
        write_rect_head(stream, 0, 0, 0, 0, encoding_raw);
        return;
    }
    write_rect_head(stream, p.x, p.y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    encoding_raw);
    const auto row_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(k.bytes);
    const std::int64_t rows = std::min<std::int64_t>(
        h, static_cast<std::int64_t>(std::max<std::size_t>(1, raw_batch_bytes / row_bytes)));
    if (f->rows.size() < static_cast<std::size_t>(rows) * row_bytes)
        f->rows.resize(static_cast<std::size_t>(rows) * row_bytes);
    for (std::int64_t row = 0; row < h; row += rows) {
        const std::int64_t n = std::min(rows, h - row);
        for (std::int64_t i = 0; i < n; ++i)
            encode_rgb_row(k, picture.pixels + ((p.y + row + i) * picture.width + p.x) * 3,
                           f->rows.data() + static_cast<std::size_t>(i) * row_bytes, w);
        fwrite_unlocked(f->rows.data(), row_bytes, static_cast<std::size_t>(n), stream);
    }
}

// A rectangle made here goes to a viewer that takes Tight as Tight, with its 24-bit pixels as
// they are in the picture: noVNC copies Raw data that waits behind a JPEG rectangle still being
// decoded from the wrong place of its buffer, and draws Tight it has decoded itself. The data
// goes through stream 3 started afresh, which leaves that stream out of step for the file.
constexpr int made_tight_stream = 3;
constexpr std::size_t tight_widest = 2048;      // the widest basic rectangle viewers take
constexpr std::size_t tight_longest = 0x3fffff; // what the compact length can say

// Tiles of a jump's screen: as wide as Tight allows, and short enough that one deflates in a
// moment and its data stays far below what the compact length can say.
constexpr std::uint32_t jump_tile_w = tight_widest;
constexpr std::uint32_t jump_tile_h = 64;

bool tight_takes(const reencode_file* f, const rect_plan& p)
{
    const pixel_format& c = raw_format_of(f);
    return viewer_announced(*f->viewer, 7) && p.w <= tight_widest && c.true_colour != 0 &&
           c.bits_per_pixel == 32 && c.depth == 24 && c.red_max == 255 && c.green_max == 255 &&
           c.blue_max == 255;
}

// The stream the Tight rectangles made here use is the viewer's no longer the file's.
void note_made_tight(reencode_file* f)
{
    const auto s = static_cast<std::size_t>(tight_stream_0 + made_tight_stream);
    f->viewer->used[s] = true;
    f->in_step[s] = false;
}

void put_tight_length(std::FILE* stream, std::size_t n)
{
    unsigned char b[3];
    int k = 0;
    b[k++] = static_cast<unsigned char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n > 0x7f) {
        b[k++] = static_cast<unsigned char>((n >> 7 & 0x7f) | (n > 0x3fff ? 0x80 : 0));
        if (n > 0x3fff)
            b[k++] = static_cast<unsigned char>(n >> 14);
    }
    fwrite_unlocked(b, 1, static_cast<std::size_t>(k), stream);
}

// Writes the rectangle, the part inside the picture and the viewer's screen, as Tight; false,
// with nothing written, when it is too large for Tight.
bool write_tight_rect(reencode_file* f, const rect_plan& p, std::FILE* stream)
{
    const rgb_framebuffer& picture = f->picture;
    const std::int64_t w = std::clamp<std::int64_t>(
        std::min<std::int64_t>(picture.width, f->viewer->width) - p.x, 0, p.w);
    const std::int64_t h = std::clamp<std::int64_t>(
        std::min<std::int64_t>(picture.height, f->viewer->height) - p.y, 0, p.h);
    if (w == 0 || h == 0) {
        // Nothing of it is on the viewer's screen. A rectangle of no pixels carries no data:
        // some viewers skip one without reading any, and check its place against their screen.
        write_rect_head(stream, 0, 0, 0, 0, encoding_raw);
        return true;
    }
    const auto row = static_cast<std::size_t>(w) * 3;
    const std::size_t size = row * static_cast<std::size_t>(h);
    if (size < 12) {
        // Too little to compress: the bytes go as they are, and no stream is touched.
        write_rect_head(stream, p.x, p.y, static_cast<std::uint32_t>(w),
                        static_cast<std::uint32_t>(h), 7);
        fputc_unlocked(0, stream);
        for (std::int64_t y = 0; y < h; ++y)
            fwrite_unlocked(picture.pixels + ((p.y + y) * picture.width + p.x) * 3, 1, row, stream);
        return true;
    }
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK)
        return false;
    std::vector<unsigned char>& out = f->rows;
    out.resize(deflateBound(&z, static_cast<uLong>(size)) + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    bool ok = true;
    for (std::int64_t y = 0; y < h && ok; ++y) {
        z.next_in =
            const_cast<unsigned char*>(picture.pixels + ((p.y + y) * picture.width + p.x) * 3);
        z.avail_in = static_cast<uInt>(row);
        ok = deflate(&z, y + 1 == h ? Z_SYNC_FLUSH : Z_NO_FLUSH) == Z_OK && z.avail_in == 0;
    }
    const std::size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    if (!ok || n > tight_longest)
        return false;
    write_rect_head(stream, p.x, p.y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    7);
    // Basic compression on the stream, started afresh, with the copy filter.
    fputc_unlocked(made_tight_stream << 4 | 1 << made_tight_stream, stream);
    put_tight_length(stream, n);
    fwrite_unlocked(out.data(), 1, n, stream);
    return true;
}

// The viewer's whole screen from the picture, as the export's --geometry makes a frame: cut at
// the right and bottom, padded black.
void write_viewer_screen(reencode_file* f, const raw_format& k, std::FILE* stream)
{
    const rgb_framebuffer& picture = f->picture;
    const std::int64_t w = f->viewer->width;
    const std::int64_t h = f->viewer->height;
    write_rect_head(stream, 0, 0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                    encoding_raw);
    const auto row_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(k.bytes);
    if (f->rows.size() < row_bytes)
        f->rows.resize(row_bytes);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * 3);
    const std::int64_t inside = std::min<std::int64_t>(w, picture.width);
    for (std::int64_t y = 0; y < h; ++y) {
        std::fill(rgb.begin(), rgb.end(), 0);
        if (y < picture.height && inside > 0)
            std::memcpy(rgb.data(), picture.pixels + y * picture.width * 3,
                        static_cast<std::size_t>(inside) * 3);
        encode_rgb_row(k, rgb.data(), f->rows.data(), w);
        fwrite_unlocked(f->rows.data(), 1, row_bytes, stream);
    }
}

// ExtendedDesktopSize of one screen covering the desktop.
void write_extended_desktop_size(std::FILE* stream, std::uint32_t w, std::uint32_t h)
{
    write_rect_head(stream, 0, 0, w, h, encoding_extended_desktop_size);
    unsigned char body[4 + 16] = {1, 0, 0, 0};
    store_u16_be(body + 4 + 8, w);
    store_u16_be(body + 4 + 10, h);
    fwrite_unlocked(body, 1, sizeof body, stream);
}

// ---- the decoder behind the playback ------------------------------------------------------------

bool start_decoder(reencode_file* f)
{
    if (f->decoding)
        return true;
    if (f->no_picture)
        return false;
    if (!allocate_framebuffer(&f->picture, f->file_format.width, f->file_format.height)) {
        std::fprintf(
            stderr,
            "%s: no memory for the picture to re-encode from; rectangles the viewer did not announce are sent empty\n",
            f->path);
        f->no_picture = true;
        return false;
    }
    f->decoder.picture = &f->picture;
    f->decoding = true;
    return true;
}

// One server message, read as reencode_message reads it: a colour map goes to the viewer of a
// file of minor version 0, so the decoder passes over it exactly there.
void decode_message(reencode_file* f, fbs_reader* r)
{
    if (r->block_data[0] == server_set_colour_map_entries && f->minor_version == 0) {
        (void)find_message_end(r, true);
        return;
    }
    decode_server_message(r, &f->decoder);
}

// Decodes what the playback passed without decoding, up to target.
void catch_up(reencode_file* f, const fbs_reader& target)
{
    while (before(f->decoded_to, target))
        decode_message(f, &f->decoded_to);
    // Bad data may have taken the decoder elsewhere; the next message is where the playback is.
    f->decoded_to = fbs_quiet(target);
}

// ---- messages ----------------------------------------------------------------------------------

enum class update_stop {
    none,
    cut,     // the stream ended before the LastRect that the count leaves open
    unknown, // an encoding of unknown layout
    bad,     // data that cannot be read
};

// noVNC's Raw decoder marks every pixel opaque counting from the start of its receive buffer,
// not from the rectangle's data: where that data does not begin at a multiple of 4 bytes of
// the buffer it overwrites a colour channel (lime-green blocks). The buffer starts over where
// it had been read to its end, mostly between messages; a message passed as recorded (a Tight
// or Hextile rectangle, a fence) can leave the stream anywhere. So, counting the bytes sent,
// Tight rectangles of one uncompressed pixel bring the stream back to a 4-byte boundary before
// each Raw rectangle made here (a viewer that announced Tight takes them). Each paints the
// first pixel of the rectangle it stands before, which that rectangle paints again: a filler
// of no pixels would do for noVNC, but TightVNC's viewer skips a rectangle of no pixels without
// reading its data, and then reads that data as the next rectangle's header. Rectangles that
// only pass keep their bytes.
struct update_alignment {
    bool known = false;    // the lengths of the update's rectangles are known modulo 4
    bool can_fill = false; // the viewer takes the fillers
    std::size_t at = 0;    // bytes sent, modulo 4 where it matters
};

// The bytes between two places of a stream, a before b.
std::size_t stream_distance(const fbs_reader& a, const fbs_reader& b)
{
    return static_cast<std::size_t>(fbs_stream_offset(b) - fbs_stream_offset(a));
}

update_alignment start_alignment(const reencode_file* f, bool same)
{
    update_alignment a;
    // Every rectangle made here is then 4-byte aligned in its length, and one passed or
    // transcoded keeps the length it was recorded with.
    a.known =
        make_raw_format(raw_format_of(f)).bytes == 4 &&
        (same || f->file_format.format.bytes_per_pixel == f->viewer->format.format.bytes_per_pixel);
    a.can_fill = a.known && viewer_announced(*f->viewer, 7);
    a.at = f->viewer->sent_mod4 + 4;
    return a;
}

// Fillers that bring the stream to a 4-byte boundary, planned to stand where end is.
unsigned plan_fillers(update_alignment* a, reencode_file* f, const fbs_reader& end)
{
    if (!a->can_fill)
        return 0;
    const unsigned missing = static_cast<unsigned>((4 - a->at % 4) % 4);
    if (missing == 0)
        return 0;
    rect_plan filler;
    filler.action = rect_action::filler;
    filler.end = end;
    // One filler moves the place by 1 or 2 (see write_filler); 3 takes one of each.
    const unsigned sizes[2] = {missing == 2 ? 2u : 1u, missing == 3 ? 2u : 0u};
    unsigned n = 0;
    for (const unsigned k : sizes)
        if (k != 0) {
            filler.resets = k;
            f->rects.push_back(filler);
            a->at += 12 + k;
            ++n;
        }
    return n;
}

// Notes where the rectangle puts the stream and, before a Raw one made here, plans the fillers
// that align it; returns how many.
unsigned align_before(update_alignment* a, reencode_file* f, const rect_plan& p,
                      const fbs_reader& rect_start)
{
    if (!a->known)
        return 0;
    switch (p.action) {
    case rect_action::pass:
    case rect_action::transcode:
    case rect_action::transcode_cursor:
        a->at += stream_distance(rect_start, p.end);
        return 0;
    case rect_action::raw:
        if (p.as_tight) {
            a->known = false; // its length is not known before it is compressed
            return 0;
        }
        return plan_fillers(a, f, rect_start);
    case rect_action::repaint:
        return plan_fillers(a, f, rect_start);
    default:
        return 0; // whole 4-byte words: empty Raw, the resizes, nothing for a dropped LastRect
    }
}

// The pixel a filler planned at f->rects[at] paints: the first one that the Raw rectangle after
// it paints (write_raw_rect cuts it to the picture and the viewer's screen), else the top-left
// one, which it paints in the colour the picture has there.
void filler_place(const reencode_file* f, std::size_t at, std::uint16_t* x, std::uint16_t* y)
{
    *x = 0;
    *y = 0;
    for (std::size_t j = at + 1; j < f->rects.size(); ++j) {
        const rect_plan& next = f->rects[j];
        if (next.action == rect_action::filler)
            continue;
        const std::int64_t right = std::min<std::int64_t>(f->picture.width, f->viewer->width);
        const std::int64_t bottom = std::min<std::int64_t>(f->picture.height, f->viewer->height);
        if (next.action == rect_action::raw && next.w > 0 && next.h > 0 && next.x < right &&
            next.y < bottom) {
            *x = next.x;
            *y = next.y;
        }
        return;
    }
}

// A Tight rectangle of one pixel whose length moves the stream by shift (1 or 2) modulo 4:
// basic compression, its data under 12 bytes and so not compressed, with the copy filter
// implicit or given, or a palette of two (both the pixel). Its pixel is 3 bytes (R, G, B) for a
// viewer of 24-bit colour in 32 bits, else the viewer's 4-byte pixel value.
void write_filler(const reencode_file* f, const raw_format& raw, std::size_t at, unsigned shift,
                  std::FILE* stream)
{
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    filler_place(f, at, &x, &y);
    unsigned char rgb[3] = {0, 0, 0};
    const rgb_framebuffer& picture = f->picture;
    if (picture.pixels != nullptr && x < picture.width && y < picture.height)
        std::memcpy(rgb, picture.pixels + (y * picture.width + x) * 3, 3);
    const pixel_format& c = raw_format_of(f);
    const bool three = c.true_colour != 0 && c.bits_per_pixel == 32 && c.depth == 24 &&
                       c.red_max == 255 && c.green_max == 255 && c.blue_max == 255;
    unsigned char pixel[4] = {0, 0, 0, 0};
    if (three)
        std::memcpy(pixel, rgb, 3);
    else
        encode_rgb_row(raw, rgb, pixel, 1);
    const std::size_t size = three ? 3 : 4;
    constexpr unsigned char explicit_filter = 0x40;
    constexpr unsigned char copy_filter = 0;
    constexpr unsigned char palette_filter = 1;
    unsigned char body[16];
    std::size_t n = 0;
    if (three == (shift == 1)) { // 14 + 3 bytes, or 14 + 4
        body[n++] = explicit_filter;
        body[n++] = copy_filter;
    } else if (three) { // 16 + 2 * 3: a palette of two colours, then one row of one bit
        body[n++] = explicit_filter;
        body[n++] = palette_filter;
        body[n++] = 1; // two colours
        std::memcpy(body + n, pixel, size);
        n += size;
    } else { // 13 + 4
        body[n++] = 0;
    }
    std::memcpy(body + n, pixel, size);
    n += size;
    if (three && shift != 1)
        body[n++] = 0; // the pixel takes the palette's first colour
    write_rect_head(stream, x, y, 1, 1, 7);
    fwrite_unlocked(body, 1, n, stream);
}

reencode_outcome send_update(reencode_file* f, fbs_reader* reader, std::FILE* stream)
{
    reencode_outcome outcome;
    outcome.sent = true;
    const bool minor0 = f->minor_version == 0;
    outcome.answered = !minor0;
    const pixel_format& client_format = f->viewer->format.format;
    const bool same = minor0 || same_format(client_format, f->file_format.format);
    const bool last_rect_announced = viewer_announced(*f->viewer, encoding_last_rect);

    // Read the update through first: what its rectangles become settles its count, which goes
    // out before them.
    const fbs_reader start = *reader;
    fbs_reader scan = fbs_quiet(start);
    unsigned char head[4];
    fbs_read(&scan, head, sizeof head);
    const unsigned count = load_u16_be(head + 2);
    f->rects.clear();
    update_stop stop = update_stop::none;
    rect_plan stopped;
    fbs_reader stopped_data;
    const char* why = nullptr;
    bool dropped_last = false;
    bool needs_decoding = false;
    update_alignment align = start_alignment(f, same);
    unsigned added = 0; // fillers
    for (unsigned i = 0; i < count; ++i) {
        if (count == open_count && !last_rect_announced && scan.block_left == 0) {
            stop = update_stop::cut;
            break;
        }
        const fbs_reader rect_start = scan;
        rect_plan p;
        unsigned char rect[12];
        fbs_read(&scan, rect, sizeof rect);
        p.x = load_u16_be(rect);
        p.y = load_u16_be(rect + 2);
        p.w = load_u16_be(rect + 4);
        p.h = load_u16_be(rect + 6);
        p.encoding = static_cast<std::int32_t>(load_u32_be(rect + 8));
        if (p.encoding == encoding_last_rect) {
            p.action = last_rect_announced ? rect_action::pass : rect_action::drop;
            dropped_last = !last_rect_announced;
            p.end = scan;
            f->rects.push_back(p);
            break;
        }
        stopped_data = scan;
        const rect_layout l = find_rect_end(&scan, &f->layout, header_of(p));
        p.state = l.state;
        p.resets = l.resets;
        why = l.why;
        if (l.end != rect_end::next) {
            stop = l.end == rect_end::bad ? update_stop::bad : update_stop::unknown;
            stopped = p;
            break;
        }
        p.end = scan;
        p.action = choose_action(f, p, minor0, same);
        note_carried(f, p, p.action == rect_action::pass);
        needs_decoding =
            needs_decoding || p.action == rect_action::raw || p.action == rect_action::repaint;
        if (p.action == rect_action::raw && tight_takes(f, p)) {
            p.as_tight = true;
            note_made_tight(f);
        }
        if (f->rects.size() + 4 < open_count)
            added += align_before(&align, f, p, rect_start);
        f->rects.push_back(p);
    }
    // Bad data is reported by the decoder, which meets it at the same rectangle.
    needs_decoding = needs_decoding || stop == update_stop::bad;

    // A file of minor version 0 goes on as recorded past an encoding that the viewer announced
    // and that only it knows.
    const bool go_blind =
        minor0 && stop == update_stop::unknown && viewer_announced(*f->viewer, stopped.encoding);
    unsigned sent_count = count == open_count ? count : count + added;
    if (!go_blind && (stop != update_stop::none || dropped_last))
        sent_count = static_cast<unsigned>(f->rects.size()) - (dropped_last ? 1 : 0);

    if (needs_decoding && !start_decoder(f)) {
        needs_decoding = false;
        for (rect_plan& p : f->rects)
            if (p.action == rect_action::raw || p.action == rect_action::repaint ||
                p.action == rect_action::filler)
                p.action = rect_action::empty;
    }
    fbs_reader* decoding = nullptr;
    if (needs_decoding) {
        catch_up(f, start);
        decoding = &f->decoded_to;
        fbs_read(decoding, nullptr, 4);
    }

    if (!minor0 && verbosity >= 3)
        std::fprintf(stderr, "Framebuffer update (%d rects)\n", static_cast<int>(count));
    if (sent_count == count) {
        pass_bytes(f, reader, sizeof head, stream);
    } else {
        store_u16_be(head + 2, sent_count);
        fwrite_unlocked(head, 1, sizeof head, stream);
        fbs_read(reader, nullptr, sizeof head);
    }
    const pixel_conversion conversion = make_pixel_conversion(f->file_format.format, client_format);
    const raw_format raw = make_raw_format(raw_format_of(f));
    for (std::size_t i = 0; i < f->rects.size(); ++i) {
        const rect_plan& p = f->rects[i];
        if (!minor0 && verbosity >= 4)
            std::fprintf(stderr, "rect %d: (%d,%d) %dx%d type %d\n", static_cast<int>(i), p.x, p.y,
                         p.w, p.h, static_cast<int>(p.encoding));
        if (decoding != nullptr && p.action != rect_action::filler) {
            fbs_read(decoding, nullptr, 12);
            const rect_outcome r = decode_rect(decoding, &f->decoder, header_of(p));
            // After bad data the decoder has lost its place; the rest is sent as the picture is.
            if (r == rect_outcome::dropped || r == rect_outcome::unknown)
                decoding = nullptr;
        }
        if (p.action != rect_action::pass)
            flush_pass(f, stream);
        switch (p.action) {
        case rect_action::pass:
            advance_to(f, reader, p.end, stream);
            continue;
        case rect_action::transcode:
            copy_field(reader, stream, 12);
            transcode_rect_data(reader, conversion, stream, p.encoding, p.w, p.h);
            continue;
        case rect_action::transcode_cursor:
            copy_field(reader, stream, 12);
            transcode_pixels(reader, conversion, stream, std::uint64_t{p.w} * p.h);
            copy_field(reader, stream, mask_bytes(p.w, p.h));
            continue;
        case rect_action::raw:
            if (!p.as_tight || !write_tight_rect(f, p, stream))
                write_raw_rect(f, raw, p, stream);
            break;
        case rect_action::repaint:
            write_viewer_screen(f, raw, stream);
            break;
        case rect_action::filler:
            write_filler(f, raw, i, p.resets, stream);
            break;
        case rect_action::as_desktop_size:
            write_rect_head(stream, 0, 0, p.w, p.h, encoding_desktop_size);
            break;
        case rect_action::as_extended_desktop_size:
            write_extended_desktop_size(stream, p.w, p.h);
            break;
        case rect_action::drop:
            break;
        default:
            write_rect_head(stream, 0, 0, 0, 0, encoding_raw);
            break;
        }
        advance_to(f, reader, p.end, nullptr);
    }

    flush_pass(f, stream);
    switch (stop) {
    case update_stop::unknown:
        if (go_blind) {
            std::fprintf(
                stderr,
                "%s: encoding %d cannot be read here; the rest of the file goes to the viewer as recorded\n",
                f->path, static_cast<int>(stopped.encoding));
            pass_out(f, reader->block_data, reader->block_left, stream);
            flush_pass(f, stream);
            f->blind = true;
        } else {
            std::fprintf(stderr, "Unknown pixel encoding (%d)\n",
                         static_cast<int>(stopped.encoding));
        }
        fbs_drop_block(reader);
        break;
    case update_stop::bad:
        // The decoder, when it runs, says so itself as it meets the rectangle.
        if (decoding != nullptr) {
            fbs_read(decoding, nullptr, 12);
            decode_rect(decoding, &f->decoder, header_of(stopped));
        } else {
            report_bad_rect(f->path, stopped_data, encoding_label(stopped.encoding), why);
        }
        fbs_drop_block(reader);
        break;
    default:
        break;
    }
    if (needs_decoding)
        f->decoded_to = fbs_quiet(*reader);
    if (align.known)
        f->viewer->sent_mod4 = align.at % 4;
    return outcome;
}

} // namespace

// ---- the viewer -------------------------------------------------------------------------------

void take_encodings_bytes(viewer_state* viewer, std::span<const unsigned char> bytes)
{
    if (viewer->assembler.message[0] != client_set_encodings)
        return;
    std::size_t at = viewer->assembler.tail_have;
    if (at == 0)
        viewer->incoming.clear();
    for (const unsigned char b : bytes) {
        viewer->partial[at % 4] = b;
        if (at % 4 == 3)
            viewer->incoming.push_back(
                static_cast<std::int32_t>(load_u32_be(viewer->partial.data())));
        ++at;
    }
}

void finish_set_encodings(viewer_state* viewer)
{
    viewer->encodings = viewer->incoming;
    std::sort(viewer->encodings.begin(), viewer->encodings.end());
    viewer->incoming.clear();
}

bool viewer_announced(const viewer_state& viewer, std::int32_t encoding)
{
    return encoding == encoding_raw ||
           std::binary_search(viewer.encodings.begin(), viewer.encodings.end(), encoding);
}

void start_reencode(reencode_file* f, playback_state* run, const char* path,
                    const session_format& file_format, const fbs_reader& reader)
{
    viewer_state& viewer = run->viewer;
    f->viewer = &viewer;
    f->path = path;
    f->file_format = file_format;
    f->minor_version = reader.minor_version;
    // A file made through a viewer holds the viewer's format, which only --pixel-format knows.
    const bool forced = run->settings.has_pixel_format && reader.minor_version == 0;
    f->data_format = forced ? run->settings.forced_format : file_format.format;
    f->decoded_to = fbs_quiet(reader);
    // The file's streams start afresh; the viewer's only when no earlier file used them.
    for (std::size_t i = 0; i < f->in_step.size(); ++i)
        f->in_step[i] = !viewer.used[i];
    f->decoder.format = f->data_format;
    f->decoder.path = path;
    f->decoder.all_encodings = true;
    // The playback reports unknown encodings and messages itself.
    f->decoder.trace = false;
    f->layout.format = f->data_format;
    if (!viewer.sized) {
        viewer.width = viewer.format.width;
        viewer.height = viewer.format.height;
        viewer.sized = true;
    }
}

namespace
{

reencode_outcome send_message(reencode_file* f, fbs_reader* reader, std::FILE* stream)
{
    reencode_outcome outcome;
    if (f->blind) {
        pass_out(f, reader->block_data, reader->block_left, stream);
        flush_pass(f, stream);
        next_packet(reader);
        outcome.sent = true;
        return outcome;
    }
    const unsigned type = reader->block_data[0];
    if (type == server_framebuffer_update)
        return send_update(f, reader, stream);
    // A colour map goes to the viewer only from a file of minor version 0, made for a viewer
    // that asked for one.
    const bool known = type != server_set_colour_map_entries || f->minor_version == 0;
    unsigned char head[8] = {};
    fbs_peek(*reader, head, sizeof head);
    fbs_reader end = fbs_quiet(*reader);
    if (known && find_message_end(&end, true) == message_end::next) {
        // What a viewer announces to enable the message; 0 (Raw) for the messages of RFB 3.3.
        std::int32_t enabled_by = encoding_raw;
        switch (type) {
        case server_cut_text: // the extended clipboard gives its length negated
            if (message_needs_all_encodings(head, sizeof head))
                enabled_by = encoding_extended_clipboard;
            break;
        case server_end_of_continuous_updates:
            enabled_by = encoding_continuous_updates;
            break;
        case server_fence:
            enabled_by = encoding_fence;
            break;
        case server_xvp:
            enabled_by = encoding_xvp;
            break;
        case server_qemu:
            enabled_by = encoding_qemu_audio;
            break;
        default:
            break;
        }
        outcome.sent = viewer_announced(*f->viewer, enabled_by);
        if (outcome.sent)
            f->viewer->sent_mod4 = (f->viewer->sent_mod4 + stream_distance(*reader, end)) % 4;
        advance_to(f, reader, end, outcome.sent ? stream : nullptr);
        return outcome;
    }
    std::fputs("Unknown RFB message\n", stderr);
    fbs_drop_block(reader);
    return outcome;
}

} // namespace

reencode_outcome reencode_message(reencode_file* f, fbs_reader* reader, std::FILE* stream)
{
    const reencode_outcome outcome = send_message(f, reader, stream);
    flush_pass(f, stream);
    return outcome;
}

bool message_in_stream(reencode_file* f, const fbs_reader& at)
{
    fbs_reader r = fbs_quiet(at);
    r.ran_out = false;
    if (r.block_data[0] != server_framebuffer_update) {
        find_message_end(&r, true);
        return !r.ran_out;
    }
    layout_state layout = f->layout; // the file's own stays as it was
    fbs_read(&r, nullptr, 2);
    const unsigned count = fbs_read_u16(&r);
    for (unsigned i = 0; i < count && !r.ran_out; ++i) {
        const rectangle rect = read_rect_head(&r);
        // Past LastRect or a layout no one knows, the update cannot be followed further.
        if (r.ran_out || find_rect_end(&r, &layout, rect).end != rect_end::next)
            break;
    }
    return !r.ran_out;
}

void seek_reencode(reencode_file* f, playback_state* run, fbs_reader* reader,
                   const fbs_reader& file_start, std::uint32_t target_ms)
{
    if (reader->block_left == 0 || target_ms < reader->block_time) {
        // The decoder cannot go back: it starts again from the file's first message.
        const char* path = f->path;
        const session_format format = f->file_format;
        std::destroy_at(f);
        std::construct_at(f);
        start_reencode(f, run, path, format, file_start);
        *reader = file_start;
    }
    if (!start_decoder(f))
        return;
    catch_up(f, *reader);
    while (f->decoded_to.block_left != 0 && f->decoded_to.block_time <= target_ms)
        decode_message(f, &f->decoded_to);
    const bool trace = reader->trace;
    *reader = f->decoded_to;
    reader->trace = trace;
    // The viewer's streams are where the earlier rectangles left them, not where the file's
    // are now: what relies on them goes as Raw until a Tight rectangle starts one afresh.
    f->in_step.fill(false);
    f->layout.trle_palette_size = f->decoder.zrle.palette_size;
}

void write_jump_screen(reencode_file* f, std::FILE* stream)
{
    if (!f->decoding)
        return;
    viewer_state& viewer = *f->viewer;
    const raw_format raw = make_raw_format(raw_format_of(f));
    const rgb_framebuffer& p = f->picture;
    std::int32_t resize = 0;
    f->cut = false;
    if (p.width != viewer.width || p.height != viewer.height) {
        if (viewer_announced(viewer, encoding_extended_desktop_size))
            resize = encoding_extended_desktop_size;
        else if (viewer_announced(viewer, encoding_desktop_size))
            resize = encoding_desktop_size;
        else
            f->cut = true;
    }
    // A viewer that takes Tight gets the screen as Tight tiles, far smaller than Raw; one whose
    // screen is not the picture's gets it cut or padded as Raw.
    rect_plan whole;
    whole.w = static_cast<std::uint16_t>(p.width);
    whole.h = static_cast<std::uint16_t>(p.height);
    const bool tiles = !f->cut && tight_takes(f, {}) && p.width > 0 && p.height > 0;
    const std::uint32_t across = tiles ? (whole.w + jump_tile_w - 1) / jump_tile_w : 1;
    const std::uint32_t down = tiles ? (whole.h + jump_tile_h - 1) / jump_tile_h : 1;
    const std::uint32_t count = across * down + (resize != 0 ? 1 : 0);
    const unsigned char head[4] = {0, 0, static_cast<unsigned char>(count >> 8),
                                   static_cast<unsigned char>(count)};
    fwrite_unlocked(head, 1, sizeof head, stream);
    if (resize != 0) {
        viewer.width = static_cast<std::uint16_t>(p.width);
        viewer.height = static_cast<std::uint16_t>(p.height);
        if (resize == encoding_extended_desktop_size)
            write_extended_desktop_size(stream, viewer.width, viewer.height);
        else
            write_rect_head(stream, 0, 0, viewer.width, viewer.height, encoding_desktop_size);
    }
    if (!tiles) {
        write_viewer_screen(f, raw, stream);
        return;
    }
    note_made_tight(f);
    for (std::uint32_t ty = 0; ty < down; ++ty)
        for (std::uint32_t tx = 0; tx < across; ++tx) {
            rect_plan tile;
            tile.x = static_cast<std::uint16_t>(tx * jump_tile_w);
            tile.y = static_cast<std::uint16_t>(ty * jump_tile_h);
            tile.w =
                static_cast<std::uint16_t>(std::min<std::uint32_t>(jump_tile_w, whole.w - tile.x));
            tile.h =
                static_cast<std::uint16_t>(std::min<std::uint32_t>(jump_tile_h, whole.h - tile.y));
            if (!write_tight_rect(f, tile, stream))
                write_raw_rect(f, raw, tile, stream);
        }
}
