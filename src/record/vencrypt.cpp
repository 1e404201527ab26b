// VeNCrypt (security type 19) with --all-security: its version and subtype negotiation with the
// server and, through a viewer, with the viewer; then TLS on each leg, inside which the inner
// authentication is relayed as it is in the clear.
#include "record/record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned char vencrypt_version[2] = {0, 2};

// The inner authentication of a subtype: 1 None, 2 VNC Authentication, vencrypt_plain; 0 for
// the subtypes the recorder cannot relay (SASL, and Plain without TLS).
std::uint32_t inner_of(std::uint32_t subtype)
{
    switch (subtype) {
    case vencrypt_tls_none:
    case vencrypt_x509_none:
        return 1;
    case vencrypt_tls_vnc:
    case vencrypt_x509_vnc:
        return 2;
    case vencrypt_tls_plain:
    case vencrypt_x509_plain:
        return vencrypt_plain;
    default:
        return 0;
    }
}

bool is_x509(std::uint32_t subtype)
{
    return subtype >= vencrypt_x509_none && subtype <= vencrypt_x509_plain;
}

std::uint32_t subtype_of(std::uint32_t inner, bool x509)
{
    const std::uint32_t base = x509 ? vencrypt_x509_none : vencrypt_tls_none;
    return inner == 1 ? base : inner == 2 ? base + 1 : base + 2;
}

const char* subtype_name(std::uint32_t subtype)
{
    switch (subtype) {
    case vencrypt_plain:
        return "Plain";
    case vencrypt_tls_none:
        return "TLSNone";
    case vencrypt_tls_vnc:
        return "TLSVnc";
    case vencrypt_tls_plain:
        return "TLSPlain";
    case vencrypt_x509_none:
        return "X509None";
    case vencrypt_x509_vnc:
        return "X509Vnc";
    case vencrypt_x509_plain:
        return "X509Plain";
    case 263:
        return "TLSSASL";
    case 264:
        return "X509SASL";
    default:
        return "unknown";
    }
}

struct subtype_list {
    std::uint32_t types[255] = {};
    std::size_t count = 0;
};

bool offers(const subtype_list& list, std::uint32_t subtype)
{
    for (std::size_t i = 0; i < list.count; ++i)
        if (list.types[i] == subtype)
            return true;
    return false;
}

// The offered subtypes as "TLSVnc (258), X509Vnc (261)", for messages.
const char* list_text(const subtype_list& list, char* text, std::size_t size)
{
    std::size_t used = 0;
    text[0] = '\0';
    for (std::size_t i = 0; i < list.count && used + 32 < size; ++i)
        used += static_cast<std::size_t>(
            std::snprintf(text + used, size - used, "%s%s (%u)", i > 0 ? ", " : "",
                          subtype_name(list.types[i]), static_cast<unsigned>(list.types[i])));
    return text;
}

// The server's version and subtype list, once its version has been agreed.
subtype_list server_subtypes(recording* r)
{
    unsigned char version[2];
    read_step(r, r->server, version, 2, server_label(r), "VeNCrypt version");
    if (version[0] == 0 && version[1] < 2)
        session_never_started(r,
                              "%s: VeNCrypt version %u.%u is older than 0.2, the one the "
                              "recorder speaks\n",
                              server_label(r), version[0], version[1]);
    write_all(r->server, vencrypt_version, 2);
    unsigned char ack[1];
    read_step(r, r->server, ack, 1, server_label(r), "VeNCrypt version");
    if (ack[0] != 0)
        session_never_started(r, "%s: refused VeNCrypt version 0.2\n", server_label(r));

    unsigned char count[1];
    read_step(r, r->server, count, 1, server_label(r), "VeNCrypt subtypes");
    subtype_list list;
    list.count = count[0];
    if (list.count == 0)
        session_never_started(r, "%s: offers no VeNCrypt subtype\n", server_label(r));
    unsigned char words[255 * 4];
    read_step(r, r->server, words, list.count * 4, server_label(r), "VeNCrypt subtypes");
    for (std::size_t i = 0; i < list.count; ++i)
        list.types[i] = load_u32_be(words + 4 * i);
    return list;
}

// Tells the server the subtype and waits for its consent.
void choose_server_subtype(recording* r, std::uint32_t subtype)
{
    unsigned char word[4];
    store_u32_be(word, subtype);
    write_all(r->server, word, 4);
    unsigned char ack[1];
    read_step(r, r->server, ack, 1, server_label(r), "VeNCrypt subtype");
    if (ack[0] != 1)
        session_never_started(r, "%s: refused VeNCrypt subtype %s (%u)\n", server_label(r),
                              subtype_name(subtype), static_cast<unsigned>(subtype));
}

