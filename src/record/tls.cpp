// One TLS leg of a recording (--all-security): the GnuTLS session on a peer's connection, and
// the two threads that carry its inner bytes to and from a socket pair. The recorder reads and
// writes the pair's other end like any peer's descriptor, so the handshake relay, the relay
// loop and its half-close work unchanged on an encrypted leg. Towards the peer the work is
// split in three threads, reading the pair, encrypting and sending, so that encryption, the
// slowest part, overlaps the kernel's copies.
//
// This file is the TLS module, loaded by tls_module.cpp only when --all-security is given; its
// three entry points have C names so that they can be looked up.
#include "record/record.h"

#include <gnutls/gnutls.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// The recorder decrypts and encrypts every byte of the session, so the cipher sets its speed:
// authenticated ciphers (GCM) ahead of CBC, and AES-128 ahead of AES-256 in each. The key
// exchanges (ECDH on a 256-bit curve first, 2048-bit DH) give 128 bits of security at most,
// which AES-256 does not raise; every cipher of NORMAL stays allowed. The recorder's order
// decides on both legs: as the client towards the server, by server precedence towards the
// viewer.
//
// Anonymous key exchange exists only up to TLS 1.2, and Debian's system configuration may turn
// it off for programs that take the system's priorities: name the whole list here. ANON-DH is
// what older gtk-vnc offers, ANON-ECDH what TigerVNC prefers (anonymous ECDH has CBC ciphers
// only).
constexpr char anonymous_priorities[] =
    "NORMAL:-VERS-TLS1.3:%SERVER_PRECEDENCE:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:+AES-256-CCM:+AES-128-CBC:+AES-256-CBC:+ANON-ECDH:+ANON-DH";
// TLS 1.3 is left out for certificates too: viewers whose TLS code stalls on its post-handshake
// messages (session tickets) then still connect, and 1.2 with ECDHE is forward secret already.
constexpr char certificate_priorities[] =
    "NORMAL:-VERS-TLS1.3:%SERVER_PRECEDENCE:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:+AES-256-CCM:+AES-128-CBC:+AES-256-CBC";

// A peer that stops in the middle of the handshake ends the recording instead of holding it.
constexpr unsigned handshake_timeout_ms = 30000;

// What one pass of a pump moves: the relay's read size, four TLS records' worth.
constexpr std::size_t pump_buffer_size = 65536;
// The largest TLS record's payload: what one receive hands out at most.
constexpr std::size_t tls_record_size = 16384;
// Encrypted bytes waiting for the sending thread: a pump's pass and its records' overhead.
constexpr std::size_t outbox_size = 2 * pump_buffer_size;

// The encrypted records of a leg on their way to the peer's connection: GnuTLS's push function
// fills `filling`, the sending thread swaps it with `sending` and writes that out.
struct outbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<unsigned char> filling;
    std::vector<unsigned char> sending;
    bool closed = false; // nothing more will be pushed
    bool failed = false; // the connection took no more
    std::thread sender;
};

// The recorder's bytes on their way to encryption: the reading thread fills a buffer from the
// pair and hands it over whole, so that reading the next overlaps encrypting the last. Three
// buffers turn between the reader, the hand-over and the encrypting thread; none is copied.
struct inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::unique_ptr<unsigned char[]> buffers[3];
    unsigned char* handed = nullptr; // waiting for the encrypting thread
    std::size_t handed_size = 0;     // 0: the hand-over is free
    bool ended = false;              // the recorder's end of stream, or a read error
    bool stopped = false;            // the encrypting thread takes no more
    std::thread reader;
};

} // namespace

struct tls_leg {
    gnutls_session_t session = nullptr;
    gnutls_anon_client_credentials_t anon_client = nullptr;
    gnutls_anon_server_credentials_t anon_server = nullptr;
    gnutls_certificate_credentials_t certificates = nullptr;
    int in = -1;             // the peer's connection
    int out = -1;            // the same, or standard output with -c
    int plain[2] = {-1, -1}; // [0] the recorder's end, [1] the threads'
    const char* peer = "";   // "server HOST:DISPLAY" or "viewer", for messages
    std::atomic<bool> ending{false};
    std::thread from_peer;
    std::thread to_peer;
    outbox out_box;
    inbox in_box;
};

