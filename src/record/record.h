// Record: relay a live session and write it into a session file or an event log.
#pragma once

#include "io/io.h"
#include "rfb/rfb.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

// The whole record action; returns the exit status.
// What the command line asks of the record action.
struct record_settings {
    const char* file = nullptr;   // the session file, or the event log with events
    const char* server = nullptr; // --server as given, for messages
    bool use_stdio = false;       // -c: the viewer is on standard input and output
    bool date = false;            // -d
    bool shared = false;          // -s
    bool events = false;          // --type=events
    bool all_messages = false;
    const char* auth_file = nullptr;
    const char* input_log = nullptr;
    bool sync = false;
    bool all_security = false;       // --all-security: VeNCrypt (TLS) and Tight security
    const char* x509_cert = nullptr; // the certificate shown to viewers, PEM
    const char* x509_key = nullptr;  // its private key, PEM
    const char* x509_ca = nullptr;   // what the server's certificate is verified against, PEM
    const char* auth_user = nullptr; // the user name of VeNCrypt's Plain, alone
};

int record_session(const record_settings& options, const sockaddr_in& server,
                   client_endpoint client);

// ---- handshake relay and relay loop -----------------------------------------------------------

// One server read fills at most all of it; it first holds the dated file name.
inline constexpr std::size_t relay_buffer_size = 65535;
// The most client bytes one read takes, to be forwarded in one write.
inline constexpr std::size_t client_read_max = 64 * 1024;
inline constexpr std::size_t update_request_size = 10;

// 0 running, 1 stop requested, 2 server connection half-closed.
extern volatile std::sig_atomic_t stop_state;

// SIGINT and SIGTERM: the first asks for an orderly stop, the second ends the process.
void on_stop_signal(int signal_number);

// The password of VNC Authentication: at most 8 bytes, zero after them.
inline constexpr std::size_t vnc_password_size = 8;
inline constexpr std::size_t vnc_challenge_size = 16;

struct vnc_password {
    std::array<unsigned char, vnc_password_size> bytes{};
};
// The whole password of --auth-file for VeNCrypt's Plain authentication (--auth-user), which
// takes a password of any length where VNC Authentication takes 8 characters.
inline constexpr std::size_t plain_password_max = 64;
struct plain_password {
    std::array<unsigned char, plain_password_max> bytes{};
    std::size_t size = 0;
};
struct input_log;

// ---- the output file's writer ------------------------------------------------------------

// The queue between the relay and the thread that writes the file; the relay waits only once
// this much is still unwritten.
inline constexpr std::size_t output_queue_size = 2 * 1024 * 1024;
// The most one pass of the relay loop writes: a block of one server read, or the event-log
// lines of one client chunk.
inline constexpr std::size_t pass_output_max = 65535 + 1024;

// The output file and the thread that writes it. The main thread writes through `stream`; its
// bytes go into the queue, and the thread writes them to the file as they come (and, with
// --sync, calls fsync at least every half second). Only the queue and what describes it are
// shared, under `lock`.
struct file_writer {
    std::FILE* stream = nullptr; // what the recorder writes to
    std::FILE* file = nullptr;   // the file itself, opened "wb"; written by its descriptor only
    int fd = -1;
    bool sync = false;
    std::thread thread;
    file_writer* next_running = nullptr;

    std::mutex lock;
    std::condition_variable changed; // bytes queued, bytes written, or closing
    unsigned char* queue = nullptr;
    std::size_t capacity = 0;
    std::size_t head = 0; // the oldest unwritten byte
    std::size_t used = 0;
    bool closing = false;
    int error = 0; // errno of the first failed write or fsync; later bytes are dropped
    std::uint64_t handed_over = 0; // bytes the stream has passed on; the main thread's
};

// Opens the file like fopen(path, "wb") and starts its thread; returns the stream to write to,
// or nullptr with errno set when the file cannot be opened.
std::FILE* open_output(file_writer* w, const char* path, bool sync);
// errno of the first failed write to the file so far, 0 while there is none.
int output_error(file_writer* w);
// Waits until n more bytes fit in the queue, letting the signals of `waiting` in meanwhile.
void wait_for_output_room(file_writer* w, std::size_t n, const sigset_t* waiting);
// How long the file is once everything written to the stream so far has reached it.
std::uint64_t output_length(file_writer* w);
// Writes out what is queued, ends the thread and cuts a regular file back to length bytes: a
// block that cannot be finished goes, leaving the file whole up to the one before it.
void cut_output(file_writer* w, std::uint64_t length);
// Writes out what is queued, ends the thread and closes the file; 0, or -1 with errno of the
// first failure.
int close_output(file_writer* w);

// ---- TLS and the security types of --all-security ------------------------------------------

