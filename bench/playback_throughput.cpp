// Playback speed to a fast viewer on loopback: a large minor-0 recording passed through, beside a
// plain program writing the same bytes over a loopback socket; the same recording as minor 1,
// transcoded from 32-bit Raw into a 16-bit viewer format; and the transcoding alone, into a
// stream on /dev/null, beside the one-pixel-at-a-time conversion it must equal.
//
// Every timestamp is 0, so nothing waits: what is measured is the program's own work. The
// recordings are written once to TMPDIR and removed at the end.
#include "bench_bytes.h"
#include "playback/playback.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int width = 1024;
constexpr int height = 768;
constexpr int updates = 24;
constexpr std::size_t block_size = 65535; // the most the recorder takes from one server read

void put_block(std::string* f, const char* data, std::size_t n)
{
    put_be32(f, static_cast<std::uint32_t>(n));
    f->append(data, n);
    f->append((4 - n % 4) % 4, '\0');
    put_be32(f, 0);
}

const char rgb888[16] = {32, 24, 0, 1, 0, -1, 0, -1, 0, -1, 16, 8, 0, 0, 0, 0};
const char rgb565[16] = {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};

std::string raw_update()
{
    std::string m("\0\0", 2);
    put_be16(&m, 1);
    put_be32(&m, 0); // x, y
    put_be16(&m, width);
    put_be16(&m, height);
    put_be32(&m, 0);
    m.reserve(m.size() + std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            m.push_back(static_cast<char>(x * 7 + y));
            m.push_back(static_cast<char>(x ^ y));
            m.push_back(static_cast<char>(x + y * 3));
            m.push_back(0);
        }
    return m;
}

// The stream after the preamble: the updates one after another, cut into recorder-sized blocks.
const std::string& stream_bytes()
{
    static const std::string s = [] {
        const std::string u = raw_update();
        std::string all;
        for (int i = 0; i < updates; ++i)
            all += u;
        return all;
    }();
    return s;
}

std::string recording(int minor)
{
    std::string f = minor == 0 ? "FBS 001.000\n" : "FBS 001.001\n";
    put_block(&f, "RFB 003.003\n", 12);
    put_block(&f, "\0\0\0\1", 4);
    std::string init;
    put_be16(&init, width);
    put_be16(&init, height);
    init.append(rgb888, 16);
    put_be32(&init, 0);
    put_block(&f, init.data(), init.size());
    const std::string& s = stream_bytes();
    for (std::size_t at = 0; at < s.size(); at += block_size)
        put_block(&f, s.data() + at, std::min(block_size, s.size() - at));
    return f;
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string& bytes)
    {
        const char* dir = std::getenv("TMPDIR");
        std::string tmpl = std::string(dir != nullptr ? dir : "/tmp") + "/playback-bench-XXXXXX";
        const int fd = mkstemp(tmpl.data());
        path = tmpl;
        std::size_t at = 0;
        while (fd >= 0 && at < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        if (fd >= 0)
            close(fd);
    }
    ~temp_file() { unlink(path.c_str()); }
};

const temp_file& minor0_file()
{
    static const temp_file f(recording(0));
    return f;
}

const temp_file& minor1_file()
{
    static const temp_file f(recording(1));
    return f;
}

// ---- loopback: the serving side runs in a child process, the viewer here ------------------

