// Export: decode session files into an RGB picture and write paced PPM frames.
#pragma once

#include "fbs/fbs.h"
#include "rfb/rfb.h"

#include <zlib.h>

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

// What the Zlib and Tight decoders keep for one file. The server's compressors run on from
// rectangle to rectangle for the whole connection, so the inflate streams do too; each is made
// on first use, and Tight's reset bits start a stream afresh.
struct tight_state {
    z_stream_s* zlib = nullptr;         // the one stream of the Zlib encoding
    std::array<z_stream_s*, 4> tight{}; // Tight's streams 0 to 3
    void* jpeg = nullptr;               // TurboJPEG decompressor
    unsigned char* buffer = nullptr;    // inflated rows, or a JPEG that crosses blocks
    std::size_t buffer_size = 0;

    tight_state() = default;
    tight_state(const tight_state&) = delete;
    tight_state& operator=(const tight_state&) = delete;
    ~tight_state();
};

// ZRLE and ZYWRLE share the file's one zlib stream, which runs on from rectangle to rectangle
// as it did on the connection; TRLE may reuse the palette of an earlier tile.
struct zrle_state {
    z_stream stream{};
    bool started = false;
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

    zrle_state() = default;
    zrle_state(const zrle_state&) = delete;
    zrle_state& operator=(const zrle_state&) = delete;
    ~zrle_state();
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

// What decoding carries from one message to the next within one file.
struct export_decoder {
    rgb_framebuffer* picture = nullptr;
    pixel_format format;
    // The Hextile foreground outlives its rectangle: a later rectangle's tiles may paint in it.
    rgb_colour foreground{};
    const char* path = nullptr; // the file's name, for warnings
    bool all_encodings = false; // --all-encodings
    tight_state tight;
    zrle_state zrle;
    undecoded_tally undecoded;
};

// How a rectangle of an encoding beyond the original five went (--all-encodings).
enum class later_rect {
    decoded, // painted, or consumed as a pseudo-encoding that paints nothing
    skipped, // consumed exactly but not painted; the update goes on
    last,    // LastRect: the update ends here
    dropped, // bad data, already reported; the rest of the block is gone
    unknown, // not one of them: the original rule applies
};

// Decodes a rectangle whose encoding is not one of the original five, the reader standing on
// its data.
later_rect decode_later_rect(fbs_reader* reader, export_decoder* decoder, std::int64_t x,
                             std::int64_t y, std::int64_t w, std::int64_t h, std::int32_t encoding);
later_rect decode_zrle(fbs_reader* reader, export_decoder* decoder, std::int64_t x, std::int64_t y,
                       std::int64_t w, std::int64_t h, bool zywrle);
later_rect decode_trle(fbs_reader* reader, export_decoder* decoder, std::int64_t x, std::int64_t y,
                       std::int64_t w, std::int64_t h);

// ZYWRLE's inverse wavelet transform, in place, on a tile of w * h pixel values (16 or 32 bits).
void zywrle_synthesize(std::uint32_t* values, int w, int h, int level, const pixel_format& format,
                       std::vector<int>* coefficients);

// The format of ZRLE's and TRLE's CPIXEL: the pixel's first three bytes in its own byte order
// when a 32-bit pixel's colours fit in them, else the pixel itself. high: the three bytes are
// the value's most significant ones.
pixel_format compact_pixel_format(const pixel_format& format, bool* high);

// A pseudo-encoding that a server sends as a bare rectangle header, with no data.
bool is_empty_pseudo_encoding(std::int32_t encoding);

// Resizes the picture for DesktopSize and ExtendedDesktopSize: the old content stays at the
// top left, the new area is black. A picture too large for memory is refused with a warning.
void resize_picture(export_decoder* decoder, std::int64_t width, std::int64_t height);

// Counts a rectangle of the encoding that was not decoded, and its update once.
void note_undecoded(export_decoder* decoder, std::int32_t encoding);
// The line at the end of a file exported with --all-encodings, when something was not decoded.
void report_undecoded(const export_decoder& decoder);

// Consumes a server message beyond RFB 3.3 (--all-encodings); false when the type at the
// reader is not one whose layout is known, and then nothing has been consumed.
bool skip_later_message(fbs_reader* reader);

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

// Bad data in a rectangle of a later encoding: one warning naming the file, the encoding and the
// byte of the file where the rectangle's data stood; the caller then drops the rest of the block.
void report_bad_rect(const export_decoder& decoder, const fbs_reader& reader, const char* encoding,
                     const char* why);

// Zlib (6) and Tight (7) rectangles, the reader standing on the rectangle's data. False after
// bad data has been reported with report_bad_rect; the caller then drops the rest of the block.
[[nodiscard]] bool decode_zlib_rect(fbs_reader* reader, export_decoder* decoder, std::int64_t x,
                                    std::int64_t y, std::int64_t w, std::int64_t h);
[[nodiscard]] bool decode_tight_rect(fbs_reader* reader, export_decoder* decoder, std::int64_t x,
                                     std::int64_t y, std::int64_t w, std::int64_t h);

// Reads count pixel values through the reader and stores them from (x, y) rightwards.
void decode_pixel_run(fbs_reader* reader, export_decoder* decoder, std::int64_t x, std::int64_t y,
                      std::int64_t count);
// Decodes one rectangle of any encoding, the reader standing on its data: the original five
// always, the later ones with --all-encodings. After unknown nothing has been read, and the
// caller applies the original rule; after dropped the rest of the block is gone.
later_rect decode_rect(fbs_reader* reader, export_decoder* decoder, std::int64_t x, std::int64_t y,
                       std::int64_t w, std::int64_t h, std::int32_t encoding);
// Decodes one FramebufferUpdate, the reader standing on its type byte. After an unknown encoding
// the rest of the block is dropped and the update's other rectangles with it.
void decode_framebuffer_update(fbs_reader* reader, export_decoder* decoder);

// The frame rate numerator / denominator gives frames; any other rate gives none.
constexpr bool valid_frame_rate(std::int32_t numerator, std::int32_t denominator)
{
    return denominator > 0 && numerator >= 0;
}

// Writes every frame whose moment lies strictly before ms and advances *frame_count by as many.
void emit_due_frames(const rgb_framebuffer& picture, double ms, double numerator,
                     double denominator, std::int32_t* frame_count);
// At the end of a file: the frames due before end_ms, and then the frame whose moment reaches
// end_ms, so that the frames cover the whole recording and the last shows its last update.
void emit_tail_frames(const rgb_framebuffer& picture, double end_ms, double numerator,
                      double denominator, std::int32_t* frame_count);
// One P6 frame to standard output; a failed write ends the process with status 1.
void write_ppm_frame(const rgb_framebuffer& picture);

// Exports one file; false when it could not be opened, parsed or its picture allocated. With
// timing, the frames follow its mapped times, the file stops at --until, and the progress line
// follows the file.
bool export_file(const char* path, std::int32_t numerator, std::int32_t denominator,
                 const time_settings* timing = nullptr);

// What the later long options ask of an export; the defaults give the original behaviour.
struct export_settings {
    std::int32_t numerator = 30000;
    std::int32_t denominator = 1001;
    bool all_encodings = false;
    bool has_pixel_format = false; // decode minor-version-0 files in forced_format
    pixel_format forced_format;
    std::uint16_t geometry_width = 0; // 0: each file's first screen
    std::uint16_t geometry_height = 0;
    const char* video_file = nullptr; // frames to ffmpeg instead of standard output
    time_settings timing;
    bool progress = false;
    bool pointer = false;                // --pointer
    std::vector<const char*> input_logs; // --input-log, one per file
};

// Whether the frames run to the end of the recording rather than stop at its last update.
inline bool whole_session(const export_settings& s)
{
    return s.video_file != nullptr || times_mapped(s.timing);
}

// Widens *width and *height to the largest screen of the file: its first, and with
// later_encodings those its resizes reach. One pass over the file that decodes nothing; false
// when the file cannot be read (nothing is reported).
bool largest_screen(const char* path, bool later_encodings, std::int64_t* width,
                    std::int64_t* height);
// The settings with the frame size of the largest screen the files reach, where the frames of
// a video or of --pointer have it and --geometry does not set it.
export_settings sized_to_largest_screen(const char* const* files, int count,
                                        const export_settings& settings);

// export_files with the later options; returns the exit status.
int export_files_with(const char* const* files, int count, const export_settings& settings);

// Exports every file in order, going on after a failed one; returns the exit status
// (1 when any file could not be exported).
int export_files(const char* const* files, int count, std::int32_t numerator,
                 std::int32_t denominator, const time_settings* timing = nullptr);
// The same with every later option but --video and --progress, which export_run sets up.
int export_list(const char* const* files, int count, const export_settings& settings,
                const time_settings* timing);

// Where the frames go once --video or --progress is given; write_ppm_frame hands each frame to
// write_frame_to_output then. Without them write_ppm_frame keeps its own path.
struct frame_output_state {
    bool hooked = false;
    int fd = 1;                       // standard output, or the pipe to ffmpeg
    int ffmpeg_pid = -1;              // with --video
    const char* video_file = nullptr; //   its FILE, for messages
    std::size_t pipe_capacity = 0;    //   the pipe's size, when pixels may be spliced into it
    std::uint64_t frames = 0;         // frames written so far, for the line after --video
};
extern frame_output_state frame_output;
void write_frame_to_output(const rgb_framebuffer& picture);

// The container of a --video file name by its extension ("mp4", "mov", "mkv", "webm", "gif"),
// or nullptr when it is none of them.
const char* video_container(const char* path);
// The export with --video, --progress or a time option; returns the exit status.
int export_run(const char* const* files, int count, const export_settings& settings);
