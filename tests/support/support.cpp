#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{

using steady = std::chrono::steady_clock;

int ms_left(steady::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int decode_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

void set_cloexec(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A peer that stops reading its input early must fail the write, not kill the test program.
[[maybe_unused]] const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

std::string dorvane_binary()
{
    if (const char* env = std::getenv("DORVANE_BINARY"); env != nullptr && *env != '\0')
        return env;
    return DORVANE_BINARY;
}

bool have_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

peer_process::peer_process(peer_process&& o) noexcept
    : pid(o.pid), in(o.in), out(o.out), err(o.err), status(o.status)
{
    o.pid = -1;
    o.in = o.out = o.err = -1;
}

peer_process& peer_process::operator=(peer_process&& o) noexcept
{
    if (this != &o) {
        stop_process(this);
        pid = o.pid;
        in = o.in;
        out = o.out;
        err = o.err;
        status = o.status;
        o.pid = -1;
        o.in = o.out = o.err = -1;
    }
    return *this;
}

peer_process::~peer_process()
{
    stop_process(this);
}

peer_process spawn_process(const std::vector<std::string>& argv, const spawn_options& opts)
{
    peer_process p;
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((opts.pipe_in && pipe(in_pipe) != 0) || (opts.pipe_out && pipe(out_pipe) != 0) ||
        (opts.pipe_err && pipe(err_pipe) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return p;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    // An extra entry replaces an inherited one of the same name: the C library takes the
    // first match, so appending would let an inherited DISPLAY win.
    auto overridden = [&opts](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        for (const auto& e : opts.env)
            if (std::string_view(e).substr(0, e.find('=')) == name)
                return true;
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e)
        if (!overridden(*e))
            env_strings.emplace_back(*e);
    for (const auto& e : opts.env)
        env_strings.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Own process group, so that a stop reaches everything the peer starts.
        setpgid(0, 0);
        const int devnull = open("/dev/null", O_RDWR);
        if (opts.pipe_in)
            dup2(in_pipe[0], 0);
        else if (!opts.stdin_file.empty())
            dup2(open(opts.stdin_file.c_str(), O_RDONLY), 0);
        else
            dup2(devnull, 0);
        if (opts.pipe_out)
            dup2(out_pipe[1], 1);
        else if (!opts.stdout_file.empty())
            dup2(open(opts.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        else
            dup2(devnull, 1);
        if (opts.pipe_err)
            dup2(err_pipe[1], 2);
        else if (!opts.inherit_err)
            dup2(devnull, 2);
        // Out of the way first, so that moving one into place never closes another (and no
        // allocation here: another thread may have held the allocator's lock at the fork).
        constexpr std::size_t fds_max = 8;
        int moved[fds_max];
        const std::size_t given = std::min(opts.fds.size(), fds_max);
        for (std::size_t i = 0; i < given; ++i)
            moved[i] = fcntl(opts.fds[i], F_DUPFD, 512);
        for (std::size_t i = 0; i < given; ++i)
            dup2(moved[i], 3 + static_cast<int>(i));
        for (int fd = 3 + static_cast<int>(given); fd < 1024; ++fd)
            close(fd);
        signal(SIGPIPE, SIG_DFL);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    for (int* fd : {&in_pipe[0], &out_pipe[1], &err_pipe[1]})
        if (*fd >= 0)
            close(*fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return p;
    }
    p.pid = pid;
    p.in = in_pipe[1];
    p.out = out_pipe[0];
    p.err = err_pipe[0];
    for (int fd : {p.in, p.out, p.err})
        if (fd >= 0)
            set_cloexec(fd);
    return p;
}

peer_process spawn_dorvane(const std::vector<std::string>& args, const spawn_options& opts)
{
    std::vector<std::string> argv{dorvane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn_process(argv, opts);
}

int wait_process(peer_process* p, int timeout_ms)
{
    if (p->pid < 0)
        return p->status;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(p->pid, &raw, WNOHANG);
        if (r == p->pid) {
            p->status = decode_status(raw);
            p->pid = -1;
            return p->status;
        }
        if (r < 0) {
            p->pid = -1;
            return p->status;
        }
        if (ms_left(deadline) == 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool process_running(peer_process* p)
{
    return p->pid >= 0 && wait_process(p, 0) == -1;
}

int stop_process(peer_process* p, int sig, int timeout_ms)
{
    if (p->pid >= 0) {
        kill(p->pid, sig);
        if (wait_process(p, timeout_ms) == -1) {
            kill(-p->pid, SIGKILL);
            kill(p->pid, SIGKILL);
            wait_process(p, 5000);
        }
    }
    close_fd(&p->in);
    close_fd(&p->out);
    close_fd(&p->err);
    return p->status;
}

std::string read_until_eof(int fd, int timeout_ms)
{
    return read_for(fd, timeout_ms);
}

run_result run_program(const std::vector<std::string>& argv, std::string_view input, int timeout_ms,
                       const std::vector<std::string>& env)
{
    run_result r;
    spawn_options opts;
    opts.pipe_in = true;
    opts.pipe_out = true;
    opts.pipe_err = true;
    opts.env = env;
    peer_process p = spawn_process(argv, opts);
    if (p.pid < 0)
        return r;
    // Feed standard input from a thread so that a program that writes a lot before reading
    // cannot dead-lock against us.
    std::thread feeder([fd = p.in, input] {
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fd);
    });
    p.in = -1;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        const int left = ms_left(deadline);
        if (left == 0) {
            r.timed_out = true;
            break;
        }
        if (poll(fds, 2, left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
            } else {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    if (r.timed_out) {
        kill(p.pid, SIGKILL);
    }
    r.status = wait_process(&p, r.timed_out ? 5000 : timeout_ms);
    feeder.join();
    stop_process(&p);
    return r;
}

run_result run_dorvane(const std::vector<std::string>& args, std::string_view input, int timeout_ms,
                       const std::vector<std::string>& env)
{
    std::vector<std::string> argv{dorvane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input, timeout_ms, env);
}

// ---- sockets ----------------------------------------------------------------------------

namespace
{

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool port_bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::atomic<int> next_display{0};

} // namespace

int free_tcp_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int free_display(int from)
{
    // Spread parallel test programs apart by process id so that two of them rarely race for
    // the same display.
    if (next_display == 0)
        next_display = from + static_cast<int>(getpid() % 200) * 3;
    for (int tries = 0; tries < 2000; ++tries) {
        int n = next_display++;
        if (n > 5000)
            next_display = n = from;
        const std::string x_socket = "/tmp/.X11-unix/X" + std::to_string(n);
        const std::string x_lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (access(x_socket.c_str(), F_OK) == 0 || access(x_lock.c_str(), F_OK) == 0)
            continue;
        if (port_bindable(5900 + n) && port_bindable(6000 + n))
            return n;
    }
    ADD_FAILURE() << "no free display number";
    return from;
}

bool wait_for_port(int port, int timeout_ms)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok)
            return true;
        if (ms_left(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool port_listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

bool wait_listening(int port, int timeout_ms)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (port_listening(port))
            return true;
        if (ms_left(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int connect_loopback(int port, int timeout_ms)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        set_cloexec(fd);
        sockaddr_in a = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        if (ms_left(deadline) == 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int connect_within(const char* address, int port, int timeout_ms)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1)
        return -1;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        set_cloexec(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        if (ms_left(deadline) == 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int listen_loopback(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    set_cloexec(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(*port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int accept_within(int listener, int timeout_ms)
{
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return -1;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0)
        set_cloexec(fd);
    return fd;
}

std::string read_bytes(int fd, std::size_t n, int timeout_ms)
{
    std::string got;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
        pollfd pfd{fd, POLLIN, 0};
        const int left = ms_left(deadline);
        if (left == 0 || poll(&pfd, 1, left) <= 0)
            break;
        char buf[65536];
        const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

std::string read_for(int fd, int timeout_ms)
{
    std::string got;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int left = ms_left(deadline);
        if (left == 0 || poll(&pfd, 1, left) <= 0)
            break;
        char buf[65536];
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

bool wait_eof(int fd, int timeout_ms)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int left = ms_left(deadline);
        if (left == 0 || poll(&pfd, 1, left) <= 0)
            return false;
        char buf[65536];
        if (read(fd, buf, sizeof buf) <= 0)
            return true;
    }
}

bool write_bytes(int fd, std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
            if (w <= 0)
                return false;
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void close_fd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// ---- bytes and files ------------------------------------------------------------------------

std::string be16(std::uint32_t v)
{
    return {static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24 & 0xff), static_cast<char>(v >> 16 & 0xff),
            static_cast<char>(v >> 8 & 0xff), static_cast<char>(v & 0xff)};
}

std::string hex(std::string_view bytes)
{
    std::string s;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

std::string temp_path(const std::string& name)
{
    static std::atomic<int> counter{0};
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("none");
    for (char& c : test)
        if (c == '/')
            c = '_';
    return testing::TempDir() + "dorvane-" + std::to_string(getpid()) + "-" +
           std::to_string(counter++) + "-" + test + "-" + name;
}

void write_file(const std::string& path, std::string_view bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

fbs_builder fbs_file(int minor)
{
    return {minor == 0 ? std::string("FBS 001.000\n") : std::string("FBS 001.001\n")};
}

void add_block(fbs_builder* f, std::string_view data, std::uint32_t ms)
{
    f->bytes += be32(static_cast<std::uint32_t>(data.size()));
    f->bytes += data;
    f->bytes.append((4 - data.size() % 4) % 4, '\0');
    f->bytes += be32(ms);
}

void add_closing_block(fbs_builder* f, std::uint32_t ms)
{
    add_block(f, {}, ms);
}

std::string pixel_format_bytes(int bpp, int depth, bool big_endian, bool true_colour, int rmax,
                               int gmax, int bmax, int rshift, int gshift, int bshift)
{
    std::string s;
    s += static_cast<char>(bpp);
    s += static_cast<char>(depth);
    s += static_cast<char>(big_endian ? 1 : 0);
    s += static_cast<char>(true_colour ? 1 : 0);
    s += be16(static_cast<std::uint32_t>(rmax));
    s += be16(static_cast<std::uint32_t>(gmax));
    s += be16(static_cast<std::uint32_t>(bmax));
    s += static_cast<char>(rshift);
    s += static_cast<char>(gshift);
    s += static_cast<char>(bshift);
    s.append(3, '\0');
    return s;
}

std::string format_rgb888_le()
{
    return pixel_format_bytes(32, 24, false, true, 255, 255, 255, 16, 8, 0);
}

std::string format_rgb565_le()
{
    return pixel_format_bytes(16, 16, false, true, 31, 63, 31, 11, 5, 0);
}

void add_preamble(fbs_builder* f, std::uint16_t width, std::uint16_t height,
                  const std::string& format16, const std::string& name, const std::string& version)
{
    add_block(f, version, 0);
    add_block(f, version[10] == '3' ? be32(1) : std::string("\x01\x01", 2), 0);
    add_block(f,
              be16(width) + be16(height) + format16 + be32(static_cast<std::uint32_t>(name.size())),
              0);
    if (!name.empty())
        add_block(f, name, 0);
}
