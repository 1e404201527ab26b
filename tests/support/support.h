// Shared test support: running the program and peers, loopback sockets, session-file fixtures.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- processes --------------------------------------------------------------------------

// Path of the built program (from the build, or $DORVANE_BINARY).
std::string dorvane_binary();

struct run_result {
    int status = -1;        // exit status, or 128 + signal number
    bool timed_out = false; // killed after the time limit
    std::string out;
    std::string err;
};

// Runs argv[0] (searched in PATH) with the arguments, feeds input on standard input, and waits
// at most timeout_ms, capturing both outputs. env adds or replaces "NAME=value" entries.
run_result run_program(const std::vector<std::string>& argv, std::string_view input = {},
                       int timeout_ms = 20000, const std::vector<std::string>& env = {});
// run_program with the built dorvane as argv[0].
run_result run_dorvane(const std::vector<std::string>& args, std::string_view input = {},
                       int timeout_ms = 20000, const std::vector<std::string>& env = {});

struct spawn_options {
    bool pipe_in = false;  // else /dev/null
    bool pipe_out = false; // else /dev/null (or inherit with inherit_out)
    bool pipe_err = false; // else /dev/null
    bool inherit_err = false;
    std::vector<std::string> env; // extra "NAME=value" entries
    std::string stdin_file;       // open this file as standard input instead
    std::string stdout_file;      // write standard output to this file instead
    std::vector<int> fds;         // given to the process as its descriptors 3, 4, ...
};

// A started process that is always stopped, by its own id, when the record goes away.
struct peer_process {
    pid_t pid = -1;
    int in = -1;  // our end of its standard input, when piped
    int out = -1; // our end of its standard output, when piped
    int err = -1; // our end of its standard error, when piped
    int status = -1;

    peer_process() = default;
    peer_process(const peer_process&) = delete;
    peer_process& operator=(const peer_process&) = delete;
    peer_process(peer_process&& other) noexcept;
    peer_process& operator=(peer_process&& other) noexcept;
    ~peer_process();
};

peer_process spawn_process(const std::vector<std::string>& argv, const spawn_options& opts = {});
peer_process spawn_dorvane(const std::vector<std::string>& args, const spawn_options& opts = {});
// Waits up to timeout_ms for the process to end; returns its status (as run_result::status),
// or -1 if it is still running.
int wait_process(peer_process* p, int timeout_ms);
// Sends sig, waits up to timeout_ms, then SIGKILL; closes our pipe ends; returns the status.
int stop_process(peer_process* p, int sig = 15, int timeout_ms = 5000);
bool process_running(peer_process* p);
// Reads what arrives on fd until end of stream or timeout_ms passes.
std::string read_until_eof(int fd, int timeout_ms);

// Finds a program in PATH.
bool have_program(const std::string& name);

// A missing peer skips the test, or fails it when CI is set.
#define REQUIRE_PEER(name)                                                                         \
    do {                                                                                           \
        if (!have_program(name)) {                                                                 \
            if (std::getenv("CI") != nullptr)                                                      \
                FAIL() << "peer program " << (name) << " is missing";                              \
            else                                                                                   \
                GTEST_SKIP() << "peer program " << (name) << " is missing";                        \
        }                                                                                          \
    } while (0)

// ---- loopback sockets ---------------------------------------------------------------------

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_tcp_port();
// A display number n with 5900 + n free and no X server socket, from `from` upward.
int free_display(int from = 20);
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms = 10000);
// Whether a socket listens on the port, read from the kernel's table without connecting, so
// that a program accepting exactly one connection keeps it for its real peer.
bool port_listening(int port);
bool wait_listening(int port, int timeout_ms = 10000);
// Connects to 127.0.0.1:port, retrying until timeout_ms; -1 on failure.
int connect_loopback(int port, int timeout_ms = 10000);
// The same to another local IPv4 address, such as 127.0.0.2.
int connect_within(const char* address, int port, int timeout_ms);
// Listens on 127.0.0.1:port (0 picks one, stored back into *port); -1 on failure.
int listen_loopback(int* port);
// Accepts one connection within timeout_ms; -1 on time-out.
int accept_within(int listener, int timeout_ms);
// Reads exactly n bytes within timeout_ms; returns what arrived (shorter on EOF or time-out).
std::string read_bytes(int fd, std::size_t n, int timeout_ms = 10000);
// Reads whatever arrives within timeout_ms (stops early at end of stream).
std::string read_for(int fd, int timeout_ms);
// True when fd reaches end of stream (or an error) within timeout_ms, discarding data.
bool wait_eof(int fd, int timeout_ms);
bool write_bytes(int fd, std::string_view bytes);
void close_fd(int* fd);

// ---- bytes and files ------------------------------------------------------------------------

std::string be16(std::uint32_t v);
std::string be32(std::uint32_t v);
std::string hex(std::string_view bytes); // "01 ab ..." for failure messages

// A unique path under the test temporary directory.
std::string temp_path(const std::string& name);
void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

// Session files built byte by byte.
struct fbs_builder {
    std::string bytes;
};
fbs_builder fbs_file(int minor = 1); // the 12-byte header
void add_block(fbs_builder* f, std::string_view data, std::uint32_t ms = 0);
void add_closing_block(fbs_builder* f, std::uint32_t ms);

// 16-byte PIXEL_FORMATs.
std::string pixel_format_bytes(int bpp, int depth, bool big_endian, bool true_colour, int rmax,
                               int gmax, int bmax, int rshift, int gshift, int bshift);
std::string format_rgb888_le(); // 32 bpp, depth 24, little-endian, shifts 16/8/0
std::string format_rgb565_le(); // 16 bpp, depth 16, little-endian, 31/63/31 at 11/5/0

// A preamble as this program records it: version block, security block, ServerInit, name.
// version "RFB 003.003\n" records 00 00 00 01; others record 01 01.
void add_preamble(fbs_builder* f, std::uint16_t width, std::uint16_t height,
                  const std::string& format16, const std::string& name = "",
                  const std::string& version = "RFB 003.003\n");
