// Helper of tls_relay.sh: a fast RFB 3.8 server and viewer that speak either no security,
// VeNCrypt's TLSNone (anonymous TLS) or its X509None (the server's certificate and key in
// $TLS_RELAY_CERT and $TLS_RELAY_KEY; the viewer takes it unchecked), and after the handshake
// send (server) and read (viewer) a given number of bytes as quickly as the connection takes
// them. The server encrypts in one
// thread and sends in another, as the recorder does, so that its own encryption is not what
// bounds a relay between it and the viewer.
//
//   tls_relay_tool server PORT BYTES plain|tls|x509   listens on 127.0.0.1:PORT for one viewer
//   tls_relay_tool client PORT plain|tls|x509         prints "BYTES SECONDS" after end of stream
#include <gnutls/gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::size_t chunk = 256 * 1024;
constexpr char priorities[] = "NORMAL:-VERS-TLS1.3:+ANON-ECDH:+ANON-DH";
constexpr char certificate_priorities[] = "NORMAL:-VERS-TLS1.3";
// X509None (260) rather than TLSNone (257).
bool x509 = false;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "tls_relay_tool: %s\n", what);
    std::exit(1);
}

struct link {
    int fd = -1;
    gnutls_session_t tls = nullptr;
};

void put_all(const link& l, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = l.tls != nullptr ? gnutls_record_send(l.tls, p, n) : write(l.fd, p, n);
        if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED || (w < 0 && errno == EINTR))
            continue;
        if (w <= 0)
            fail("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

ssize_t get_some(const link& l, void* data, std::size_t n)
{
    for (;;) {
        const ssize_t r =
            l.tls != nullptr ? gnutls_record_recv(l.tls, data, n) : read(l.fd, data, n);
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || (r < 0 && errno == EINTR))
            continue;
        if (r == GNUTLS_E_PREMATURE_TERMINATION)
            return 0;
        return r;
    }
}

void get_all(const link& l, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = get_some(l, p, n);
        if (r <= 0)
            fail("short read");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

void start_tls(link* l, bool server)
{
    gnutls_init(&l->tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
    gnutls_priority_set_direct(l->tls, x509 ? certificate_priorities : priorities, nullptr);
    if (x509) {
        gnutls_certificate_credentials_t c;
        gnutls_certificate_allocate_credentials(&c);
        const char* cert = std::getenv("TLS_RELAY_CERT");
        const char* key = std::getenv("TLS_RELAY_KEY");
        if (server && (cert == nullptr || key == nullptr ||
                       gnutls_certificate_set_x509_key_file(c, cert, key, GNUTLS_X509_FMT_PEM) < 0))
            fail("no certificate and key in TLS_RELAY_CERT and TLS_RELAY_KEY");
        gnutls_credentials_set(l->tls, GNUTLS_CRD_CERTIFICATE, c);
    } else if (server) {
        gnutls_anon_server_credentials_t c;
        gnutls_anon_allocate_server_credentials(&c);
        gnutls_anon_set_server_known_dh_params(c, GNUTLS_SEC_PARAM_MEDIUM);
        gnutls_credentials_set(l->tls, GNUTLS_CRD_ANON, c);
    } else {
        gnutls_anon_client_credentials_t c;
        gnutls_anon_allocate_client_credentials(&c);
        gnutls_credentials_set(l->tls, GNUTLS_CRD_ANON, c);
    }
    gnutls_transport_set_int(l->tls, l->fd);
    int e = 0;
    do {
        e = gnutls_handshake(l->tls);
    } while (e < 0 && gnutls_error_is_fatal(e) == 0);
    if (e < 0)
        fail(gnutls_strerror(e));
    if (std::getenv("TLS_RELAY_SAY_CIPHER") != nullptr)
        std::fprintf(stderr, "%s\n", gnutls_cipher_get_name(gnutls_cipher_get(l->tls)));
}

// Encrypted records on their way to the sending thread.
struct outbox {
    int fd = -1;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> filling;
    std::vector<char> sending;
    bool closed = false;
    std::thread sender;
};

void send_out(outbox* box)
{
    std::unique_lock<std::mutex> held(box->lock);
    for (;;) {
        box->changed.wait(held, [box] { return !box->filling.empty() || box->closed; });
        if (box->filling.empty())
            return;
        box->filling.swap(box->sending);
        box->changed.notify_all();
        held.unlock();
        for (std::size_t done = 0; done < box->sending.size();) {
            const ssize_t w =
                write(box->fd, box->sending.data() + done, box->sending.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                fail("write");
            done += static_cast<std::size_t>(w);
        }
        box->sending.clear();
        held.lock();
    }
}

ssize_t push(gnutls_transport_ptr_t pointer, const giovec_t* pieces, int count)
{
    auto* box = static_cast<outbox*>(pointer);
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    std::unique_lock<std::mutex> held(box->lock);
    box->changed.wait(held, [box] { return box->filling.size() < chunk; });
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const char*>(pieces[i].iov_base);
        box->filling.insert(box->filling.end(), p, p + pieces[i].iov_len);
    }
    box->changed.notify_all();
    return static_cast<ssize_t>(total);
}

void start_sender(const link& l, outbox* box)
{
    box->fd = l.fd;
    gnutls_transport_set_ptr2(
        l.tls, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<std::intptr_t>(l.fd)), box);
    gnutls_transport_set_vec_push_function(l.tls, push);
    box->sender = std::thread(send_out, box);
}

void stop_sender(outbox* box)
{
    {
        const std::lock_guard<std::mutex> held(box->lock);
        box->closed = true;
        box->changed.notify_all();
    }
    box->sender.join();
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::string be32(std::uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    return std::string(b, 4);
}

int serve(int port, unsigned long long bytes, bool tls)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0)
        fail("listen");
    link l;
    l.fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (l.fd < 0)
        fail("accept");
    char buf[64];
    put_all(l, "RFB 003.008\n", 12);
    get_all(l, buf, 12);
    put_all(l, tls ? "\x01\x13" : "\x01\x01", 2);
    get_all(l, buf, 1);
    if (tls) {
        put_all(l, "\x00\x02", 2);
        get_all(l, buf, 2);
        const std::string list = std::string("\x00\x01", 2) + be32(x509 ? 260 : 257);
        put_all(l, list.data(), list.size());
        get_all(l, buf, 4);
        put_all(l, "\x01", 1);
        start_tls(&l, true);
    }
    put_all(l, be32(0).data(), 4);
    get_all(l, buf, 1);
    // 640x480, 32 bpp true colour, the name "bench".
    const std::string init = std::string("\x02\x80\x01\xe0\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff"
                                         "\x10\x08\x00\x00\x00\x00",
                                         20) +
                             be32(5) + "bench";
    put_all(l, init.data(), init.size());
    std::vector<char> data(chunk, 'x');
    outbox box;
    if (l.tls != nullptr)
        start_sender(l, &box);
    while (bytes > 0) {
        const std::size_t n = bytes < chunk ? static_cast<std::size_t>(bytes) : chunk;
        put_all(l, data.data(), n);
        bytes -= n;
    }
    if (l.tls != nullptr) {
        gnutls_bye(l.tls, GNUTLS_SHUT_WR);
        stop_sender(&box);
    }
    shutdown(l.fd, SHUT_WR);
    while (get_some(l, data.data(), data.size()) > 0) {
    }
    close(l.fd);
    return 0;
}

