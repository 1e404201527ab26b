// Time per input byte of export's decoding and playback's transcoding on recordings built to be
// costly (many empty rectangles, tall rectangles of no width, blocks of one byte, huge counts,
// rectangles off the screen, a count the file cannot hold), each against an ordinary recording
// timed in the same run, turn about: the counter vs_normal is the costly file's time per byte
// over the ordinary one's, and stays near 1 when no path costs more than its bytes and pixels.
//
// Everything is in memory; playback writes into a buffered stream on /dev/null.
#include "bench_bytes.h"
#include "export/export.h"
#include "playback/playback.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

constexpr int screen_width = 1024;
constexpr int screen_height = 768;

pixel_format format_of(int bpp, int max_r, int max_g, int max_b, int sr, int sg, int sb)
{
    pixel_format f;
    f.bits_per_pixel = bpp;
    f.bytes_per_pixel = bpp / 8;
    f.depth = bpp < 24 ? bpp : 24;
    f.true_colour = 1;
    f.red_max = static_cast<std::uint16_t>(max_r);
    f.green_max = static_cast<std::uint16_t>(max_g);
    f.blue_max = static_cast<std::uint16_t>(max_b);
    f.red_bits = channel_bits(f.red_max);
    f.green_bits = channel_bits(f.green_max);
    f.blue_bits = channel_bits(f.blue_max);
    f.red_shift = sr;
    f.green_shift = sg;
    f.blue_shift = sb;
    return f;
}

const pixel_format rgb888 = format_of(32, 255, 255, 255, 16, 8, 0);
const pixel_format bgr233_in_4_bits = format_of(4, 7, 7, 3, 0, 3, 6);
const pixel_format rgb565 = format_of(16, 31, 63, 31, 11, 5, 0);

struct recording {
    const char* name;
    pixel_format format;
    std::string file; // header and blocks, no preamble: the reader starts at the first update
    int repeat = 1;   // runs of the file per iteration, for a file too short to time alone
};

void add_stream(std::string* file, const std::string& stream, std::size_t block_size)
{
    for (std::size_t at = 0; at < stream.size(); at += block_size) {
        const std::size_t n = std::min(block_size, stream.size() - at);
        put_be32(file, static_cast<std::uint32_t>(n));
        file->append(stream, at, n);
        file->append((4 - n % 4) % 4, '\0');
        put_be32(file, 0);
    }
}

recording make(const char* name, const pixel_format& f, const std::string& stream,
               std::size_t block_size = 65535, bool closed = true)
{
    recording r{name, f, "FBS 001.001\n"};
    add_stream(&r.file, stream, block_size);
    if (closed) {
        put_be32(&r.file, 0);
        put_be32(&r.file, 0);
    }
    return r;
}

void rect(std::string* s, int x, int y, int w, int h, std::int32_t encoding)
{
    put_be16(s, static_cast<std::uint32_t>(x));
    put_be16(s, static_cast<std::uint32_t>(y));
    put_be16(s, static_cast<std::uint32_t>(w));
    put_be16(s, static_cast<std::uint32_t>(h));
    put_be32(s, static_cast<std::uint32_t>(encoding));
}

void update_head(std::string* s, int rects)
{
    s->append("\0\0", 2);
    put_be16(s, static_cast<std::uint32_t>(rects));
}

void pixels(std::string* s, std::size_t n, std::uint32_t seed)
{
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s->push_back(static_cast<char>(seed >> 16));
    }
}

// The ordinary recording: screen-sized updates of Raw and Hextile rectangles of 64 by 64.
std::string ordinary_stream()
{
    std::string s;
    for (int u = 0; u < 4; ++u) {
        update_head(&s, (screen_width / 64) * (screen_height / 64));
        for (int y = 0; y < screen_height; y += 64)
            for (int x = 0; x < screen_width; x += 64) {
                if ((x / 64 + y / 64 + u) % 2 == 0) {
                    rect(&s, x, y, 64, 64, 0);
                    pixels(&s, 64 * 64 * 4, static_cast<std::uint32_t>(x * 31 + y));
                    continue;
                }
                rect(&s, x, y, 64, 64, 5);
                for (int t = 0; t < 16; ++t) {
                    s.push_back(t % 4 == 0 ? 1 : 2 | 8 | 16); // raw, or coloured subrects
                    if (t % 4 == 0) {
                        pixels(&s, 16 * 16 * 4, static_cast<std::uint32_t>(t));
                        continue;
                    }
                    pixels(&s, 4, 7);
                    s.push_back(8);
                    for (int k = 0; k < 8; ++k) {
                        pixels(&s, 4, static_cast<std::uint32_t>(k));
                        s.push_back(static_cast<char>(k * 17));
                        s.push_back(0x33);
                    }
                }
            }
    }
    return s;
}

