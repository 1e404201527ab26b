// The decoder converts runs of pixels in bulk and shortcuts the end of the stream; here it is
// checked against a plain decoder that reads every pixel value on its own and draws pixel by
// pixel, on random updates in many pixel formats, cut into blocks anywhere and cut short.
#include "export_fixtures.h"

#include <random>

namespace
{

// The plain decoder: one pixel_to_rgb per value, one store per pixel, clipped to the screen.
struct plain_picture {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<unsigned char> pixels;
    pixel_format format;
    rgb_colour foreground{};
};

void plain_set(plain_picture* p, std::int64_t x, std::int64_t y, const rgb_colour& c)
{
    if (x < 0 || y < 0 || x >= p->width || y >= p->height)
        return;
    const auto at = static_cast<std::size_t>((y * p->width + x) * 3);
    p->pixels[at] = c[0];
    p->pixels[at + 1] = c[1];
    p->pixels[at + 2] = c[2];
}

void plain_fill(plain_picture* p, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                const rgb_colour& c)
{
    // Only the part on the screen is visited: sizes come from the stream and may be huge.
    for (std::int64_t row = std::max<std::int64_t>(y, 0); row < std::min(y + h, p->height); ++row)
        for (std::int64_t col = std::max<std::int64_t>(x, 0); col < std::min(x + w, p->width);
             ++col)
            plain_set(p, col, row, c);
}

rgb_colour plain_pixel(fbs_reader* reader, const plain_picture& p)
{
    rgb_colour c{};
    pixel_to_rgb(reader, p.format, c.data());
    return c;
}

void plain_update(fbs_reader* reader, plain_picture* p)
{
    fbs_read(reader, nullptr, 2);
    const unsigned count = fbs_read_u16(reader);
    for (unsigned i = 0; i < count; ++i) {
        const std::int64_t x = fbs_read_u16(reader);
        const std::int64_t y = fbs_read_u16(reader);
        const std::int64_t w = fbs_read_u16(reader);
        const std::int64_t h = fbs_read_u16(reader);
        const auto encoding = static_cast<std::int32_t>(fbs_read_u32(reader));
        switch (encoding) {
        case 0:
            for (std::int64_t row = 0; row < h; ++row)
                for (std::int64_t col = 0; col < w; ++col)
                    plain_set(p, x + col, y + row, plain_pixel(reader, *p));
            break;
        case 1: {
            const std::int64_t sx = fbs_read_u16(reader);
            const std::int64_t sy = fbs_read_u16(reader);
            const std::vector<unsigned char> before = p->pixels;
            for (std::int64_t row = std::max<std::int64_t>(y, 0); row < std::min(y + h, p->height);
                 ++row)
                for (std::int64_t col = std::max<std::int64_t>(x, 0);
                     col < std::min(x + w, p->width); ++col) {
                    const std::int64_t from_x = sx + col - x, from_y = sy + row - y;
                    if (from_x >= p->width || from_y >= p->height)
                        continue;
                    const auto at = static_cast<std::size_t>((from_y * p->width + from_x) * 3);
                    plain_set(p, col, row, {before[at], before[at + 1], before[at + 2]});
                }
            break;
        }
        case 2:
        case 4: {
            const std::uint32_t subrects = fbs_read_u32(reader);
            plain_fill(p, x, y, w, h, plain_pixel(reader, *p));
            for (std::uint32_t s = 0; s < subrects; ++s) {
                const rgb_colour c = plain_pixel(reader, *p);
                std::int64_t v[4];
                for (auto& field : v)
                    field = encoding == 2 ? fbs_read_u16(reader) : fbs_read_u8(reader);
                plain_fill(p, x + v[0], y + v[1], v[2], v[3], c);
            }
            break;
        }
        case 5: {
            rgb_colour background{};
            for (std::int64_t ty = 0; ty < h; ty += 16)
                for (std::int64_t tx = 0; tx < w; tx += 16) {
                    const std::int64_t tw = std::min<std::int64_t>(16, w - tx);
                    const std::int64_t th = std::min<std::int64_t>(16, h - ty);
                    const unsigned flags = fbs_read_u8(reader);
                    if (flags & 1) {
                        for (std::int64_t row = 0; row < th; ++row)
                            for (std::int64_t col = 0; col < tw; ++col)
                                plain_set(p, x + tx + col, y + ty + row, plain_pixel(reader, *p));
                        continue;
                    }
                    if (flags & 2)
                        background = plain_pixel(reader, *p);
                    plain_fill(p, x + tx, y + ty, tw, th, background);
                    if (flags & 4)
                        p->foreground = plain_pixel(reader, *p);
                    if (!(flags & 8))
                        continue;
                    const unsigned n = fbs_read_u8(reader);
                    for (unsigned s = 0; s < n; ++s) {
                        const rgb_colour c = (flags & 16) ? plain_pixel(reader, *p) : p->foreground;
                        const unsigned position = fbs_read_u8(reader);
                        const unsigned size = fbs_read_u8(reader);
                        plain_fill(p, x + tx + (position >> 4), y + ty + (position & 15),
                                   (size >> 4) + 1, (size & 15) + 1, c);
                    }
                }
            break;
        }
        default:
            ADD_FAILURE() << "no unknown encodings are generated";
            return;
        }
    }
}

// Formats the bulk conversions pick out, their neighbours that must not be picked, and formats
// outside the supported range.
const std::vector<std::string>& formats()
{
    static const std::vector<std::string> list = {
        format_rgb888_le(),
        pixel_format_bytes(32, 24, true, true, 255, 255, 255, 16, 8, 0),
        pixel_format_bytes(32, 24, true, true, 255, 255, 255, 8, 16, 24),
        pixel_format_bytes(32, 24, false, true, 255, 255, 255, 0, 8, 16),
        pixel_format_bytes(32, 24, false, true, 255, 255, 255, 24, 8, 0),
        pixel_format_bytes(32, 24, false, true, 255, 255, 254, 16, 8, 0),
        pixel_format_bytes(32, 24, false, true, 255, 255, 255, 16, 8, 4),
        pixel_format_bytes(24, 24, false, true, 255, 255, 255, 16, 8, 0),
        pixel_format_bytes(24, 24, true, true, 255, 255, 255, 16, 8, 0),
        pixel_format_bytes(24, 24, false, true, 255, 255, 255, 24, 8, 0),
        pixel_format_bytes(16, 16, false, true, 255, 255, 255, 8, 8, 0),
        pixel_format_bytes(16, 16, true, true, 255, 255, 255, 8, 0, 16),
        format_rgb565_le(),
        pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0),
        pixel_format_bytes(8, 8, false, true, 255, 255, 255, 0, 0, 0),
        pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6),
        pixel_format_bytes(32, 30, false, true, 1023, 1023, 1023, 20, 10, 0),
        pixel_format_bytes(0, 0, false, true, 255, 255, 255, 16, 8, 0),
        pixel_format_bytes(4, 4, false, true, 1, 1, 1, 0, 1, 2),
        pixel_format_bytes(64, 24, false, true, 255, 255, 255, 16, 8, 0),
        pixel_format_bytes(40, 24, true, true, 65535, 256, 2, 32, 40, 255),
        pixel_format_bytes(32, 0, true, false, 0, 0, 0, 0, 0, 0),
    };
    return list;
}