namespace
{

void free_leg(tls_leg* leg)
{
    if (leg->session != nullptr)
        gnutls_deinit(leg->session);
    if (leg->anon_client != nullptr)
        gnutls_anon_free_client_credentials(leg->anon_client);
    if (leg->anon_server != nullptr)
        gnutls_anon_free_server_credentials(leg->anon_server);
    if (leg->certificates != nullptr)
        gnutls_certificate_free_credentials(leg->certificates);
    for (const int fd : leg->plain)
        if (fd >= 0)
            close(fd);
    delete leg;
}

bool send_all(gnutls_session_t session, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = gnutls_record_send(session, p, n);
        if (k == GNUTLS_E_AGAIN || k == GNUTLS_E_INTERRUPTED)
            continue;
        if (k < 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool write_connection(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == ENOTSOCK) // standard output with -c may be a pipe
            k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void send_records(tls_leg* leg)
{
    outbox& box = leg->out_box;
    std::unique_lock<std::mutex> held(box.lock);
    for (;;) {
        box.changed.wait(held, [&box] { return !box.filling.empty() || box.closed; });
        if (box.filling.empty())
            break;
        box.filling.swap(box.sending);
        box.changed.notify_all();
        held.unlock();
        const bool sent = write_connection(leg->out, box.sending.data(), box.sending.size());
        box.sending.clear();
        held.lock();
        if (!sent) {
            box.failed = true;
            box.filling.clear();
            box.changed.notify_all();
            break;
        }
    }
}

// GnuTLS's push function once the handshake is over: the records go to the sending thread,
// waiting while it is a full outbox behind. The sending thread is woken once a pass's worth
// has gathered, or by flush_outbox at the end of a pass: one wake-up for several records.
ssize_t push_records(gnutls_transport_ptr_t pointer, const giovec_t* pieces, int count)
{
    auto* leg = static_cast<tls_leg*>(pointer);
    outbox& box = leg->out_box;
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    std::unique_lock<std::mutex> held(box.lock);
    if (!box.filling.empty() && box.filling.size() + total > outbox_size)
        box.changed.notify_all(); // a full outbox is sent whatever its size
    box.changed.wait(held, [&box, total] {
        return box.failed || box.closed || box.filling.empty() ||
               box.filling.size() + total <= outbox_size;
    });
    if (box.failed || box.closed) {
        gnutls_transport_set_errno(leg->session, EPIPE);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const unsigned char*>(pieces[i].iov_base);
        box.filling.insert(box.filling.end(), p, p + pieces[i].iov_len);
    }
    if (box.filling.size() >= pump_buffer_size)
        box.changed.notify_all();
    return static_cast<ssize_t>(total);
}

// What has been pushed so far goes out now.
void flush_outbox(tls_leg* leg)
{
    outbox& box = leg->out_box;
    const std::lock_guard<std::mutex> held(box.lock);
    if (!box.filling.empty())
        box.changed.notify_all();
}

// What has been pushed goes out; then the sending thread ends.
void close_outbox(tls_leg* leg)
{
    outbox& box = leg->out_box;
    if (!box.sender.joinable())
        return;
    {
        const std::lock_guard<std::mutex> held(box.lock);
        box.closed = true;
        box.changed.notify_all();
    }
    box.sender.join();
}

// The peer's bytes, decrypted, to the recorder; the end of the TLS stream becomes the end of
// the pair's stream, which the recorder sees as the peer closing.
void pump_from_peer(tls_leg* leg)
{
    unsigned char buffer[pump_buffer_size];
    for (;;) {
        const ssize_t n = gnutls_record_recv(leg->session, buffer, sizeof buffer);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
            continue;
        if (n < 0 && n != GNUTLS_E_PREMATURE_TERMINATION && !leg->ending)
            std::fprintf(stderr, "%s: TLS session failed: %s\n", leg->peer,
                         gnutls_strerror(static_cast<int>(n)));
        if (n <= 0)
            break;
        // Records that have arrived already go out in the same write: one wake-up of the
        // relay per read of the connection rather than per record.
        auto used = static_cast<std::size_t>(n);
        while (sizeof buffer - used >= tls_record_size &&
               gnutls_record_check_pending(leg->session) > 0) {
            const ssize_t more =
                gnutls_record_recv(leg->session, buffer + used, sizeof buffer - used);
            if (more <= 0)
                break;
            used += static_cast<std::size_t>(more);
        }
        // A receive may have answered the peer (an alert).
        flush_outbox(leg);
        if (!write_connection(leg->plain[1], buffer, used))
            break;
    }
    // What passed here includes the inner authentication: leave none of it in memory.
    explicit_bzero(buffer, sizeof buffer);
    shutdown(leg->plain[1], SHUT_WR);
}

void read_recorder_side(tls_leg* leg, unsigned char* own)
{
    inbox& box = leg->in_box;
    for (;;) {
        const ssize_t n = read(leg->plain[1], own, pump_buffer_size);
        if (n < 0 && errno == EINTR)
            continue;
        std::unique_lock<std::mutex> held(box.lock);
        if (n <= 0) {
            box.ended = true;
            box.changed.notify_all();
            return;
        }
        box.changed.wait(held, [&box] { return box.handed_size == 0 || box.stopped; });
        if (box.stopped)
            return;
        std::swap(own, box.handed);
        box.handed_size = static_cast<std::size_t>(n);
        box.changed.notify_all();
    }
}

// The reading thread stops; then no buffer holds what passed (the inner authentication among it).
void stop_inbox(tls_leg* leg)
{
    inbox& box = leg->in_box;
    {
        const std::lock_guard<std::mutex> held(box.lock);
        box.stopped = true;
        box.changed.notify_all();
    }
    box.reader.join();
    for (const auto& b : box.buffers)
        explicit_bzero(b.get(), pump_buffer_size);
}

// The recorder's bytes to the peer, encrypted; the recorder's half-close becomes TLS's
// close_notify and the half-close of the connection.
void pump_to_peer(tls_leg* leg)
{
    inbox& box = leg->in_box;
    unsigned char* working = box.buffers[0].get();
    box.handed = box.buffers[1].get();
    box.reader = std::thread(read_recorder_side, leg, box.buffers[2].get());
    for (;;) {
        std::size_t n = 0;
        {
            std::unique_lock<std::mutex> held(box.lock);
            box.changed.wait(held, [&box] { return box.handed_size > 0 || box.ended; });
            if (box.handed_size == 0)
                break;
            std::swap(working, box.handed);
            n = box.handed_size;
            box.handed_size = 0;
            box.changed.notify_all();
        }
        const bool sent = send_all(leg->session, working, n);
        flush_outbox(leg);
        if (!sent) {
            if (!leg->ending)
                std::fprintf(stderr, "%s: TLS session failed while sending\n", leg->peer);
            shutdown(leg->plain[1], SHUT_RD);
            stop_inbox(leg);
            close_outbox(leg);
            return;
        }
    }
    stop_inbox(leg);
    gnutls_bye(leg->session, GNUTLS_SHUT_WR);
    close_outbox(leg);
    shutdown(leg->out, SHUT_WR);
}

bool failed_setup(tls_leg* leg, const char* what, int code)
{
    std::fprintf(stderr, "%s: TLS set-up failed (%s): %s\n", leg->peer, what,
                 gnutls_strerror(code));
    return false;
}

bool set_credentials(tls_leg* leg, const tls_plan& plan)
{
    int e = 0;
    const char* priorities = plan.x509 ? certificate_priorities : anonymous_priorities;
    const char* where = nullptr;
    if ((e = gnutls_priority_set_direct(leg->session, priorities, &where)) < 0)
        return failed_setup(leg, "priorities", e);
    if (!plan.x509 && !plan.as_server) {
        if ((e = gnutls_anon_allocate_client_credentials(&leg->anon_client)) < 0)
            return failed_setup(leg, "anonymous credentials", e);
        e = gnutls_credentials_set(leg->session, GNUTLS_CRD_ANON, leg->anon_client);
    } else if (!plan.x509) {
        if ((e = gnutls_anon_allocate_server_credentials(&leg->anon_server)) < 0)
            return failed_setup(leg, "anonymous credentials", e);
        gnutls_anon_set_server_known_dh_params(leg->anon_server, GNUTLS_SEC_PARAM_MEDIUM);
        e = gnutls_credentials_set(leg->session, GNUTLS_CRD_ANON, leg->anon_server);
    } else {
        if ((e = gnutls_certificate_allocate_credentials(&leg->certificates)) < 0)
            return failed_setup(leg, "certificate credentials", e);
        if (plan.as_server) {
            e = gnutls_certificate_set_x509_key_file(leg->certificates, plan.cert_file,
                                                     plan.key_file, GNUTLS_X509_FMT_PEM);
            if (e < 0) {
                std::fprintf(stderr, "--x509-cert=%s, --x509-key=%s: %s\n", plan.cert_file,
                             plan.key_file, gnutls_strerror(e));
                return false;
            }
            gnutls_certificate_set_known_dh_params(leg->certificates, GNUTLS_SEC_PARAM_MEDIUM);
        } else {
            e = gnutls_certificate_set_x509_trust_file(leg->certificates, plan.ca_file,
                                                       GNUTLS_X509_FMT_PEM);
            if (e <= 0) {
                std::fprintf(stderr, "--x509-ca=%s: %s\n", plan.ca_file,
                             e == 0 ? "no certificate in the file" : gnutls_strerror(e));
                return false;
            }
            gnutls_session_set_verify_cert(leg->session, plan.host, 0);
        }
        e = gnutls_credentials_set(leg->session, GNUTLS_CRD_CERTIFICATE, leg->certificates);
    }
    if (e < 0)
        return failed_setup(leg, "credentials", e);
    return true;
}

void report_handshake_failure(tls_leg* leg, const tls_plan& plan, int code)
{
    if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        const unsigned status = gnutls_session_get_verify_cert_status(leg->session);
        gnutls_datum_t why{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &why, 0) == 0) {
            std::fprintf(stderr,
                         "%s: certificate not trusted (checked against --x509-ca=%s for "
                         "host %s): %s\n",
                         leg->peer, plan.ca_file, plan.host,
                         reinterpret_cast<const char*>(why.data));
            gnutls_free(why.data);
            return;
        }
    }
    std::fprintf(stderr, "%s: TLS handshake failed: %s\n", leg->peer, gnutls_strerror(code));
}

} // namespace

