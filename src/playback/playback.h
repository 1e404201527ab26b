// Playback: serve session files to one viewer as an RFB 3.3 server.
#pragma once

#include "decode/decode.h"
#include "fbs/fbs.h"
#include "io/io.h"
#include "rfb/rfb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

// What the command line asks of a playback.
struct playback_settings {
    std::uint32_t cycle_key = 0; // 0 when not given, never the key symbol 0
    std::uint32_t pause_key = 0;
    bool loop = false;
    bool all_encodings = false;
    bool all_messages = false;
    bool has_pixel_format = false; // minor-version-0 files hold forced_format
    pixel_format forced_format;
    time_settings timing;
    bool progress = false;
    bool many_viewers = false; // --viewers: serve viewer after viewer
    int viewers = 0;           //   at most this many at once; 0 for no limit
    bool watch = false; // the last file is still being written: follow it to its closing block
    bool keys = false;  // the viewer's keyboard drives the playback (with all_encodings)
};

// Plays the files in turn to the client; returns the exit status (1 when a named file could not
// be played or waiting for the client failed).
int play_files(const char* const* files, int count, client_endpoint client,
               const playback_settings& settings);

// --viewers: every file opens and has a readable preamble; each one that does not is reported.
bool playback_files_open(const char* const* files, int count);
// --viewers: serves each viewer that connects to the listener a playback of its own, in a
// process of its own, at most settings.viewers at once (0: no limit). Returns only on SIGINT or
// SIGTERM, after ending the playbacks still running.
int serve_viewers(const char* const* files, int count, int listener,
                  const playback_settings& settings);

// The viewer as the run has seen it. It outlives each file: a client message split across reads
// survives a change of file, and so do the viewer's format and its outstanding request.
struct viewer_state {
    // The format it is served in: the first file's, then whatever SetPixelFormat asks for. The
    // size stays that of the first file.
    session_format format;
    bool update_requested = false; // a FramebufferUpdateRequest is outstanding
    // --all-messages: in continuous-update mode it sends no more requests, so the updates go out
    // as if one were always outstanding.
    bool continuous_updates = false;
    client_message_assembler assembler;

    // --all-encodings: the encodings of its last SetEncodings and the size of its screen.
    std::vector<std::int32_t> encodings; // sorted; none before a SetEncodings
    std::vector<std::int32_t> incoming;  // the list of the SetEncodings being received
    std::array<unsigned char, 4> partial{};
    std::uint16_t width = 0; // set by the first file, then by each resize it was sent
    std::uint16_t height = 0;
    bool sized = false;
    // It sent SetPixelFormat: Raw made for it goes in that format, even for a file that passes
    // the rest as recorded, since the viewer reads every Raw rectangle in the format it set.
    bool format_set = false;
    // Bytes sent to it so far, the handshake included, modulo 4: where its next message begins
    // relative to a 4-byte boundary of the stream (see the fillers of reencode.cpp).
    std::size_t sent_mod4 = 0;
    // Rectangles have been sent that changed the state since it started (or Tight reset it).
    std::array<bool, carried_states> used{};
};

// --keys: what the keys have set for the run and what the title shows.
struct player_state {
    bool shift = false;         // a Shift key is held
    double speed = 1;           // 1/8 to 64
    int file_step = 0;          // -1: Page Up ended the file, the driver goes back one
    std::string name;           // the file's desktop name
    std::uint32_t end_ms = 0;   // the file's end time
    std::string title_sent;     // the desktop name the viewer has
    long long title_at_ms = -1; // when it was sent, on a monotonic clock
    // Where the playback is: the file time at a moment of the monotonic clock, from which it
    // runs on at the speed while not paused.
    double anchor_ms = 0;
    long long anchor_at_ms = 0;
};

// One run of play_files: what it was asked, the viewer, and what it has done so far.
struct playback_state {
    playback_settings settings;
    viewer_state viewer;
    player_state player;
    const char* followed = nullptr;  // --watch: the last file
    int status = 0;                  // the exit status: 1 once a file failed or waiting did
    std::uint64_t messages_sent = 0; // a --loop round that adds none ends the run
};

// One file: 1 when it was played to its end or the cycle key ended it, -1 when it could not be
// played or the client went away (the driver stops then).
int play_file(playback_state* run, const char* path, client_endpoint client, bool first_file);

// The server side of an RFB 3.3 handshake announcing the file's format and an empty name. A
// client that ends its stream early has the rest skipped; the main loop then sees the end.
void serve_handshake(client_endpoint client, const session_format& file_format);

