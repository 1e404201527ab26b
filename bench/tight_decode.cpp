// Decoding speed of Tight and Zlib rectangles of a 1920x1080 desktop-like picture, beside the
// floors: inflating the same zlib data alone, and TurboJPEG decoding the same JPEGs alone.
#include "bench_bytes.h"
#include "export/export.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;
// Servers cut Tight rectangles to about 64K pixels: full-width strips of 34 rows.
constexpr int strip_rows = 34;
constexpr double screen_pixels = double{screen_width} * screen_height;

struct lcg {
    std::uint32_t state = 1;
    std::uint32_t operator()()
    {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
};

// R, G, B rows of a desktop: a smooth background, windows with title bars and lines of text,
// a photo-like window and a task bar.
std::vector<unsigned char> desktop_picture()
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
        for (int y = w[1]; y < w[1] + w[3]; ++y)
            for (int x = w[0]; x < w[0] + w[2]; ++x) {
                if (y < w[1] + 24) {
                    put(x, y, 60, 70, 90); // title bar
                    continue;
                }
                put(x, y, 250, 250, 250);
            }
        // Text: glyph cells of 8 x 14 pixels, about a third of each cell's upper part dark.
        for (int line = w[1] + 34; line + 14 < w[1] + w[3]; line += 18)
            for (int cell = w[0] + 10; cell + 8 < w[0] + w[2] - 10; cell += 8) {
                if (random() % 7 == 0)
                    continue; // a space
                for (int y = 2; y < 12; ++y)
                    for (int x = 1; x < 7; ++x)
                        if (random() % 3 == 0)
                            put(cell + x, line + y, 30, 30, 40);
            }
    }
    // A photo: smooth colours with a little noise.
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

const std::vector<unsigned char>& desktop()
{
    static const std::vector<unsigned char> p = desktop_picture();
    return p;
}

std::string compact_length(std::size_t n)
{
    std::string s(1, static_cast<char>(n & 0x7f));
    if (n >= 0x80) {
        s[0] = static_cast<char>(s[0] | 0x80);
        s.push_back(static_cast<char>(n >> 7 & 0x7f));
        if (n >= 0x4000) {
            s[1] = static_cast<char>(s[1] | 0x80);
            s.push_back(static_cast<char>(n >> 14));
        }
    }
    return s;
}

