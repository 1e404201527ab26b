#include "fbs/fbs.h"
#include "support/core_support.h"
#include "support/support.h"

#include <cerrno>
#include <cstring>
#include <string>

using namespace std::string_literals;

namespace
{

// A header, then blocks "abc" (10 ms), "defgh" (20 ms), "ijkl" (30 ms), the closing block (99 ms).
std::string three_blocks()
{
    fbs_builder f = fbs_file(1);
    add_block(&f, "abc", 10);
    add_block(&f, "defgh", 20);
    add_block(&f, "ijkl", 30);
    add_closing_block(&f, 99);
    return f.bytes;
}

} // namespace

TEST(FbsOpen, HeaderVariants)
{
    struct {
        std::string header;
        int minor;
    } const cases[] = {
        {"FBS 001.000\n", 0},          {"FBS 001.001\n", 1}, {"FBS 001.002\n", 2},
        {"FBS 001.x9a\0"s, 'a' - '0'}, // only the digit at offset 10 counts, whatever it is
        {"FBS 001.\0\0\0\0"s, -'0'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.header));
        fbs_reader r;
        std::string err = stderr_of([&] { ASSERT_TRUE(open_session_bytes(c.header, &r)); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(r.minor_version, c.minor);
        EXPECT_EQ(r.map_length, 12u);
        EXPECT_EQ(r.block_left, 0u);
        // an empty stream reads as zeros, however much is asked for
        EXPECT_EQ(read_n(&r, 5), std::string(5, '\0'));
        fbs_read(&r, nullptr, 1u << 30);
        EXPECT_EQ(fbs_read_u32(&r), 0u);
        EXPECT_EQ(r.block_left, 0u);
        fbs_close(&r);
        EXPECT_EQ(r.map, nullptr);
    }
}

TEST(FbsOpen, RefusesWhatIsNotASessionFile)
{
    // Files of 8 to 11 bytes that begin like a header are refused with the version message too:
    // they have no minor digit to read.
    const std::string refused[] = {
        "FBS 002.000\n", "fbs 001.000\n", "FBS 001.", "FBS 001.00",
        "FBS 001.001",   "FBS 00",        "x",        "RFB 003.003\n\0\0\0\x01"s,
    };
    for (const auto& bytes : refused) {
        SCOPED_TRACE(hex(bytes));
        const std::string path = temp_path("bad.fbs");
        write_file(path, bytes);
        fbs_reader r;
        int rc = 0;
        const std::string err = stderr_of([&] { rc = fbs_open(path.c_str(), &r); });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, path + ": Incorrect FBS version\n");
        EXPECT_EQ(r.map, nullptr);
        EXPECT_EQ(r.block_left, 0u);
    }
}

