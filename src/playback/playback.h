// Playback: serve session files to one viewer as an RFB 3.3 server.
#pragma once

#include "cli/cli.h"

#include <cstdint>

// Plays the files in turn; returns the exit status (1 when a named file could not be played).
int play_files(const char* const* files, int count, client_endpoint client, std::uint32_t cycle_key,
               std::uint32_t pause_key, bool loop);