const char* server_host(recording* r)
{
    if (r->server_host[0] == '\0') {
        const char* given =
            r->options != nullptr && r->options->server != nullptr ? r->options->server : "";
        const char* colon = std::strrchr(given, ':');
        const std::size_t length =
            colon != nullptr ? static_cast<std::size_t>(colon - given) : std::strlen(given);
        if (length == 0 || length >= sizeof r->server_host)
            std::snprintf(r->server_host, sizeof r->server_host, "localhost");
        else
            std::snprintf(r->server_host, sizeof r->server_host, "%.*s", static_cast<int>(length),
                          given);
    }
    return r->server_host;
}

// TLS towards the server: the recorder is its client.
void start_server_tls(recording* r, std::uint32_t subtype)
{
    tls_plan plan;
    plan.x509 = is_x509(subtype);
    plan.ca_file = r->options->x509_ca;
    plan.host = server_host(r);
    r->server_tls = start_tls(r->server, r->server, plan, server_label(r));
    if (r->server_tls == nullptr)
        abandon_session(r);
    r->server_socket = r->server;
    r->server = tls_descriptor(r->server_tls);
}

} // namespace

const char* server_label(recording* r)
{
    if (r->server_label[0] == '\0')
        std::snprintf(r->server_label, sizeof r->server_label, "server %s",
                      r->options != nullptr && r->options->server != nullptr ? r->options->server
                                                                             : ":1");
    return r->server_label;
}

void session_never_started(recording* r, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    abandon_session(r);
}

void read_step(recording* r, int fd, void* buffer, std::size_t n, const char* who, const char* step)
{
    if (read_exact(fd, buffer, n) != 0)
        session_never_started(r, "%s: closed the connection during the %s\n", who, step);
}

void write_step(recording* r, int fd, const void* buffer, std::size_t n, const char* who,
                const char* step)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (n > 0) {
        const ssize_t put = write(fd, bytes, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            session_never_started(r, "%s: closed the connection during the %s\n", who, step);
        bytes += put;
        n -= static_cast<std::size_t>(put);
    }
}

std::uint32_t relay_vencrypt(recording* r)
{
    const subtype_list offered = server_subtypes(r);
    const bool have_ca = r->options->x509_ca != nullptr;
    const bool have_cert = r->options->x509_cert != nullptr;

    // Each inner authentication the server offers is relayed once, over the server's TLS the
    // recorder can check (certificates only with --x509-ca), and offered to the viewer over
    // either kind the recorder can serve (certificates only with --x509-cert).
    std::uint32_t server_choice[3] = {0, 0, 0}; // by inner: None, VNC Authentication, Plain
    subtype_list towards_viewer;
    bool x509_unchecked = false;
    for (std::size_t i = 0; i < offered.count; ++i) {
        const std::uint32_t inner = inner_of(offered.types[i]);
        if (inner == 0)
            continue;
        const std::size_t slot = inner == 1 ? 0 : inner == 2 ? 1 : 2;
        if (server_choice[slot] != 0)
            continue;
        std::uint32_t chosen = 0;
        if (have_ca && offers(offered, subtype_of(inner, true)))
            chosen = subtype_of(inner, true);
        else if (offers(offered, subtype_of(inner, false)))
            chosen = subtype_of(inner, false);
        if (chosen == 0) {
            x509_unchecked = true;
            continue;
        }
        server_choice[slot] = chosen;
        if (have_cert)
            towards_viewer.types[towards_viewer.count++] = subtype_of(inner, true);
        towards_viewer.types[towards_viewer.count++] = subtype_of(inner, false);
    }
    char text[512];
    if (towards_viewer.count == 0 && x509_unchecked)
        session_never_started(r,
                              "%s: offers VeNCrypt with certificates only (%s); give "
                              "--x509-ca=FILE to check its certificate\n",
                              server_label(r), list_text(offered, text, sizeof text));
    if (towards_viewer.count == 0)
        session_never_started(r, "%s: offers no VeNCrypt subtype the recorder can relay (%s)\n",
                              server_label(r), list_text(offered, text, sizeof text));

    // The viewer's side of the same negotiation, with the recorder as its server.
    write_all(r->client.out, vencrypt_version, 2);
    unsigned char version[2];
    read_step(r, r->client.in, version, 2, "viewer", "VeNCrypt version");
    if (version[0] != 0 || version[1] != 2) {
        const unsigned char refusal = 255;
        write_all(r->client.out, &refusal, 1);
        session_never_started(r,
                              "viewer: asked for VeNCrypt version %u.%u; the recorder speaks 0.2\n",
                              version[0], version[1]);
    }
    const unsigned char agreed = 0;
    write_all(r->client.out, &agreed, 1);
    unsigned char list[1 + 255 * 4];
    list[0] = static_cast<unsigned char>(towards_viewer.count);
    for (std::size_t i = 0; i < towards_viewer.count; ++i)
        store_u32_be(list + 1 + 4 * i, towards_viewer.types[i]);
    write_all(r->client.out, list, 1 + 4 * towards_viewer.count);
    unsigned char word[4];
    read_step(r, r->client.in, word, 4, "viewer", "VeNCrypt subtype");
    const std::uint32_t viewer_subtype = load_u32_be(word);
    if (!offers(towards_viewer, viewer_subtype)) {
        const unsigned char rejected = 0;
        write_all(r->client.out, &rejected, 1);
        session_never_started(r, "viewer: chose VeNCrypt subtype %u, which was not offered (%s)\n",
                              static_cast<unsigned>(viewer_subtype),
                              list_text(towards_viewer, text, sizeof text));
    }
    const std::uint32_t inner = inner_of(viewer_subtype);
    const std::uint32_t server_subtype = server_choice[inner == 1 ? 0 : inner == 2 ? 1 : 2];
    choose_server_subtype(r, server_subtype);
    const unsigned char accepted = 1;
    write_all(r->client.out, &accepted, 1);

    start_server_tls(r, server_subtype);
    tls_plan plan;
    plan.as_server = true;
    plan.x509 = is_x509(viewer_subtype);
    plan.cert_file = r->options->x509_cert;
    plan.key_file = r->options->x509_key;
    r->client_tls = start_tls(r->client.in, r->client.out, plan, "viewer");
    if (r->client_tls == nullptr)
        abandon_session(r);
    if (!r->options->use_stdio)
        r->client_socket = r->client.in;
    r->client.in = tls_descriptor(r->client_tls);
    r->client.out = r->client.in;
    return inner;
}