// The server message types that are rewritten for the client; any other is skipped unsent.
constexpr bool server_message_handled(unsigned type)
{
    return type == server_framebuffer_update || type == server_bell || type == server_cut_text;
}

// Converts pixel values of one format into another, with the work that depends on the two
// formats alone done once. Gives the same bytes as pixel_to_rgb followed by put_pixel: each
// channel is cut out of the value, brought to 8 bits, cut to the client's width and moved to
// its place, the shifts of each step folded into as few as the results allow.
struct pixel_conversion {
    int in_bytes = 0;  // 0 to 4; a format of fewer than 8 bits per pixel reads nothing
    int out_bytes = 1; // 1 to 4
    bool in_big = false;
    bool out_big = false;
    // Per channel, red, green, blue.
    std::uint32_t in_shift[3] = {0, 0, 0};
    std::uint32_t in_mask[3] = {0, 0, 0}; // 0 when the channel can give nothing
    std::uint32_t up[3] = {0, 0, 0};      // to 8 bits, for a channel narrower than that
    std::uint32_t down[3] = {0, 0, 0};    // to 8 bits for a wider one, then to the client's
    std::uint32_t keep[3] = {0, 0, 0};    // the client's bits of the 8-bit channel
    std::uint32_t out_shift[3] = {0, 0, 0};
};

pixel_conversion make_pixel_conversion(const pixel_format& from, const pixel_format& to);

inline std::uint32_t convert_pixel_value(const pixel_conversion& c, std::uint32_t v)
{
    std::uint32_t out = 0;
    for (int i = 0; i < 3; ++i)
        out |= ((((v >> c.in_shift[i]) & c.in_mask[i]) << c.up[i]) >> c.down[i] & c.keep[i])
               << c.out_shift[i];
    return out;
}

// Reads n bytes of the file's stream and writes them unchanged to the client; with a field,
// the bytes are also stored there (n at most its size) for the numbers the caller needs.
void copy_field(fbs_reader* reader, std::FILE* stream, std::size_t n,
                unsigned char* field = nullptr);
// One pixel value of the file, rewritten in the client's format.
void transcode_pixel(fbs_reader* reader, const pixel_conversion& conversion, std::FILE* stream);
// count pixel values in a row: the same bytes as count transcode_pixel calls.
void transcode_pixels(fbs_reader* reader, const pixel_conversion& conversion, std::FILE* stream,
                      std::uint64_t count);

// Rewrites the server message at the reader's position into the client's format. Returns
// whether it answered the update request (every FramebufferUpdate, also one cut short).
bool transcode_server_message(fbs_reader* reader, const session_format& file_format,
                              const pixel_format& client_format, std::FILE* client_stream);
// The data of one Raw, CopyRect, RRE, CoRRE or Hextile rectangle, after its header, rewritten
// into the client's format; false for any other encoding, of which nothing is read.
bool transcode_rect_data(fbs_reader* reader, const pixel_conversion& conversion, std::FILE* stream,
                         std::int32_t encoding, std::uint32_t w, std::uint32_t h);

// ---- --all-encodings: what the viewer did not announce goes as Raw ---------------------------

// A piece of the tail of the client message being assembled: taken when it is a SetEncodings.
void take_encodings_bytes(viewer_state* viewer, std::span<const unsigned char> bytes);
// A SetEncodings is complete: its list replaces the one before.
void finish_set_encodings(viewer_state* viewer);
// Raw always; anything else when the last SetEncodings named it.
bool viewer_announced(const viewer_state& viewer, std::int32_t encoding);

// What a rectangle of the file becomes for the viewer.
enum class rect_action : unsigned char {
    pass,             // the file's bytes
    transcode,        // into the client's format, as without the option
    transcode_cursor, // RichCursor: its pixels into the client's format, its mask as it is
    raw,              // decoded and sent as Raw
    empty,            // a Raw rectangle of 0 x 0
    drop,             // LastRect the viewer did not announce: the count says where the end is
    as_desktop_size,  // a resize, in the form the viewer announced
    as_extended_desktop_size,
    repaint, // a resize the viewer cannot take: its whole screen as Raw, cut or padded
    filler,  // an empty Tight rectangle that aligns the next one (resets: its extra bytes)
};

struct rect_plan {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    std::int32_t encoding = 0;
    rect_action action = rect_action::pass;
    int state = -1;        // the carried state it relies on and changes, if any
    unsigned resets = 0;   // Tight: the streams it starts afresh first
    bool as_tight = false; // made here, it goes as Tight rather than Raw
    fbs_reader end;        // just after the rectangle's data
};

