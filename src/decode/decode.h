// The shared decode layer: where each encoding's rectangles and each server message end, and how
// rectangles paint the picture. Export paints through it, playback skips and re-encodes through
// it, --info tallies through it.
#pragma once

#include "fbs/fbs.h"
#include "rfb/rfb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

struct frame_shape;

// The picture of the screen: width * height pixels of 3 bytes R, G, B, rows top to bottom, which
// is the byte order of a P6 image, so a frame is the block written out unchanged.
struct rgb_framebuffer {
    unsigned char* pixels = nullptr;
    std::int64_t width = 0;
    std::int64_t height = 0;
    frame_shape* shape = nullptr; // the size its frames have, when not always its own
    std::size_t capacity = 0;     // bytes allocated at pixels: a resize within them reuses them

    rgb_framebuffer() = default;
    rgb_framebuffer(const rgb_framebuffer&) = delete;
    rgb_framebuffer& operator=(const rgb_framebuffer&) = delete;
    ~rgb_framebuffer() { std::free(pixels); }
};

using rgb_colour = std::array<unsigned char, 3>;

// Frames of one size whatever the picture's: --geometry, or the file's first screen after a
// desktop resize. A picture of another size is cut at the right and bottom or padded with black,
// top-left aligned, into frame, which is composed at most once per update (stale).
struct frame_shape {
    std::int64_t width = 0;
    std::int64_t height = 0;
    rgb_framebuffer frame;
    bool stale = true;
};

// The frame to write for the picture: the picture itself when its size is the frame's.
const rgb_framebuffer& shown_frame(const rgb_framebuffer& picture);
// Makes the picture's frames composable at its current size; false when the frame cannot be
// allocated (nothing is reported).
[[nodiscard]] bool prepare_frame(const rgb_framebuffer& picture);

// A black picture of width * height; false when it cannot be allocated (nothing is reported).
[[nodiscard]] bool allocate_framebuffer(rgb_framebuffer* picture, std::uint16_t width,
                                        std::uint16_t height);
inline std::size_t framebuffer_bytes(const rgb_framebuffer& picture)
{
    return static_cast<std::size_t>(picture.width * picture.height * 3);
}

// Every drawing operation clips to the picture: coordinates come straight from the file, so a
// rectangle may reach beyond the screen, and only the part inside is drawn.
inline void set_fb_pixel(rgb_framebuffer* picture, std::int64_t x, std::int64_t y,
                         const rgb_colour& colour)
{
    if (x < 0 || y < 0 || x >= picture->width || y >= picture->height)
        return;
    unsigned char* p = picture->pixels + (y * picture->width + x) * 3;
    p[0] = colour[0];
    p[1] = colour[1];
    p[2] = colour[2];
}
void fill_fb_rect(rgb_framebuffer* picture, std::int64_t x, std::int64_t y, std::int64_t w,
                  std::int64_t h, const rgb_colour& colour);
// Moves the w * h pixels at (source_x, source_y) to (x, y) as if from an unchanged copy of the
// picture. Pixels whose source or destination lies outside the picture are not moved.
void copy_fb_rect(rgb_framebuffer* picture, std::int64_t source_x, std::int64_t source_y,
                  std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h);

struct z_stream_s;

// One zlib inflate stream, made on first use (inflate.cpp). The server's compressors run on from
// rectangle to rectangle for the whole connection, so the streams do too.
struct inflate_stream {
    z_stream_s* z = nullptr;

    inflate_stream() = default;
    inflate_stream(const inflate_stream&) = delete;
    inflate_stream& operator=(const inflate_stream&) = delete;
    ~inflate_stream();
};
// The stream, made when it is first needed; nullptr when zlib cannot make one.
z_stream_s* inflate_stream_of(inflate_stream* s);
// Starts the stream afresh, as a Tight reset bit asks; a stream not yet made stays unmade.
void inflate_stream_reset(inflate_stream* s);

// One TurboJPEG decompressor, made on first use (jpeg.cpp).
struct jpeg_decompressor {
    void* handle = nullptr;

