// The shared mode's list-based handshake of RFB 3.7 and 3.8 (--all-security): the server's
// security list, the recorder's choice, and the SecurityResult with the server's reason.
#include "record/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The longest reason of a server that is shown; the rest is read and dropped.
constexpr std::size_t reason_shown_max = 1024;

bool listed(const unsigned char* list, std::size_t count, unsigned char type)
{
    return std::memchr(list, type, count) != nullptr;
}

// The server's reason, read whole in pieces so that a huge length costs no memory; its start
// is kept with control characters masked, since it goes to the user's terminal.
int read_reason(recording* r, char* shown, std::size_t size)
{
    unsigned char word[4];
    read_step(r, r->server, word, 4, server_label(r), "reason");
    std::uint32_t left = load_u32_be(word);
    std::size_t shown_length = 0;
    unsigned char piece[512];
    while (left > 0) {
        const std::size_t n = left < sizeof piece ? left : sizeof piece;
        read_step(r, r->server, piece, n, server_label(r), "reason");
        for (std::size_t i = 0; i < n && shown_length < size; ++i)
            shown[shown_length++] =
                piece[i] < 0x20 || piece[i] == 0x7f ? '?' : static_cast<char>(piece[i]);
        left -= static_cast<std::uint32_t>(n);
    }
    return static_cast<int>(shown_length);
}

} // namespace

char list_handshake_minor(const unsigned char* version)
{
    if (std::memcmp(version, "RFB 003.", 8) != 0 || version[8] != '0' || version[9] != '0')
        return 0;
    if (version[10] == '7')
        return '7';
    return version[10] >= '8' && version[10] <= '9' ? '8' : 0;
}

void answer_vnc_challenge(recording* r)
{
    unsigned char challenge[vnc_challenge_size];
    read_step(r, r->server, challenge, sizeof challenge, server_label(r), "VNC Authentication");
    unsigned char response[vnc_challenge_size];
    vnc_auth_response(r->password, challenge, response);
    write_step(r, r->server, response, sizeof response, server_label(r), "VNC Authentication");
    explicit_bzero(response, sizeof response);
    explicit_bzero(challenge, sizeof challenge);
}

void relay_plain_credentials(recording* r)
{
    unsigned char lengths[8];
    read_step(r, r->client.in, lengths, sizeof lengths, "viewer", "Plain authentication");
    write_all(r->server, lengths, sizeof lengths);
    std::uint64_t left = std::uint64_t{load_u32_be(lengths)} + load_u32_be(lengths + 4);
    unsigned char piece[512];
    while (left > 0) {
        const std::size_t n = left < sizeof piece ? static_cast<std::size_t>(left) : sizeof piece;
        read_step(r, r->client.in, piece, n, "viewer", "Plain authentication");
        write_all(r->server, piece, n);
        left -= n;
    }
    explicit_bzero(piece, sizeof piece);
}

void negotiate_security_list(recording* r, char minor)
{
    unsigned char list[255];
    unsigned char count[1];
    read_step(r, r->server, count, 1, server_label(r), "security types");
    // No type at all: the server says why instead, as to a 3.3 client.
    if (count[0] == 0)
        authenticate_shared(r, 0);
    read_step(r, r->server, list, count[0], server_label(r), "security types");

    // A password that was given is used, over TLS where the server offers it; without one, no
    // authentication is preferred to VeNCrypt's.
    unsigned char chosen = 0;
    const unsigned char with_password[] = {19, 2, 1};
    const unsigned char without_password[] = {1, 19};
    const unsigned char* order = r->authenticate ? with_password : without_password;
    const std::size_t order_count =
        r->authenticate ? sizeof with_password : sizeof without_password;
    for (std::size_t i = 0; i < order_count && chosen == 0; ++i)
        if (listed(list, count[0], order[i]))
            chosen = order[i];
    if (chosen == 0) {
        char text[255 * 4 + 1] = {};
        std::size_t used = 0;
        for (std::size_t i = 0; i < count[0]; ++i)
            used += static_cast<std::size_t>(
                std::snprintf(text + used, sizeof text - used, "%s%u", i > 0 ? " " : "", list[i]));
        session_never_started(r,
                              "%s: offers no security type the recorder can answer (offered: "
                              "%s)%s\n",
                              server_label(r), text,
                              r->authenticate ? "" : "; --auth-file answers VNC Authentication");
    }
    write_all(r->server, &chosen, 1);
    if (chosen == 19)
        vencrypt_client(r);
    else if (chosen == 2)
        answer_vnc_challenge(r);
    explicit_bzero(r->password.bytes.data(), r->password.bytes.size());
    explicit_bzero(r->plain.bytes.data(), r->plain.bytes.size());

    // RFB 3.7 sends no result for None.
    if (chosen == 1 && minor == '7')
        return;
    unsigned char word[4];
    read_step(r, r->server, word, 4, server_label(r), "result of authentication");
    const std::uint32_t result = load_u32_be(word);
    if (result == 0)
        return;
    if (minor == '7')
        session_never_started(r, "Authentication failed: %s answered %u\n", server_label(r),
                              static_cast<unsigned>(result));
    char reason[reason_shown_max];
    const int length = read_reason(r, reason, sizeof reason);
    session_never_started(r, "Authentication failed: %s said: %.*s\n", server_label(r), length,
                          reason);
}