void put_rect_head(std::string* m, int x, int y, int w, int h, std::int32_t encoding)
{
    put_be16(m, static_cast<std::uint32_t>(x));
    put_be16(m, static_cast<std::uint32_t>(y));
    put_be16(m, static_cast<std::uint32_t>(w));
    put_be16(m, static_cast<std::uint32_t>(h));
    put_be32(m, static_cast<std::uint32_t>(encoding));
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

// One update of full-width strips, and the zlib (or JPEG) data of the strips end to end.
struct encoded {
    std::string message;
    std::string payload;
    std::vector<std::pair<std::size_t, std::size_t>> pieces; // each strip's part of payload
};

enum class tight_kind { copy, palette, gradient, zlib_encoding };

// The filtered bytes of rows [y, y + h) for the kind. The palette picture is the desktop with
// each channel cut to its top bit, at most 8 colours.
std::string filtered_rows(tight_kind kind, int y0, int h)
{
    const std::vector<unsigned char>& p = desktop();
    std::string s;
    const auto at = [&p](int x, int y, int c) -> int {
        if (x < 0 || y < 0)
            return 0;
        return p[(std::size_t(y) * screen_width + std::size_t(x)) * 3 + std::size_t(c)];
    };
    for (int y = y0; y < y0 + h; ++y)
        for (int x = 0; x < screen_width; ++x) {
            switch (kind) {
            case tight_kind::copy:
                for (int c = 0; c < 3; ++c)
                    s.push_back(static_cast<char>(at(x, y, c)));
                break;
            case tight_kind::zlib_encoding:
                // 32-bit little-endian 0x00RRGGBB values.
                s.push_back(static_cast<char>(at(x, y, 2)));
                s.push_back(static_cast<char>(at(x, y, 1)));
                s.push_back(static_cast<char>(at(x, y, 0)));
                s.push_back(0);
                break;
            case tight_kind::palette:
                s.push_back(static_cast<char>((at(x, y, 0) >> 7) << 2 | (at(x, y, 1) >> 7) << 1 |
                                              at(x, y, 2) >> 7));
                break;
            case tight_kind::gradient:
                for (int c = 0; c < 3; ++c) {
                    // Rows above the strip are outside the rectangle and count as 0.
                    const int up = y > y0 ? at(x, y - 1, c) : 0;
                    const int up_left = y > y0 ? at(x - 1, y - 1, c) : 0;
                    const int pred = std::clamp(at(x - 1, y, c) + up - up_left, 0, 255);
                    s.push_back(static_cast<char>((at(x, y, c) - pred) & 255));
                }
                break;
            }
        }
    return s;
}

encoded encode_zlib(tight_kind kind)
{
    encoded e;
    compressor z;
    const int strips = (screen_height + strip_rows - 1) / strip_rows;
    e.message = std::string("\0\0", 2);
    put_be16(&e.message, static_cast<std::uint32_t>(strips));
    for (int y = 0; y < screen_height; y += strip_rows) {
        const int h = std::min(strip_rows, screen_height - y);
        const std::string packed = z.compress(filtered_rows(kind, y, h));
        put_rect_head(&e.message, 0, y, screen_width, h, kind == tight_kind::zlib_encoding ? 6 : 7);
        switch (kind) {
        case tight_kind::zlib_encoding:
            put_be32(&e.message, static_cast<std::uint32_t>(packed.size()));
            break;
        case tight_kind::copy:
            // The first strip resets stream 0, so that each decode of the update starts afresh.
            e.message.push_back(static_cast<char>(y == 0 ? 0x01 : 0x00));
            e.message += compact_length(packed.size());
            break;
        case tight_kind::palette:
            e.message.push_back(static_cast<char>(y == 0 ? 0x41 : 0x40));
            e.message.push_back(1);
            e.message.push_back(7);
            for (int i = 0; i < 8; ++i) {
                e.message.push_back(static_cast<char>(i & 4 ? 0x80 : 0));
                e.message.push_back(static_cast<char>(i & 2 ? 0x80 : 0));
                e.message.push_back(static_cast<char>(i & 1 ? 0x80 : 0));
            }
            e.message += compact_length(packed.size());
            break;
        case tight_kind::gradient:
            e.message.push_back(static_cast<char>(y == 0 ? 0x41 : 0x40));
            e.message.push_back(2);
            e.message += compact_length(packed.size());
            break;
        }
        e.pieces.emplace_back(e.payload.size(), packed.size());
        e.payload += packed;
        e.message += packed;
    }
    return e;
}

encoded encode_jpeg(int quality)
{
    encoded e;
    tjhandle tj = tjInitCompress();
    const int strips = (screen_height + strip_rows - 1) / strip_rows;
    e.message = std::string("\0\0", 2);
    put_be16(&e.message, static_cast<std::uint32_t>(strips));
    for (int y = 0; y < screen_height; y += strip_rows) {
        const int h = std::min(strip_rows, screen_height - y);
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, desktop().data() + std::size_t(y) * screen_width * 3, screen_width, 0, h,
                    TJPF_RGB, &out, &size, TJSAMP_422, quality, 0);
        const std::string jpeg(reinterpret_cast<const char*>(out), size);
        tjFree(out);
        put_rect_head(&e.message, 0, y, screen_width, h, 7);
        e.message.push_back(static_cast<char>(0x90));
        e.message += compact_length(jpeg.size());
        e.pieces.emplace_back(e.payload.size(), jpeg.size());
        e.payload += jpeg;
        e.message += jpeg;
    }
    tjDestroy(tj);
    return e;
}

// A session file holding the message in blocks of at most 65535 bytes, as the recorder
// writes them.
std::string session_of(const std::string& message)
{
    std::string f = "FBS 001.001\n";
    for (std::size_t at = 0; at < message.size(); at += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, message.size() - at);
        put_be32(&f, static_cast<std::uint32_t>(n));
        f.append(message, at, n);
        f.append((4 - n % 4) % 4, '\0');
        put_be32(&f, 0);
    }
    return f;
}