int view(int port, bool tls)
{
    link l;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(port);
    if (connect(l.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fail("connect");
    char buf[512];
    get_all(l, buf, 12);
    put_all(l, "RFB 003.008\n", 12);
    get_all(l, buf, 1);
    get_all(l, buf + 1, static_cast<unsigned char>(buf[0]));
    put_all(l, tls ? "\x13" : "\x01", 1);
    if (tls) {
        get_all(l, buf, 2);
        put_all(l, "\x00\x02", 2);
        get_all(l, buf, 2);
        get_all(l, buf + 2, 4 * static_cast<unsigned char>(buf[1]));
        put_all(l, be32(x509 ? 260 : 257).data(), 4);
        get_all(l, buf, 1);
        start_tls(&l, false);
    }
    get_all(l, buf, 4);
    put_all(l, "\x01", 1);
    get_all(l, buf, 24);
    const std::uint32_t name =
        static_cast<std::uint32_t>(static_cast<unsigned char>(buf[20])) << 24 |
        static_cast<unsigned char>(buf[21]) << 16 | static_cast<unsigned char>(buf[22]) << 8 |
        static_cast<unsigned char>(buf[23]);
    get_all(l, buf, name);
    timeval start{};
    gettimeofday(&start, nullptr);
    std::vector<char> data(chunk);
    unsigned long long got = 0;
    for (;;) {
        const ssize_t r = get_some(l, data.data(), data.size());
        if (r <= 0)
            break;
        got += static_cast<unsigned long long>(r);
    }
    timeval end{};
    gettimeofday(&end, nullptr);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                           static_cast<double>(end.tv_usec - start.tv_usec) / 1e6;
    std::printf("%llu %.6f\n", got, seconds);
    close(l.fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc >= 4 ? argv[argc - 1] : "";
    x509 = std::strcmp(mode, "x509") == 0;
    const bool tls = x509 || std::strcmp(mode, "tls") == 0;
    if (argc == 5 && std::strcmp(argv[1], "server") == 0)
        return serve(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), tls);
    if (argc == 4 && std::strcmp(argv[1], "client") == 0)
        return view(std::atoi(argv[2]), tls);
    std::fputs("usage: tls_relay_tool server PORT BYTES plain|tls|x509 | client PORT "
               "plain|tls|x509\n",
               stderr);
    return 1;
}
