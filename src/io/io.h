// Connections and exact I/O: the bottom, which every action calls.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The level of diagnostics, raised by each -v.
extern int verbosity;

// The client's two descriptors: one accepted socket, stdin/stdout with -c, or -1 with --shared.
struct client_endpoint {
    int in = -1;
    int out = -1;
};

// The TCP port of a VNC display: 5900 + n, kept to 16 bits.
constexpr std::uint16_t display_port(unsigned long display_number)
{
    return static_cast<std::uint16_t>((5900 + display_number) & 0xffff);
}

// Ends the process on failure; returns the one accepted connection.
int listen_for_client(unsigned long display_number);
// The same, listening on one local address only.
int listen_for_client_on(unsigned long display_number, in_addr address);
// A socket listening on the display's port for viewer after viewer; ends the process on failure.
int listen_for_clients_on(unsigned long display_number, in_addr address);
// The next viewer of such a socket, or -1 after perror("accept").
int accept_client(int listener);
// Returns a connected socket, or -1 after perror("socket") / perror("connect").
int connect_server(const sockaddr_in& address);

// Returns the number of bytes still missing (0 when all n arrived); exits on a read error.
std::size_t read_exact(int fd, void* buf, std::size_t n);
// Returns only once all n bytes are written; exits on a write error.
void write_all(int fd, const void* buf, std::size_t n);