// Bytes of the mapping on their way to the viewer as they are.
struct pass_span {
    const unsigned char* data = nullptr;
    std::size_t n = 0;
};

// One file played with --all-encodings. The shared decoder runs behind the playback and
// catches up only when a rectangle must be decoded, so that a viewer that announced everything
// costs no decoding; it decodes every message in order, which keeps the zlib streams in step
// and its picture that of the screen.
struct reencode_file {
    viewer_state* viewer = nullptr; // the one it is played to
    const char* path = nullptr;
    session_format file_format;
    pixel_format data_format; // what the file's pixel values are in
    int minor_version = 0;
    bool blind = false; // minor version 0, past an announced encoding of unknown layout
    rgb_framebuffer picture;
    session_decoder decoder;
    bool decoding = false;   // the picture is allocated
    bool no_picture = false; // and could not be
    fbs_reader decoded_to;   // the decoder has decoded everything before this
    layout_state layout;     // TRLE's palette, as the rectangles' layout depends on it
    // The viewer's carried state is the one the file's rectangles so far have left.
    std::array<bool, carried_states> in_step{};
    std::vector<rect_plan> rects;    // of the update being sent
    std::vector<unsigned char> rows; // Raw pixel values on their way out
    pass_span pending;               // passed bytes that the next ones may extend
    // The file's screen has a size the viewer could not be told of: every rectangle goes as Raw
    // from the picture, cut or padded to the viewer's screen.
    bool cut = false;
    bool cut_told = false; // the message saying so has been given
};

// Readies the state for the file, the reader standing after its preamble.
void start_reencode(reencode_file* file, playback_state* run, const char* path,
                    const session_format& file_format, const fbs_reader& reader);

struct reencode_outcome {
    bool sent = false;     // something went to the viewer
    bool answered = false; // a FramebufferUpdate of a transcoded file
};

// Sends the server message at the reader, with what the viewer did not announce re-encoded,
// replaced or left out.
reencode_outcome reencode_message(reencode_file* file, fbs_reader* reader, std::FILE* stream);

// --watch: whether the message at the reader lies whole in the stream as the file holds it so
// far, read by the layouts alone; the file's state is left as it was.
bool message_in_stream(reencode_file* file, const fbs_reader& reader);
// --watch: takes in what the file gained and says whether the playback can go on: a whole
// message at the reader, or the closing block. layouts serves for reading a file played without
// re-encoding; the decoder's reader and the time map follow the growth.
bool follow_file(fbs_reader* reader, reencode_file* layouts, reencode_file* reencoding,
                 time_map* times);

// ---- --keys: the viewer's keyboard drives the playback, as in a media player --------------------

// The playback is at this file time now.
void player_set_position(player_state* player, double file_ms);
// The file time the playback is at, no later than limit_ms (the next message's time).
std::uint32_t player_position(const player_state& player, bool paused, std::uint32_t limit_ms);

// Whether the key is one the player takes (on its press); Shift is noted as it goes.
bool player_takes_key(player_state* player, std::uint32_t keysym, bool down);

// What one press asks of the file being played.
struct player_request {
    bool toggle_pause = false;
    bool end_file = false; // Page Down, Page Up
    bool seek = false;
    std::uint32_t seek_ms = 0; // file time
    bool speed = false;        // the player's speed changed
};
player_request player_press(player_state* player, std::uint32_t keysym, std::uint32_t position_ms,
                            std::uint32_t start_ms);

// The title text: NAME — 12:34 / 54:36, 2x, paused.
std::string player_title(const player_state& player, std::uint32_t position_ms, bool paused);
// The title is to be sent now: announced, changed and a second after the last one. Otherwise
// *wait_ms says how soon to look again, or is -1.
bool player_title_due(const player_state& player, const viewer_state& viewer,
                      const std::string& title, long long* wait_ms);
// Writes the title as a FramebufferUpdate of one DesktopName rectangle.
void write_player_title(player_state* player, viewer_state* viewer, const std::string& title,
                        std::FILE* stream);

// Moves the file to the first message after target_ms, decoding what comes up to it (from the
// file's start when going back), and leaves the viewer's carried states out of step.
void seek_reencode(reencode_file* file, playback_state* run, fbs_reader* reader,
                   const fbs_reader& file_start, std::uint32_t target_ms);
// The viewer's whole screen as the picture has it: a FramebufferUpdate with the resize the
// viewer takes, or the screen cut or padded to its size.
void write_jump_screen(reencode_file* file, std::FILE* stream);
