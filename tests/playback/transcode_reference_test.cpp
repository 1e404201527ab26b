// The transcoder takes shortcuts (runs of pixels, empty rectangles, the end of the stream); here
// it is checked against a plain one that copies every field and converts every pixel value on
// its own, on updates built to be costly: many empty rectangles, tall rectangles of no width,
// counts the recording cannot hold, blocks of a few bytes, fewer than 8 bits per pixel.
#include "playback/playback.h"
#include "playback_peer.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

namespace
{

// ---- the plain transcoder: one field, one pixel at a time --------------------------------

struct plain_out {
    std::FILE* stream;
    const pixel_format* from;
    const pixel_format* to;
};

std::uint32_t plain_copy(fbs_reader* reader, const plain_out& o, std::size_t n)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = fbs_read_u8(reader);
        std::fputc(b, o.stream);
        v = v << 8 | b;
    }
    return v;
}

void plain_pixel(fbs_reader* reader, const plain_out& o)
{
    unsigned char rgb[3];
    pixel_to_rgb(reader, *o.from, rgb);
    put_pixel(rgb, *o.to, o.stream);
}

void plain_update(fbs_reader* reader, const plain_out& o)
{
    plain_copy(reader, o, 2);
    const std::uint32_t rects = plain_copy(reader, o, 2);
    if (verbosity >= 3)
        std::fprintf(stderr, "Framebuffer update (%d rects)\n", static_cast<int>(rects));
    for (std::uint32_t i = 0; i < rects; ++i) {
        const std::uint32_t x = plain_copy(reader, o, 2), y = plain_copy(reader, o, 2);
        const std::uint32_t w = plain_copy(reader, o, 2), h = plain_copy(reader, o, 2);
        const auto encoding = static_cast<std::int32_t>(plain_copy(reader, o, 4));
        if (verbosity >= 4)
            std::fprintf(stderr, "rect %d: (%d,%d) %dx%d type %d\n", static_cast<int>(i),
                         static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                         static_cast<int>(h), static_cast<int>(encoding));
        switch (encoding) {
        case 0:
            if (w != 0 && h != 0)
                for (std::uint64_t p = 0; p < std::uint64_t{w} * h; ++p)
                    plain_pixel(reader, o);
            break;
        case 1:
            plain_copy(reader, o, 4);
            break;
        case 2:
        case 4: {
            const std::uint32_t s = plain_copy(reader, o, 4);
            plain_pixel(reader, o);
            for (std::uint32_t k = 0; k < s; ++k) {
                plain_pixel(reader, o);
                for (int f = 0; f < 4; ++f)
                    plain_copy(reader, o, encoding == 2 ? 2 : 1);
            }
            break;
        }
        case 5:
            if (h == 0)
                break;
            for (std::uint32_t ty = 0; ty < h; ty += 16)
                for (std::uint32_t tx = 0; tx < w; tx += 16) {
                    const std::uint32_t tw = std::min<std::uint32_t>(16, w - tx);
                    const std::uint32_t th = std::min<std::uint32_t>(16, h - ty);
                    const std::uint32_t m = plain_copy(reader, o, 1);
                    if (m & 1) {
                        for (std::uint32_t p = 0; p < tw * th; ++p)
                            plain_pixel(reader, o);
                        continue;
                    }
                    if (m & 2)
                        plain_pixel(reader, o);
                    if (m & 4)
                        plain_pixel(reader, o);
                    if (m & 8) {
                        const std::uint32_t c = plain_copy(reader, o, 1);
                        for (std::uint32_t k = 0; k < c; ++k) {
                            if (m & 16)
                                plain_pixel(reader, o);
                            plain_copy(reader, o, 2);
                        }
                    }
                }
            break;
        default:
            std::fprintf(stderr, "Unknown pixel encoding (%d)\n", static_cast<int>(encoding));
            if (reader->block_left != 0)
                next_packet(reader);
            return;
        }
    }
}

// ---- pathological updates ----------------------------------------------------------------

struct random_source {
    std::mt19937 engine{20240615};
    int below(int n) { return static_cast<int>(engine() % static_cast<unsigned>(n)); }
    std::string bytes(std::size_t n)
    {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(engine());
        return s;
    }
};

std::string u8(int v)
{
    return std::string(1, static_cast<char>(v));
}

