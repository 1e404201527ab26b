#include "io/io.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int verbosity = 0;

namespace
{

// RFB is interactive and every message goes out in one write: holding a small write back until
// the previous one is acknowledged (Nagle) only adds latency, up to a delayed-ACK period per
// message, to the session being relayed or played.
void send_without_delay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace

int listen_for_client(unsigned long display_number)
{
    return listen_for_client_on(display_number, in_addr{htonl(INADDR_ANY)});
}

namespace
{

int open_listener(unsigned long display_number, in_addr bind_address, int backlog)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        std::perror("socket");
        std::exit(1);
    }
    // A viewer that just left keeps the port in TIME_WAIT; the next run must still get it.
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(display_port(display_number));
    address.sin_addr = bind_address;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        std::perror("bind");
        std::exit(1);
    }
    if (listen(listener, backlog) < 0) {
        std::perror("listen");
        std::exit(1);
    }
    return listener;
}

} // namespace

int accept_client(int listener)
{
    int client = -1;
    do {
        client = accept(listener, nullptr, nullptr);
    } while (client < 0 && errno == EINTR);
    if (client < 0) {
        std::perror("accept");
        return -1;
    }
    send_without_delay(client);
    return client;
}

int listen_for_clients_on(unsigned long display_number, in_addr bind_address)
{
    // Viewers that come while every place is taken wait in the queue.
    return open_listener(display_number, bind_address, 16);
}

int listen_for_client_on(unsigned long display_number, in_addr bind_address)
{
    const int listener = open_listener(display_number, bind_address, 1);
    const int client = accept_client(listener);
    if (client < 0)
        std::exit(1);
    // One viewer per run: later connection attempts are refused rather than left queued.
    close(listener);
    return client;
}

int connect_server(const sockaddr_in& address)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        std::perror("connect");
        close(fd);
        return -1;
    }
    send_without_delay(fd);
    return fd;
}

std::size_t read_exact(int fd, void* buf, std::size_t n)
{
    auto* bytes = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = read(fd, bytes + done, n - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::perror("read");
            std::exit(1);
        }
        if (got == 0)
            return n - done;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

void write_all(int fd, const void* buf, std::size_t n)
{
    const auto* bytes = static_cast<const unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t put = write(fd, bytes + done, n - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            std::perror("write");
            std::exit(1);
        }
        done += static_cast<std::size_t>(put);
    }
}
