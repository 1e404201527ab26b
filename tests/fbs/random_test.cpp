// Random, truncated and damaged session files through the reader and the preamble parse. Each
// loop is seeded and bounded; the sanitizer build is what makes them worth running.
#include "fbs/fbs.h"
#include "rfb/rfb.h"
#include "support/core_support.h"
#include "support/support.h"

#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{

// A generated file and what a reader must make of it.
struct model {
    std::string bytes;
    std::string stream;               // the data the reader delivers, in order
    std::vector<std::size_t> starts;  // stream offset where each delivered block begins
    std::vector<std::uint32_t> times; // timestamp of each delivered block
    std::uint32_t end_time = 0;       // block_time once the stream has ended
};

struct generated_block {
    std::size_t offset; // in the file
    std::string data;
    std::uint32_t ms;
};

// Builds the model of the first cut bytes of a file made of header + blocks (+ junk).
model model_of(const std::string& bytes, const std::vector<generated_block>& blocks,
               std::size_t cut)
{
    model m;
    m.bytes = bytes.substr(0, cut);
    for (const generated_block& b : blocks) {
        const std::size_t padded = (b.data.size() + 3) / 4 * 4;
        if (b.offset + 8 + padded > cut)
            break;
        m.end_time = b.ms;
        if (b.data.empty())
            break;
        m.starts.push_back(m.stream.size());
        m.times.push_back(b.ms);
        m.stream += b.data;
    }
    return m;
}

std::string random_bytes(std::mt19937* random, std::size_t n)
{
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>((*random)() & 0xff);
    return s;
}

struct generated_file {
    std::string bytes;
    std::vector<generated_block> blocks;
};

generated_file random_file(std::mt19937* random)
{
    generated_file g;
    fbs_builder f = fbs_file(static_cast<int>((*random)() % 2));
    const int count = static_cast<int>((*random)() % 40);
    for (int i = 0; i < count; ++i) {
        std::size_t length;
        const auto kind = (*random)() % 20;
        if (kind == 0)
            length = 0; // a closing block, possibly with blocks after it
        else if (kind < 3)
            length = 100 + (*random)() % 3000;
        else
            length = 1 + (*random)() % 12;
        const auto ms = static_cast<std::uint32_t>((*random)());
        g.blocks.push_back({f.bytes.size(), random_bytes(random, length), ms});
        add_block(&f, g.blocks.back().data, ms);
    }
    if ((*random)() % 4 == 0)
        f.bytes += random_bytes(random, (*random)() % 12); // junk after the last block
    g.bytes = f.bytes;
    return g;
}

// Where the reader is must lie inside the mapping, whatever the file held.
void expect_inside(const fbs_reader& r)
{
    const unsigned char* end = r.map + r.map_length;
    ASSERT_GE(r.next_block, r.map + fbs_header_size);
    ASSERT_LE(r.next_block, end);
    if (r.block_left > 0) {
        ASSERT_GE(r.block_data, r.map + 16);
        ASSERT_LE(r.block_data, end);
        ASSERT_LE(r.block_left, static_cast<std::size_t>(end - r.block_data));
    }
}

// Random reads, skips and block drops checked against the model, past the end of the stream.
void read_against_model(const model& m, std::mt19937* random)
{
    fbs_reader r;
    ASSERT_TRUE(open_session_bytes(m.bytes, &r));
    std::size_t pos = 0;
    const auto expect_position = [&] {
        expect_inside(r);
        // block_left is 0 exactly when everything has been delivered
        ASSERT_EQ(r.block_left == 0, pos >= m.stream.size()) << "at " << pos;
        if (pos < m.stream.size()) {
            const auto i = static_cast<std::size_t>(
                std::upper_bound(m.starts.begin(), m.starts.end(), pos) - m.starts.begin() - 1);
            ASSERT_EQ(r.block_time, m.times[i]) << "at " << pos;
            const std::size_t block_end =
                i + 1 < m.starts.size() ? m.starts[i + 1] : m.stream.size();
            ASSERT_EQ(r.block_left, block_end - pos);
        } else {
            ASSERT_EQ(r.block_time, m.end_time);
        }
    };
    const auto expected = [&](std::size_t n) {
        std::string s = pos < m.stream.size() ? m.stream.substr(pos, n) : std::string();
        s.resize(n, '\0');
        return s;
    };
    expect_position();
    while (pos < m.stream.size() + 40) {
        const auto op = (*random)() % 8;
        std::size_t n = (*random)() % 24;
        if ((*random)() % 16 == 0)
            n = (*random)() % 5000;
        if (op == 0) {
            fbs_read(&r, nullptr, n);
        } else if (op == 1) {
            n = 1;
            ASSERT_EQ(fbs_read_u8(&r), static_cast<unsigned char>(expected(1)[0]));
        } else if (op == 2) {
            n = 4;
            const std::string want = expected(4);
            ASSERT_EQ(fbs_read_u32(&r),
                      std::uint32_t{static_cast<unsigned char>(want[0])} << 24 |
                          std::uint32_t{static_cast<unsigned char>(want[1])} << 16 |
                          std::uint32_t{static_cast<unsigned char>(want[2])} << 8 |
                          std::uint32_t{static_cast<unsigned char>(want[3])});
        } else if (op == 3 && r.block_left > 0) {
            // drop the rest of the block, as the decoders do after a message they cannot parse
            next_packet(&r);
            const auto i = static_cast<std::size_t>(
                std::upper_bound(m.starts.begin(), m.starts.end(), pos) - m.starts.begin());
            pos = i < m.starts.size() ? m.starts[i] : m.stream.size();
            n = 0;
        } else {
            ASSERT_EQ(read_n(&r, n), expected(n)) << "at " << pos << " reading " << n;
        }
        pos += n;
        expect_position();
        if (testing::Test::HasFatalFailure())
            break;
    }
    fbs_close(&r);
}

} // namespace

