#include "fbs/fbs.h"
#include "record/record.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr std::size_t version_size = 12;
constexpr std::size_t challenge_size = 16;
constexpr std::size_t server_init_size = 24;

// What the file says about security, whatever the live session used: type 1, no authentication.
constexpr unsigned char security_word_none[4] = {0, 0, 0, 1};
constexpr unsigned char security_list_none[2] = {1, 1};

constexpr char shared_version[] = "RFB 003.003\n";
constexpr unsigned char shared_client_init = 's';
// Hextile, CoRRE, RRE, CopyRect, Raw: what the file's readers decode, best first.
constexpr unsigned char shared_encodings[24] = {2, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 4,
                                                0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};

[[noreturn]] void handshake_failed(const char* message)
{
    std::fputs(message, stderr);
    std::fputs("Error during authentication\n", stderr);
    std::exit(1);
}

void read_or_fail(int fd, void* buffer, std::size_t n, const char* message)
{
    if (read_exact(fd, buffer, n) != 0)
        handshake_failed(message);
}

void relay_or_fail(int from, int to, void* buffer, std::size_t n, const char* message)
{
    read_or_fail(from, buffer, n, message);
    write_all(to, buffer, n);
}

int printable_length(std::uint32_t length)
{
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

// Of a server's reason, this much is held to be shown; the rest is read, passed on and dropped
// as it comes, so that the length a server announces costs no memory.
constexpr std::size_t reason_held_max = 64 * 1024;
// Longer names are passed on as they arrive instead of being held whole first.
constexpr std::size_t name_held_max = 64 * 1024;

struct reason_text {
    std::uint32_t length = 0;
    std::size_t held = 0;
    unsigned char text[reason_held_max];
};

int shown_length(const reason_text& reason)
{
    return printable_length(static_cast<std::uint32_t>(reason.held));
}

// A reason string: u32 length and text. With a viewer to pass it on to (to >= 0), the viewer
// gets the length word and the text unchanged.
void read_reason(int server, int to, reason_text* reason)
{
    unsigned char word[4];
    read_or_fail(server, word, 4, "Can't read server reason length\n");
    reason->length = load_u32_be(word);
    reason->held = reason->length < reason_held_max ? reason->length : reason_held_max;
    read_or_fail(server, reason->text, reason->held, "Can't read server reason\n");
    if (to >= 0) {
        write_all(to, word, 4);
        write_all(to, reason->text, reason->held);
    }
    std::uint32_t left = reason->length - static_cast<std::uint32_t>(reason->held);
    unsigned char piece[4096];
    while (left > 0) {
        const std::size_t n = left < sizeof piece ? left : sizeof piece;
        read_or_fail(server, piece, n, "Can't read server reason\n");
        if (to >= 0)
            write_all(to, piece, n);
        left -= static_cast<std::uint32_t>(n);
    }
}

// The server refused the connection; the client learns of it when the server closes.
[[noreturn]] void refused(int server)
{
    reason_text reason;
    read_reason(server, -1, &reason);
    std::fprintf(stderr, "Connection failed: %.*s\n", shown_length(reason),
                 reinterpret_cast<const char*>(reason.text));
    handshake_failed("");
}

// A 3.8 viewer waits for the reason that follows a failed SecurityResult, and after it no
// ClientInit comes: pass the reason on and let the caller end the recording.
void relay_failure_reason(recording* r)
{
    reason_text reason;
    read_reason(r->server, r->client.out, &reason);
    std::fprintf(stderr, "Authentication failed: %.*s\n", shown_length(reason),
                 reinterpret_cast<const char*>(reason.text));
    std::fputs("Error during authentication\n", stderr);
}

bool all_security(const recording* r)
{
    return r->options != nullptr && r->options->all_security;
}

// With --all-security a server that stops before the session has started leaves no file, as
// a refused authentication does. A server that refuses a password by closing the connection
// after a SecurityResult that reads as success (wayvnc 0.5 does) ends up here too.
[[noreturn]] void server_init_ended(recording* r)
{
    session_never_started(r,
                          "%s: closed the connection during the ServerInit, after the security "
                          "handshake\n",
                          server_label(r));
}

void read_server_init(recording* r, void* buffer, std::size_t n, const char* message)
{
    if (read_exact(r->server, buffer, n) == 0)
        return;
    if (all_security(r))
        server_init_ended(r);
    handshake_failed(message);
}

struct server_init_messages {
    const char* init;
    const char* name;
};

constexpr server_init_messages relay_messages = {"Can't read ServerInitialization\n",
                                                 "Can't read server desktop name\n"};
// The shared mode says only that the handshake failed.
constexpr server_init_messages shared_messages = {"", ""};

// ServerInit: the fixed part, then a name of the length it announces. Records both and keeps
// the framebuffer size; the client, if any, gets them too. A name that fits is read whole
// before anything is passed on; a longer one is passed on and recorded piece by piece, and if
// the server stops in it, the file is cut back to what it held before ServerInit.
void relay_server_init(recording* r, const server_init_messages& messages)
{
    unsigned char init[server_init_size];
    read_server_init(r, init, sizeof init, messages.init);
    const std::uint32_t name_length = load_u32_be(init + 20);
    unsigned char name[name_held_max];
    const std::size_t held = name_length < name_held_max ? name_length : name_held_max;
    read_server_init(r, name, held, messages.name);
    const std::uint64_t file_before = r->events ? 0 : output_length(&r->writer);
    if (r->client.out >= 0) {
        write_all(r->client.out, init, sizeof init);
        write_all(r->client.out, name, held);
    }
    if (!r->events) {
        record_block(r, init, sizeof init, 0, 0);
        if (name_length > 0) {
            write_block_start(r->file, name_length);
            std::fwrite(name, 1, held, r->file);
        }
    }
    std::uint32_t left = name_length - static_cast<std::uint32_t>(held);
    while (left > 0) {
        const std::size_t n = left < sizeof name ? left : sizeof name;
        if (read_exact(r->server, name, n) != 0) {
            if (all_security(r))
                server_init_ended(r);
            if (!r->events)
                cut_output(&r->writer, file_before);
            handshake_failed(messages.name);
        }
        if (r->client.out >= 0)
            write_all(r->client.out, name, n);
        if (!r->events)
            std::fwrite(name, 1, n, r->file);
        left -= static_cast<std::uint32_t>(n);
    }
    if (!r->events && name_length > 0) {
        write_block_end(r->file, name_length, 0, 0);
        check_output(r);
    }
    r->width = load_u16_be(init);
    r->height = load_u16_be(init + 2);
}

} // namespace

