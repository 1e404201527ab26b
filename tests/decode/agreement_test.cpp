// --info's verdict and the export with --all-encodings, run on the same small recordings: both
// read rectangles through the one layout, so where the one says a file exports, the other
// exports it, and where the one names what blocks it, the other stops at the same thing.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

std::string u8(int v)
{
    return std::string(1, static_cast<char>(v));
}

std::string update_head(int rects)
{
    return std::string("\0\0", 2) + be16(static_cast<std::uint32_t>(rects));
}

std::string rect(int w, int h, std::int32_t encoding, int x = 0, int y = 0)
{
    return be16(static_cast<std::uint32_t>(x)) + be16(static_cast<std::uint32_t>(y)) +
           be16(static_cast<std::uint32_t>(w)) + be16(static_cast<std::uint32_t>(h)) +
           be32(static_cast<std::uint32_t>(encoding));
}

// A 32-bit 0x00RRGGBB little-endian pixel.
std::string bgrx(unsigned r, unsigned g, unsigned b)
{
    return u8(static_cast<int>(b)) + u8(static_cast<int>(g)) + u8(static_cast<int>(r)) + u8(0);
}

// A 4 x 4 screen: the update at 0 ms, then an empty update at 100 ms that brings the frames of
// "pal" due, so that the last frame is the picture after the update.
std::string recording_of(const std::string& update, const std::string& format16)
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 4, 4, format16, "desk", "RFB 003.008\n");
    add_block(&f, update, 0);
    add_block(&f, update_head(0), 100);
    add_closing_block(&f, 200);
    return f.bytes;
}

std::string value_of(const std::string& text, const std::string& key)
{
    const std::string prefix = key + ": ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0)
            return text.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return "(missing)";
}

// The R, G, B of pixel (x, y) in the last P6 frame of the output; empty without frames.
std::string last_frame_pixel(const std::string& out, int x, int y)
{
    std::size_t at = 0;
    std::string pixel;
    while (at < out.size()) {
        int w = 0, h = 0, n = 0;
        if (std::sscanf(out.c_str() + at, "P6 %d %d 255\n%n", &w, &h, &n) != 2 || n == 0)
            return {};
        const std::size_t pixels = at + static_cast<std::size_t>(n);
        pixel = out.substr(pixels + static_cast<std::size_t>((y * w + x) * 3), 3);
        at = pixels + static_cast<std::size_t>(w * h * 3);
    }
    return pixel;
}

struct probe {
    std::string exports; // --info's verdict
    run_result info;
    run_result exported; // -x --all-encodings
};

probe probe_of(const std::string& bytes, const std::string& path)
{
    write_file(path, bytes);
    probe p;
    p.info = run_dorvane({"--info", path});
    p.exports = value_of(p.info.out, "exports");
    p.exported = run_dorvane({"-x", "--all-encodings", "--framerate=pal", path});
    return p;
}

const std::string red("\xff\0\0", 3);

struct agreement_case {
    const char* what;
    std::string bytes;
    const char* exports;    // --info's verdict
    std::string encoding;   // the tally --info gives the rectangle that was mended
    std::string tally;      //   and its value
    std::string export_err; // the export's standard error
    int export_status;
    bool red_at_1_1; // the raw rectangle after the mended one is painted
};

std::vector<agreement_case> agreement_cases()
{
    const std::string rgb = format_rgb888_le();
    // 32 bits of depth 24 with a colour map: Tight's TPIXEL is the whole 4-byte pixel.
    const std::string colour_map =
        pixel_format_bytes(32, 24, false, false, 255, 255, 255, 16, 8, 0);
    const std::string red_after = rect(1, 1, 0, 1, 1) + bgrx(255, 0, 0);
    // The handshake of a file cut 44 bytes in: version and security, then 10 bytes of the
    // ServerInit.
    fbs_builder cut = fbs_file(1);
    add_block(&cut, std::string("RFB 003.008\n") + u8(1) + u8(1) + std::string(10, '\0'), 0);
    return {
        {"a cursor with alpha whose pixels are Hextile",
         recording_of(
             update_head(2) + rect(2, 2, -314) + be32(5) + u8(2) + bgrx(1, 2, 3) + red_after, rgb),
         "with --all-encodings", "encoding cursorwithalpha", "1 rectangles, 9 bytes", "", 0, true},
        {"a Tight fill in a 32-bit colour-map format of depth 24",
         recording_of(update_head(2) + rect(4, 4, 7) + u8(0x80) + bgrx(9, 9, 9) + red_after,
                      colour_map),
         "with --all-encodings", "encoding tight", "1 rectangles, 5 bytes", "", 0, false},
        {"a file that stops inside the handshake", cut.bytes,
         "no, the stream ends inside the handshake", "rectangles", "0",
         "(path): the stream ends inside the handshake; nothing to export\n", 1, false},
        {"QEMU's LED state",
         recording_of(update_head(2) + rect(0, 0, -261) + u8(4) + red_after, rgb),
         "with --all-encodings", "encoding qemuledstate", "1 rectangles, 1 bytes", "", 0, true},
        {"libvncserver's supported messages, encodings and identity",
         recording_of(update_head(5) + rect(64, 0, -131071) + std::string(64, '\x01') +
                          rect(8, 2, -131070) + be32(0) + be32(16) + rect(12, 0, -131069) +
                          std::string("x11vnc 0.9\0\0", 12) + rect(0, 0, -131072, 3) + red_after,
                      rgb),
         "with --all-encodings", "encoding supportedencodings", "1 rectangles, 8 bytes", "", 0,
         true},
        {"a TRLE run longer than its tile is bad data to both",
         recording_of(update_head(2) + rect(16, 16, 15) + u8(128) + bgrx(0, 0, 0).substr(0, 3) +
                          std::string(3, '\xff') + red_after,
                      rgb),
         "with --all-encodings", "encoding trle", "1 rectangles, 23 bytes",
         "(path): bad TRLE data at byte 108 (run beyond the tile); rest of the block dropped\n"
         "(path): 1 update, 1 rectangle not decoded (encoding 15: 1)\n",
         0, false},
    };
}

TEST(DecodeAgreement, InfoAndExportAgreeOnWhatExports)
{
    int n = 0;
    for (const auto& c : agreement_cases()) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("agree" + std::to_string(n++) + ".fbs");
        const probe p = probe_of(c.bytes, path);
        EXPECT_EQ(p.info.status, 0);
        EXPECT_EQ(p.info.err, "");
        EXPECT_EQ(p.exports, c.exports) << p.info.out;
        EXPECT_EQ(value_of(p.info.out, c.encoding), c.tally) << p.info.out;
        std::string err = c.export_err;
        for (std::size_t at; (at = err.find("(path)")) != std::string::npos;)
            err.replace(at, 6, path);
        EXPECT_EQ(p.exported.err, err);
        EXPECT_EQ(p.exported.status, c.export_status);
        if (std::string(c.exports).rfind("no", 0) == 0) {
            EXPECT_EQ(p.exported.out, "");
        } else {
            EXPECT_FALSE(p.exported.out.empty());
        }
        if (c.red_at_1_1) {
            EXPECT_EQ(last_frame_pixel(p.exported.out, 1, 1), red);
        }
    }
}

} // namespace
