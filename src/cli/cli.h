// Command line and dispatch: the top, which calls every action.
#pragma once

#include "cli/values.h"
#include "export/export.h"
#include "io/io.h"
#include "playback/playback.h"
#include "record/record.h"
#include "rfb/rfb.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

struct framerate_row {
    const char* name = nullptr; // nullptr marks the custom row
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
};

// Searched in order by name; the last row has no name and receives "m/n" values.
inline constexpr int framerate_rows = 4;
extern framerate_row framerate_table[framerate_rows];

inline constexpr const char* program_version = "1.1.1";

// The command line, read. The parser fills each action's settings record as it meets the
// options, so that an option shared by two actions lands in both; run_action hands the one of
// the chosen action on.
struct proxy_options {
    char action = 0;      // 'p', 'r', 'x' or 'i'
    char info_format = 0; // --info: 't' text, 'j' JSON
    bool use_stdio = false;
    char capture_type = 0; // 's', 'e', or 0 (taken as 's')
    const char* display = nullptr;
    const framerate_row* framerate = &framerate_table[0];
    const char** files = nullptr; // file_count entries, then a nullptr
    int file_count = 0;
    in_addr bind_address{}; // --bind, resolved; INADDR_ANY is 0

    record_settings recording;
    playback_settings playing;
    export_settings exporting;
};

void print_version();
[[noreturn]] void print_usage(const char* invocation_name);

// Resolves "[host]:display"; prints the usage text or the lookup error and exits on failure.
sockaddr_in parse_server_spec(const char* text, const char* invocation_name);

// parse_command_line's result when an action is to run.
inline constexpr int parse_continue = -1;

// Reads and validates the command line into *options, defaults filled in. Prints the usage text
// and exits on a rejected command line; returns the exit status after --version, else
// parse_continue. options->files is allocated: release it with free_options.
int parse_command_line(int argc, char** argv, proxy_options* options);
void free_options(proxy_options* options);
// Runs the one action the options name; returns its exit status.
int run_action(const proxy_options& options, const char* invocation_name);
// Makes writes to a closed peer fail with EPIPE instead of killing the process.
void ignore_broken_pipe();

// Whether standard error is the socket of standard input or output, as inetd arranges it.
[[nodiscard]] bool diagnostics_reach_the_viewer();
// From here on, what the program writes to standard error goes to syslog (the daemon facility,
// identity "dorvane"), one message per line, and the descriptor itself to /dev/null.
void send_diagnostics_to_syslog();

// The whole program: options, validation, dispatch. Returns the exit status.
int dorvane_main(int argc, char** argv);

client_endpoint select_client_endpoint(const proxy_options& options, const char* invocation_name);
// The display number of the display argument; prints the usage text and exits without one.
unsigned long display_number_of(const proxy_options& options, const char* invocation_name);
