// VNC Authentication for the shared mode (--auth-file): the password file, and the DES answer to
// the server's challenge in the 3.3 handshake.
#include "record/record.h"

#include <nettle/des.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The key with which vncpasswd obfuscates the password it stores, in VNC's byte order (its bits
// are mirrored like a password's before DES sees it). It is part of that file format, the same
// in every VNC implementation, and hides the password from a glance only.
constexpr unsigned char vncpasswd_key[vnc_password_size] = {23, 82, 107, 6, 35, 78, 88, 7};

// Enough of a file to see its first line run past the password's length and to tell whether the
// whole file is the 8-byte stored form.
constexpr std::size_t auth_file_peek = plain_password_max;

// The longest reason of a refusing server that is shown; the rest is read and dropped.
constexpr std::size_t reason_shown_max = 1024;

constexpr unsigned char mirrored_bits(unsigned char b)
{
    unsigned char m = 0;
    for (int bit = 0; bit < 8; ++bit)
        if ((b >> bit & 1) != 0)
            m = static_cast<unsigned char>(m | 0x80 >> bit);
    return m;
}
static_assert(mirrored_bits(0x01) == 0x80 && mirrored_bits(0x17) == 0xe8);

// VNC feeds DES each key byte with its bits in reverse order.
void set_vnc_key(des_ctx* ctx, const unsigned char* key)
{
    unsigned char mirrored[DES_KEY_SIZE];
    for (std::size_t i = 0; i < DES_KEY_SIZE; ++i)
        mirrored[i] = mirrored_bits(key[i]);
    // Nettle reports weak keys (an empty password is one) but still schedules them, and VNC
    // Authentication uses them like any other key.
    static_cast<void>(des_set_key(ctx, mirrored));
    explicit_bzero(mirrored, sizeof mirrored);
}

bool printable_ascii(unsigned char c)
{
    return c >= 0x20 && c <= 0x7e;
}

// What vncpasswd stores for a password typed as ASCII text: one to eight printable characters,
// zero padding after them.
bool plausible_stored_password(const vnc_password& p)
{
    std::size_t length = 0;
    while (length < vnc_password_size && p.bytes[length] != 0) {
        if (!printable_ascii(p.bytes[length]))
            return false;
        ++length;
    }
    for (std::size_t i = length; i < vnc_password_size; ++i)
        if (p.bytes[i] != 0)
            return false;
    return length > 0;
}

const char* server_name(const recording* r)
{
    return r->options != nullptr && r->options->server != nullptr ? r->options->server : "";
}

const char* auth_file_name(const recording* r)
{
    return r->options != nullptr && r->options->auth_file != nullptr ? r->options->auth_file : "";
}

// A failed authentication leaves no recording behind: the file holds only the preamble so far.
// Only the regular file that was opened is removed; a device or a pipe given as the output is
// left alone, and a file reached through a link is emptied instead of unlinking the link.
void discard_recording(recording* r)
{
    if (r->file == nullptr)
        return;
    struct stat opened {
    };
    // The recorder writes through its writer's queue: the file itself is the writer's.
    const int fd = r->writer.file != nullptr ? r->writer.fd : fileno(r->file);
    const bool regular = fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
    if (r->writer.file != nullptr)
        (void)close_output(&r->writer);
    else
        std::fclose(r->file);
    r->file = nullptr;
    if (!regular || r->path == nullptr)
        return;
    struct stat named {
    };
    if (lstat(r->path, &named) != 0)
        return;
    const bool same = named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
    if (same && unlink(r->path) == 0)
        return;
    if (stat(r->path, &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino && truncate(r->path, 0) != 0)
        std::perror(r->path);
}

[[noreturn]] void authentication_ended(recording* r)
{
    explicit_bzero(r->password.bytes.data(), r->password.bytes.size());
    explicit_bzero(r->plain.bytes.data(), r->plain.bytes.size());
    discard_recording(r);
    std::fputs("Error during authentication\n", stderr);
    std::exit(1);
}

// message names the server with its one %s.
[[gnu::format(printf, 4, 0)]] void read_or_end(recording* r, void* buffer, std::size_t n,
                                               const char* message)
{
    if (read_exact(r->server, buffer, n) != 0) {
        std::fprintf(stderr, message, server_name(r));
        authentication_ended(r);
    }
}

// The server's reason for refusing, read whole in pieces so that a huge length costs no memory;
// its start is shown with control characters masked, since it goes to the user's terminal.
[[noreturn]] void refused(recording* r)
{
    unsigned char word[4];
    read_or_end(r, word, sizeof word,
                "server %s closed the connection in the middle of its reason\n");
    std::uint32_t left = load_u32_be(word);
    char shown[reason_shown_max];
    std::size_t shown_length = 0;
    unsigned char piece[512];
    while (left > 0) {
        const std::size_t n = left < sizeof piece ? left : sizeof piece;
        read_or_end(r, piece, n, "server %s closed the connection in the middle of its reason\n");
        for (std::size_t i = 0; i < n && shown_length < sizeof shown; ++i)
            shown[shown_length++] =
                piece[i] < 0x20 || piece[i] == 0x7f ? '?' : static_cast<char>(piece[i]);
        left -= static_cast<std::uint32_t>(n);
    }
    std::fprintf(stderr, "server %s refused the connection: %.*s\n", server_name(r),
                 static_cast<int>(shown_length), shown);
    authentication_ended(r);
}

} // namespace