int loopback_listener(int* port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s, 1);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int connect_to(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Viewers send their small requests at once, as real ones do; with Nagle's rule each
    // request would wait for the acknowledgement of the one before.
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

enum class server_kind { playback, plain_writer };

// The plain program: the same stream bytes, block by block from a mapping of the file, each
// with one write loop, as fast as the socket takes them.
void plain_writer(int fd, const char* path)
{
    fbs_reader reader;
    if (fbs_open(path, &reader) != 0)
        _exit(2);
    session_format format;
    if (read_preamble(&reader, &format) != 0)
        _exit(2);
    while (reader.block_left != 0) {
        write_all(fd, reader.block_data, reader.block_left);
        next_packet(&reader);
    }
    fbs_close(&reader);
}

pid_t start_server(server_kind kind, const char* path, int* port)
{
    const int listener = loopback_listener(port);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        const int fd = accept(listener, nullptr, nullptr);
        close(listener);
        int status = 0;
        if (kind == server_kind::plain_writer) {
            plain_writer(fd, path);
        } else {
            const char* files[] = {path};
            status = play_files(files, 1, client_endpoint{fd, fd}, playback_settings{});
        }
        close(fd);
        _exit(status);
    }
    close(listener);
    return pid;
}

bool read_exactly(int fd, char* buf, std::size_t n)
{
    std::size_t at = 0;
    while (at < n) {
        const ssize_t r = read(fd, buf + at, n - at);
        if (r <= 0)
            return false;
        at += static_cast<std::size_t>(r);
    }
    return true;
}

std::size_t drain(int fd)
{
    static std::vector<char> buf(1 << 18);
    std::size_t total = 0;
    for (;;) {
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0)
            return total;
        total += static_cast<std::size_t>(r);
    }
}

void viewer_handshake(int fd)
{
    char buf[24];
    read_exactly(fd, buf, 12);
    write_all(fd, "RFB 003.003\n", 12);
    read_exactly(fd, buf, 4);
    write_all(fd, "\1", 1);
    read_exactly(fd, buf, 24);
}

const char update_request[10] = {3, 0, 0, 0, 0, 0, 4, 0, 3, 0};

// One run; returns the seconds from the connection to the end of the stream, and adds the
// serving process's processor time (user and system), a steadier figure on a busy machine.
double timed_run(server_kind kind, const char* path, bool transcode16, std::size_t* received,
                 double* server_cpu)
{
    int port = 0;
    const pid_t pid = start_server(kind, path, &port);
    const int fd = connect_to(port);
    const auto start = std::chrono::steady_clock::now();
    std::size_t got = 0;
    if (kind == server_kind::playback) {
        viewer_handshake(fd);
        if (transcode16) {
            std::string spf("\0\0\0\0", 4);
            spf.append(rgb565, 16);
            write_all(fd, spf.data(), spf.size());
            // Each update needs a request of its own. The next one is sent as soon as an update
            // begins to arrive: the program reads it only once that update is out, so it is
            // never kept waiting for the viewer's round trip, as with a viewer that asks ahead.
            const std::size_t update_size = 16 + std::size_t{width} * height * 2;
            static std::vector<char> buf(update_size);
            write_all(fd, update_request, sizeof update_request);
            for (int i = 0; i < updates; ++i) {
                if (!read_exactly(fd, buf.data(), 1))
                    break;
                if (i + 1 < updates)
                    write_all(fd, update_request, sizeof update_request);
                if (!read_exactly(fd, buf.data() + 1, update_size - 1))
                    break;
                got += update_size;
            }
        } else {
            write_all(fd, update_request, sizeof update_request);
        }
    }
    got += drain(fd);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    waitpid(pid, nullptr, 0);
    getrusage(RUSAGE_CHILDREN, &after);
    const auto cpu = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    *server_cpu += cpu(after) - cpu(before);
    *received = got;
    return seconds;
}

constexpr double pixels_per_run = double{width} * height * updates;

void report(benchmark::State& state, std::size_t bytes, double server_cpu)
{
    state.counters["server_cpu_ms"] = server_cpu * 1000 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * pixels_per_run, benchmark::Counter::kIsRate);
}

void BM_PlainLoopbackWriter(benchmark::State& state)
{
    std::size_t got = 0;
    double cpu = 0;
    for (auto _ : state)
        state.SetIterationTime(
            timed_run(server_kind::plain_writer, minor0_file().path.c_str(), false, &got, &cpu));
    if (got != stream_bytes().size())
        state.SkipWithError("short stream");
    report(state, got, cpu);
}

