// --all-encodings in playback: re-encoding a 1920x1080 ZRLE or Tight recording into Raw for a
// viewer that announced neither, beside the export's decoding of the same file; and the
// pass-through of a recording in encodings the viewer announced, beside the pass-through
// without the option. In this process the viewer's bytes go to a stream on /dev/null, so that
// what is measured is the program's own work; over loopback a whole session serves a viewer
// that reads as fast as it can, and the serving process's processor time is compared.
#include "bench_bytes.h"
#include "export/export.h"
#include "playback/playback.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;
constexpr int updates = 4;
constexpr double screen_pixels = double{screen_width} * screen_height;

struct lcg {
    std::uint32_t state = 7;
    std::uint32_t operator()()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// R, G, B of a desktop: a smooth background, windows of text, a photo-like window, a task bar;
// step moves the windows a little, as from one update to the next.
std::vector<unsigned char> desktop(int step)
{
    std::vector<unsigned char> p(std::size_t{screen_width} * screen_height * 3);
    const auto put = [&p](int x, int y, int r, int g, int b) {
        unsigned char* q = &p[(std::size_t(y) * screen_width + std::size_t(x)) * 3];
        q[0] = static_cast<unsigned char>(r);
        q[1] = static_cast<unsigned char>(g);
        q[2] = static_cast<unsigned char>(b);
    };
    for (int y = 0; y < screen_height; ++y)
        for (int x = 0; x < screen_width; ++x)
            put(x, y, 20 + y / 12, 90 + y / 10, 120 + x / 20);
    lcg random;
    const int windows[][4] = {
        {80, 60, 900, 640}, {700, 200, 1100, 700}, {1300, 90, 560, 420}, {150, 720, 700, 300}};
    for (const auto& w : windows) {
        const int x0 = w[0] + 8 * step;
        for (int y = w[1]; y < w[1] + w[3]; ++y)
            for (int x = x0; x < std::min(screen_width, x0 + w[2]); ++x)
                y < w[1] + 24 ? put(x, y, 60, 70, 90) : put(x, y, 250, 250, 250);
        for (int line = w[1] + 34; line + 14 < w[1] + w[3]; line += 18)
            for (int cell = x0 + 10; cell + 8 < std::min(screen_width, x0 + w[2] - 10); cell += 8) {
                if (random() % 7 == 0)
                    continue;
                for (int y = 2; y < 12; ++y)
                    for (int x = 1; x < 7; ++x)
                        if (random() % 3 == 0)
                            put(cell + x, line + y, 30, 30, 40);
            }
    }
    for (int y = 340; y < 640; ++y)
        for (int x = 1400; x < 1820; ++x) {
            const int n = static_cast<int>(random() % 9);
            put(x, y, std::min(255, (x - 1400) / 2 + n), std::min(255, (y - 340) * 3 / 4 + n),
                std::min(255, 90 + (x + y) % 120 + n));
        }
    for (int y = screen_height - 40; y < screen_height; ++y)
        for (int x = 0; x < screen_width; ++x)
            put(x, y, 200, 200, 205);
    return p;
}

struct compressor {
    z_stream z{};
    compressor() { deflateInit(&z, Z_DEFAULT_COMPRESSION); }
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;
    ~compressor() { deflateEnd(&z); }
    std::string compress(const std::string& data)
    {
        std::string out(deflateBound(&z, data.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_SYNC_FLUSH);
        out.resize(out.size() - z.avail_out);
        return out;
    }
};

void put_rect_head(std::string* m, int x, int y, int w, int h, std::int32_t encoding)
{
    put_be16(m, static_cast<std::uint32_t>(x));
    put_be16(m, static_cast<std::uint32_t>(y));
    put_be16(m, static_cast<std::uint32_t>(w));
    put_be16(m, static_cast<std::uint32_t>(h));
    put_be32(m, static_cast<std::uint32_t>(encoding));
}

// A ZRLE tile as a server picks it: solid, a packed palette of up to 16 colours, or raw CPIXELs.
std::string zrle_tile(const std::vector<unsigned char>& p, int x0, int y0, int tw, int th)
{
    std::vector<std::uint32_t> colours;
    std::vector<std::uint32_t> values;
    for (int y = y0; y < y0 + th; ++y)
        for (int x = x0; x < x0 + tw; ++x) {
            const unsigned char* q = &p[(std::size_t(y) * screen_width + std::size_t(x)) * 3];
            const std::uint32_t v = std::uint32_t{q[0]} << 16 | std::uint32_t{q[1]} << 8 | q[2];
            values.push_back(v);
            if (colours.size() <= 16 &&
                std::find(colours.begin(), colours.end(), v) == colours.end())
                colours.push_back(v);
        }
    const auto cpixel = [](std::string* s, std::uint32_t v) {
        s->push_back(static_cast<char>(v));
        s->push_back(static_cast<char>(v >> 8));
        s->push_back(static_cast<char>(v >> 16));
    };
    std::string s;
    if (colours.size() == 1) {
        s.push_back(1);
        cpixel(&s, colours[0]);
        return s;
    }
    if (colours.size() <= 16) {
        s.push_back(static_cast<char>(colours.size()));
        for (const std::uint32_t c : colours)
            cpixel(&s, c);
        const int bits = colours.size() > 4 ? 4 : colours.size() > 2 ? 2 : 1;
        for (int y = 0; y < th; ++y) {
            unsigned byte = 0;
            int used = 0;
            for (int x = 0; x < tw; ++x) {
                const std::uint32_t v = values[std::size_t(y * tw + x)];
                byte = byte << bits |
                       static_cast<unsigned>(std::find(colours.begin(), colours.end(), v) -
                                             colours.begin());
                used += bits;
                if (used == 8) {
                    s.push_back(static_cast<char>(byte));
                    byte = 0;
                    used = 0;
                }
            }
            if (used > 0)
                s.push_back(static_cast<char>(byte << (8 - used)));
        }
        return s;
    }
    s.push_back(0);
    for (const std::uint32_t v : values)
        cpixel(&s, v);
    return s;
}

// Each update in full-width strips: ZRLE strips of 64 rows, Tight's basic copy of 34.
std::string stream_of(std::int32_t encoding)
{
    compressor z;
    std::string all;
    for (int u = 0; u < updates; ++u) {
        const std::vector<unsigned char> p = desktop(u);
        const int strip = encoding == 16 ? 64 : 34;
        const int strips = (screen_height + strip - 1) / strip;
        std::string m("\0\0", 2);
        put_be16(&m, static_cast<std::uint32_t>(strips));
        for (int y = 0; y < screen_height; y += strip) {
            const int h = std::min(strip, screen_height - y);
            put_rect_head(&m, 0, y, screen_width, h, encoding);
            std::string data;
            if (encoding == 16) {
                for (int tx = 0; tx < screen_width; tx += 64)
                    data += zrle_tile(p, tx, y, std::min(64, screen_width - tx), h);
                const std::string packed = z.compress(data);
                put_be32(&m, static_cast<std::uint32_t>(packed.size()));
                m += packed;
            } else {
                data.assign(reinterpret_cast<const char*>(&p[std::size_t(y) * screen_width * 3]),
                            std::size_t(h) * screen_width * 3);
                const std::string packed = z.compress(data);
                m.push_back(0);
                const std::size_t n = packed.size();
                m.push_back(static_cast<char>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
                if (n >= 0x80)
                    m.push_back(static_cast<char>((n >> 7 & 0x7f) | (n >= 0x4000 ? 0x80 : 0)));
                if (n >= 0x4000)
                    m.push_back(static_cast<char>(n >> 14));
                m += packed;
            }
        }
        all += m;
    }
    return all;
}

const char rgb888_wire[16] = {32, 24, 0, 1, 0, -1, 0, -1, 0, -1, 16, 8, 0, 0, 0, 0};

void put_block(std::string* f, const char* data, std::size_t n)
{
    put_be32(f, static_cast<std::uint32_t>(n));
    f->append(data, n);
    f->append((4 - n % 4) % 4, '\0');
    put_be32(f, 0);
}

// A session file with the preamble, the stream in blocks of 65535 bytes as the recorder takes
// them.
std::string recording(const std::string& stream, int minor)
{
    std::string f = minor == 0 ? "FBS 001.000\n" : "FBS 001.001\n";
    put_block(&f, "RFB 003.003\n", 12);
    put_block(&f, "\0\0\0\1", 4);
    std::string init;
    put_be16(&init, screen_width);
    put_be16(&init, screen_height);
    init.append(rgb888_wire, 16);
    put_be32(&init, 0);
    put_block(&f, init.data(), init.size());
    for (std::size_t at = 0; at < stream.size(); at += 65535)
        put_block(&f, stream.data() + at, std::min<std::size_t>(65535, stream.size() - at));
    return f;
}

const std::string& file_of(std::int32_t encoding, int minor)
{
    static const std::array<std::string, 4> files = {
        recording(stream_of(16), 1), recording(stream_of(7), 1), recording(stream_of(16), 0),
        recording(stream_of(7), 0)};
    return files[std::size_t{encoding == 16 ? 0u : 1u} + (minor == 0 ? 2u : 0u)];
}

// The file in memory behind a reader, after its preamble.
bool open_in_memory(fbs_reader* reader, session_format* format, const std::string& file)
{
    *reader = fbs_reader{};
    reader->map = reinterpret_cast<const unsigned char*>(file.data());
    reader->map_length = file.size();
    reader->minor_version = file[10] - '0';
    reader->next_block = reader->map + fbs_header_size;
    next_packet(reader);
    return read_preamble(reader, format) == 0;
}

struct null_stream {
    std::FILE* stream = std::fopen("/dev/null", "w");
    std::array<char, 1 << 16> buffer{};
    null_stream() { setvbuf(stream, buffer.data(), _IOFBF, buffer.size()); }
    null_stream(const null_stream&) = delete;
    null_stream& operator=(const null_stream&) = delete;
    ~null_stream() { std::fclose(stream); }
};

void set_rates(benchmark::State& state)
{
    state.counters["Mpixel/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * updates * screen_pixels / 1e6,
                           benchmark::Counter::kIsRate);
}

// The export's work on the file: a picture, a decoder, every update decoded.
void export_benchmark(benchmark::State& state, std::int32_t encoding)
{
    const std::string& file = file_of(encoding, 1);
    for (auto _ : state) {
        fbs_reader reader;
        session_format format;
        if (!open_in_memory(&reader, &format, file)) {
            state.SkipWithError("the recording does not open");
            return;
        }
        rgb_framebuffer picture;
        if (!allocate_framebuffer(&picture, format.width, format.height)) {
            state.SkipWithError("no framebuffer");
            return;
        }
        session_decoder decoder;
        decoder.picture = &picture;
        decoder.format = format.format;
        decoder.all_encodings = true;
        while (reader.block_left != 0)
            decode_framebuffer_update(&reader, &decoder);
        benchmark::DoNotOptimize(picture.pixels);
        benchmark::ClobberMemory();
    }
    set_rates(state);
}

// Playback with --all-encodings: every message through reencode_message, as the session sends
// it, the viewer having announced the given encodings.
void playback_benchmark(benchmark::State& state, const std::string& file,
                        const std::vector<std::int32_t>& announced)
{
    null_stream out;
    for (auto _ : state) {
        fbs_reader reader;
        session_format format;
        if (!open_in_memory(&reader, &format, file)) {
            state.SkipWithError("the recording does not open");
            return;
        }
        playback_state run;
        run.settings.all_encodings = true;
        run.viewer.encodings = announced;
        run.viewer.format = format;
        reencode_file reencoding;
        start_reencode(&reencoding, &run, "bench.fbs", format, reader);
        while (reader.block_left != 0)
            reencode_message(&reencoding, &reader, out.stream);
        std::fflush(out.stream);
    }
    set_rates(state);
}

void BM_ZrleExportDecode(benchmark::State& state)
{
    export_benchmark(state, 16);
}

void BM_ZrleReencodeToRaw(benchmark::State& state)
{
    playback_benchmark(state, file_of(16, 1), {});
}

void BM_TightExportDecode(benchmark::State& state)
{
    export_benchmark(state, 7);
}

void BM_TightReencodeToRaw(benchmark::State& state)
{
    playback_benchmark(state, file_of(7, 1), {});
}

// Without the option a file of minor version 0 goes out block by block, one write each.
void pass_benchmark(benchmark::State& state, std::int32_t encoding)
{
    const std::string& file = file_of(encoding, 0);
    const int fd = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        fbs_reader reader;
        session_format format;
        if (!open_in_memory(&reader, &format, file)) {
            state.SkipWithError("the recording does not open");
            return;
        }
        while (reader.block_left != 0) {
            write_all(fd, reader.block_data, reader.block_left);
            next_packet(&reader);
        }
    }
    close(fd);
    set_rates(state);
}

void BM_ZrlePassThrough(benchmark::State& state)
{
    pass_benchmark(state, 16);
}

void BM_ZrlePassThroughWithOption(benchmark::State& state)
{
    playback_benchmark(state, file_of(16, 0), {1, 16});
}

void BM_TightPassThrough(benchmark::State& state)
{
    pass_benchmark(state, 7);
}

void BM_TightPassThroughWithOption(benchmark::State& state)
{
    playback_benchmark(state, file_of(7, 0), {1, 7});
}

// ---- a whole session over loopback --------------------------------------------------------------

struct temp_file {
    std::string path;
    explicit temp_file(const std::string& bytes)
    {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir != nullptr ? dir : "/tmp") + "/reencode-bench-XXXXXX";
        const int fd = mkstemp(name.data());
        path = name;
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
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() { unlink(path.c_str()); }
};

// The session serves the file in a child process; the viewer here announces the file's
// encodings, asks once and reads everything. Returns the bytes read; adds the child's
// processor time.
std::size_t served_run(const char* path, bool option, std::int32_t encoding, double* server_cpu)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        const int fd = accept(listener, nullptr, nullptr);
        close(listener);
        playback_settings settings;
        settings.all_encodings = option;
        const char* files[] = {path};
        const int status = play_files(files, 1, client_endpoint{fd, fd}, settings);
        close(fd);
        _exit(status);
    }
    close(listener);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buf(1 << 18);
    const auto read_n = [&](std::size_t n) {
        std::size_t at = 0;
        while (at < n) {
            const ssize_t r = read(fd, buf.data(), std::min(n - at, buf.size()));
            if (r <= 0)
                return;
            at += static_cast<std::size_t>(r);
        }
    };
    read_n(12);
    write_all(fd, "RFB 003.003\n", 12);
    read_n(4);
    write_all(fd, "\1", 1);
    read_n(24);
    std::string m("\2\0", 2);
    put_be16(&m, 2);
    put_be32(&m, 1);
    put_be32(&m, static_cast<std::uint32_t>(encoding));
    m += std::string("\3\0\0\0\0\0\x07\x80\x04\x38", 10);
    write_all(fd, m.data(), m.size());
    std::size_t got = 0;
    for (;;) {
        const ssize_t r = read(fd, buf.data(), buf.size());
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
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
    return got;
}

void loopback_benchmark(benchmark::State& state, std::int32_t encoding, bool option)
{
    static const temp_file zrle(file_of(16, 0));
    static const temp_file tight(file_of(7, 0));
    const char* path = encoding == 16 ? zrle.path.c_str() : tight.path.c_str();
    double cpu = 0;
    std::size_t got = 0;
    for (auto _ : state)
        got = served_run(path, option, encoding, &cpu);
    state.counters["server_cpu_us"] = cpu * 1e6 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(got));
}

void BM_ZrleLoopbackPassThrough(benchmark::State& state)
{
    loopback_benchmark(state, 16, false);
}

void BM_ZrleLoopbackPassThroughWithOption(benchmark::State& state)
{
    loopback_benchmark(state, 16, true);
}

void BM_TightLoopbackPassThrough(benchmark::State& state)
{
    loopback_benchmark(state, 7, false);
}

void BM_TightLoopbackPassThroughWithOption(benchmark::State& state)
{
    loopback_benchmark(state, 7, true);
}

} // namespace

BENCHMARK(BM_ZrleExportDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleReencodeToRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightExportDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightReencodeToRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrlePassThrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZrlePassThroughWithOption)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TightPassThrough)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TightPassThroughWithOption)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ZrleLoopbackPassThrough)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleLoopbackPassThroughWithOption)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightLoopbackPassThrough)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightLoopbackPassThroughWithOption)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