TEST(FbsRandom, ReadsMatchTheBlocksOfRandomFiles)
{
    std::mt19937 random(20240601);
    for (int i = 0; i < 400 && !HasFatalFailure(); ++i) {
        const generated_file g = random_file(&random);
        SCOPED_TRACE(testing::Message() << "file " << i << ": " << hex(g.bytes.substr(0, 64)));
        read_against_model(model_of(g.bytes, g.blocks, g.bytes.size()), &random);
    }
}

TEST(FbsRandom, EveryTruncationEndsAtTheLastWholeBlock)
{
    std::mt19937 random(77);
    for (int i = 0; i < 6 && !HasFatalFailure(); ++i) {
        generated_file g;
        do
            g = random_file(&random);
        while (g.bytes.size() > 2000 || g.blocks.size() < 4);
        for (std::size_t cut = fbs_header_size; cut <= g.bytes.size() && !HasFatalFailure();
             ++cut) {
            SCOPED_TRACE(testing::Message() << "file " << i << " cut at " << cut);
            read_against_model(model_of(g.bytes, g.blocks, cut), &random);
        }
    }
}

TEST(FbsRandom, DamagedFilesStayInsideTheMapping)
{
    // Bit flips, random lengths and random tails: no model, only the reader's own promises, and
    // the preamble parse on top, at every verbosity (its output is captured and dropped).
    std::mt19937 random(4242);
    const std::string path = temp_path("damaged.fbs");
    std::string sink = stderr_of([&] {
        for (int i = 0; i < 1500 && !HasFatalFailure(); ++i) {
            std::string bytes;
            const auto kind = random() % 3;
            if (kind == 0) {
                bytes = random_file(&random).bytes;
                const int flips = 1 + static_cast<int>(random() % 8);
                for (int k = 0; k < flips && bytes.size() > 12; ++k) {
                    // mostly past the header, so that most files still open
                    const std::size_t at = 8 + random() % (bytes.size() - 8);
                    bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
                }
            } else if (kind == 1) {
                fbs_builder f = fbs_file(1);
                add_preamble(&f, static_cast<std::uint16_t>(random()),
                             static_cast<std::uint16_t>(random()), random_bytes(&random, 16),
                             random_bytes(&random, random() % 5),
                             random() % 2 ? "RFB 003.003\n" : "RFB 003.008\n");
                bytes = f.bytes;
                for (std::size_t k = 12; k < bytes.size(); ++k)
                    if (random() % 40 == 0)
                        bytes[k] = static_cast<char>(random());
                bytes.resize(12 + random() % (bytes.size() - 11));
            } else {
                bytes = "FBS 001.00" + random_bytes(&random, 2 + random() % 200);
            }
            SCOPED_TRACE(hex(bytes.substr(0, 64)));
            write_file(path, bytes);
            const verbosity_scope v(static_cast<int>(random() % 4));
            fbs_reader r;
            if (fbs_open(path.c_str(), &r) != 0) {
                ASSERT_EQ(r.map, nullptr);
                continue;
            }
            expect_inside(r);
            session_format s;
            if (read_preamble(&r, &s) != 0) {
                fbs_close(&r);
                continue;
            }
            for (int k = 0; k < 50 && r.block_left > 0; ++k) {
                if (random() % 4 == 0)
                    next_packet(&r);
                else
                    fbs_read(&r, nullptr, random() % 64);
                expect_inside(r);
                unsigned char rgb[3];
                pixel_to_rgb(&r, s.format, rgb);
                expect_inside(r);
            }
            fbs_close(&r);
        }
    });
    unlink(path.c_str());
}