TEST(FbsOpen, ReportsSystemFailures)
{
    const std::string missing = temp_path("missing.fbs");
    const std::string empty = temp_path("empty.fbs");
    write_file(empty, "");
    struct {
        std::string path;
        std::string want;
    } const cases[] = {
        {missing, missing + ": " + std::strerror(ENOENT) + "\n"},
        {empty, "Couldn't map input file: "s + std::strerror(EINVAL) + "\n"},
        // a directory opens but cannot be mapped; the reason given depends on the file system
        {testing::TempDir(), "Couldn't map input file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fbs_reader r;
        int rc = 0;
        const std::string err = stderr_of([&] { rc = fbs_open(c.path.c_str(), &r); });
        EXPECT_EQ(rc, -1);
        if (c.want.back() == '\n')
            EXPECT_EQ(err, c.want);
        else
            EXPECT_EQ(err.substr(0, c.want.size()), c.want);
        EXPECT_EQ(r.map, nullptr);
    }
}

TEST(FbsRead, CrossesBlocksWithoutPaddingAndTracksTime)
{
    fbs_reader r;
    ASSERT_TRUE(open_session_bytes(three_blocks(), &r));
    EXPECT_EQ(r.minor_version, 1);
    EXPECT_EQ(r.block_left, 3u);
    EXPECT_EQ(r.block_time, 10u);
    EXPECT_EQ(r.block_data - r.map, 16); // first data byte

    EXPECT_EQ(read_n(&r, 8), "abcdefgh"); // ends exactly at the end of the second block
    EXPECT_EQ(r.block_left, 4u);          // already on the third
    EXPECT_EQ(r.block_time, 30u);

    EXPECT_EQ(read_n(&r, 0), "");
    EXPECT_EQ(r.block_left, 4u);

    EXPECT_EQ(read_n(&r, 1), "i");
    EXPECT_EQ(read_n(&r, 3), "jkl"); // takes exactly the rest: moves on to the closing block
    EXPECT_EQ(r.block_left, 0u);
    EXPECT_EQ(r.block_time, 99u); // the end time of the recording
    EXPECT_EQ(read_n(&r, 3), "\0\0\0"s);
    EXPECT_EQ(r.block_time, 99u);
    fbs_close(&r);
}

TEST(FbsRead, RunsPastTheEndIntoZeros)
{
    fbs_reader r;
    ASSERT_TRUE(open_session_bytes(three_blocks(), &r));
    fbs_read(&r, nullptr, 6);
    EXPECT_EQ(r.block_left, 2u); // "gh"
    // 10 bytes asked, 6 left in the stream
    EXPECT_EQ(read_n(&r, 10), "ghijkl\0\0\0\0"s);
    EXPECT_EQ(r.block_left, 0u);
    fbs_close(&r);

    ASSERT_TRUE(open_session_bytes(three_blocks(), &r));
    EXPECT_EQ(fbs_read_u8(&r), 'a');
    EXPECT_EQ(fbs_read_u16(&r), 0x6263u); // "bc", across the end of the block
    EXPECT_EQ(fbs_read_u32(&r), 0x64656667u);
    EXPECT_EQ(fbs_read_u32(&r), 0x68696a6bu);
    EXPECT_EQ(fbs_read_u32(&r), 0x6c000000u); // one real byte, then zeros
    EXPECT_EQ(fbs_read_u16(&r), 0u);
    EXPECT_EQ(fbs_read_u8(&r), 0u);
    fbs_close(&r);
}

TEST(FbsRead, SkipLandsWhereReadingLands)
{
    // Many short blocks of a known byte sequence: any skip must land on the same byte as a read.
    fbs_builder f = fbs_file(0);
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        std::string data;
        for (int j = 0; j <= i % 9; ++j) // lengths 1 to 9: a length of 0 would end the stream
            data += static_cast<char>(stream.size() + data.size());
        stream += data;
        add_block(&f, data, static_cast<std::uint32_t>(i));
    }
    for (const std::size_t skip :
         {std::size_t{0}, std::size_t{1}, std::size_t{999}, std::size_t{1000}, std::size_t{1001},
          stream.size() - 1, stream.size()}) {
        SCOPED_TRACE(skip);
        fbs_reader a;
        fbs_reader b;
        ASSERT_TRUE(open_session_bytes(f.bytes, &a));
        ASSERT_TRUE(open_session_bytes(f.bytes, &b));
        fbs_read(&a, nullptr, skip);
        const std::string got = read_n(&b, skip);
        EXPECT_EQ(got, stream.substr(0, skip));
        EXPECT_EQ(a.block_data - a.map, b.block_data - b.map);
        EXPECT_EQ(a.block_left, b.block_left);
        EXPECT_EQ(a.block_time, b.block_time);
        EXPECT_EQ(read_n(&a, 16), read_n(&b, 16));
        fbs_close(&a);
        fbs_close(&b);
    }
    // the whole stream in one read, then zeros
    fbs_reader r;
    ASSERT_TRUE(open_session_bytes(f.bytes, &r));
    EXPECT_EQ(read_n(&r, stream.size() + 7), stream + std::string(7, '\0'));
    EXPECT_EQ(r.block_left, 0u);
    EXPECT_EQ(r.block_time, 299u); // no closing block: the last block taken
    fbs_close(&r);
}