extern "C" tls_leg* dorvane_tls_start(int in, int out, const tls_plan* plan_pointer,
                                      const char* peer)
{
    const tls_plan& plan = *plan_pointer;
    auto* leg = new tls_leg;
    leg->in = in;
    leg->out = out;
    leg->peer = peer;
    int e = gnutls_init(&leg->session, plan.as_server ? GNUTLS_SERVER : GNUTLS_CLIENT);
    if (e < 0) {
        leg->session = nullptr;
        failed_setup(leg, "session", e);
        free_leg(leg);
        return nullptr;
    }
    if (!set_credentials(leg, plan)) {
        free_leg(leg);
        return nullptr;
    }
    if (plan.x509 && !plan.as_server)
        gnutls_server_name_set(leg->session, GNUTLS_NAME_DNS, plan.host, std::strlen(plan.host));
    gnutls_transport_set_int2(leg->session, in, out);
    gnutls_handshake_set_timeout(leg->session, handshake_timeout_ms);
    do {
        e = gnutls_handshake(leg->session);
    } while (e < 0 && gnutls_error_is_fatal(e) == 0);
    if (e < 0) {
        report_handshake_failure(leg, plan, e);
        free_leg(leg);
        return nullptr;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, leg->plain) != 0) {
        std::perror("socketpair");
        free_leg(leg);
        return nullptr;
    }
    // The stop signals are the relay loop's: threads that took them would leave its wait
    // asleep, so the pumps start with every signal blocked.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    gnutls_transport_set_ptr2(
        leg->session, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<std::intptr_t>(in)),
        leg);
    gnutls_transport_set_vec_push_function(leg->session, push_records);
    leg->out_box.filling.reserve(outbox_size);
    leg->out_box.sending.reserve(outbox_size);
    for (auto& b : leg->in_box.buffers)
        b = std::make_unique<unsigned char[]>(pump_buffer_size);
    leg->out_box.sender = std::thread(send_records, leg);
    leg->from_peer = std::thread(pump_from_peer, leg);
    leg->to_peer = std::thread(pump_to_peer, leg);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return leg;
}

extern "C" int dorvane_tls_descriptor(const tls_leg* leg)
{
    return leg->plain[0];
}

extern "C" void dorvane_tls_end(tls_leg* leg)
{
    if (leg == nullptr)
        return;
    // What the recorder wrote goes out first, then the close_notify; then whatever the peer
    // still sends is no longer wanted.
    shutdown(leg->plain[0], SHUT_WR);
    leg->to_peer.join();
    leg->ending = true;
    shutdown(leg->plain[0], SHUT_RD);
    // Standard input (-c) cannot be shut down: a thread still reading it is left to the end
    // of the process, with what it uses.
    if (shutdown(leg->in, SHUT_RDWR) != 0 && errno == ENOTSOCK) {
        leg->from_peer.detach();
        return;
    }
    leg->from_peer.join();
    free_leg(leg);
}
