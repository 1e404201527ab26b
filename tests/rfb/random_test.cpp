// Every class of 16-byte pixel format and random client bytes through the conversions and the
// message assembler. Seeded and bounded; the sanitizer build is what makes them worth running.
#include "fbs/fbs.h"
#include "rfb/rfb.h"
#include "support/core_support.h"
#include "support/support.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{

// The conversions as the wire format describes them, worked in 64 bits so that no shift can be
// out of range; formats outside the supported range follow the choices documented in rfb.h.
std::uint32_t ref_value(const unsigned char* b, const pixel_format& f)
{
    const int n = std::min(f.bits_per_pixel >> 3, 4);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = f.big_endian ? v << 8 | b[i] : v | std::uint64_t{b[i]} << (8 * i);
    return static_cast<std::uint32_t>(v);
}

unsigned char ref_channel(std::uint32_t v, int shift, int maximum)
{
    if (shift >= 32)
        return 0;
    const std::uint64_t c = (std::uint64_t{v} >> shift) & static_cast<std::uint64_t>(maximum);
    const int bits = channel_bits(static_cast<std::uint32_t>(maximum));
    return static_cast<unsigned char>(bits <= 8 ? c << (8 - bits) : c >> (bits - 8));
}

std::string ref_put(const unsigned char* rgb, const pixel_format& f)
{
    std::uint64_t v = 0;
    const int shifts[3] = {f.red_shift, f.green_shift, f.blue_shift};
    const int maxima[3] = {f.red_max, f.green_max, f.blue_max};
    for (int i = 0; i < 3; ++i) {
        const int bits = channel_bits(static_cast<std::uint32_t>(maxima[i]));
        const std::uint64_t c =
            bits <= 8 ? rgb[i] >> (8 - bits) : std::uint64_t{rgb[i]} << (bits - 8);
        if (shifts[i] < 32)
            v |= c << shifts[i];
    }
    const int n = std::max(1, std::min(f.bits_per_pixel >> 3, 4));
    std::string out;
    for (int i = 0; i < n; ++i)
        out += static_cast<char>(v >> (f.big_endian ? 8 * (n - 1 - i) : 8 * i));
    return out;
}

// One long stream of random bytes in blocks of random sizes, so that pixels cross blocks.
struct pixel_source {
    std::string stream;
    fbs_reader reader;
    std::size_t pos = 0;
};

void open_source(pixel_source* s, std::mt19937* random, std::size_t size)
{
    fbs_builder f = fbs_file(1);
    while (s->stream.size() < size) {
        std::string block(1 + (*random)() % 61, '\0');
        for (char& c : block)
            c = static_cast<char>((*random)());
        s->stream += block;
        add_block(&f, block);
    }
    ASSERT_TRUE(open_session_bytes(f.bytes, &s->reader));
}

// Converts a few pixels in and out of format f and compares with the reference, appending what
// put_pixel must write to want.
void exercise(const pixel_format& f, pixel_source* src, std::FILE* out, std::string* want)
{
    const auto n = static_cast<std::size_t>(f.bytes_per_pixel);
    ASSERT_LE(n, 4u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_LE(src->pos + n, src->stream.size()) << "the pixel source is too short";
        unsigned char b[4] = {0, 0, 0, 0};
        std::copy_n(src->stream.data() + src->pos, n, b);
        unsigned char rgb[3];
        pixel_to_rgb(&src->reader, f, rgb);
        src->pos += n;
        const std::uint32_t v = ref_value(b, f);
        const unsigned char expect[3] = {ref_channel(v, f.red_shift, f.red_max),
                                         ref_channel(v, f.green_shift, f.green_max),
                                         ref_channel(v, f.blue_shift, f.blue_max)};
        ASSERT_TRUE(std::equal(rgb, rgb + 3, expect))
            << "value " << hex(std::string(reinterpret_cast<char*>(b), n));
        put_pixel(rgb, f, out);
        *want += ref_put(rgb, f);
        // and a colour that did not come from this format
        const unsigned char any[3] = {static_cast<unsigned char>(b[0] ^ 0xa5), b[1], b[3]};
        put_pixel(any, f, out);
        *want += ref_put(any, f);
    }
}

pixel_format with(int bpp, int big_endian, const int (&maxima)[3], const int (&shifts)[3])
{
    unsigned char w[16] = {static_cast<unsigned char>(bpp),
                           24,
                           static_cast<unsigned char>(big_endian),
                           1,
                           static_cast<unsigned char>(maxima[0] >> 8),
                           static_cast<unsigned char>(maxima[0]),
                           static_cast<unsigned char>(maxima[1] >> 8),
                           static_cast<unsigned char>(maxima[1]),
                           static_cast<unsigned char>(maxima[2] >> 8),
                           static_cast<unsigned char>(maxima[2]),
                           static_cast<unsigned char>(shifts[0]),
                           static_cast<unsigned char>(shifts[1]),
                           static_cast<unsigned char>(shifts[2]),
                           0xff,
                           0xff,
                           0xff};
    return parse_pixel_format(w);
}

} // namespace

