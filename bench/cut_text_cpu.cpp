// Processor time that a viewer's long ClientCutText costs playback (-p -c), the recorder (-r -c)
// and the event log (-r -c --type=events), against cat passing the same bytes from a socket to
// /dev/null, in the same run. The figure to hold: 100 MB of cut text for at most 0.1 s.
//
//   cut_text_cpu DORVANE [MEGABYTES]     (default 100)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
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

void get_all(int fd, std::size_t n)
{
    char buffer[4096];
    while (n > 0) {
        const ssize_t r = read(fd, buffer, n < sizeof buffer ? n : sizeof buffer);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            fail("read");
        n -= static_cast<std::size_t>(r);
    }
}

std::size_t drain(int fd)
{
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        const ssize_t r = read(fd, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return total;
        total += static_cast<std::size_t>(r);
    }
}

std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

const std::string version = "RFB 003.003\n";
// 1x1, 32 bits per pixel, depth 24, little-endian true colour, no name.
const std::string server_init = std::string("\x00\x01\x00\x01\x20\x18\x00\x01\x00\xff\x00\xff"
                                            "\x00\xff\x10\x08\x00\x00\x00\x00",
                                            20) +
                                be32(0);

// Starts argv with the socket as standard input and output; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, int fd)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

double cpu_of(pid_t pid)
{
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0)
        fail("wait4");
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The viewer's side: the 3.3 handshake (unless plain), then the cut text, then the end.
double run_viewer(const std::vector<std::string>& argv, std::size_t text_bytes, bool handshake)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        fail("socketpair");
    const pid_t pid = spawn(argv, pair[1]);
    close(pair[1]);
    const int fd = pair[0];
    if (handshake) {
        get_all(fd, 12);
        put_all(fd, version.data(), version.size());
        get_all(fd, 4);
        put_all(fd, "\x01", 1);
        get_all(fd, server_init.size());
    }
    std::thread reader([fd] { drain(fd); });
    const std::string head =
        std::string("\x06\x00\x00\x00", 4) + be32(static_cast<std::uint32_t>(text_bytes));
    put_all(fd, head.data(), head.size());
    const std::vector<char> piece(1 << 20, 'x');
    for (std::size_t left = text_bytes; left > 0;) {
        const std::size_t n = left < piece.size() ? left : piece.size();
        put_all(fd, piece.data(), n);
        left -= n;
    }
    shutdown(fd, SHUT_WR);
    const double cpu = cpu_of(pid);
    reader.join();
    close(fd);
    return cpu;
}

// A server for the recorder: the 3.3 handshake without authentication, then it takes all.
struct scripted_server {
    int listener = -1;
    int display = 0;
    std::thread thread;
};

void start_server(scripted_server* s)
{
    s->listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s->listener, 1) != 0)
        fail("bind");
    socklen_t size = sizeof a;
    getsockname(s->listener, reinterpret_cast<sockaddr*>(&a), &size);
    const int port = ntohs(a.sin_port);
    // Display numbers wrap at 65536 like ports do.
    s->display = port >= 5900 ? port - 5900 : port + 65536 - 5900;
    s->thread = std::thread([s] {
        const int fd = accept(s->listener, nullptr, nullptr);
        if (fd < 0)
            fail("accept");
        put_all(fd, version.data(), version.size());
        get_all(fd, 12);
        put_all(fd, "\x00\x00\x00\x01", 4);
        get_all(fd, 1);
        put_all(fd, server_init.data(), server_init.size());
        drain(fd);
        close(fd);
        close(s->listener);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DORVANE [MEGABYTES]\n", argv[0]);
        return 1;
    }
    const std::string dorvane = argv[1];
    const std::size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
    const std::size_t bytes = megabytes * 1000000;
    char dir_template[] = "/tmp/cut_text_cpu.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr)
        fail("mkdtemp");
    const std::string recording = std::string(dir) + "/wait.fbs";
    const std::string output = std::string(dir) + "/out";
    {
        // The preamble, then a block due in ten minutes: playback reads the viewer till then.
        std::string f = "FBS 001.001\n";
        auto block = [&f](const std::string& data, std::uint32_t ms) {
            f += be32(static_cast<std::uint32_t>(data.size())) + data;
            f += std::string((4 - data.size() % 4) % 4, '\0') + be32(ms);
        };
        block(version, 0);
        block(be32(1), 0);
        block(server_init.substr(0, 24), 0);
        block(std::string("\x02\x00\x00\x00", 4), 600000);
        std::FILE* out = std::fopen(recording.c_str(), "wb");
        if (out == nullptr)
            fail(recording.c_str());
        std::fwrite(f.data(), 1, f.size(), out);
        std::fclose(out);
    }

    const double cat = run_viewer({"cat"}, bytes, false);
    const double playback = run_viewer({dorvane, "-p", "-c", recording}, bytes, true);
    double recorder[2] = {};
    for (int events = 0; events < 2; ++events) {
        scripted_server server;
        start_server(&server);
        std::vector<std::string> args{dorvane, "-r", "-c",
                                      "--server=127.0.0.1:" + std::to_string(server.display)};
        if (events != 0)
            args.push_back("--type=events");
        args.push_back(output);
        recorder[events] = run_viewer(args, bytes, true);
        server.thread.join();
    }
    unlink(recording.c_str());
    unlink(output.c_str());
    rmdir(dir);

    std::printf("processor time for a ClientCutText of %zu MB (user + system):\n", megabytes);
    std::printf("  cat, back to the viewer      %7.3f s\n", cat);
    const struct {
        const char* name;
        double cpu;
    } rows[] = {{"dorvane -p -c", playback},
                {"dorvane -r -c", recorder[0]},
                {"dorvane -r -c --type=events", recorder[1]}};
    const double bound = 0.1 * static_cast<double>(megabytes) / 100.0;
    for (const auto& r : rows)
        std::printf("  %-28s %7.3f s   %.2fx cat   (to hold: %.3f s or less)\n", r.name, r.cpu,
                    cat > 0 ? r.cpu / cat : 0.0, bound);
    return 0;
}