// How one leg's TLS is set up.
struct tls_plan {
    bool as_server = false;          // the recorder is TLS's server: the viewer's leg
    bool x509 = false;               // certificates; else anonymous key exchange
    const char* cert_file = nullptr; // towards the viewer, with x509
    const char* key_file = nullptr;
    const char* ca_file = nullptr; // towards the server, with x509
    const char* host = "";         // the server's name its certificate must carry
};

// One leg's TLS session; its inner bytes travel through tls_descriptor.
struct tls_leg;

// Runs the TLS handshake on a peer's connection (in and out differ for standard input and
// output). Returns the leg, or nullptr after a message naming the peer and what failed.
[[nodiscard]] tls_leg* start_tls(int in, int out, const tls_plan& plan, const char* peer);
// The descriptor that reads and writes the session's inner bytes, like the connection would.
int tls_descriptor(const tls_leg* leg);
// Sends what is written, closes the session and frees the leg; nullptr is ignored.
void end_tls(tls_leg* leg);

// VeNCrypt's subtypes: the inner authentication and the kind of TLS.
inline constexpr std::uint32_t vencrypt_plain = 256;
inline constexpr std::uint32_t vencrypt_tls_none = 257;
inline constexpr std::uint32_t vencrypt_tls_vnc = 258;
inline constexpr std::uint32_t vencrypt_tls_plain = 259;
inline constexpr std::uint32_t vencrypt_x509_none = 260;
inline constexpr std::uint32_t vencrypt_x509_vnc = 261;
inline constexpr std::uint32_t vencrypt_x509_plain = 262;

struct recording {
    const record_settings* options = nullptr;
    const char* path = nullptr; // the output's name as opened
    bool shared = false;
    bool events = false; // --type=events: an event log, no header and no blocks
    int server = -1;
    client_endpoint client;
    std::FILE* file = nullptr; // the stream of `writer`
    file_writer writer;
    unsigned char* relay_buffer = nullptr;
    bool output_failed = false; // a write to the output failed and has been reported
    bool announced = false;     // the recording notice is out: failures may be reported now
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::array<unsigned char, update_request_size> update_request{};
    bool authenticate = false;     // --auth-file: answer VNC Authentication with password
    vnc_password password;         // wiped once the handshake is past it
    plain_password plain;          // with --auth-user; wiped with password
    input_log* input = nullptr;    // --input-log: the viewer's input beside the screen
    tls_leg* server_tls = nullptr; // with VeNCrypt: `server` is its descriptor
    tls_leg* client_tls = nullptr; // the same for the viewer's `client`
    int server_socket = -1;        // the server's connection under server_tls
    int client_socket = -1;        // the viewer's connection under client_tls (not with -c)
    char server_label[300] = {};   // "server HOST:DISPLAY", for messages
    char server_host[256] = {};    // the host part, for the server's certificate
};

// Writes one block of the session file; a failed write is reported once and recording goes on.
void record_block(recording* r, const void* data, std::size_t length, long seconds,
                  long microseconds);
// Hands what was written to the writer's thread and reports the first failed write to the
// file, once it is known.
void check_output(recording* r);

// Relays the handshake between client and server, writing the preamble. Returns false when a
// failed authentication has been relayed and the recording must end with status 1.
[[nodiscard]] bool relay_handshake(recording* r);
// Performs the handshake as the server's own client and sends the first update request.
void shared_handshake(recording* r);

// ---- VNC Authentication in the shared mode (--auth-file) -------------------------------------

// Reads the password of --auth-file: the file that vncpasswd writes, or else the first line of
// a text file, or of standard input for "-". Warns about a file that others than its owner can
// read and about a line cut to 8 characters; reports a failure and returns false. With plain,
// the whole line goes there too (up to plain_password_max), and only a line cut to that is
// warned about.
[[nodiscard]] bool read_auth_file(const char* path, vnc_password* password,
                                  plain_password* plain = nullptr);
// Whether a whole file's bytes are vncpasswd's stored form: 8 bytes (16 with a view-only
// password after them), not ending in a newline, and either holding a byte that is not
// printable ASCII or decoding to a printable password.
[[nodiscard]] bool is_vncpasswd_file(std::span<const unsigned char> content);
// The password that vncpasswd stored, up to its first zero byte.
vnc_password decode_vncpasswd(std::span<const unsigned char, vnc_password_size> stored);
// The DES answer of VNC Authentication to the server's challenge.
void vnc_auth_response(const vnc_password& password,
                       std::span<const unsigned char, vnc_challenge_size> challenge,
                       std::span<unsigned char, vnc_challenge_size> response);
// Answers the server's security type word of the shared mode's 3.3 handshake: returns once the
// server has accepted (or asked for no authentication), else reports what the server said,
// removes the recording and ends the process with status 1.
void authenticate_shared(recording* r, std::uint32_t type);

// Ends a session that never started: wipes the password, removes the file, prints "Error
// during authentication" and exits with status 1.
[[noreturn]] void abandon_session(recording* r);