bool relay_handshake(recording* r)
{
    int server = r->server;
    int client_in = r->client.in;
    int client_out = r->client.out;
    unsigned char version[version_size];
    relay_or_fail(server, client_out, version, version_size, "Can't read server ProtocolVersion\n");
    relay_or_fail(client_in, server, version, version_size, "Can't read client ProtocolVersion\n");
    if (!r->events)
        record_block(r, version, version_size, 0, 0);

    // The client's last minor digit picks the scheme, as the server reads it too: 3.7 and later
    // offer a list, everything else (3.3, and 3.4 to 3.6 that no release defines) a type word.
    const unsigned char d = version[10];
    std::uint32_t type = 0;
    if (d < '7') {
        unsigned char word[4];
        relay_or_fail(server, client_out, word, 4, "Can't read server authentication start\n");
        // The preamble reader takes the type-word layout only for '3'; give the others the
        // list layout so the file reads back.
        if (!r->events) {
            if (d == '3')
                record_block(r, security_word_none, sizeof security_word_none, 0, 0);
            else
                record_block(r, security_list_none, sizeof security_list_none, 0, 0);
        }
        type = load_u32_be(word);
        if (type == security_invalid)
            refused(server);
    } else {
        unsigned char list[1 + 255];
        read_or_fail(server, list, 1, "Can't read server authentication start\n");
        const std::size_t count = list[0];
        if (count == 0)
            refused(server);
        read_or_fail(server, list + 1, count, "Can't read server auth type list\n");
        write_all(client_out, list, count + 1);
        unsigned char chosen[1];
        relay_or_fail(client_in, server, chosen, 1, "Can't read client auth type\n");
        if (!r->events)
            record_block(r, security_list_none, sizeof security_list_none, 0, 0);
        type = chosen[0];
    }

    // With --all-security, VeNCrypt and Tight wrap one of the plain authentications; those
    // servers send a SecurityResult for each of them, None included.
    bool result_always = false;
    bool tight = false;
    if (r->options->all_security && d >= '7' &&
        (type == security_vencrypt || type == security_tight)) {
        tight = type == security_tight;
        type = tight ? relay_tight_security(r) : relay_vencrypt(r);
        server = r->server;
        client_in = r->client.in;
        client_out = r->client.out;
        result_always = true;
    }

    bool result_read = false;
    unsigned char result[4] = {0, 0, 0, 0};
    if (type == vencrypt_plain) {
        relay_plain_credentials(r);
        relay_or_fail(server, client_out, result, 4, "Can't read server auth response\n");
        result_read = true;
    } else if (type == security_none && (d >= '8' || result_always)) {
        relay_or_fail(server, client_out, result, 4, "Can't read server auth response\n");
        result_read = true;
    } else if (type == security_vnc_authentication) {
        unsigned char challenge[challenge_size];
        relay_or_fail(server, client_out, challenge, challenge_size,
                      "Can't read server challenge\n");
        relay_or_fail(client_in, server, challenge, challenge_size, "Can't read client response\n");
        relay_or_fail(server, client_out, result, 4, "Can't read server auth response\n");
        result_read = true;
    } else if (type > 2) {
        std::fprintf(stderr, "Authentication type %d not understood\n", static_cast<int>(type));
    }
    if (result_read && d >= '8' && load_u32_be(result) != 0) {
        relay_failure_reason(r);
        return false;
    }

    unsigned char shared_flag[1];
    relay_or_fail(client_in, server, shared_flag, 1, "Can't read client shared-session flag\n");
    relay_server_init(r, relay_messages);
    if (tight)
        relay_tight_capabilities(r);
    return true;
}

