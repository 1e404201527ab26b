// Record: relay a live session and write it into a session file or an event log.
#pragma once

#include "cli/cli.h"
#include "rfb/rfb.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <csignal>
#include <cstdio>
#include <span>

// The whole record action; returns the exit status.
int record_session(const proxy_options& options, const sockaddr_in& server, client_endpoint client);

// ---- input event log (--type=events) --------------------------------------------------------

inline constexpr std::size_t event_line_max = 64;

struct event_log {
    client_message_assembler assembler;
    bool header_written = false;
    char pending_line[event_line_max] = {};
    std::uint32_t pending_key = 0;
    timeval last_write{};
    timeval log_start{};
    int last_marker = 0;
    std::uint8_t last_buttons = 0;
    std::uint16_t last_x = 0;
    std::uint16_t last_y = 0;
};

// Feeds one chunk of client bytes, as read, at the wall-clock time now; a message type of 7 or
// more prints "Protocol error\n" and ends the process with status 1.
void log_client_chunk_at(event_log* log, std::span<const unsigned char> bytes, std::FILE* file,
                         timeval now);
// log_client_chunk_at with the current time.
void log_client_chunk(event_log* log, std::span<const unsigned char> bytes, std::FILE* file);
// At the end of the session: writes the line still pending, with its delay up to now.
void finish_event_log(event_log* log, std::FILE* file, timeval now);