    jpeg_decompressor() = default;
    jpeg_decompressor(const jpeg_decompressor&) = delete;
    jpeg_decompressor& operator=(const jpeg_decompressor&) = delete;
    ~jpeg_decompressor();
};
// Decompresses a JPEG of w * h pixels into R, G, B rows of stride bytes at to; false when it is
// not one of that size or cannot be decoded, *why then saying so.
[[nodiscard]] bool jpeg_decode(jpeg_decompressor* d, const unsigned char* jpeg, std::size_t length,
                               unsigned char* to, std::int64_t w, std::int64_t h,
                               std::int64_t stride, const char** why);

// What the Zlib and Tight decoders keep for one file; Tight's reset bits start a stream afresh.
struct tight_state {
    inflate_stream zlib;                   // the one stream of the Zlib encoding
    std::array<inflate_stream, 4> tight{}; // Tight's streams 0 to 3
    jpeg_decompressor jpeg;
    unsigned char* buffer = nullptr; // inflated rows, or a JPEG that crosses blocks
    std::size_t buffer_size = 0;

    tight_state() = default;
    tight_state(const tight_state&) = delete;
    tight_state& operator=(const tight_state&) = delete;
    ~tight_state() { std::free(buffer); }
};

// ZRLE and ZYWRLE share the file's one zlib stream, which runs on from rectangle to rectangle
// as it did on the connection; TRLE may reuse the palette of an earlier tile.
struct zrle_state {
    inflate_stream stream;
    bool failed = false; // a zlib error leaves the stream unreadable for the rest of the file
    std::vector<unsigned char> window; // inflated bytes of the rectangle, parsed tile by tile
    std::size_t window_start = 0;
    std::size_t window_end = 0;
    std::vector<std::uint32_t> values; // a ZYWRLE tile's coefficients as pixel values
    std::vector<int> coefficients;     // and as the transform holds them
    std::array<rgb_colour, 128> palette{};
    int palette_size = 0;                  // 0: no palette yet
    std::vector<unsigned char> tile_bytes; // a TRLE tile that straddles blocks
    // The pixels of every byte of packed indices, for the palette of the last large tile.
    std::vector<unsigned char> patterns;
    int pattern_bits = 0;
    std::array<std::uint32_t, 16> pattern_words{};
};

// Rectangles of one file that could not be decoded, for the line at its end (--all-encodings).
struct undecoded_tally {
    struct entry {
        std::int32_t encoding = 0;
        std::uint64_t count = 0;
    };
    std::uint64_t updates = 0;
    std::uint64_t rectangles = 0;
    std::array<entry, 8> encodings{}; // the first kinds seen, in ascending order
    int kinds = 0;
    std::uint64_t others = 0; // rectangles of further kinds
    bool in_this_update = false;
};

// ---- layouts: where a rectangle or message ends, without painting ---------------------------

// The stream state that rectangles leave behind, in a viewer and in the server that sent them:
// the zlib streams of Zlib, ZRLE (with ZYWRLE) and Tight's four, and TRLE's palette.
enum carried_state : int {
    zlib_stream,
    zrle_stream,
    trle_palette,
    tight_stream_0, // to 3
    carried_states = tight_stream_0 + 4,
};

// A rectangle's header, as it stands on the wire.
struct rectangle {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t w = 0;
    std::int64_t h = 0;
    std::int32_t encoding = 0;
};

enum class rect_end {
    next,    // the reader stands after the rectangle's data; the update goes on
    last,    // LastRect: the update ends here
    unknown, // no decoder knows the layout: the rest of the block goes
    bad,     // data no decoder can take (why says what): the rest of the block goes
};

struct rect_layout {
    rect_end end = rect_end::next;
    int state = -1;      // the carried state it relies on and changes, if any
    unsigned resets = 0; // Tight: the streams it starts afresh first
    const char* why = nullptr;
};

// What a layout walk keeps from one rectangle to the next: the format its pixel values are in
// and TRLE's palette, which a later tile may reuse.
struct layout_state {
    pixel_format format;
    int trle_palette_size = 0; // 0: no palette yet
};