pixel_format rgb888()
{
    pixel_format f;
    f.bits_per_pixel = 32;
    f.bytes_per_pixel = 4;
    f.depth = 24;
    f.true_colour = 1;
    f.red_max = f.green_max = f.blue_max = 255;
    f.red_bits = f.green_bits = f.blue_bits = 8;
    f.red_shift = 16;
    f.green_shift = 8;
    f.blue_shift = 0;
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

void set_rates(benchmark::State& state, std::size_t input_bytes)
{
    state.counters["Mpixel/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * screen_pixels / 1e6, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input_bytes));
}

// exact: the decoded picture must be the desktop itself.
void decode_benchmark(benchmark::State& state, const encoded& e, bool exact)
{
    const std::string file = session_of(e.message);
    rgb_framebuffer picture;
    if (!allocate_framebuffer(&picture, screen_width, screen_height)) {
        state.SkipWithError("no framebuffer");
        return;
    }
    session_decoder decoder;
    decoder.picture = &picture;
    decoder.format = rgb888();
    decoder.all_encodings = true;
    for (auto _ : state) {
        fbs_reader reader;
        open_in_memory(&reader, file);
        decode_framebuffer_update(&reader, &decoder);
        if (reader.block_left != 0) {
            state.SkipWithError("the update did not decode");
            return;
        }
        benchmark::DoNotOptimize(picture.pixels);
        benchmark::ClobberMemory();
    }
    if (exact && std::memcmp(picture.pixels, desktop().data(), desktop().size()) != 0)
        state.SkipWithError("the picture differs from the desktop");
    set_rates(state, e.payload.size());
}

const encoded& tight_copy()
{
    static const encoded e = encode_zlib(tight_kind::copy);
    return e;
}

void BM_TightBasicCopyDecode(benchmark::State& state)
{
    decode_benchmark(state, tight_copy(), true);
}

// The floor for the basic decode: the same zlib data through one stream, each strip inflated
// in one call into a buffer of the picture's size, nothing else.
void inflate_benchmark(benchmark::State& state, const encoded& e, std::size_t output_bytes)
{
    std::vector<unsigned char> out(output_bytes);
    z_stream z{};
    inflateInit(&z);
    for (auto _ : state) {
        inflateReset(&z);
        std::size_t at = 0;
        for (const auto& [from, n] : e.pieces) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.payload.data() + from));
            z.avail_in = static_cast<uInt>(n);
            z.next_out = out.data() + at;
            z.avail_out = static_cast<uInt>(out.size() - at);
            inflate(&z, Z_SYNC_FLUSH);
            at = out.size() - z.avail_out;
        }
        if (at != out.size()) {
            state.SkipWithError("short inflate");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    inflateEnd(&z);
    set_rates(state, e.payload.size());
}

void BM_TightBasicCopyInflateAlone(benchmark::State& state)
{
    inflate_benchmark(state, tight_copy(), std::size_t{screen_width} * screen_height * 3);
}

const encoded& tight_palette()
{
    static const encoded e = encode_zlib(tight_kind::palette);
    return e;
}

void BM_TightPaletteDecode(benchmark::State& state)
{
    decode_benchmark(state, tight_palette(), false);
}

void BM_TightPaletteInflateAlone(benchmark::State& state)
{
    inflate_benchmark(state, tight_palette(), std::size_t{screen_width} * screen_height);
}

const encoded& tight_gradient()
{
    static const encoded e = encode_zlib(tight_kind::gradient);
    return e;
}

void BM_TightGradientDecode(benchmark::State& state)
{
    decode_benchmark(state, tight_gradient(), true);
}

void BM_TightGradientInflateAlone(benchmark::State& state)
{
    inflate_benchmark(state, tight_gradient(), std::size_t{screen_width} * screen_height * 3);
}

const encoded& zlib_encoding()
{
    static const encoded e = encode_zlib(tight_kind::zlib_encoding);
    return e;
}

// The Zlib encoding's stream is never reset: each run decodes a fresh copy of the decoder.
void BM_ZlibDecode(benchmark::State& state)
{
    const std::string file = session_of(zlib_encoding().message);
    rgb_framebuffer picture;
    if (!allocate_framebuffer(&picture, screen_width, screen_height)) {
        state.SkipWithError("no framebuffer");
        return;
    }
    for (auto _ : state) {
        session_decoder decoder;
        decoder.picture = &picture;
        decoder.format = rgb888();
        decoder.all_encodings = true;
        fbs_reader reader;
        open_in_memory(&reader, file);
        decode_framebuffer_update(&reader, &decoder);
        benchmark::DoNotOptimize(picture.pixels);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(picture.pixels, desktop().data(), desktop().size()) != 0)
        state.SkipWithError("the picture differs from the desktop");
    set_rates(state, zlib_encoding().payload.size());
}

void BM_ZlibInflateAlone(benchmark::State& state)
{
    inflate_benchmark(state, zlib_encoding(), std::size_t{screen_width} * screen_height * 4);
}

const encoded& tight_jpeg()
{
    static const encoded e = encode_jpeg(80);
    return e;
}

void BM_TightJpegDecode(benchmark::State& state)
{
    decode_benchmark(state, tight_jpeg(), false);
}

// The floor for the JPEG decode: TurboJPEG decoding the same JPEGs into an RGB buffer.
void BM_TightJpegTurboJpegAlone(benchmark::State& state)
{
    const encoded& e = tight_jpeg();
    std::vector<unsigned char> out(std::size_t{screen_width} * screen_height * 3);
    tjhandle tj = tjInitDecompress();
    for (auto _ : state) {
        int y = 0;
        for (const auto& [from, n] : e.pieces) {
            const int h = std::min(strip_rows, screen_height - y);
            tjDecompress2(tj, reinterpret_cast<const unsigned char*>(e.payload.data() + from), n,
                          out.data() + std::size_t(y) * screen_width * 3, screen_width,
                          screen_width * 3, h, TJPF_RGB, 0);
            y += h;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    tjDestroy(tj);
    set_rates(state, e.payload.size());
}

} // namespace

BENCHMARK(BM_TightBasicCopyInflateAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightBasicCopyDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightPaletteInflateAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightPaletteDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightGradientInflateAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightGradientDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightJpegTurboJpegAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TightJpegDecode)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
