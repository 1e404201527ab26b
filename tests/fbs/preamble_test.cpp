/*
 * Checks how read_preamble consumes the opening handshake of a recorded RFB session: version,
 * security, ServerInit and desktop name. Each test builds a session file from blocks, opens a
 * reader on it and looks at the return code, the parsed format, the stderr text and where the
 * reader then stands. Four of the tests go through run_preamble. The other two drive the reader
 * themselves, one to inspect its block state and one to capture the trace that starts with the
 * open.
 */
#include "fbs/fbs.h"
#include "rfb/rfb.h"
#include "support/core_support.h"
#include "support/support.h"

#include <string>

using namespace std::string_literals;

namespace
{

// ServerInit head (20 bytes) for a width, height and the 32-bit little-endian RGB format.
std::string server_init(std::uint16_t width, std::uint16_t height)
{
    // Two 2-byte sizes and a 16-byte pixel format make the 20 bytes. The 4-byte name length is not
    // included, so callers append it with be32.
    return be16(width) + be16(height) + format_rgb888_le();
}

struct preamble_result {
    int rc = 0;
    std::string err;
    session_format format;
    std::string rest; // the next 4 bytes of the stream after the call
};

// A file that does not open returns the default result, whose rc of 0 looks like success;
// ADD_FAILURE is what marks the test as failed.
preamble_result run_preamble(const std::string& file_bytes, int level = 0)
{
    preamble_result out;
    fbs_reader r;
    if (!open_session_bytes(file_bytes, &r)) {
        ADD_FAILURE() << "fixture did not open";
        return out;
    }
    // Set after the open, so level governs the preamble parse and the reads after it, not the
    // open.
    const verbosity_scope v(level);
    out.err = stderr_of([&] { out.rc = read_preamble(&r, &out.format); });
    // Read outside the capture, so err holds only what read_preamble printed.
    out.rest = read_n(&r, 4);
    fbs_close(&r);
    return out;
}

} // namespace

TEST(ReadPreamble, AcceptsEachSecurityForm)
{
    struct {
        const char* name;
        // The s suffix keeps embedded zero bytes: without it the list of none would lose its count
        // byte. A 3.3 stream carries a 4-byte type, and type 2 adds a 16-byte challenge and a
        // 4-byte result; a list is a count byte followed by that many type bytes.
        std::string stream; // the server's bytes up to the ServerInit head
    } const cases[] = {
        {"3.3 none", "RFB 003.003\n"s + be32(1)},
        {"3.3 VNC authentication that succeeded",
         "RFB 003.003\n"s + be32(2) + std::string(16, '\xaa') + be32(0)},
        {"3.8 list of one", "RFB 003.008\n\x01\x01"s},
        {"3.7 list of three", "RFB 003.007\n\x03\x02\x10\x01"s},
        {"list of none", "RFB 003.008\n\x00"s},
        // only "RFB 003." and the byte at offset 10 are looked at
        {"odd version digits", "RFB 003.xy3Z"s + be32(1)},
        {"3.889 counts as a list", "RFB 003.889\n\x01\x01"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cut the handshake into blocks of awkward sizes: reads cross them freely.
        const std::string all = c.stream + server_init(640, 480) + be32(4) + "desk" + "NEXT";
        fbs_builder f = fbs_file(1);
        // With 7-byte blocks the first holds "RFB 003" and the second the other 5 version bytes
        // plus 2 bytes of the security data. Stopping at all.size() also avoids an empty block,
        // which would end the stream early.
        for (std::size_t at = 0; at < all.size(); at += 7)
            add_block(&f, all.substr(at, 7), 0);
        const preamble_result p = run_preamble(f.bytes);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.format.width, 640);
        EXPECT_EQ(p.format.height, 480);
        EXPECT_EQ(p.format.format.bits_per_pixel, 32);
        EXPECT_EQ(p.format.format.red_shift, 16);
        EXPECT_EQ(p.rest, "NEXT"); // stands just after the name
    }
}

TEST(ReadPreamble, LeavesARecordedFileOnItsFirstMessage)
{
    for (const std::string name : {"", "my desktop"}) {
        SCOPED_TRACE(name);
        for (const std::string version : {"RFB 003.003\n", "RFB 003.008\n"}) {
            fbs_builder f = fbs_file(1);
            add_preamble(&f, 1024, 768, format_rgb565_le(), name, version);
            // The payload starts with a zero byte, so without the s suffix the block would be
            // empty and end the stream.
            add_block(&f, "\x00\x00\x00\x01"s, 1234);
            fbs_reader r;
            ASSERT_TRUE(open_session_bytes(f.bytes, &r));
            session_format s;
            ASSERT_EQ(read_preamble(&r, &s), 0);
            EXPECT_EQ(s.width, 1024);
            EXPECT_EQ(s.format.bytes_per_pixel, 2);
            EXPECT_EQ(s.format.green_bits, 6);
            // the name (or the ServerInit) ended a block: already on the first server message
            EXPECT_EQ(r.block_left, 4u);
            EXPECT_EQ(r.block_time, 1234u);
            fbs_close(&r);
        }
    }
}