void BM_PassThroughMinor0(benchmark::State& state)
{
    std::size_t got = 0;
    double cpu = 0;
    for (auto _ : state)
        state.SetIterationTime(
            timed_run(server_kind::playback, minor0_file().path.c_str(), false, &got, &cpu));
    if (got != stream_bytes().size())
        state.SkipWithError("short stream");
    report(state, got, cpu);
}

void BM_TranscodeRaw32To16(benchmark::State& state)
{
    std::size_t got = 0;
    double cpu = 0;
    for (auto _ : state)
        state.SetIterationTime(
            timed_run(server_kind::playback, minor1_file().path.c_str(), true, &got, &cpu));
    if (got != (16 + std::size_t{width} * height * 2) * updates)
        state.SkipWithError("short stream");
    report(state, got, cpu);
}

// ---- the conversion alone ---------------------------------------------------------------------

// The recording is opened once, its reader kept just after the preamble; each run starts from a
// copy of it, so that the mapping's page faults are paid once and only the conversion is timed.
struct open_recording {
    fbs_reader start;
    session_format format;
    bool ok = false;
};

const open_recording& minor1_open()
{
    static const open_recording r = [] {
        open_recording o;
        o.ok = fbs_open(minor1_file().path.c_str(), &o.start) == 0 &&
               read_preamble(&o.start, &o.format) == 0;
        if (o.ok) { // touch every page now
            fbs_reader warm = o.start;
            while (warm.block_left != 0)
                next_packet(&warm);
            volatile unsigned sum = 0;
            for (std::size_t i = 0; i < o.start.map_length; i += 4096)
                sum = sum + o.start.map[i];
        }
        return o;
    }();
    return r;
}

pixel_format client565()
{
    std::array<unsigned char, 16> wire;
    std::memcpy(wire.data(), rgb565, 16);
    return parse_pixel_format(wire);
}

std::FILE* null_stream()
{
    std::FILE* s = std::fopen("/dev/null", "w");
    static char buffer[1 << 16];
    setvbuf(s, buffer, _IOFBF, sizeof buffer);
    return s;
}

void BM_TranscodeInMemory(benchmark::State& state)
{
    const open_recording& r = minor1_open();
    if (!r.ok) {
        state.SkipWithError("cannot open the recording");
        return;
    }
    std::FILE* out = null_stream();
    session_format client_format = r.format;
    client_format.format = client565();
    for (auto _ : state) {
        fbs_reader reader = r.start;
        while (reader.block_left != 0)
            transcode_server_message(&reader, r.format, client_format.format, out);
        std::fflush(out);
    }
    std::fclose(out);
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * pixels_per_run, benchmark::Counter::kIsRate);
}

// What each pixel would cost through pixel_to_rgb and put_pixel.
void BM_PixelByPixelInMemory(benchmark::State& state)
{
    const open_recording& r = minor1_open();
    if (!r.ok) {
        state.SkipWithError("cannot open the recording");
        return;
    }
    std::FILE* out = null_stream();
    const pixel_format to = client565();
    for (auto _ : state) {
        fbs_reader reader = r.start;
        for (int u = 0; u < updates; ++u) {
            fbs_read(&reader, nullptr, 16);
            for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
                unsigned char rgb[3];
                pixel_to_rgb(&reader, r.format.format, rgb);
                put_pixel(rgb, to, out);
            }
        }
        std::fflush(out);
    }
    std::fclose(out);
    state.counters["pixels/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * pixels_per_run, benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_PlainLoopbackWriter)
    ->UseManualTime()
    ->Iterations(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThroughMinor0)
    ->UseManualTime()
    ->Iterations(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscodeRaw32To16)
    ->UseManualTime()
    ->Iterations(8)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranscodeInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelByPixelInMemory)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The recordings are written before anything is timed.
    minor0_file();
    minor1_file();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