// Updates of empty Raw rectangles: 0 by 0, 0 by 65535 and 65535 by 0.
std::string empty_raw_stream()
{
    std::string s;
    for (int u = 0; u < 300; ++u) {
        update_head(&s, 1000);
        for (int i = 0; i < 1000; ++i)
            rect(&s, i, i, i % 3 == 1 ? 65535 : 0, i % 3 == 2 ? 65535 : 0, 0);
    }
    return s;
}

// Hextile rectangles of no width and the greatest height: rows of no tiles.
std::string empty_hextile_stream()
{
    std::string s;
    for (int u = 0; u < 300; ++u) {
        update_head(&s, 1000);
        for (int i = 0; i < 1000; ++i)
            rect(&s, i, 0, 0, 65535, 5);
    }
    return s;
}

// Raw rectangles that lie below and beside the screen, with their data.
std::string off_screen_stream()
{
    std::string s;
    for (int u = 0; u < 40; ++u) {
        update_head(&s, 100);
        for (int i = 0; i < 100; ++i) {
            rect(&s, i % 2 == 0 ? 60000 : 0, i % 2 == 0 ? 0 : 60000, 16, 256, 0);
            pixels(&s, 16 * 256 * 4, static_cast<std::uint32_t>(i));
        }
    }
    return s;
}

// Counts as large as the fields allow, all backed by data: 65535 Raw rectangles of one pixel,
// RRE with a million subrectangles, Hextile tiles of 255 subrectangles each.
std::string huge_counts_stream()
{
    std::string s;
    update_head(&s, 65535);
    for (int i = 0; i < 65535; ++i) {
        rect(&s, i % screen_width, i / screen_width, 1, 1, 0);
        pixels(&s, 4, static_cast<std::uint32_t>(i));
    }
    update_head(&s, 1);
    rect(&s, 0, 0, screen_width, screen_height, 2);
    put_be32(&s, 1000000);
    pixels(&s, 4, 1);
    for (int i = 0; i < 1000000; ++i) {
        pixels(&s, 4, static_cast<std::uint32_t>(i));
        for (int f = 0; f < 4; ++f)
            put_be16(&s, static_cast<std::uint32_t>(f < 2 ? (i * 7 + f) % 700 : 1));
    }
    update_head(&s, 1);
    rect(&s, 0, 0, 256, 256, 5);
    for (int t = 0; t < 256; ++t) {
        s.push_back(2 | 8 | 16);
        pixels(&s, 4, static_cast<std::uint32_t>(t));
        s.push_back(static_cast<char>(255));
        for (int k = 0; k < 255; ++k) {
            pixels(&s, 4, static_cast<std::uint32_t>(k));
            s.push_back(static_cast<char>(k));
            s.push_back(0);
        }
    }
    return s;
}

// An update that announces 65535 rectangles in a file that ends right after: every rectangle
// reads as an empty one past the end.
std::string past_the_end_stream()
{
    std::string s;
    update_head(&s, 65535);
    return s;
}

const std::vector<recording>& recordings()
{
    static const std::vector<recording> all = [] {
        std::vector<recording> r;
        r.push_back(make("ordinary", rgb888, ordinary_stream()));
        r.push_back(make("empty_raw_under_8_bits", bgr233_in_4_bits, empty_raw_stream()));
        r.push_back(make("empty_raw", rgb888, empty_raw_stream()));
        r.push_back(make("empty_hextile", rgb888, empty_hextile_stream()));
        r.push_back(make("off_screen_raw", rgb888, off_screen_stream()));
        r.push_back(make("blocks_of_one_byte", rgb888, ordinary_stream().substr(0, 2000000), 1));
        r.push_back(make("huge_counts", rgb888, huge_counts_stream()));
        r.push_back(make("count_past_the_end", rgb888, past_the_end_stream(), 65535, false));
        r.back().repeat = 10000;
        return r;
    }();
    return all;
}

void open_in_memory(fbs_reader* reader, const std::string& file)
{
    *reader = fbs_reader{};
    reader->map = reinterpret_cast<const unsigned char*>(file.data());
    reader->map_length = file.size();
    reader->minor_version = 1;
    reader->next_block = reader->map + fbs_header_size;
    next_packet(reader);
}

struct export_target {
    rgb_framebuffer picture;
    export_target() { (void)allocate_framebuffer(&picture, screen_width, screen_height); }
};

void export_once(const recording& r, export_target* t)
{
    for (int k = 0; k < r.repeat; ++k) {
        fbs_reader reader;
        open_in_memory(&reader, r.file);
        session_decoder d;
        d.picture = &t->picture;
        d.format = r.format;
        while (reader.block_left != 0)
            decode_framebuffer_update(&reader, &d);
    }
}

std::FILE* null_stream()
{
    std::FILE* s = std::fopen("/dev/null", "w");
    static char buffer[1 << 16];
    setvbuf(s, buffer, _IOFBF, sizeof buffer);
    return s;
}

