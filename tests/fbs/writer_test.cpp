#include "fbs/fbs.h"
#include "support/core_support.h"
#include "support/support.h"

#include <climits>
#include <string>

using namespace std::string_literals;

TEST(FbsWriter, NumbersAreBigEndian)
{
    EXPECT_EQ(written_by([](std::FILE* s) {
                  EXPECT_TRUE(write_u32_be(s, 0x80000001u));
                  EXPECT_TRUE(write_u32_be(s, 0x12345678u));
                  EXPECT_TRUE(write_u16_be(s, 0xabcdu));
                  EXPECT_TRUE(write_u16_be(s, 0x12345678u)); // only the low 16 bits
              }),
              "\x80\x00\x00\x01\x12\x34\x56\x78\xab\xcd\x56\x78"s);
}

TEST(FbsWriter, BlocksArePaddedWithZerosToFourBytes)
{
    struct {
        std::string data;
        long seconds;
        long microseconds;
        std::string want;
    } const cases[] = {
        // the closing block: no data, no padding
        {"", 7, 0, "\0\0\0\0\0\0\x1b\x58"s},
        {"a", 0, 1000, "\0\0\0\x01"s + "a\0\0\0"s + "\0\0\0\x01"s},
        {"abcde", 0, 0, "\0\0\0\x05"s + "abcde\0\0\0"s + "\0\0\0\0"s},
        {"abcdefg", 1, 0, "\0\0\0\x07"s + "abcdefg\0"s + "\0\0\x03\xe8"s},
        {"abcdefgh", 0, 0, "\0\0\0\x08"s + "abcdefgh"s + "\0\0\0\0"s},
        // padding bytes are written as zeros even after data bytes of 0xff
        {"\xff\xff\xff\xff\xff\xff"s, 0, 0, "\0\0\0\x06\xff\xff\xff\xff\xff\xff\0\0\0\0\0\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.data));
        const std::string got = written_by([&](std::FILE* s) {
            EXPECT_TRUE(write_block(s, c.data.data(), c.data.size(), c.seconds, c.microseconds));
        });
        EXPECT_EQ(hex(got), hex(c.want));
        EXPECT_EQ(got.size() % 4, 0u);
    }
}

TEST(FbsWriter, LargeBlockKeepsItsDataAndLength)
{
    std::string data(65535, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    const std::string got = written_by(
        [&](std::FILE* s) { EXPECT_TRUE(write_block(s, data.data(), data.size(), 0, 0)); });
    ASSERT_EQ(got.size(), 4 + 65536 + 4u);
    EXPECT_EQ(got.substr(0, 4), "\x00\x00\xff\xff"s);
    EXPECT_EQ(got.substr(4, 65535), data);
    EXPECT_EQ(got.substr(4 + 65535), "\0\0\0\0\0"s);
}

TEST(FbsWriter, TimestampTruncatesTowardZeroAndWraps)
{
    struct {
        long seconds;
        long microseconds;
        std::uint32_t want;
    } const cases[] = {
        {2, -400000, 1600},
        {0, 999, 0},
        {0, -999, 0},
        {0, -1500, 0xffffffffu}, // -1 ms
        {1, -1500, 999},
        {0, 1000, 1},
        {59, 999999, 59999},
        {4294967, 296000, 0}, // 2^32 ms wraps to 0
        {4294967, 295999, 0xffffffffu},
        {4294968, 0, 704},    // 4294968000 - 2^32
        {-1, 0, 0xfffffc18u}, // a clock that went back a second
        {LONG_MAX / 1000000, 0, static_cast<std::uint32_t>(LONG_MAX / 1000000 * 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.microseconds << " us");
        EXPECT_EQ(block_timestamp(c.seconds, c.microseconds), c.want);
        const std::string got = written_by(
            [&](std::FILE* s) { EXPECT_TRUE(write_block(s, "", 0, c.seconds, c.microseconds)); });
        EXPECT_EQ(got, be32(0) + be32(c.want));
    }
    static_assert(block_timestamp(2, -400000) == 1600);
}

TEST(FbsWriter, ReportsAFailedWrite)
{
    // A stream open only for reading refuses every write at once, without buffering it.
    const std::string path = temp_path("readonly");
    write_file(path, "x");
    std::FILE* s = std::fopen(path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(write_u32_be(s, 1));
    EXPECT_FALSE(write_u16_be(s, 1));
    EXPECT_FALSE(write_block(s, "abc", 3, 0, 0));
    EXPECT_FALSE(write_block(s, "", 0, 0, 0));
    std::fclose(s);
}

TEST(FbsWriter, WrittenBlocksReadBack)
{
    const std::string path = temp_path("written.fbs");
    std::FILE* s = std::fopen(path.c_str(), "wb");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(std::fwrite(fbs_header_minor1, 1, fbs_header_size, s), fbs_header_size);
    EXPECT_TRUE(write_block(s, "RFB 003.003\n", 12, 0, 0));
    EXPECT_TRUE(write_block(s, "xyz", 3, 1, 250000));
    EXPECT_TRUE(write_block(s, "", 0, 2, 0));
    ASSERT_EQ(std::fclose(s), 0);

    fbs_reader r;
    ASSERT_EQ(fbs_open(path.c_str(), &r), 0);
    EXPECT_EQ(r.minor_version, 1);
    EXPECT_EQ(read_n(&r, 12), "RFB 003.003\n");
    EXPECT_EQ(r.block_time, 1250u);
    EXPECT_EQ(read_n(&r, 3), "xyz");
    EXPECT_EQ(r.block_left, 0u);
    EXPECT_EQ(r.block_time, 2000u);
    fbs_close(&r);
}