std::string random_format(std::mt19937* random)
{
    const int bpp[] = {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 64, 255};
    const int maxima[] = {0, 1, 2, 3, 7, 31, 63, 127, 255, 256, 257, 1023, 4095, 65535};
    auto pick = [random](const auto& list) {
        return list[(*random)() % (sizeof(list) / sizeof(list[0]))];
    };
    auto shift = [random]() {
        const auto r = static_cast<int>((*random)() % 40);
        return r < 36 ? r : 255;
    };
    return pixel_format_bytes(pick(bpp), 24, (*random)() % 2 == 0, true, pick(maxima), pick(maxima),
                              pick(maxima), shift(), shift(), shift());
}

struct random_bytes {
    std::mt19937* random;
    std::string operator()(std::size_t n) const
    {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>((*random)());
        return s;
    }
};

// A random update; every count stays below 256 so that a cut-short copy reads counts no larger.
std::string random_update(std::mt19937* random, int width, int height, int value_bytes)
{
    const random_bytes bytes{random};
    auto below = [random](unsigned n) { return static_cast<int>((*random)() % n); };
    auto coordinate = [&](int extent) {
        return below(8) == 0 ? 65535 - below(4) : below(extent + 6);
    };
    auto value = [&] { return bytes(static_cast<std::size_t>(value_bytes)); };
    const int rects = 1 + below(4);
    std::string m = update_head(rects);
    for (int i = 0; i < rects; ++i) {
        const int x = coordinate(width), y = coordinate(height);
        const int w = below(8) == 0 ? 0 : below(50), h = below(8) == 0 ? 0 : below(40);
        const int encodings[] = {0, 0, 1, 2, 4, 5, 5};
        const int encoding = encodings[below(7)];
        m += rect_head(x, y, w, h, encoding);
        switch (encoding) {
        case 0:
            m += bytes(static_cast<std::size_t>(w * h * value_bytes));
            break;
        case 1:
            m += be16(static_cast<std::uint32_t>(coordinate(width))) +
                 be16(static_cast<std::uint32_t>(coordinate(height)));
            break;
        case 2:
        case 4: {
            const int n = below(6);
            m += be32(static_cast<std::uint32_t>(n)) + value();
            for (int s = 0; s < n; ++s) {
                m += value();
                for (int f = 0; f < 4; ++f) {
                    const int v = f < 2 ? coordinate(f == 0 ? w : h) : below(30);
                    m += encoding == 2 ? be16(static_cast<std::uint32_t>(v)) : u8(v & 0xff);
                }
            }
            break;
        }
        default:
            for (int ty = 0; ty < h; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                    const unsigned flags = static_cast<unsigned>(below(32));
                    m += u8(static_cast<int>(flags));
                    if (flags & 1) {
                        m += bytes(static_cast<std::size_t>(std::min(16, w - tx) *
                                                            std::min(16, h - ty) * value_bytes));
                        continue;
                    }
                    if (flags & 2)
                        m += value();
                    if (flags & 4)
                        m += value();
                    if (flags & 8) {
                        const int n = below(4);
                        m += u8(n);
                        for (int s = 0; s < n; ++s)
                            m += ((flags & 16) ? value() : "") + u8(below(256)) + u8(below(256));
                    }
                }
            break;
        }
    }
    return m;
}

