// A recorder started between a scripted viewer and a scripted server, and the session files it
// writes taken apart block by block.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How the recorder reaches its viewer.
enum class client_channel {
    stdio, // -c: we write its standard input and read its standard output
    tcp,   // a display: we connect as the viewer
    none,  // --shared: no viewer at all
};

struct relay_run {
    peer_process proc;
    int listener = -1;  // where the scripted server listens
    int server = -1;    // our end of the recorder's server connection
    int to_client = -1; // what we write here reaches the recorder as the viewer's bytes
    int at_client = -1; // the recorder's bytes for the viewer arrive here
    int tcp_client = -1;
    std::string path; // the session file (before any --date suffix)
    // A command that runs the recorder, its path and arguments following; empty to start it
    // directly.
    std::vector<std::string> launcher;
    // Standard input from this file when there is no viewer on it; /dev/null when empty.
    std::string stdin_file;

    relay_run() = default;
    relay_run(const relay_run&) = delete;
    relay_run& operator=(const relay_run&) = delete;
    ~relay_run();
};

// The --server value that reaches 127.0.0.1:port, display numbers wrapping at 65536.
std::string server_arg(int port);

// Starts `dorvane -r` with the extra arguments and the output file, and accepts its server
// connection (unless accept_server is false). Extra arguments come before the file name.
testing::AssertionResult start_relay(relay_run* run, client_channel channel,
                                     const std::vector<std::string>& extra = {},
                                     bool accept_server = true);

// A recorder that a real viewer is to reach: `dorvane -r` on a free display, its standard error
// piped.
struct viewer_recorder {
    peer_process proc;
    int display = -1;
};

// Starts the recorder with the arguments on the first free display from `from` upward and waits
// until it listens; false when it did not come to listen.
[[nodiscard]] bool start_viewer_recorder(viewer_recorder* r, const std::vector<std::string>& args,
                                         int from = 20);

// Ends the viewer's side of the channel (end of stream for the recorder).
void close_client(relay_run* run);

// Waits for the recorder to end; returns its status (-1 on time-out) and its standard error.
int finish_relay(relay_run* run, std::string* err, int timeout_ms = 10000);

// Sends bytes one way and checks they arrive unchanged on the other side.
testing::AssertionResult server_says(relay_run* run, std::string_view bytes);
testing::AssertionResult client_says(relay_run* run, std::string_view bytes);

// ---- RFB pieces ------------------------------------------------------------------------------

std::string server_init(std::uint16_t width, std::uint16_t height, std::string_view name);

// A 3.3 session with no authentication up to the end of ServerInit, checked in both directions.
testing::AssertionResult plain_handshake(relay_run* run, std::string_view name = "desk",
                                         std::uint16_t width = 64, std::uint16_t height = 48);
// The preamble such a handshake leaves in the file, header included.
std::string plain_preamble(std::string_view name = "desk", std::uint16_t width = 64,
                           std::uint16_t height = 48);

// ---- session files ---------------------------------------------------------------------------

struct parsed_block {
    std::string data;
    std::uint32_t ms = 0;
};

struct parsed_session {
    std::string header;
    std::vector<parsed_block> blocks; // the closing block not included
    bool closed = false;              // a closing block ends the file exactly
    std::uint32_t closing_ms = 0;
    bool whole = true; // no cut-off block, nothing after the closing block
};

parsed_session parse_session(std::string_view bytes);
