// Tight security (type 16) with --all-security: the server's tunnel and authentication
// capability lists, the viewer's choices from them, and after ServerInit the server's
// interaction capabilities, all passed on as they are.
#include "record/record.h"

#include <cstdio>

namespace
{

// A capability: a 32-bit code, a 4-byte vendor and an 8-byte name.
constexpr std::size_t capability_size = 16;
// The interaction capabilities: counts of server messages, client messages and encodings, and
// two bytes of padding.
constexpr std::size_t interaction_header_size = 8;

// Passes n bytes from the server to the viewer, in pieces.
void pass_on(recording* r, std::uint64_t n, const char* step)
{
    unsigned char piece[4096];
    while (n > 0) {
        const std::size_t k = n < sizeof piece ? static_cast<std::size_t>(n) : sizeof piece;
        read_step(r, r->server, piece, k, server_label(r), step);
        write_all(r->client.out, piece, k);
        n -= k;
    }
}

// A count and its capabilities; returns the count.
std::uint32_t pass_capabilities(recording* r, const char* step)
{
    unsigned char word[4];
    read_step(r, r->server, word, 4, server_label(r), step);
    write_all(r->client.out, word, 4);
    const std::uint32_t count = load_u32_be(word);
    pass_on(r, std::uint64_t{count} * capability_size, step);
    return count;
}

std::uint32_t pass_choice(recording* r, const char* step)
{
    unsigned char word[4];
    read_step(r, r->client.in, word, 4, "viewer", step);
    write_all(r->server, word, 4);
    return load_u32_be(word);
}

} // namespace

std::uint32_t relay_tight_security(recording* r)
{
    if (pass_capabilities(r, "Tight tunnel capabilities") > 0) {
        const std::uint32_t tunnel = pass_choice(r, "Tight tunnel choice");
        // A tunnel would change every byte after it; only the plain one can be recorded.
        if (tunnel != 0)
            session_never_started(r,
                                  "viewer: chose Tight tunnel %u; only no tunnel (0) can be "
                                  "recorded\n",
                                  static_cast<unsigned>(tunnel));
    }
    if (pass_capabilities(r, "Tight authentication capabilities") == 0)
        return 1;
    const std::uint32_t auth = pass_choice(r, "Tight authentication choice");
    if (auth != 1 && auth != 2)
        session_never_started(r,
                              "viewer: chose Tight authentication %u; the recorder relays only "
                              "None (1) and VNC Authentication (2)\n",
                              static_cast<unsigned>(auth));
    return auth;
}

void relay_tight_capabilities(recording* r)
{
    unsigned char header[interaction_header_size];
    read_step(r, r->server, header, sizeof header, server_label(r),
              "Tight interaction capabilities");
    write_all(r->client.out, header, sizeof header);
    const std::uint64_t count = std::uint64_t{header[0]} << 8 | header[1];
    const std::uint64_t more =
        (std::uint64_t{header[2]} << 8 | header[3]) + (std::uint64_t{header[4]} << 8 | header[5]);
    pass_on(r, (count + more) * capability_size, "Tight interaction capabilities");
}
