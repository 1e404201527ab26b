// Decoding speed of the export: a full-screen Raw update beside a memcpy of the same input
// bytes, and a Hextile-heavy update, all from an in-memory session file.
#include "bench_bytes.h"
#include "export/export.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;

// A session file holding one message cut into blocks of at most block_size bytes, as the
// recorder writes them (one block per read of the server).
std::string session_of(const std::string& message, std::size_t block_size)
{
    std::string f = "FBS 001.001\n";
    for (std::size_t at = 0; at < message.size(); at += block_size) {
        const std::size_t n = std::min(block_size, message.size() - at);
        put_be32(&f, static_cast<std::uint32_t>(n));
        f.append(message, at, n);
        f.append((4 - n % 4) % 4, '\0');
        put_be32(&f, 0);
    }
    return f;
}

std::string update_head(int x, int y, int w, int h, std::int32_t encoding)
{
    std::string s("\0\0", 2);
    put_be16(&s, 1);
    put_be16(&s, static_cast<std::uint32_t>(x));
    put_be16(&s, static_cast<std::uint32_t>(y));
    put_be16(&s, static_cast<std::uint32_t>(w));
    put_be16(&s, static_cast<std::uint32_t>(h));
    put_be32(&s, static_cast<std::uint32_t>(encoding));
    return s;
}

pixel_format format_of(int bpp, int max_r, int max_g, int max_b, int sr, int sg, int sb)
{
    pixel_format f;
    f.bits_per_pixel = bpp;
    f.bytes_per_pixel = bpp / 8;
    f.depth = 24;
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

void open_in_memory(fbs_reader* reader, const std::string& file)
{
    *reader = fbs_reader{};
    reader->map = reinterpret_cast<const unsigned char*>(file.data());
    reader->map_length = file.size();
    reader->minor_version = 1;
    reader->next_block = reader->map + fbs_header_size;
    next_packet(reader);
}

std::string raw_message(int bytes_per_pixel)
{
    std::string m = update_head(0, 0, screen_width, screen_height, 0);
    const std::size_t n = std::size_t{screen_width} * screen_height;
    m.reserve(m.size() + n * static_cast<std::size_t>(bytes_per_pixel));
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        for (int b = 0; b < bytes_per_pixel; ++b)
            m.push_back(static_cast<char>(seed >> (8 * b)));
    }
    return m;
}

void decode_benchmark(benchmark::State& state, const std::string& file, const pixel_format& f,
                      std::size_t input_bytes)
{
    rgb_framebuffer picture;
    if (!allocate_framebuffer(&picture, screen_width, screen_height)) {
        state.SkipWithError("no framebuffer");
        return;
    }
    session_decoder decoder;
    decoder.picture = &picture;
    decoder.format = f;
    for (auto _ : state) {
        fbs_reader reader;
        open_in_memory(&reader, file);
        decode_framebuffer_update(&reader, &decoder);
        benchmark::DoNotOptimize(picture.pixels);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input_bytes));
}

void BM_RawDecode32(benchmark::State& state)
{
    static const std::string message = raw_message(4);
    const std::string file = session_of(message, static_cast<std::size_t>(state.range(0)));
    decode_benchmark(state, file, format_of(32, 255, 255, 255, 16, 8, 0), message.size());
}

void BM_RawDecode32BigEndian(benchmark::State& state)
{
    static const std::string message = raw_message(4);
    const std::string file = session_of(message, 65535);
    pixel_format f = format_of(32, 255, 255, 255, 16, 8, 0);
    f.big_endian = 1;
    decode_benchmark(state, file, f, message.size());
}

void BM_RawDecode16(benchmark::State& state)
{
    static const std::string message = raw_message(2);
    const std::string file = session_of(message, 65535);
    decode_benchmark(state, file, format_of(16, 31, 63, 31, 11, 5, 0), message.size());
}

// The yardstick for the Raw decode: copying the same input bytes, nothing else.
void BM_MemcpyRawInput(benchmark::State& state)
{
    static const std::string message = raw_message(4);
    std::vector<unsigned char> to(message.size());
    std::memset(to.data(), 1, to.size());
    for (auto _ : state) {
        std::memcpy(to.data(), message.data(), message.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(message.size()));
}

// Tiles as a desktop gives them: most with a background, a foreground and a few subrectangles,
// some with coloured subrectangles, some raw.
std::string hextile_message()
{
    std::string m = update_head(0, 0, screen_width, screen_height, 5);
    int tile = 0;
    auto pixel = [&m](std::uint32_t v) {
        for (int b = 0; b < 4; ++b)
            m.push_back(static_cast<char>(v >> (8 * b)));
    };
    for (int ty = 0; ty < screen_height; ty += 16)
        for (int tx = 0; tx < screen_width; tx += 16, ++tile) {
            const int tw = std::min(16, screen_width - tx);
            const int th = std::min(16, screen_height - ty);
            if (tile % 8 == 7) {
                m.push_back(1);
                for (int i = 0; i < tw * th; ++i)
                    pixel(static_cast<std::uint32_t>(i * 2654435761u));
            } else if (tile % 4 == 3) {
                m.push_back(2 | 8 | 16);
                pixel(0x00336699u);
                m.push_back(6);
                for (int i = 0; i < 6; ++i) {
                    pixel(static_cast<std::uint32_t>(tile * 77 + i));
                    m.push_back(static_cast<char>((i * 2) << 4 | i));
                    m.push_back(static_cast<char>(0x31));
                }
            } else {
                m.push_back(2 | 4 | 8);
                pixel(0x00ffffffu);
                pixel(0x00000000u);
                m.push_back(4);
                for (int i = 0; i < 4; ++i) {
                    m.push_back(static_cast<char>(i << 4 | (i * 3)));
                    m.push_back(static_cast<char>(0x70 | i));
                }
            }
        }
    return m;
}

void BM_HextileDecode(benchmark::State& state)
{
    static const std::string message = hextile_message();
    const std::string file = session_of(message, 65535);
    decode_benchmark(state, file, format_of(32, 255, 255, 255, 16, 8, 0), message.size());
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * ((screen_width + 15) / 16) *
                               ((screen_height + 15) / 16),
                           benchmark::Counter::kIsRate);
}

} // namespace

// One block holding the whole update, and the block size the recorder writes.
BENCHMARK(BM_MemcpyRawInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawDecode32)->Arg(1 << 30)->Arg(65535)->Arg(1500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawDecode32BigEndian)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawDecode16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HextileDecode)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
