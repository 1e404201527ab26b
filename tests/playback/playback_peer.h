// Scripted viewers and recorded messages for the playback tests.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- server messages as a recording holds them ----------------------------------------------

std::string update_header(int rects);
std::string rect_header(int x, int y, int w, int h, std::int32_t encoding);
std::string bell();
std::string cut_text(const std::string& text);

// A 32-bit little-endian pixel of the rgb888 format, the unused top byte set to noise.
std::string pixel888(std::uint32_t rgb);
// A one-rectangle Raw update of w by h pixels, all of the given 32-bit pixel.
std::string raw_update888(int w, int h, std::uint32_t rgb);

// A recording: header, preamble for the format, then one block per entry.
struct timed_block {
    std::string data;
    std::uint32_t ms = 0;
};
std::string recording(int minor, int width, int height, const std::string& format16,
                      const std::vector<timed_block>& blocks);
// Writes the bytes to a new file under the test directory; returns its path.
std::string session_file(const std::string& name, const std::string& bytes);

// ---- client messages --------------------------------------------------------------------------

std::string set_pixel_format(const std::string& format16);
std::string update_request(bool incremental = false, int w = 1, int h = 1);
std::string key_event(bool down, std::uint32_t keysym);
// What playback answers a completed handshake with: ServerInit with an empty name.
std::string server_init(int width, int height, const std::string& format16);

// ---- a playback run with one scripted viewer --------------------------------------------------

// The program with one viewer, over standard input and output (-c) or over loopback TCP.
struct playback_run {
    peer_process process;
    int to = -1;   // bytes for the program
    int from = -1; // bytes from the program
    int socket = -1;
    ~playback_run();
};

enum class transport { stdio, tcp };

// Starts `dorvane -p` with the arguments (files and options) and connects the viewer.
bool start_playback(playback_run* run, transport how, const std::vector<std::string>& args);
// The viewer's side of the handshake; the bytes the program sent are stored in *got.
bool viewer_handshake(playback_run* run, std::string* got = nullptr);
// The viewer ends its stream (its input to the program closes); output can still be read.
void end_viewer_stream(playback_run* run);
// Waits for the program to end; returns its exit status (-1 when it is still running) and
// stores what it wrote to standard error.
int wait_playback(playback_run* run, std::string* err, int timeout_ms = 10000);
