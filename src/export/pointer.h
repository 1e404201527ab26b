// --pointer and --input-log for export: the pointer drawn into the frames as a viewer draws it,
// and the viewer's own input read back from the log that -r --input-log wrote.
#pragma once

#include "decode/decode.h"
#include "fbs/fbs.h"
#include "rfb/rfb.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct rgb_framebuffer;
struct time_map;

// A cursor shape as the frames show it: width * height pixels of R, G, B, A with the colours
// premultiplied by alpha, and the hotspot that sits on the pointer's position.
struct cursor_shape {
    int width = 0;
    int height = 0;
    int hot_x = 0;
    int hot_y = 0;
    std::vector<unsigned char> rgba;
};

// Turns a cursor rectangle's data (cursor_data_size bytes, without a CursorWithAlpha's inner
// encoding) into a shape; the hotspot is the rectangle's x and y, kept inside the shape.
void decode_cursor_shape(std::int32_t encoding, const unsigned char* data, int width, int height,
                         int hot_x, int hot_y, const pixel_format& format, cursor_shape* shape);
// Blends the shape over a picture of R, G, B pixels with its hotspot at (x, y), clipped to it.
void composite_cursor(unsigned char* rgb, std::int64_t width, std::int64_t height,
                      const cursor_shape& shape, std::int64_t x, std::int64_t y);

// What a log says the viewer did, in milliseconds of the screen recording.
struct logged_pointer {
    double ms = 0;
    int x = 0;
    int y = 0;
};
struct logged_key {
    double ms = 0;
    std::uint32_t key = 0;
    bool down = false; // a key-down line or a press
    bool up = false;   // a key-up line or a press
};
struct input_track {
    std::string screen_name; // the session file the log was written beside
    double offset_ms = 0;    // the log's start in the recording's time
    std::vector<logged_pointer> moves;
    std::vector<logged_key> keys;
};

// The line -r --input-log writes after the log's header, which lines the log up with the
// screen recording: how long after the recording's first server read the log started, and the
// recording's file name.
inline constexpr char screen_line_format[] = "# Screen recording began %dms before: %s\n";

// Reads an event log written by -r --input-log; false after a message naming the log when it
// cannot be read or lined up with a screen recording.
[[nodiscard]] bool read_input_track(const char* path, input_track* track);

// The pointer of the file being exported (--pointer).
struct pointer_state {
    bool on = false;
    bool has_shape = false; // the file has sent a cursor shape
    cursor_shape shape;
    bool has_position = false;
    int x = 0;
    int y = 0;
    file_pointer file;                  // what the decoder keeps of the file's pointer
    std::uint64_t shapes_taken = 0;     // of file.shapes
    std::uint64_t positions_taken = 0;  // of file.positions
    const input_track* track = nullptr; // the file's input log, if given
    std::size_t next_move = 0;
    const time_map* times = nullptr; // the file's mapped times, if any
    double frame_ms = 0;             // shown time per frame
    // What drawing covered in the frame, put back once the frame has been written.
    std::vector<unsigned char> saved;
    unsigned char* drawn_at = nullptr;
    std::int64_t drawn_width = 0;
    std::int64_t frame_width = 0;
    std::int64_t drawn_rows = 0;
};
extern pointer_state export_pointer;

// A new file begins: no shape and no position yet.
void pointer_start_file(const input_track* track, const time_map* times, double frame_ms);
// Takes what the decoder has kept of the file's pointer since the last call: the latest shape,
// in the file's format, and the latest position.
void pointer_take_file(const file_pointer& file, const pixel_format& format);
// Frame k is about to be written: the position the log gives for its moment.
void pointer_frame_due(double frame_number);
// Draws the pointer into the frame about to be written, keeping what it covers.
void pointer_draw(const rgb_framebuffer& frame);
// Puts back what the pointer covered, once the frame has gone out.
void pointer_erase();