TEST(FbsRead, StreamEndsAtAZeroLengthOrUnwholeBlock)
{
    struct {
        const char* name;
        std::string tail; // appended after a block "abcde" of 5 ms
        std::uint32_t end_time;
    } const cases[] = {
        // a closing block in the middle: what follows is never read
        {"zero length", "\0\0\0\0\0\0\0\x09"s + "\0\0\0\x04wxyz\0\0\0\x0a"s, 9},
        // a length word that promises 100 bytes with 50 in the file
        {"truncated data", "\0\0\0\x64"s + std::string(50, 'q'), 5},
        // data and padding whole, the timestamp cut short
        {"truncated timestamp", "\0\0\0\x02xy\0\0\0\0\0"s, 5},
        // fewer than 8 bytes left
        {"stray bytes", "\0\0\0\x01z\0\0"s, 5},
        {"length word only", "\0\0\0\0"s, 5},
        {"huge length", "\xff\xff\xff\xff\0\0\0\0"s, 5},
        {"length rounding up past the end", "\xff\xff\xff\xfd" + std::string(12, 'q'), 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fbs_builder f = fbs_file(1);
        add_block(&f, "abcde", 5);
        f.bytes += c.tail;
        fbs_reader r;
        ASSERT_TRUE(open_session_bytes(f.bytes, &r));
        EXPECT_EQ(read_n(&r, 9), "abcde\0\0\0\0"s);
        EXPECT_EQ(r.block_left, 0u);
        EXPECT_EQ(r.block_time, c.end_time);
        EXPECT_LE(r.next_block, r.map + r.map_length);
        fbs_close(&r);
    }
}

TEST(FbsRead, NextPacketDropsTheRestOfABlock)
{
    fbs_reader r;
    ASSERT_TRUE(open_session_bytes(three_blocks(), &r));
    EXPECT_EQ(fbs_read_u8(&r), 'a');
    next_packet(&r);
    EXPECT_EQ(r.block_left, 5u);
    EXPECT_EQ(r.block_time, 20u);
    EXPECT_EQ(read_n(&r, 2), "de");
    next_packet(&r);
    next_packet(&r); // onto the closing block
    EXPECT_EQ(r.block_left, 0u);
    EXPECT_EQ(r.block_time, 99u);
    next_packet(&r); // nothing further in the file: stays at the end
    EXPECT_EQ(r.block_left, 0u);
    EXPECT_EQ(r.block_time, 99u);
    fbs_close(&r);
    fbs_close(&r); // a second close is harmless
    next_packet(&r);
    EXPECT_EQ(read_n(&r, 2), "\0\0"s);
}

TEST(FbsRead, TracesEveryBlockAtVerbosityThree)
{
    fbs_builder f = fbs_file(1);
    add_block(&f, "twelve bytes", 0);
    add_block(&f, "xyzzy", 0xfffffffeu);
    add_closing_block(&f, 4242);
    fbs_reader r;
    {
        const verbosity_scope v(3);
        const std::string err = stderr_of([&] {
            ASSERT_TRUE(open_session_bytes(f.bytes, &r));
            fbs_read(&r, nullptr, 17);
        });
        EXPECT_EQ(err, "next_packet(): offset=16 len=12 ms=0\n"
                       "next_packet(): offset=36 len=5 ms=4294967294\n"
                       "next_packet(): offset=52 len=0 ms=4242\n");
    }
    fbs_close(&r);
    {
        const verbosity_scope v(2);
        const std::string err = stderr_of([&] {
            ASSERT_TRUE(open_session_bytes(f.bytes, &r));
            fbs_read(&r, nullptr, 17);
        });
        EXPECT_EQ(err, "");
    }
    fbs_close(&r);
}

TEST(FbsRead, TracesOnlyTheBlocksItTakes)
{
    // Where no whole block is left, next_packet ends the stream silently, however often asked.
    struct {
        const char* name;
        std::string tail; // after the header
        std::string want;
    } const cases[] = {
        {"header only", "", ""},
        {"stray bytes", "\0\0\0\x01z\0"s, ""},
        {"length promises more than the file", "\0\0\0\x64"s + std::string(50, 'q'), ""},
        {"one block, then nothing", "\0\0\0\x02xy\0\0\0\0\0\x07"s,
         "next_packet(): offset=16 len=2 ms=7\n"},
        {"one block, then a cut one", "\0\0\0\x02xy\0\0\0\0\0\x07\0\0\0\x09"s + "abcdefghi",
         "next_packet(): offset=16 len=2 ms=7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fbs_reader r;
        const verbosity_scope v(3);
        const std::string err = stderr_of([&] {
            ASSERT_TRUE(open_session_bytes(fbs_file(0).bytes + c.tail, &r));
            fbs_read(&r, nullptr, 5);
            next_packet(&r);
            next_packet(&r);
        });
        EXPECT_EQ(err, c.want);
        EXPECT_EQ(r.block_left, 0u);
        fbs_close(&r);
    }
}
