// Command line and dispatch: the top, which calls every action.
#pragma once

#include "io/io.h"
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

struct proxy_options {
    char action = 0; // 'p', 'r' or 'x'
    bool loop = false;
    bool use_stdio = false;
    bool date = false;
    bool shared = false;
    char capture_type = 0; // 's', 'e', or 0 (taken as 's')
    const char* server = nullptr;
    const char* display = nullptr;
    const framerate_row* framerate = &framerate_table[0];
    std::uint32_t pause_key = 0;
    std::uint32_t cycle_key = 0;
    const char** files = nullptr; // file_count entries, then a nullptr
    int file_count = 0;

    // Long options beyond the original command line; each keeps its default unless given.
    char info_format = 0;            // --info: 't' text, 'j' JSON (action 'i')
    bool all_encodings = false;      // --all-encodings
    bool all_messages = false;       // --all-messages
    const char* auth_file = nullptr; // --auth-file=FILE
    const char* input_log = nullptr; // --input-log=FILE, the last one given
    const char* input_logs[64] = {}; //   every one, in order (export: one per file)
    int input_log_count = 0;
    bool pointer = false;             // --pointer
    bool has_pixel_format = false;    // --pixel-format=FORMAT
    pixel_format forced_format;       //   its parsed value
    std::uint16_t geometry_width = 0; // --geometry=WxH; 0 when not given
    std::uint16_t geometry_height = 0;
    const char* video_file = nullptr; // --video=FILE
    double speed = 1.0;               // --speed=F
    double idle_limit_ms = -1;        // --idle-limit=T; negative when not given
    double begin_ms = 0;              // --begin=T
    double until_ms = -1;             // --until=T; negative when not given
    const char* begin_text = nullptr; // --begin as given, for messages
    const char* until_text = nullptr; // --until as given
    bool progress = false;            // --progress
    const char* bind_text = nullptr;  // --bind=ADDRESS as given
    in_addr bind_address{};           //   its resolved value; INADDR_ANY is 0
    bool sync = false;                // --sync
};

void print_version();
[[noreturn]] void print_usage(const char* invocation_name);

// Values of the long options beyond the original command line. Each returns false for a value it
// cannot take; the caller names the option and the value in its message.
[[nodiscard]] bool parse_time_value(const char* text, double* ms);
[[nodiscard]] bool parse_speed_value(const char* text, double* speed);
[[nodiscard]] bool parse_geometry_value(const char* text, std::uint16_t* width,
                                        std::uint16_t* height);
[[nodiscard]] bool parse_pixel_format_value(const char* text, pixel_format* format);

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

// The whole program: options, validation, dispatch. Returns the exit status.
int dorvane_main(int argc, char** argv);

client_endpoint select_client_endpoint(const proxy_options& options, const char* invocation_name);