// Moves the reader over the rectangle's data by the layout the painter reads. Layouts of every
// encoding the decoders know, also those only --all-encodings decodes; reads past the end of the
// stream give zeros and the walk stops early there.
rect_layout find_rect_end(fbs_reader* reader, layout_state* state, const rectangle& rect);
// Reads a rectangle's 12-byte header (zeros past the end of the stream, as fbs_read gives).
rectangle read_rect_head(fbs_reader* reader);

// The walks of the families with files of their own: Hextile (decode.cpp), Tight (tight.cpp)
// and TRLE (zrle.cpp). A walk that meets the end of the stream inside the rectangle stops there
// and marks the reader as run out.
void hextile_layout(fbs_reader* reader, std::size_t pixel_bytes, std::int64_t w, std::int64_t h);
rect_layout tight_layout(fbs_reader* reader, const pixel_format& format, std::int64_t w,
                         std::int64_t h);
rect_layout trle_layout(fbs_reader* reader, layout_state* state, std::int64_t w, std::int64_t h);

// Which export decodes an encoding, given a layout walk found its end.
enum class encoding_support {
    plain,         // the plain export, without --all-encodings
    all_encodings, // --all-encodings
};
encoding_support support_of(std::int32_t encoding);
// The encoding's name in bad-data warnings.
const char* encoding_label(std::int32_t encoding);

enum class message_end {
    next,    // the reader stands after the message
    unknown, // no layout is known: nothing has been consumed
};

// Moves the reader over one server message other than a FramebufferUpdate, the reader standing
// on its type byte. all_messages: also the extension messages and the extended clipboard's
// negative length; without it those are unknown (a ServerCutText's length is then taken as it
// stands).
message_end find_message_end(fbs_reader* reader, bool all_messages);
// Whether the message whose first n bytes are at head is one only --all-encodings decodes: the
// extension messages and a ServerCutText of negative length.
bool message_needs_all_encodings(const unsigned char* head, std::size_t n);

// The bytes a cursor rectangle's data takes after its header: RichCursor and XCursor, and after
// its 4-byte inner encoding a CursorWithAlpha in Raw; 0 for any other encoding.
std::size_t cursor_data_size(std::int32_t encoding, std::int64_t width, std::int64_t height,
                             const pixel_format& format);

// ---- painting ---------------------------------------------------------------------------------

// The pointer as the file's pseudo-encodings give it, for an export that draws it onto the
// frames: the picture never holds it. The counts tell a reader what is new since it last looked.
struct file_pointer {
    rectangle shape;                 // the latest cursor shape's header: hotspot and size
    std::vector<unsigned char> data; // its data (cursor_data_size bytes), in the file's format
    std::uint64_t shapes = 0;        // cursor shapes taken so far
    std::int64_t x = 0;              // the latest position
    std::int64_t y = 0;
    std::uint64_t positions = 0; // positions taken so far
};

// What decoding carries from one message to the next within one file.
struct session_decoder {
    rgb_framebuffer* picture = nullptr;
    pixel_format format;
    // The Hextile foreground outlives its rectangle: a following rectangle's tiles may paint in
    // it.
    rgb_colour foreground{};
    const char* path = nullptr; // the file's name, for warnings
    bool all_encodings = false; // --all-encodings
    // Trace lines and the "Unknown pixel encoding" message; off for a decoder that runs behind
    // a playback, which says those itself.
    bool trace = true;
    tight_state tight;
    zrle_state zrle;
    undecoded_tally undecoded;
    layout_state layout;             // TRLE's palette size, as its painter leaves it
    file_pointer* pointer = nullptr; // where cursor shapes and positions go, when they are kept
};

enum class rect_outcome {
    decoded, // painted, or consumed as a pseudo-encoding that paints nothing
    skipped, // consumed exactly but not painted; the update goes on
    last,    // LastRect: the update ends here
    dropped, // bad data, already reported; the rest of the block is gone
    unknown, // not decoded here: the caller drops the rest of the block
};

rect_outcome decode_zrle(fbs_reader* reader, session_decoder* decoder, std::int64_t x,
                         std::int64_t y, std::int64_t w, std::int64_t h, bool zywrle);