void vnc_auth_response(const vnc_password& password,
                       std::span<const unsigned char, vnc_challenge_size> challenge,
                       std::span<unsigned char, vnc_challenge_size> response)
{
    des_ctx ctx;
    set_vnc_key(&ctx, password.bytes.data());
    des_encrypt(&ctx, vnc_challenge_size, response.data(), challenge.data());
    explicit_bzero(&ctx, sizeof ctx);
}

vnc_password decode_vncpasswd(std::span<const unsigned char, vnc_password_size> stored)
{
    des_ctx ctx;
    set_vnc_key(&ctx, vncpasswd_key);
    vnc_password p;
    des_decrypt(&ctx, vnc_password_size, p.bytes.data(), stored.data());
    explicit_bzero(&ctx, sizeof ctx);
    // Servers take the stored password as a C string.
    bool ended = false;
    for (auto& b : p.bytes) {
        ended = ended || b == 0;
        if (ended)
            b = 0;
    }
    return p;
}

bool is_vncpasswd_file(std::span<const unsigned char> content)
{
    // vncpasswd stores the password in 8 bytes, and in 16 when a view-only password follows it.
    if ((content.size() != vnc_password_size && content.size() != 2 * vnc_password_size) ||
        content.back() == '\n')
        return false;
    for (const unsigned char c : content)
        if (!printable_ascii(c))
            return true;
    // Printable bytes are a text password as well; they are the stored form only if they
    // decode to what vncpasswd stores for typed text.
    vnc_password p = decode_vncpasswd(content.first<vnc_password_size>());
    const bool stored = plausible_stored_password(p);
    explicit_bzero(p.bytes.data(), p.bytes.size());
    return stored;
}

