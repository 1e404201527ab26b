// ZRLE decoding of a 1920x1080 desktop beside inflating the same zlib data alone, the floor any
// ZRLE decoder stands on; and TRLE, which has no zlib, on the same tiles. The desktop: a photo-like
// wallpaper (or a flat one), windows of text on white, a picture in one of them, a taskbar.
#include "bench_bytes.h"
#include "export/export.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int screen_width = 1920;
constexpr int screen_height = 1080;

using screen = std::vector<std::uint32_t>; // 0x00RRGGBB

std::uint32_t rgb(int r, int g, int b)
{
    return static_cast<std::uint32_t>(std::clamp(r, 0, 255) << 16 | std::clamp(g, 0, 255) << 8 |
                                      std::clamp(b, 0, 255));
}

void fill(screen* p, int x, int y, int w, int h, std::uint32_t c)
{
    for (int r = y; r < y + h; ++r)
        std::fill_n(p->begin() + r * screen_width + x, w, c);
}

// Smooth colours with a little noise, as a photograph gives them.
void photo(screen* p, int x, int y, int w, int h, int seed)
{
    std::mt19937 random(static_cast<unsigned>(seed));
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int n = static_cast<int>(random() % 9) - 4;
            (*p)[static_cast<std::size_t>((y + r) * screen_width + x + c)] =
                rgb(40 + c * 150 / w + n, 90 + r * 120 / h + n, 160 - (c + r) * 80 / (w + h) + n);
        }
}

// Lines of glyph-like marks, dark on white with one shade of grey at their edges.
void text(screen* p, int x, int y, int w, int h, int seed)
{
    std::mt19937 random(static_cast<unsigned>(seed));
    fill(p, x, y, w, h, rgb(255, 255, 255));
    for (int line = y + 6; line + 12 < y + h; line += 18) {
        int c = x + 8;
        while (c + 8 < x + w - 8) {
            const int glyph = 5 + static_cast<int>(random() % 4);
            if (random() % 6 == 0) {
                c += glyph; // a space
                continue;
            }
            const unsigned shape = static_cast<unsigned>(random());
            for (int r = 0; r < 11; ++r)
                for (int k = 0; k < glyph - 1; ++k) {
                    const unsigned bit = (shape >> ((r * 3 + k) % 31)) & 1;
                    if (bit)
                        (*p)[static_cast<std::size_t>((line + r) * screen_width + c + k)] =
                            (r + k) % 5 == 0 ? rgb(150, 150, 150) : rgb(30, 30, 30);
                }
            c += glyph;
        }
    }
}

// wallpaper: a photograph behind the windows, else a flat colour.
screen desktop(bool wallpaper)
{
    screen p(static_cast<std::size_t>(screen_width) * screen_height);
    if (wallpaper)
        photo(&p, 0, 0, screen_width, screen_height, 1);
    else
        fill(&p, 0, 0, screen_width, screen_height, rgb(40, 90, 160));
    struct window {
        int x, y, w, h;
    };
    const window windows[] = {{60, 40, 1000, 700}, {700, 200, 1100, 780}, {150, 600, 600, 400}};
    int seed = 2;
    for (const auto& win : windows) {
        fill(&p, win.x - 1, win.y - 1, win.w + 2, win.h + 2, rgb(90, 90, 90));
        fill(&p, win.x, win.y, win.w, 28, rgb(50, 80, 140));
        text(&p, win.x + 10, win.y + 6, 300, 18, seed++);
        text(&p, win.x, win.y + 28, win.w, win.h - 28, seed++);
    }
    photo(&p, 900, 420, 500, 320, 9);
    fill(&p, 0, screen_height - 40, screen_width, 40, rgb(35, 35, 40));
    for (int i = 0; i < 12; ++i)
        fill(&p, 10 + i * 44, screen_height - 34, 28, 28, rgb(60 + i * 15, 120, 200 - i * 10));
    return p;
}

void put_cpixel(std::string* s, std::uint32_t v)
{
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>((v >> 8) & 0xff));
    s->push_back(static_cast<char>((v >> 16) & 0xff));
}

void put_run(std::string* s, int run)
{
    for (run -= 1; run >= 255; run -= 255)
        s->push_back(static_cast<char>(255));
    s->push_back(static_cast<char>(run));
}