// The viewer chose VeNCrypt: negotiates it with both sides and starts TLS on both legs, after
// which r->server and r->client carry the inner bytes. Returns the inner authentication both
// sides then speak: 1 None, 2 VNC Authentication, vencrypt_plain.
std::uint32_t relay_vencrypt(recording* r);
// The shared mode chose VeNCrypt: the same as the server's client, with its own
// authentication inside (--auth-file, --auth-user). Returns once the inner authentication has
// been sent; the SecurityResult is the caller's.
void vencrypt_client(recording* r);
// The minor version digit ('7' or '8') of the list-based handshake the shared mode speaks to a
// server of this ProtocolVersion, or 0 for the 3.3 handshake.
char list_handshake_minor(const unsigned char* version);
// With VeNCrypt's Plain inside TLS: relays the viewer's user name and password to the server,
// leaving no copy in memory.
void relay_plain_credentials(recording* r);
// VNC Authentication in the shared mode's list handshake: answers the server's challenge with
// the password of --auth-file; the SecurityResult is the caller's.
void answer_vnc_challenge(recording* r);
// The label "server HOST:DISPLAY" that messages about the server begin with.
const char* server_label(recording* r);
// A message (printf format) and abandon_session.
[[noreturn, gnu::format(printf, 2, 3)]] void session_never_started(recording* r, const char* format,
                                                                   ...);
// Reads exactly n bytes from fd, or ends the session saying who closed during which step.
void read_step(recording* r, int fd, void* buffer, std::size_t n, const char* who,
               const char* step);
// Writes n bytes to fd, or ends the session saying who closed during which step.
void write_step(recording* r, int fd, const void* buffer, std::size_t n, const char* who,
                const char* step);
// The shared mode's handshake of RFB 3.7 and 3.8 (--all-security): the security list, the
// choice among it and the SecurityResult with its reason.
void negotiate_security_list(recording* r, char minor);
// The viewer chose Tight security: relays its tunnel and authentication capabilities and the
// chosen authentication. Returns that authentication: 1 None or 2 VNC Authentication.
std::uint32_t relay_tight_security(recording* r);
// After ServerInit of a Tight session: relays the server's interaction capabilities to the
// viewer without recording them, as a file's readers know nothing of them.
void relay_tight_capabilities(recording* r);

// Relays until one side ends the session, then ends the record action; returns the exit status.
int relay_loop(recording* r);
// The end steps after the closing block: buffer, server, output, client. Returns the exit
// status, 1 if a write to the output failed.
int end_recording(recording* r, bool failed);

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
    // Beside a screen recording: the file's name and its time base, told in a line after the
    // header so that the log can be lined up with the recording.
    const char* screen_name = nullptr;
    timeval screen_start{};
};

// Feeds one chunk of client bytes, as read, at the wall-clock time now. Returns false, having
// written nothing for the offending message, when the assembler meets a protocol error.
[[nodiscard]] bool event_log_chunk(event_log* log, std::span<const unsigned char> bytes,
                                   std::FILE* file, timeval now);
// Feeds one chunk of client bytes, as read, at the wall-clock time now; a message type of 7 or
// more prints "Protocol error\n" and ends the process with status 1.
void log_client_chunk_at(event_log* log, std::span<const unsigned char> bytes, std::FILE* file,
                         timeval now);
// log_client_chunk_at with the current time.
void log_client_chunk(event_log* log, std::span<const unsigned char> bytes, std::FILE* file);
// At the end of the session: writes the line still pending, with its delay up to now.
void finish_event_log(event_log* log, std::FILE* file, timeval now);

// ---- input log beside the screen recording (--input-log) -------------------------------------

// The viewer's input as an event log, written while the screen is recorded.
struct input_log {
    event_log log;
    std::FILE* file = nullptr;   // nullptr without the option, and once the log has ended
    char* path = nullptr;        // the name opened: the option's, with the session's date suffix
    bool failed = false;         // a write failed, or a protocol error ended the log early
    char* screen_name = nullptr; // the session file's name, without its folders
};

// Opens the --input-log file, if the options name one, with the date suffix of the session file
// ("" or "-%Y%m%d-%H%M%S") appended; ends the process with status 1 when it cannot be created.
void open_input_log(input_log* in, const record_settings& options, const char* session_name,
                    const char* date_suffix);
// The session's first server read, the time base of its blocks.
void input_log_screen_start(input_log* in, timeval start);
// Hands one chunk of the viewer's bytes to the input log, as --type=events would log them. A
// protocol error ends the input log only: its last line says so, and the recording goes on.
void log_input_chunk(input_log* in, std::span<const unsigned char> bytes);
// Writes the line still pending and closes the input log, if one is open; returns false if
// anything about it failed (a write, the close, or a protocol error that ended it early).
[[nodiscard]] bool close_input_log(input_log* in);