void play_once(const recording& r, std::FILE* out)
{
    session_format format;
    format.width = screen_width;
    format.height = screen_height;
    format.format = r.format;
    session_format client_format = format;
    client_format.format = rgb565;
    for (int k = 0; k < r.repeat; ++k) {
        fbs_reader reader;
        open_in_memory(&reader, r.file);
        while (reader.block_left != 0)
            transcode_server_message(&reader, format, client_format.format, out);
    }
    std::fflush(out);
}

double seconds_of(auto&& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The costly recording is timed for the benchmark; the ordinary one beside it, turn about.
void report(benchmark::State& state, const recording& r, double costly_s, double ordinary_s)
{
    const auto bytes = static_cast<double>(r.file.size()) * r.repeat;
    const auto ordinary_bytes = static_cast<double>(recordings()[0].file.size());
    state.counters["input_bytes"] = bytes;
    state.counters["ns_per_byte"] =
        costly_s * 1e9 / (bytes * static_cast<double>(state.iterations()));
    state.counters["vs_normal"] = (costly_s / bytes) / (ordinary_s / ordinary_bytes);
}

void BM_Export(benchmark::State& state, std::size_t which)
{
    const recording& r = recordings()[which];
    export_target t;
    double costly = 0, ordinary = 0;
    for (auto _ : state) {
        const double s = seconds_of([&] { export_once(r, &t); });
        costly += s;
        state.SetIterationTime(s);
        ordinary += seconds_of([&] { export_once(recordings()[0], &t); });
    }
    report(state, r, costly, ordinary);
}

void BM_Playback(benchmark::State& state, std::size_t which)
{
    const recording& r = recordings()[which];
    std::FILE* out = null_stream();
    double costly = 0, ordinary = 0;
    for (auto _ : state) {
        const double s = seconds_of([&] { play_once(r, out); });
        costly += s;
        state.SetIterationTime(s);
        ordinary += seconds_of([&] { play_once(recordings()[0], out); });
    }
    std::fclose(out);
    report(state, r, costly, ordinary);
}

// A desktop resize against painting: 100 resizes of an 8192 x 8192 screen, to half its size
// and back, against 100 Tight fills of the whole screen, turn about in the same run. The
// counter vs_fills is the resizes' time over the fills'; to hold: 1.5 or less.
constexpr int large_side = 8192;
constexpr int resize_count = 100;

std::string resizes_stream()
{
    std::string s;
    for (int i = 0; i < resize_count; ++i) {
        const int side = i % 2 == 0 ? large_side / 2 : large_side;
        update_head(&s, 1);
        rect(&s, 0, 0, side, side, -223);
    }
    return s;
}

std::string fills_stream()
{
    std::string s;
    for (int i = 0; i < resize_count; ++i) {
        update_head(&s, 1);
        rect(&s, 0, 0, large_side, large_side, 7);
        s.push_back(static_cast<char>(0x80)); // fill, then its 3-byte pixel
        s.push_back(static_cast<char>(i));
        s.push_back(static_cast<char>(i * 3));
        s.push_back(static_cast<char>(i * 7));
    }
    return s;
}

void decode_all(const recording& r, rgb_framebuffer* picture)
{
    fbs_reader reader;
    open_in_memory(&reader, r.file);
    session_decoder d;
    d.picture = picture;
    d.format = r.format;
    d.all_encodings = true;
    while (reader.block_left != 0)
        decode_framebuffer_update(&reader, &d);
}

void BM_ResizesAgainstFills(benchmark::State& state)
{
    static const recording resizes = make("resizes", rgb888, resizes_stream());
    static const recording fills = make("fills", rgb888, fills_stream());
    rgb_framebuffer picture;
    if (!allocate_framebuffer(&picture, large_side, large_side)) {
        state.SkipWithError("no memory for the picture");
        return;
    }
    // Both start from a picture whose every page is in memory, as a real session's would be.
    decode_all(fills, &picture);
    double resizing = 0, filling = 0;
    for (auto _ : state) {
        const double s = seconds_of([&] { decode_all(resizes, &picture); });
        resizing += s;
        state.SetIterationTime(s);
        filling += seconds_of([&] { decode_all(fills, &picture); });
    }
    state.counters["vs_fills"] = resizing / filling;
}

} // namespace

int main(int argc, char** argv)
{
    recordings(); // built before anything is timed
    for (std::size_t i = 0; i < recordings().size(); ++i) {
        const std::string name = recordings()[i].name;
        benchmark::RegisterBenchmark(("Export/" + name).c_str(), BM_Export, i)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        // Past the end, playback owes the viewer twelve zero bytes for each rectangle
        // announced: its cost follows what it sends, not the file.
        if (name != "count_past_the_end")
            benchmark::RegisterBenchmark(("Playback/" + name).c_str(), BM_Playback, i)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Export/resizes_against_tight_fills", BM_ResizesAgainstFills)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