struct reader_state {
    std::ptrdiff_t offset;
    std::size_t left;
    std::uint32_t time;
    bool operator==(const reader_state&) const = default;
};

reader_state state_of(const fbs_reader& r)
{
    return {r.block_left != 0 ? r.block_data - r.map : -1, r.block_left, r.block_time};
}

} // namespace

TEST(ExportFastPaths, BulkDecodingMatchesPixelByPixelDecoding)
{
    std::mt19937 random(20240607);
    const std::string path = temp_path("fast-paths.fbs");
    for (int file = 0; file < 2000; ++file) {
        const std::string format16 =
            file % 4 == 3 ? random_format(&random)
                          : formats()[static_cast<std::size_t>(file) % formats().size()];
        const pixel_format format = parse_pixel_format(std::span<const unsigned char, 16>(
            reinterpret_cast<const unsigned char*>(format16.data()), 16));
        const int width = file % 29 == 0 ? 0 : static_cast<int>(random() % 40);
        const int height = file % 31 == 0 ? 0 : 1 + static_cast<int>(random() % 20);
        std::string stream;
        std::size_t last = 0;
        for (int u = 0, n = 1 + static_cast<int>(random() % 4); u < n; ++u) {
            last = stream.size();
            stream += random_update(&random, width, height, format.bytes_per_pixel);
        }
        if (random() % 4 != 0) // the recording ends inside its last update
            stream.resize(last + random() % (stream.size() - last + 1));
        fbs_builder f = fbs_file(1);
        add_preamble(&f, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                     format16);
        // Blocks of one byte up to whole updates, so that values, rows and tiles split anywhere.
        const std::size_t longest[] = {1, 3, 8, 64, 100000};
        const std::size_t most = longest[random() % 5];
        std::uint32_t ms = 0;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = 1 + random() % most;
            add_block(&f, std::string_view(stream).substr(at, n),
                      ms += static_cast<std::uint32_t>(random() % 50));
            at += n;
        }
        if (random() % 2 == 0)
            add_closing_block(&f, ms + 1);
        write_file(path, f.bytes);

        SCOPED_TRACE("file " + std::to_string(file) + ", " + hex(format16) + ", " +
                     std::to_string(width) + "x" + std::to_string(height));
        fbs_reader fast, plain;
        session_format session, plain_session;
        ASSERT_EQ(fbs_open(path.c_str(), &fast), 0);
        ASSERT_EQ(fbs_open(path.c_str(), &plain), 0);
        ASSERT_EQ(read_preamble(&fast, &session), 0);
        ASSERT_EQ(read_preamble(&plain, &plain_session), 0);
        rgb_framebuffer picture;
        ASSERT_TRUE(allocate_framebuffer(&picture, session.width, session.height));
        session_decoder decoder;
        decoder.picture = &picture;
        decoder.format = session.format;
        plain_picture want;
        want.width = width;
        want.height = height;
        want.pixels.assign(static_cast<std::size_t>(width * height * 3), 0);
        want.format = plain_session.format;
        for (int update = 0; fast.block_left != 0; ++update) {
            SCOPED_TRACE("update " + std::to_string(update));
            ASSERT_EQ(fast.block_data[0], 0);
            decode_framebuffer_update(&fast, &decoder);
            plain_update(&plain, &want);
            ASSERT_EQ(state_of(fast), state_of(plain));
            const std::string got(reinterpret_cast<const char*>(picture.pixels),
                                  framebuffer_bytes(picture));
            const std::string expected(want.pixels.begin(), want.pixels.end());
            ASSERT_TRUE(got == expected) << "got  " << hex(got) << "\nwant " << hex(expected);
        }
        EXPECT_EQ(plain.block_left, 0u);
        fbs_close(&fast);
        fbs_close(&plain);
    }
}