rect_outcome decode_trle(fbs_reader* reader, session_decoder* decoder, std::int64_t x,
                         std::int64_t y, std::int64_t w, std::int64_t h);

// ZYWRLE's inverse wavelet transform, in place, on a tile of w * h pixel values (16 or 32 bits).
void zywrle_synthesize(std::uint32_t* values, int w, int h, int level, const pixel_format& format,
                       std::vector<int>* coefficients);

// The format of ZRLE's and TRLE's CPIXEL: the pixel's first three bytes in its own byte order
// when a 32-bit pixel's colours fit in them, else the pixel itself. high: the three bytes are
// the value's most significant ones.
pixel_format compact_pixel_format(const pixel_format& format, bool* high);
// Tight's TPIXEL: three bytes R, G, B for a true-colour 32-bit format of depth 24 and 8-bit
// channels, else the pixel itself.
int tight_pixel_size(const pixel_format& format);

// A resize beyond this many pixels (about 200 MB of picture) is taken for bad data: the largest
// desktops in use have a few tens of millions.
inline constexpr std::int64_t max_resize_pixels = std::int64_t{1} << 26;

// Resizes the picture for DesktopSize and ExtendedDesktopSize: the old content stays at the
// top left, the new area is black. A picture too large for memory is refused with a warning.
void resize_picture(session_decoder* decoder, std::int64_t width, std::int64_t height);

// Counts a rectangle of the encoding that was not decoded, and its update once.
void note_undecoded(session_decoder* decoder, std::int32_t encoding);
// The line at the end of a file exported with --all-encodings, when something was not decoded.
void report_undecoded(const session_decoder& decoder);

// Where each channel's byte lies within a pixel value, for formats whose channels are whole bytes
// (maxima 255 at shifts of 0, 8, 16, ...): those convert by picking bytes.
struct byte_channels {
    bool aligned = false;
    int index[3] = {0, 0, 0};
};
byte_channels byte_channels_of(const pixel_format& format);

// Converts count whole pixel values lying at from into count R, G, B triples at to.
void convert_pixels(const unsigned char* from, unsigned char* to, std::int64_t count,
                    const pixel_format& format);

// Bad data in a rectangle: one warning naming the file, the encoding and the byte of the file
// where the rectangle's data stood; the caller then drops the rest of the block.
void report_bad_rect(const char* path, const fbs_reader& reader, const char* encoding,
                     const char* why);

// Zlib (6) and Tight (7) rectangles, the reader standing on the rectangle's data. False after
// bad data has been reported with report_bad_rect; the caller then drops the rest of the block.
[[nodiscard]] bool decode_zlib_rect(fbs_reader* reader, session_decoder* decoder, std::int64_t x,
                                    std::int64_t y, std::int64_t w, std::int64_t h);
[[nodiscard]] bool decode_tight_rect(fbs_reader* reader, session_decoder* decoder, std::int64_t x,
                                     std::int64_t y, std::int64_t w, std::int64_t h);

// Reads count pixel values through the reader and stores them from (x, y) rightwards.
void decode_pixel_run(fbs_reader* reader, session_decoder* decoder, std::int64_t x, std::int64_t y,
                      std::int64_t count);
// Paints one rectangle, the reader standing on its data: Raw, CopyRect, RRE, CoRRE and Hextile
// always, every other encoding the layouts know with --all-encodings, where a pseudo-encoding
// is consumed by its layout. After unknown the caller drops the rest of the block (a cursor
// with alpha has had its inner encoding read); after dropped the rest of the block is gone.
rect_outcome decode_rect(fbs_reader* reader, session_decoder* decoder, const rectangle& rect);
// Decodes one FramebufferUpdate, the reader standing on its type byte. After an unknown encoding
// the rest of the block is dropped and the update's other rectangles with it.
void decode_framebuffer_update(fbs_reader* reader, session_decoder* decoder);
// Decodes or passes over one server message, the reader standing on its type byte; an unknown
// one drops the rest of its block, with "Unknown RFB message" when the decoder traces.
void decode_server_message(fbs_reader* reader, session_decoder* decoder);