// One tile as a server encodes it: the smallest of solid, packed palette, palette RLE, plain RLE
// and raw, in the 3-byte CPIXEL of the 32-bit format.
std::string encode_tile(const screen& p, int x, int y, int w, int h)
{
    std::vector<std::uint32_t> px;
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c)
            px.push_back(p[static_cast<std::size_t>(r * screen_width + c)]);
    std::map<std::uint32_t, int> index;
    for (auto v : px)
        if (index.size() < 128 && index.find(v) == index.end())
            index.emplace(v, static_cast<int>(index.size()));
    std::vector<std::string> options;
    if (index.size() == 1) {
        std::string s(1, 1);
        put_cpixel(&s, px[0]);
        return s;
    }
    std::vector<std::uint32_t> palette(index.size());
    for (const auto& [v, i] : index)
        palette[static_cast<std::size_t>(i)] = v;
    const bool fits = index.size() < 128 &&
                      std::all_of(px.begin(), px.end(), [&](auto v) { return index.count(v); });
    if (fits && index.size() <= 16) {
        std::string s(1, static_cast<char>(index.size()));
        for (auto v : palette)
            put_cpixel(&s, v);
        const int bits = index.size() > 4 ? 4 : index.size() > 2 ? 2 : 1;
        for (int r = 0; r < h; ++r) {
            unsigned byte = 0;
            int used = 0;
            for (int c = 0; c < w; ++c) {
                byte = byte << bits |
                       static_cast<unsigned>(index[px[static_cast<std::size_t>(r * w + c)]]);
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
        options.push_back(s);
    }
    if (fits) {
        std::string s(1, static_cast<char>(128 + index.size()));
        for (auto v : palette)
            put_cpixel(&s, v);
        for (std::size_t i = 0; i < px.size();) {
            std::size_t j = i + 1;
            while (j < px.size() && px[j] == px[i])
                ++j;
            const int run = static_cast<int>(j - i);
            if (run == 1) {
                s.push_back(static_cast<char>(index[px[i]]));
            } else {
                s.push_back(static_cast<char>(128 + index[px[i]]));
                put_run(&s, run);
            }
            i = j;
        }
        options.push_back(s);
    }
    std::string rle(1, static_cast<char>(128));
    for (std::size_t i = 0; i < px.size();) {
        std::size_t j = i + 1;
        while (j < px.size() && px[j] == px[i])
            ++j;
        put_cpixel(&rle, px[i]);
        put_run(&rle, static_cast<int>(j - i));
        i = j;
    }
    options.push_back(rle);
    std::string raw(1, 0);
    for (auto v : px)
        put_cpixel(&raw, v);
    options.push_back(raw);
    return *std::min_element(options.begin(), options.end(),
                             [](const auto& a, const auto& b) { return a.size() < b.size(); });
}

std::string tiles_of(const screen& p, int tile)
{
    std::string s;
    for (int y = 0; y < screen_height; y += tile)
        for (int x = 0; x < screen_width; x += tile)
            s += encode_tile(p, x, y, std::min(tile, screen_width - x),
                             std::min(tile, screen_height - y));
    return s;
}

std::string deflated(const std::string& data)
{
    z_stream z{};
    deflateInit(&z, 6);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

struct corpus {
    std::string zrle_tiles;
    std::string zlib_data;
    std::string trle_tiles;
};

corpus corpus_of(bool wallpaper)
{
    corpus k;
    const screen p = desktop(wallpaper);
    k.zrle_tiles = tiles_of(p, 64);
    k.zlib_data = deflated(k.zrle_tiles);
    k.trle_tiles = tiles_of(p, 16);
    return k;
}

// Argument 0: the desktop with a photograph for wallpaper; 1: the same on a flat colour, where
// far less is left for zlib to do.
const corpus& the_corpus(std::int64_t kind)
{
    static const corpus photo_desktop = corpus_of(true);
    static const corpus flat_desktop = corpus_of(false);
    return kind == 0 ? photo_desktop : flat_desktop;
}

// A session file holding one message in blocks of at most block_size bytes, as recorded.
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

std::string update_of(std::int32_t encoding, const std::string& data)
{
    std::string s("\0\0", 2);
    put_be16(&s, 1);
    put_be16(&s, 0);
    put_be16(&s, 0);
    put_be16(&s, screen_width);
    put_be16(&s, screen_height);
    put_be32(&s, static_cast<std::uint32_t>(encoding));
    return s + data;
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
    return f;
}

void decode_benchmark(benchmark::State& state, std::int32_t encoding, const std::string& data)
{
    std::string with_length;
    if (encoding == 16)
        put_be32(&with_length, static_cast<std::uint32_t>(data.size()));
    const std::string file = session_of(update_of(encoding, with_length + data), 65535);
    rgb_framebuffer picture;
    if (!allocate_framebuffer(&picture, screen_width, screen_height)) {
        state.SkipWithError("no framebuffer");
        return;
    }
    for (auto _ : state) {
        session_decoder decoder; // a new file: a new zlib stream
        decoder.picture = &picture;
        decoder.format = rgb888();
        decoder.all_encodings = true;
        fbs_reader reader;
        reader.map = reinterpret_cast<const unsigned char*>(file.data());
        reader.map_length = file.size();
        reader.minor_version = 1;
        reader.next_block = reader.map + fbs_header_size;
        next_packet(&reader);
        decode_framebuffer_update(&reader, &decoder);
        benchmark::DoNotOptimize(picture.pixels);
        benchmark::ClobberMemory();
    }
    state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                        screen_width * screen_height / 1e6,
                                                    benchmark::Counter::kIsRate);
}

void BM_ZrleDecode(benchmark::State& state)
{
    const corpus& c = the_corpus(state.range(0));
    decode_benchmark(state, 16, c.zlib_data);
    state.counters["zlib KiB"] = static_cast<double>(c.zlib_data.size()) / 1024;
    state.counters["tiles KiB"] = static_cast<double>(c.zrle_tiles.size()) / 1024;
}

// The floor: inflating the same zlib data, as a fresh stream, into one buffer.
void BM_InflateAlone(benchmark::State& state)
{
    const corpus& c = the_corpus(state.range(0));
    const std::string& data = c.zlib_data;
    std::vector<unsigned char> out(c.zrle_tiles.size() + 1024);
    for (auto _ : state) {
        z_stream z{};
        inflateInit(&z);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        inflate(&z, Z_SYNC_FLUSH);
        inflateEnd(&z);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                        screen_width * screen_height / 1e6,
                                                    benchmark::Counter::kIsRate);
}

void BM_TrleDecode(benchmark::State& state)
{
    decode_benchmark(state, 15, the_corpus(state.range(0)).trle_tiles);
}

} // namespace

BENCHMARK(BM_InflateAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZrleDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrleDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
