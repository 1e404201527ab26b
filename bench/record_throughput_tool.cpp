// Helper of record_throughput.sh: a fast RFB 3.3 server that sends a given number of bytes after
// its handshake as quickly as the connection takes them, and a fast viewer that reads them and
// reports how long it took.
//
//   record_throughput_tool server PORT BYTES    listens on 127.0.0.1:PORT for one viewer
//   record_throughput_tool client PORT          prints "BYTES SECONDS" after end of stream
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t chunk = 256 * 1024;

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void put_all(int fd, const void* data, std::size_t n)
{
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            fail("write");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void get_all(int fd, void* data, std::size_t n)
{
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            fail("read");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

std::string server_init()
{
    // 1920 x 1080, 32 bits per pixel, depth 24, little-endian true colour, name "bench".
    const unsigned char init[24] = {0x07, 0x80, 0x04, 0x38, 32, 24, 0, 1, 0, 255, 0, 255,
                                    0,    255,  16,   8,    0,  0,  0, 0, 0, 0,   0, 5};
    return std::string(reinterpret_cast<const char*>(init), sizeof init) + "bench";
}

int serve(int port, unsigned long long bytes)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = loopback(port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fail("bind");
    listen(listener, 1);
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        fail("accept");
    close(listener);

    char version[12];
    put_all(fd, "RFB 003.003\n", 12);
    get_all(fd, version, sizeof version);
    const unsigned char none[4] = {0, 0, 0, 1};
    put_all(fd, none, sizeof none);
    char shared[1];
    get_all(fd, shared, 1);
    const std::string init = server_init();
    put_all(fd, init.data(), init.size());

    std::vector<char> data(chunk);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    while (bytes > 0) {
        const std::size_t n = bytes < chunk ? static_cast<std::size_t>(bytes) : chunk;
        put_all(fd, data.data(), n);
        bytes -= n;
    }
    close(fd);
    return 0;
}

double now_seconds()
{
    timeval t{};
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

int view(int port)
{
    int fd = -1;
    // The relay in between may not listen yet: retry for ten seconds.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in a = loopback(port);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            break;
        close(fd);
        fd = -1;
        usleep(10000);
    }
    if (fd < 0)
        fail("connect");

    char version[12];
    get_all(fd, version, sizeof version);
    put_all(fd, "RFB 003.003\n", 12);
    char type[4];
    get_all(fd, type, sizeof type);
    put_all(fd, "\x01", 1);
    char init[24 + 5];
    get_all(fd, init, sizeof init);

    std::vector<char> buffer(chunk);
    unsigned long long total = 0;
    const double start = now_seconds();
    for (;;) {
        const ssize_t r = read(fd, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            fail("read");
        if (r == 0)
            break;
        total += static_cast<unsigned long long>(r);
    }
    const double seconds = now_seconds() - start;
    std::printf("%llu %.6f\n", total, seconds);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "server") == 0)
        return serve(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (argc == 3 && std::strcmp(argv[1], "client") == 0)
        return view(std::atoi(argv[2]));
    std::fputs("usage: record_throughput_tool server PORT BYTES | client PORT\n", stderr);
    return 1;
}