bool read_auth_file(const char* path, vnc_password* password, plain_password* plain)
{
    const bool from_stdin = std::strcmp(path, "-") == 0;
    int fd = STDIN_FILENO;
    if (!from_stdin) {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            std::perror(path);
            return false;
        }
        struct stat st {
        };
        if (fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            std::fprintf(stderr,
                         "--auth-file=%s: warning: permissions %04o let others than its owner "
                         "read the password\n",
                         path, static_cast<unsigned>(st.st_mode & 07777));
    }

    // A file is read to its end (or as far as the peek goes); standard input only up to the
    // end of its first line, which may be typed at a terminal.
    unsigned char text[auth_file_peek];
    std::size_t length = 0;
    bool whole = false;
    bool failed = false;
    while (length < sizeof text) {
        const ssize_t got = read(fd, text + length, from_stdin ? 1 : sizeof text - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::perror(from_stdin ? "read" : path);
            failed = true;
            break;
        }
        if (got == 0) {
            whole = true;
            break;
        }
        length += static_cast<std::size_t>(got);
        if (from_stdin && text[length - 1] == '\n')
            break;
    }
    if (!from_stdin)
        close(fd);

    *password = vnc_password{};
    if (!failed && !from_stdin && whole && is_vncpasswd_file({text, length})) {
        *password = decode_vncpasswd(
            std::span<const unsigned char, vnc_password_size>(text, vnc_password_size));
        explicit_bzero(text, sizeof text);
        if (plain != nullptr) {
            *plain = plain_password{};
            while (plain->size < vnc_password_size && password->bytes[plain->size] != 0) {
                plain->bytes[plain->size] = password->bytes[plain->size];
                ++plain->size;
            }
        }
        if (password->bytes[0] == 0) {
            std::fprintf(stderr, "--auth-file=%s: no password found\n", path);
            return false;
        }
        return true;
    }

    // The first line; servers hold the password as a C string, so a NUL ends it too.
    std::size_t line = 0;
    while (line < length && text[line] != '\n' && text[line] != 0)
        ++line;
    // A line ended by CR LF, as editors on other systems write it.
    if (line > 0 && text[line - 1] == '\r')
        --line;
    const std::size_t used = line < vnc_password_size ? line : vnc_password_size;
    std::memcpy(password->bytes.data(), text, used);
    if (plain != nullptr) {
        *plain = plain_password{};
        std::memcpy(plain->bytes.data(), text, line);
        plain->size = line;
    }
    explicit_bzero(text, sizeof text);
    if (failed)
        return false;
    if (used == 0) {
        std::fprintf(stderr, "--auth-file=%s: no password found\n", path);
        return false;
    }
    // A line that fills what is read may go on beyond it.
    if (plain != nullptr && line == sizeof text)
        std::fprintf(stderr,
                     "--auth-file=%s: warning: the password is longer than %zu characters; only "
                     "the first %zu are used\n",
                     path, sizeof text, sizeof text);
    if (plain == nullptr && line > vnc_password_size)
        std::fprintf(stderr,
                     "--auth-file=%s: warning: the password is longer than 8 characters; only "
                     "the first 8 are used\n",
                     path);
    return true;
}

void authenticate_shared(recording* r, std::uint32_t type)
{
    switch (type) {
    case security_none:
        break;
    case security_invalid:
        refused(r);
    case security_vnc_authentication: {
        unsigned char challenge[vnc_challenge_size];
        read_or_end(r, challenge, sizeof challenge,
                    "server %s closed the connection instead of sending its challenge\n");
        unsigned char response[vnc_challenge_size];
        vnc_auth_response(r->password, challenge, response);
        write_all(r->server, response, sizeof response);
        explicit_bzero(response, sizeof response);
        explicit_bzero(challenge, sizeof challenge);
        unsigned char word[4];
        read_or_end(r, word, sizeof word,
                    "server %s closed the connection instead of sending the result of "
                    "authentication\n");
        const std::uint32_t result = load_u32_be(word);
        // RFB 3.3 sends no reason with a failed result: the value is all the server says.
        if (result == 1) {
            std::fprintf(stderr,
                         "Authentication failed: server %s refused the password of "
                         "--auth-file=%s\n",
                         server_name(r), auth_file_name(r));
            authentication_ended(r);
        }
        if (result == 2) {
            std::fprintf(stderr,
                         "Authentication failed: server %s refused the password of "
                         "--auth-file=%s (too many attempts)\n",
                         server_name(r), auth_file_name(r));
            authentication_ended(r);
        }
        if (result != 0) {
            std::fprintf(stderr,
                         "Authentication failed: server %s answered %u to the password of "
                         "--auth-file=%s\n",
                         server_name(r), static_cast<unsigned>(result), auth_file_name(r));
            authentication_ended(r);
        }
        break;
    }
    default:
        std::fprintf(stderr,
                     "server %s asks for security type %u, which --auth-file cannot answer\n",
                     server_name(r), static_cast<unsigned>(type));
        authentication_ended(r);
    }
    explicit_bzero(r->password.bytes.data(), r->password.bytes.size());
}

void abandon_session(recording* r)
{
    authentication_ended(r);
}