// value_bytes is the file format's bytes per pixel, 0 below 8 bits per pixel.
std::string costly_update(random_source* r, int value_bytes)
{
    const auto value = [&] { return r->bytes(static_cast<std::size_t>(value_bytes)); };
    const int rects = r->below(3) == 0 ? 2000 + r->below(2000) : 1 + r->below(6);
    std::string m = update_header(rects);
    for (int i = 0; i < rects; ++i) {
        const int kind = r->below(8);
        if (kind < 3) { // empty Raw, the commonest filler of a costly file
            const bool tall = kind == 0;
            m += rect_header(r->below(65536), r->below(100), tall ? 0 : r->below(2) * 5,
                             tall ? 65535 : 0, 0);
            continue;
        }
        const int w = r->below(4) == 0 ? 0 : 1 + r->below(40);
        const int h = r->below(4) == 0 ? 65535 - r->below(3) : 1 + r->below(40);
        switch (kind) {
        case 3: // Raw, tall ones only without width
            if (w == 0 || h < 1000) {
                m += rect_header(1, 2, w, w == 0 ? h : std::min(h, 40), 0);
                m += r->bytes(static_cast<std::size_t>(w * std::min(h, 40) * value_bytes));
            } else {
                m += rect_header(1, 2, 0, h, 0);
            }
            break;
        case 4: // Hextile of no width and any height
            m += rect_header(3, 4, 0, h, 5);
            break;
        case 5: { // Hextile with small tiles
            const int th = std::min(h, 40);
            m += rect_header(3, 4, w, th, 5);
            for (int ty = 0; ty < th; ty += 16)
                for (int tx = 0; tx < w; tx += 16) {
                    const int flags = r->below(32);
                    m += u8(flags);
                    if (flags & 1) {
                        m += r->bytes(static_cast<std::size_t>(
                            std::min(16, w - tx) * std::min(16, th - ty) * value_bytes));
                        continue;
                    }
                    if (flags & 2)
                        m += value();
                    if (flags & 4)
                        m += value();
                    if (flags & 8) {
                        const int n = r->below(5);
                        m += u8(n);
                        for (int s = 0; s < n; ++s)
                            m += ((flags & 16) ? value() : "") + r->bytes(2);
                    }
                }
            break;
        }
        case 6: { // RRE or CoRRE with many subrectangles
            const bool compact = r->below(2) == 0;
            const int n = r->below(300);
            m += rect_header(0, 0, w, h, compact ? 4 : 2) + be32(static_cast<std::uint32_t>(n)) +
                 value();
            for (int s = 0; s < n; ++s)
                m += value() + r->bytes(compact ? 4 : 8);
            break;
        }
        default:
            m += rect_header(5, 6, w, h, 1) + r->bytes(4);
            break;
        }
    }
    return m;
}

struct result {
    std::string out;
    std::string err;
    std::ptrdiff_t position = -1;
};

result run_one(const std::string& path, const std::string& client16, int level, bool plain)
{
    result res;
    fbs_reader reader;
    session_format format;
    if (fbs_open(path.c_str(), &reader) != 0 || read_preamble(&reader, &format) != 0) {
        ADD_FAILURE() << "cannot open " << path;
        return res;
    }
    session_format client_format = format;
    std::array<unsigned char, 16> wire;
    std::copy(client16.begin(), client16.end(), wire.begin());
    client_format.format = parse_pixel_format(wire);
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    const int saved = verbosity;
    verbosity = level;
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    // Every message of the recording is an update.
    while (reader.block_left != 0) {
        if (plain)
            plain_update(&reader, plain_out{stream, &format.format, &client_format.format});
        else
            transcode_server_message(&reader, format, client_format.format, stream);
    }
    std::fflush(stderr);
    res.err = testing::internal::GetCapturedStderr();
    verbosity = saved;
    std::fclose(stream);
    res.out.assign(data, size);
    std::free(data);
    fbs_close(&reader);
    return res;
}

TEST(TranscodeReference, CostlyUpdatesMatchThePlainTranscoder)
{
    random_source r;
    const std::string file_formats[] = {
        pixel_format_bytes(4, 4, false, true, 7, 7, 3, 0, 3, 6), // no whole byte per pixel
        pixel_format_bytes(1, 1, true, true, 1, 1, 1, 0, 0, 0),
        pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6),
        format_rgb565_le(),
        format_rgb888_le(),
    };
    const std::string client_formats[] = {
        format_rgb888_le(),
        pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0),
        pixel_format_bytes(4, 4, false, true, 7, 7, 3, 0, 3, 6),
    };
    const std::string path = temp_path("costly.fbs");
    for (int file = 0; file < 60; ++file) {
        const std::string& from16 = file_formats[file % 5];
        const std::string& to16 = client_formats[file / 5 % 3];
        const int bpp = static_cast<unsigned char>(from16[0]);
        std::string stream;
        std::size_t last = 0;
        for (int u = 0, n = 1 + r.below(3); u < n; ++u) {
            last = stream.size();
            stream += costly_update(&r, bpp / 8);
        }
        // Mostly cut short inside the last update, so that its rectangles run past the end.
        if (r.below(4) != 0)
            stream.resize(last + static_cast<std::size_t>(
                                     r.below(static_cast<int>(stream.size() - last) + 1)));
        fbs_builder f = fbs_file(1);
        add_preamble(&f, 64, 48, from16);
        const int longest[] = {1, 5, 64, 100000};
        const int most = longest[r.below(4)];
        for (std::size_t at = 0; at < stream.size();) {
            const auto n = static_cast<std::size_t>(1 + r.below(most));
            add_block(&f, std::string_view(stream).substr(at, n));
            at += n;
        }
        write_file(path, f.bytes);
        // Each rectangle's line at verbosity 4, and each block's, is a write of its own: a few
        // files of large blocks are enough.
        for (const int level : {0, file % 3 == 0 && most >= 64 ? 4 : 0}) {
            SCOPED_TRACE("file " + std::to_string(file) + ", " + hex(from16) + " -> " + hex(to16) +
                         ", verbosity " + std::to_string(level));
            const result want = run_one(path, to16, level, true);
            const result got = run_one(path, to16, level, false);
            ASSERT_EQ(got.out.size(), want.out.size());
            ASSERT_TRUE(got.out == want.out)
                << "first difference at byte "
                << std::mismatch(got.out.begin(), got.out.end(), want.out.begin()).first -
                       got.out.begin();
            ASSERT_EQ(got.err, want.err);
        }
    }
    unlink(path.c_str());
}

} // namespace