void shared_handshake(recording* r)
{
    unsigned char version[version_size];
    if (r->options->all_security)
        read_step(r, r->server, version, version_size, server_label(r), "ProtocolVersion");
    else
        read_or_fail(r->server, version, version_size, "");
    // With --all-security the recorder speaks the list-based handshake of 3.7 and 3.8 to a
    // server that offers one; the file still reads as a 3.3 session without security, which
    // is what the stream after the handshake follows either way.
    const char minor = r->options->all_security ? list_handshake_minor(version) : 0;
    // This client speaks 3.3 only; a newer server's version is recorded as 3.3, which is what
    // the rest of the stream then follows.
    if (version[6] > '3' || version[10] >= '4') {
        version[6] = '3';
        version[10] = '3';
    }
    record_block(r, version, version_size, 0, 0);
    if (minor != 0) {
        char spoken[version_size + 1];
        std::snprintf(spoken, sizeof spoken, "RFB 003.00%c\n", minor);
        write_all(r->server, spoken, version_size);
        record_block(r, security_word_none, sizeof security_word_none, 0, 0);
        negotiate_security_list(r, minor);
    } else {
        write_all(r->server, shared_version, version_size);
        unsigned char word[4];
        read_or_fail(r->server, word, 4, "");
        record_block(r, security_word_none, sizeof security_word_none, 0, 0);
        if (r->authenticate)
            authenticate_shared(r, load_u32_be(word));
        else if (load_u32_be(word) != 1)
            handshake_failed("dorvane compiled without libvncauth: can't authenticate!\n");
    }

    const int server = r->server;
    if (r->options->all_security)
        write_step(r, server, &shared_client_init, 1, server_label(r), "ClientInit");
    else
        write_all(server, &shared_client_init, 1);
    relay_server_init(r, shared_messages);
    write_all(server, shared_encodings, sizeof shared_encodings);

    auto& q = r->update_request;
    q = {3, 1, 0, 0, 0, 0};
    q[6] = static_cast<unsigned char>(r->width >> 8);
    q[7] = static_cast<unsigned char>(r->width);
    q[8] = static_cast<unsigned char>(r->height >> 8);
    q[9] = static_cast<unsigned char>(r->height);
    write_all(server, q.data(), q.size());
}