void vencrypt_client(recording* r)
{
    const subtype_list offered = server_subtypes(r);
    const bool have_ca = r->options->x509_ca != nullptr;
    // What the recorder can answer, the strongest first: certificates it can check before
    // anonymous TLS; a password the server asks for before none at all.
    std::uint32_t wanted[6] = {};
    std::size_t wanted_count = 0;
    const std::uint32_t inners[3] = {vencrypt_plain, 2, 1};
    for (const std::uint32_t inner : inners) {
        if (inner == vencrypt_plain && r->options->auth_user == nullptr)
            continue;
        if (inner == 2 && !r->authenticate)
            continue;
        if (have_ca)
            wanted[wanted_count++] = subtype_of(inner, true);
        wanted[wanted_count++] = subtype_of(inner, false);
    }
    std::uint32_t chosen = 0;
    for (std::size_t i = 0; i < wanted_count && chosen == 0; ++i)
        if (offers(offered, wanted[i]))
            chosen = wanted[i];
    char text[512];
    if (chosen == 0)
        session_never_started(
            r,
            "%s: offers no VeNCrypt subtype the recorder can answer (%s); certificates need "
            "--x509-ca, VNC passwords --auth-file, Plain --auth-user and --auth-file\n",
            server_label(r), list_text(offered, text, sizeof text));
    choose_server_subtype(r, chosen);
    start_server_tls(r, chosen);

    const std::uint32_t inner = inner_of(chosen);
    if (inner == 2) {
        answer_vnc_challenge(r);
    } else if (inner == vencrypt_plain) {
        const std::size_t user_length = std::strlen(r->options->auth_user);
        const std::size_t password_length = r->plain.size;
        unsigned char lengths[8];
        store_u32_be(lengths, static_cast<std::uint32_t>(user_length));
        store_u32_be(lengths + 4, static_cast<std::uint32_t>(password_length));
        const char* step = "Plain authentication";
        write_step(r, r->server, lengths, sizeof lengths, server_label(r), step);
        write_step(r, r->server, r->options->auth_user, user_length, server_label(r), step);
        write_step(r, r->server, r->plain.bytes.data(), password_length, server_label(r), step);
    }
    explicit_bzero(r->password.bytes.data(), r->password.bytes.size());
    explicit_bzero(r->plain.bytes.data(), r->plain.bytes.size());
}