TEST(ReadPreamble, RefusesWithItsMessages)
{
    const std::string fail = "session failed authentication!\n";
    const std::string unknown = "session used unknown authentication!\n";
    // A complete, valid remainder, so those cases can be refused only for their version or
    // security data, not for a short stream.
    const std::string init = server_init(8, 8) + be32(0);
    struct {
        const char* name;
        // The result 0x80000000 shows that any nonzero value refuses, even one negative as a
        // signed int. Type 0x01000001 shows that all four bytes count, since its low byte alone
        // would pass as type 1.
        std::string stream;
        std::string want;
    } const cases[] = {
        {"major version 4", "RFB 004.000\n"s + be32(1) + init, "Unknown RFB protocol\n"},
        {"not RFB", "HTTP/1.1 200"s, "Unknown RFB protocol\n"},
        {"empty stream", "", "Unknown RFB protocol\n"},
        {"version cut short", "RFB 003", "Unknown RFB protocol\n"},
        {"connection failed", "RFB 003.003\n"s + be32(0) + be32(6) + "reason", fail},
        {"authentication refused",
         "RFB 003.003\n"s + be32(2) + std::string(16, 'c') + be32(1) + init, fail},
        {"authentication result top bit",
         "RFB 003.003\n"s + be32(2) + std::string(16, 'c') + be32(0x80000000u) + init, fail},
        {"unknown type 5", "RFB 003.003\n"s + be32(5) + init, unknown},
        {"unknown type 0x01000001", "RFB 003.003\n"s + be32(0x01000001u) + init, unknown},
        {"unknown type 0xffffffff", "RFB 003.003\n"s + be32(0xffffffffu) + init, unknown},
        // a 3.3 file that ends after the version reads security type 0
        {"ends after the version", "RFB 003.003\n", fail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fbs_builder f = fbs_file(1);
        // The empty stream case is a file with a header and no blocks, rather than one with a
        // zero-length block.
        if (!c.stream.empty())
            add_block(&f, c.stream, 0);
        for (const int level : {0, 1}) {
            const preamble_result p = run_preamble(f.bytes, level);
            EXPECT_EQ(p.rc, -1);
            EXPECT_EQ(p.err, c.want); // and no format lines, whatever the verbosity
        }
    }
}

TEST(ReadPreamble, ReadsZerosPastTheEnd)
{
    struct {
        const char* name;
        std::string stream;
        // Bytes 01 02 03 give width 0x0102, with the height completed by a zero. The cut challenge
        // still passes because its missing result reads as 0, which means success.
        std::uint16_t width;
    } const cases[] = {
        {"ends inside the ServerInit", "RFB 003.003\n"s + be32(1) + "\x01\x02\x03"s, 0x0102},
        // the version ends with the file: byte 10 reads as 0, a list scheme of 0 types
        {"ends inside the version", "RFB 003.00", 0},
        {"ends inside the challenge", "RFB 003.003\n"s + be32(2) + "\x01\x02"s, 0},
        {"name longer than the file",
         "RFB 003.008\n\x01\x01"s + server_init(5, 6) + be32(0xffffffffu) + "abc", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fbs_builder f = fbs_file(0);
        add_block(&f, c.stream, 0);
        const preamble_result p = run_preamble(f.bytes);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.format.width, c.width);
        EXPECT_EQ(p.rest, "\0\0\0\0"s); // at the end of the stream
    }
}

TEST(ReadPreamble, PrintsTheFormatAtVerbosityOne)
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 1024, 768, format_rgb888_le(), "x");
    EXPECT_EQ(run_preamble(f.bytes, 1).err, "file uses format:\n"
                                            "1024x768x32 little endian true color RFB session\n"
                                            "red ff/16, green ff/8, blue ff/0\n");
    EXPECT_EQ(run_preamble(f.bytes, 0).err, "");
}

TEST(ReadPreamble, PrintsTheFormatOnceTheServerInitIsRead)
{
    // With the block trace on, the format lines fall between the reads: after the ServerInit,
    // before the name length.
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 800, 600, format_rgb565_le(), "x");
    add_block(&f, "\x00\x00\x00\x01"s, 5);
    fbs_reader r;
    // Set before the open, because opening already loads the first block and prints its trace
    // line.
    const verbosity_scope v(3);
    const std::string err = stderr_of([&] {
        ASSERT_TRUE(open_session_bytes(f.bytes, &r));
        session_format s;
        EXPECT_EQ(read_preamble(&r, &s), 0);
    });
    // Each offset is the previous one plus the data padded to 4 bytes, 4 for the timestamp and 4
    // for the next length: 16+12+8=36, 36+4+8=48, 48+24+8=80, then 80+4+8=92 for the 1-byte name.
    // The 24-byte block is the ServerInit head plus the name length, and using up a block loads
    // the next at once, so format lines printed after the name length would follow the offset=80
    // line.
    EXPECT_EQ(err, "next_packet(): offset=16 len=12 ms=0\n"
                   "next_packet(): offset=36 len=4 ms=0\n"
                   "next_packet(): offset=48 len=24 ms=0\n"
                   "file uses format:\n"
                   "800x600x16 little endian true color RFB session\n"
                   "red 1f/11, green 3f/5, blue 1f/0\n"
                   "next_packet(): offset=80 len=1 ms=0\n"
                   "next_packet(): offset=92 len=4 ms=5\n");
    fbs_close(&r);
}