TEST(PixelRandom, EveryFormatClassConvertsAsDefined)
{
    // Bits per pixel 0..255 in every byte order flag class, shifts 0..255 on each channel, and
    // maxima at every edge of the bit counts, then random whole formats.
    const int edges[] = {0,   1,   2,   3,   4,   7,    15,   31,    63,    127,   128,
                         254, 255, 256, 257, 511, 1023, 4095, 32767, 32768, 65534, 65535};
    const int flags[] = {0, 1, 2, 0x80, 0xff};
    std::mt19937 random(9001);
    pixel_source src;
    open_source(&src, &random, 2'500'000);
    std::string want;
    std::string sink = written_by([&](std::FILE* out) {
        for (int bpp = 0; bpp < 256 && !HasFatalFailure(); ++bpp)
            for (const int be : flags)
                for (const int m : edges)
                    exercise(with(bpp, be, {m, 255, 31}, {bpp % 40, 8, 0}), &src, out, &want);
        for (int shift = 0; shift < 256 && !HasFatalFailure(); ++shift)
            for (const int bpp : {0, 8, 16, 24, 32})
                for (const int be : {0, 1})
                    for (const int m : edges) {
                        exercise(
                            with(bpp, be, {m, 63, 255}, {shift, 255 - shift, (shift + 7) & 0xff}),
                            &src, out, &want);
                        exercise(with(bpp, be, {7, m, 1}, {(shift * 3) & 0xff, shift, 31}), &src,
                                 out, &want);
                        exercise(with(bpp, be, {0, 65535, m}, {shift ^ 0x80, 0, shift}), &src, out,
                                 &want);
                    }
        for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) {
            unsigned char w[16];
            for (unsigned char& c : w)
                c = static_cast<unsigned char>(random());
            exercise(parse_pixel_format(w), &src, out, &want);
        }
    });
    fbs_close(&src.reader);
    ASSERT_EQ(sink.size(), want.size());
    const auto diff = std::mismatch(sink.begin(), sink.end(), want.begin());
    EXPECT_TRUE(diff.first == sink.end())
        << "put_pixel differs at byte " << (diff.first - sink.begin());
}

namespace
{

struct parsed {
    std::vector<std::string> messages; // fixed parts
    bool error = false;
    std::size_t error_at = 0; // offset of the bad type byte
};

// The whole stream at once: message by message, the tail length taken from the fixed part.
parsed parse_whole(const std::string& s)
{
    parsed p;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto t = static_cast<unsigned char>(s[pos]);
        if (t >= 7) {
            p.error = true;
            p.error_at = pos;
            break;
        }
        const std::size_t fixed = client_message_sizes[t];
        if (s.size() - pos < fixed)
            break;
        const auto u8 = [&](std::size_t i) {
            return std::uint64_t{static_cast<unsigned char>(s[pos + i])};
        };
        std::uint64_t tail = 0;
        if (t == 1)
            tail = 6 * (u8(4) << 8 | u8(5));
        else if (t == 2)
            tail = 4 * (u8(2) << 8 | u8(3));
        else if (t == 6)
            tail = u8(4) << 24 | u8(5) << 16 | u8(6) << 8 | u8(7);
        if (s.size() - pos - fixed < tail)
            break;
        p.messages.push_back(s.substr(pos, fixed));
        pos += fixed + static_cast<std::size_t>(tail);
    }
    return p;
}

std::string random_messages(std::mt19937* random)
{
    std::string s;
    const int count = 1 + static_cast<int>((*random)() % 30);
    for (int i = 0; i < count; ++i) {
        const auto t = static_cast<unsigned char>((*random)() % 7);
        std::string m(client_message_sizes[t], '\0');
        for (char& c : m)
            c = static_cast<char>((*random)());
        m[0] = static_cast<char>(t);
        std::size_t tail = 0;
        if (t == 1 || t == 2 || t == 6) {
            const auto n = static_cast<std::uint32_t>((*random)() % 40);
            if (t == 6)
                m.replace(4, 4, be32(n * 7));
            else
                m.replace(t == 1 ? 4 : 2, 2, be16(n));
            tail = t == 1 ? 6 * n : t == 2 ? 4 * n : 7 * n;
        }
        s += m;
        for (std::size_t k = 0; k < tail; ++k)
            s += static_cast<char>((*random)());
    }
    return s;
}

} // namespace

TEST(ClientMessagesRandom, ChunksOfAnySizeMatchTheWholeParse)
{
    std::mt19937 random(31337);
    for (int i = 0; i < 3000 && !HasFatalFailure(); ++i) {
        std::string stream;
        const auto kind = random() % 3;
        if (kind == 0) {
            stream = random_messages(&random);
        } else if (kind == 1) {
            // valid messages, then damage: a flipped byte may be a type, a count or a length
            stream = random_messages(&random);
            stream[random() % stream.size()] = static_cast<char>(random());
        } else {
            // noise biased towards the small type bytes, so that some of it parses
            stream.resize(1 + random() % 200);
            for (char& c : stream)
                c = static_cast<char>(random() % 2 ? random() % 8 : random());
        }
        SCOPED_TRACE(hex(stream.substr(0, 48)));
        const parsed want = parse_whole(stream);
        client_message_assembler a;
        std::vector<std::string> got;
        bool ok = true;
        std::size_t pos = 0;
        while (ok && pos < stream.size()) {
            const std::size_t n = std::min<std::size_t>(1 + random() % 20, stream.size() - pos);
            const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + pos);
            ok = feed_client_chunk(&a, std::span<const unsigned char>(p, n),
                                   [&](const std::array<unsigned char, client_message_max>& m) {
                                       got.emplace_back(m.begin(),
                                                        m.begin() + client_message_sizes[m[0]]);
                                   });
            if (!ok) {
                // stopped in the chunk that holds the bad type byte, which it leaves in message
                ASSERT_TRUE(want.error);
                ASSERT_LE(pos, want.error_at);
                ASSERT_LT(want.error_at, pos + n);
                ASSERT_EQ(a.message[0], static_cast<unsigned char>(stream[want.error_at]));
            }
            pos += n;
            ASSERT_LE(a.fixed_have, client_message_max);
        }
        ASSERT_EQ(!ok, want.error);
        ASSERT_EQ(got, want.messages);
    }
}
