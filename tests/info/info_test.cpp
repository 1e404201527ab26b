// --info on session files built byte by byte: every line of the text form, the JSON form read
// back by Python's json module, damaged and foreign files.
#include "info/info.h"
#include "support/core_support.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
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

std::string filler(std::size_t n, char c = '\x5a')
{
    return std::string(n, c);
}

// A session file: the preamble as this program records it, the stream cut into blocks of
// `chunk` bytes stamped 100 ms apart, and a closing block at end_ms.
std::string session(const std::string& stream, std::size_t chunk = 100, std::uint32_t end_ms = 0,
                    const std::string& name = "desk", const std::string& version = "RFB 003.008\n",
                    std::uint16_t width = 320, std::uint16_t height = 240)
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, width, height, format_rgb888_le(), name, version);
    std::uint32_t ms = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk, ms += 100)
        add_block(&f, stream.substr(at, chunk), ms);
    add_closing_block(&f, end_ms);
    return f.bytes;
}

// A session file of the given blocks, one a message or part of one, 100 ms apart.
std::string session_blocks(const std::vector<std::string>& blocks, std::uint32_t end_ms = 1000,
                           const std::string& format16 = format_rgb888_le())
{
    fbs_builder f = fbs_file(1);
    add_preamble(&f, 320, 240, format16, "desk", "RFB 003.008\n");
    std::uint32_t ms = 0;
    for (const auto& b : blocks) {
        add_block(&f, b, ms);
        ms += 100;
    }
    add_closing_block(&f, end_ms);
    return f.bytes;
}

std::string file_with(const std::string& bytes, const std::string& name = "info.fbs")
{
    const std::string path = temp_path(name);
    write_file(path, bytes);
    return path;
}

// Every encoding that --info knows, in one update ended by LastRect, in the 32-bit format of
// 24-bit colour: pixels of 4 bytes, Tight's of 3, TRLE's of 3.
std::string every_encoding_update()
{
    std::string u = update_head(0xffff);
    u += rect(2, 2, 0) + filler(16);                                     // raw: 16
    u += rect(2, 2, 1) + be16(5) + be16(6);                              // copyrect: 4
    u += rect(4, 4, 2) + be32(2) + filler(4) + filler(24);               // rre: 32
    u += rect(4, 4, 4) + be32(1) + filler(4) + filler(8);                // corre: 16
    u += rect(20, 20, 5)                                                 // hextile: 1064
         + u8(1) + filler(16 * 16 * 4)                                   //   raw tile
         + u8(2 | 4 | 8) + filler(4) + filler(4) + u8(2) + filler(2 * 2) //   4 x 16
         + u8(2 | 8 | 16) + filler(4) + u8(3) + filler(3 * (4 + 2))      //   16 x 4
         + u8(0);                                                        //   4 x 4
    u += rect(8, 8, 6) + be32(10) + filler(10);                          // zlib: 14
    // tight, 584 bytes in 7 rectangles
    u += rect(8, 8, 7) + u8(0x80) + filler(3);                              // fill
    u += rect(8, 8, 7) + u8(0x90) + u8(0xc8) + u8(0x01) + filler(200);      // JPEG of 200
    u += rect(2, 1, 7) + u8(0x00) + filler(6);                              // 6 bytes as they are
    u += rect(4, 4, 7) + u8(0x40) + u8(0) + u8(20) + filler(20);            // copy filter, deflated
    u += rect(10, 3, 7) + u8(0x50) + u8(1) + u8(1) + filler(6) + filler(6); // 2 colours: bits
    u += rect(4, 4, 7) + u8(0x60) + u8(1) + u8(4) + filler(15) + u8(9) + filler(9); // 5 colours
    u += rect(8, 8, 7) + u8(0x70) + u8(2) + u8(0xac) + u8(0x02) + filler(300);      // gradient
    // trle, 216 bytes in 3 rectangles
    u += rect(48, 16, 15)                         // 78
         + u8(2) + filler(6) + filler(2 * 16)     //   2 colours, 1 bit a pixel
         + u8(127) + filler(2 * 16)               //   the same palette again
         + u8(128) + filler(3) + u8(255) + u8(0); //   one run of 256
    u += rect(32, 16, 15)                         // 19
         + u8(131) + filler(9) + u8(0x80) + u8(99) + u8(1) + u8(0x82) + u8(154) // 100 + 1 + 155
         + u8(129) + u8(0x81) + u8(255) + u8(0);              //   one run of 256, same palette
    u += rect(33, 2, 15)                                      // 119
         + u8(0) + filler(16 * 2 * 3)                         //   raw
         + u8(1) + filler(3)                                  //   solid
         + u8(5) + filler(15) + filler(2);                    //   5 colours, 4 bits, 1 x 2
    u += rect(8, 8, 16) + be32(5) + filler(5);                // zrle: 9
    u += rect(8, 8, 17) + be32(3) + filler(3);                // zywrle: 7
    u += rect(64, 48, -223);                                  // desktopsize
    u += rect(80, 60, -308) + u8(1) + filler(3) + filler(16); // extendeddesktopsize: 20
    u += rect(3, 2, -239) + filler(3 * 2 * 4) + filler(2);    // richcursor: 26
    u += rect(9, 2, -240) + filler(6) + filler(2 * 2 * 2);    // xcursor: 14
    u += rect(2, 2, -314) + be32(0) + filler(2 * 2 * 4);      // cursorwithalpha: 20
    u += rect(0, 0, -232, 10, 20);                            // pointerpos
    u += rect(0, 0, 0x574d5666, 30, 40);                      // vmwarecursorposition
    u += rect(0, 0, -500);                                    // a pseudo-encoding of no data
    u += rect(0, 0, -224);                                    // lastrect
    return u;
}

// The messages beyond updates that --info knows.
std::string other_messages()
{
    std::string m = u8(2);                                     // bell
    m += u8(3) + filler(3, 0) + be32(5) + "hello";             // cut text
    m += u8(2);                                                // bell
    m += u8(150);                                              // end of continuous updates
    m += u8(248) + filler(3, 0) + be32(0) + u8(4) + filler(4); // fence
    m += u8(250) + u8(0) + u8(1) + u8(2);                      // xvp
    m += u8(255) + u8(1) + be16(2) + be32(3) + filler(3);      // QEMU audio data
    m += u8(255) + u8(1) + be16(1);                            // QEMU audio start
    m += u8(3) + filler(3, 0) + be32(0xfffffff8) + filler(8);  // extended clipboard
    return m;
}

std::string rgb888_line()
{
    return "pixel-format: 32 bpp, depth 24, little-endian, true colour, max 255/255/255, "
           "shift 16/8/0\n";
}

run_result info_of(const std::vector<std::string>& paths, bool json = false)
{
    std::vector<std::string> args{json ? "--info=json" : "--info"};
    args.insert(args.end(), paths.begin(), paths.end());
    return run_dorvane(args);
}

// The value of one key in a text description, or "(missing)".
std::string value_of(const std::string& text, const std::string& key)
{
    const std::string prefix = key + ": ";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line.substr(prefix.size());
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "(missing)";
}

// Renders each JSON line as the text form would be, with Python's json module, so that both
// forms must agree line for line; strict parsing and strict UTF-8 decoding on the way.
const char* const json_to_text = R"PY(
import json, sys

def esc(s):
    out = ''
    for ch in s:
        o = ord(ch)
        if ch == '\\': out += '\\\\'
        elif ch == '\n': out += '\\n'
        elif ch == '\r': out += '\\r'
        elif ch == '\t': out += '\\t'
        elif o < 0x20 or o == 0x7f: out += '\\x%02x' % o
        elif 0x80 <= o < 0xa0: out += ''.join('\\x%02x' % b for b in ch.encode())
        else: out += ch
    return out

names = {0: 'invalid', 1: 'none', 2: 'VNC authentication', 16: 'Tight', 18: 'TLS', 19: 'VeNCrypt'}
order = ['file', 'version', 'bytes', 'blocks', 'duration', 'complete', 'complete-reason',
         'protocol', 'security', 'screen', 'pixel-format', 'name', 'updates', 'rectangles',
         'encodings', 'resizes', 'last-screen', 'bells', 'cut-texts', 'exports', 'exports-blocker']

def integer(v):
    assert type(v) is int and v >= 0, v
    return str(v)

def screen(s):
    assert list(s) == ['width', 'height'], s
    return integer(s['width']) + 'x' + integer(s['height'])

texts = []
for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\n')[:-1]:
    o = json.loads(line)
    keys = list(o)
    assert keys == [k for k in order if k in o], keys
    t = 'file: ' + esc(o['file']) + '\n'
    t += 'version: ' + esc(o['version']) + '\n'
    t += 'bytes: ' + integer(o['bytes']) + '\n'
    t += 'blocks: ' + integer(o['blocks']) + '\n'
    assert type(o['duration']) in (int, float)
    t += 'duration: %.3f\n' % o['duration']
    assert type(o['complete']) is bool and o['complete'] == ('complete-reason' not in o)
    t += 'complete: ' + ('yes' if o['complete'] else 'no, ' + o['complete-reason']) + '\n'
    t += 'protocol: ' + esc(o['protocol']) + '\n'
    sec = [integer(v) + (' (' + names[v] + ')' if v in names else '') for v in o['security']]
    t += 'security: ' + (', '.join(sec) if sec else '(no types)') + '\n'
    t += 'screen: ' + screen(o['screen']) + '\n'
    p = o['pixel-format']
    assert list(p) == ['bits-per-pixel', 'depth', 'big-endian', 'true-colour', 'max', 'shift']
    t += 'pixel-format: %s bpp, depth %s, %s, %s, max %s, shift %s\n' % (
        integer(p['bits-per-pixel']), integer(p['depth']),
        'big-endian' if p['big-endian'] is True else 'little-endian',
        'true colour' if p['true-colour'] is True else 'colour map',
        '/'.join(integer(v) for v in p['max']), '/'.join(integer(v) for v in p['shift']))
    t += 'name: ' + esc(o['name']) + '\n'
    t += 'updates: ' + integer(o['updates']) + '\n'
    t += 'rectangles: ' + integer(o['rectangles']) + '\n'
    for name, e in o['encodings'].items():
        assert list(e) == ['rectangles', 'bytes'], e
        t += 'encoding %s: %s rectangles, %s bytes\n' % (name, integer(e['rectangles']),
                                                         integer(e['bytes']))
    t += 'resizes: ' + integer(o['resizes']) + '\n'
    assert (o['resizes'] > 0) == ('last-screen' in o)
    if 'last-screen' in o:
        t += 'last-screen: ' + screen(o['last-screen']) + '\n'
    t += 'bells: ' + integer(o['bells']) + '\n'
    t += 'cut-texts: ' + integer(o['cut-texts']) + '\n'
    assert (o['exports'] == 'no') == ('exports-blocker' in o)
    t += 'exports: ' + o['exports'] + (', ' + o['exports-blocker'] if o['exports'] == 'no' else '')
    texts.append(t + '\n')
sys.stdout.write('\n'.join(texts))
)PY";

// Both forms of the same files, the JSON one turned into text by an independent reader.
void expect_json_agrees(const std::vector<std::string>& paths)
{
    REQUIRE_PEER("python3");
    const run_result text = info_of(paths);
    const run_result json = info_of(paths, true);
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, text.err);
    const std::string lines = temp_path("info.jsonl");
    write_file(lines, json.out);
    const run_result rendered = run_program({"python3", "-c", json_to_text, lines});
    ASSERT_EQ(rendered.status, 0) << rendered.err << "\n" << json.out;
    EXPECT_EQ(rendered.out, text.out);
}

TEST(Info, EveryEncodingLineByLine)
{
    const std::string stream = every_encoding_update() + other_messages();
    const std::string bytes = session(stream, 100, 2500, "desk", "RFB 003.008\n");
    const std::string path = file_with(bytes);
    const run_result r = info_of({path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t stream_blocks = (stream.size() + 99) / 100;
    EXPECT_EQ(r.out, "file: " + path + "\n" + "version: FBS 001.001\n" +
                         "bytes: " + std::to_string(bytes.size()) + "\n" +
                         "blocks: " + std::to_string(4 + stream_blocks + 1) + "\n" +
                         "duration: 2.500\n"
                         "complete: yes\n"
                         "protocol: RFB 003.008\n"
                         "security: 1 (none)\n"
                         "screen: 320x240\n" +
                         rgb888_line() +
                         "name: desk\n"
                         "updates: 1\n"
                         "rectangles: 27\n"
                         "encoding raw: 1 rectangles, 16 bytes\n"
                         "encoding copyrect: 1 rectangles, 4 bytes\n"
                         "encoding rre: 1 rectangles, 32 bytes\n"
                         "encoding corre: 1 rectangles, 16 bytes\n"
                         "encoding hextile: 1 rectangles, 1064 bytes\n"
                         "encoding zlib: 1 rectangles, 14 bytes\n"
                         "encoding tight: 7 rectangles, 584 bytes\n"
                         "encoding trle: 3 rectangles, 216 bytes\n"
                         "encoding zrle: 1 rectangles, 9 bytes\n"
                         "encoding zywrle: 1 rectangles, 7 bytes\n"
                         "encoding desktopsize: 1 rectangles, 0 bytes\n"
                         "encoding extendeddesktopsize: 1 rectangles, 20 bytes\n"
                         "encoding richcursor: 1 rectangles, 26 bytes\n"
                         "encoding xcursor: 1 rectangles, 14 bytes\n"
                         "encoding cursorwithalpha: 1 rectangles, 20 bytes\n"
                         "encoding pointerpos: 1 rectangles, 0 bytes\n"
                         "encoding vmwarecursorposition: 1 rectangles, 0 bytes\n"
                         "encoding -500: 1 rectangles, 0 bytes\n"
                         "encoding lastrect: 1 rectangles, 0 bytes\n"
                         "resizes: 2\n"
                         "last-screen: 80x60\n"
                         "bells: 2\n"
                         "cut-texts: 2\n"
                         "exports: with --all-encodings\n");
    expect_json_agrees({path});
}

struct verdict_case {
    const char* what;
    std::vector<std::string> blocks;
    const char* exports;
    std::vector<std::pair<std::string, std::string>> lines; // further keys and their values
};

std::vector<verdict_case> verdict_cases()
{
    const std::string raw1 = rect(1, 1, 0) + filler(4);
    return {
        {"the five encodings of the plain export, bells and cut texts",
         {update_head(2) + raw1 + rect(16, 16, 5) + u8(0), u8(2) + u8(3) + filler(7, 0)},
         "yes",
         {{"bells", "1"}, {"cut-texts", "1"}, {"encoding hextile", "1 rectangles, 1 bytes"}}},
        {"ZRLE",
         {update_head(1) + rect(8, 8, 16) + be32(2) + filler(2)},
         "with --all-encodings",
         {{"encoding zrle", "1 rectangles, 6 bytes"}}},
        {"a fence alone", {u8(248) + filler(3, 0) + be32(1) + u8(0)}, "with --all-encodings", {}},
        {"an extended clipboard message",
         {u8(3) + filler(3, 0) + be32(0x80000000u) + filler(5)},
         "with --all-encodings",
         {{"cut-texts", "1"}, {"complete", "no, the stream ends inside the message at byte 92"}}},
        {"an encoding no decoder knows: the rest of its block goes with it",
         {update_head(3) + raw1 + rect(4, 4, 3) + filler(7) + raw1, u8(2)},
         "no, encoding 3",
         {{"rectangles", "2"}, {"encoding 3", "1 rectangles, 23 bytes"}, {"bells", "1"}}},
        {"the first of two blockers is named",
         {update_head(1) + rect(4, 4, 21) + filler(3), u8(77) + filler(5), u8(2)},
         "no, encoding jpeg",
         {{"bells", "1"}}},
        {"a colour map is skipped exactly",
         {u8(1) + u8(0) + be16(0) + be16(2) + filler(12) + u8(2)},
         "no, message 1",
         {{"bells", "1"}}},
        {"a message no decoder knows drops its block",
         {u8(77) + u8(2), u8(2)},
         "no, message 77",
         {{"bells", "1"}}},
        {"a QEMU message of unknown layout",
         {u8(255) + u8(9) + u8(2), u8(2)},
         "no, message 255",
         {{"bells", "1"}}},
        {"a desktop name is skipped exactly, as the export skips it",
         {update_head(2) + rect(0, 0, -307) + be32(4) + "name" + raw1},
         "with --all-encodings",
         {{"encoding desktopname", "1 rectangles, 8 bytes"},
          {"encoding raw", "1 rectangles, 4 bytes"}}},
        {"bad Tight data drops the rest of the block, not the file",
         {update_head(2) + rect(8, 8, 7) + u8(0xa0) + filler(9) + raw1, u8(2)},
         "with --all-encodings",
         {{"rectangles", "1"}, {"encoding tight", "1 rectangles, 26 bytes"}, {"bells", "1"}}},
        {"TRLE reusing a palette no tile has given is bad data",
         {update_head(2) + rect(16, 16, 15) + u8(127) + filler(3) + raw1},
         "with --all-encodings",
         {{"rectangles", "1"}, {"encoding trle", "1 rectangles, 20 bytes"}}},
    };
}

TEST(Info, ExportVerdictsAndWhatIsDropped)
{
    for (const auto& c : verdict_cases()) {
        SCOPED_TRACE(c.what);
        const run_result r = info_of({file_with(session_blocks(c.blocks))});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(value_of(r.out, "exports"), c.exports);
        for (const auto& [key, value] : c.lines)
            EXPECT_EQ(value_of(r.out, key), value) << key;
    }
}

struct ending_case {
    const char* what;
    std::string bytes;
    std::string complete;
    std::string blocks;
    std::string duration;
};

std::vector<ending_case> ending_cases()
{
    fbs_builder base = fbs_file(1);
    add_preamble(&base, 320, 240, format_rgb888_le(), "desk", "RFB 003.008\n");
    const std::string preamble = base.bytes;
    add_block(&base, update_head(1) + rect(1, 1, 0) + filler(4), 100);
    const std::string open = base.bytes; // 5 whole blocks, no closing block
    const std::string at = std::to_string(open.size());

    fbs_builder closed{open};
    add_closing_block(&closed, 700);
    fbs_builder cut{open};
    add_block(&cut, u8(2) + u8(2) + u8(2) + u8(2) + u8(2), 200);
    fbs_builder after_close{closed.bytes};
    add_block(&after_close, u8(2), 800);
    fbs_builder cut_message{preamble};
    add_block(&cut_message, update_head(1) + rect(4, 4, 0) + filler(10), 300);
    add_closing_block(&cut_message, 400);
    fbs_builder no_handshake = fbs_file(1);
    add_block(&no_handshake, "RFB 003.008\n");
    add_block(&no_handshake, "\x01\x01");
    add_closing_block(&no_handshake, 0);

    return {
        {"a closing block at the end", closed.bytes, "yes", "6", "0.700"},
        {"no closing block", open, "no, no closing block", "5", "0.100"},
        {"the last block cut inside its data", cut.bytes.substr(0, cut.bytes.size() - 6),
         "no, the last block (at byte " + at + ") is cut short", "5", "0.100"},
        {"fewer bytes than a block's length word", open + std::string(3, '\0'),
         "no, the last block (at byte " + at + ") is cut short", "5", "0.100"},
        {"a length word far past the end", open + be32(0x7ffffff0) + filler(100),
         "no, the block at byte " + at + " has a length (2147483632 bytes) that runs past the end",
         "5", "0.100"},
        {"a closing block before the end", after_close.bytes,
         "no, a block of length 0 at byte " + at +
             " ends the stream, 12 bytes before the end of the file",
         "6", "0.700"},
        {"a last update shorter than its rectangle", cut_message.bytes,
         "no, the stream ends inside the message at byte " + std::to_string(preamble.size() + 4),
         "6", "0.400"},
        {"no ServerInit", no_handshake.bytes, "no, the stream ends inside the handshake", "3",
         "0.000"},
    };
}

TEST(Info, SaysWhyAFileIsIncomplete)
{
    for (const auto& c : ending_cases()) {
        SCOPED_TRACE(c.what);
        const run_result r = info_of({file_with(c.bytes)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(value_of(r.out, "complete"), c.complete);
        EXPECT_EQ(value_of(r.out, "blocks"), c.blocks);
        EXPECT_EQ(value_of(r.out, "duration"), c.duration);
        EXPECT_EQ(value_of(r.out, "bytes"), std::to_string(c.bytes.size()));
    }
}

TEST(Info, FailedFilesGiveTheExportMessagesAndTheOthersGoOn)
{
    fbs_builder major4 = fbs_file(1);
    add_block(&major4, "RFB 004.000\n");
    fbs_builder refused = fbs_file(1);
    add_block(&refused, "RFB 003.003\n");
    add_block(&refused, be32(0));
    fbs_builder unknown_auth = fbs_file(1);
    add_block(&unknown_auth, "RFB 003.003\n" + be32(5));
    const std::vector<std::string> bad = {
        temp_path("missing.fbs"),
        file_with("", "empty.fbs"),
        file_with("FBS 002.000\n", "major.fbs"),
        file_with("FBS 001.", "short.fbs"),
        file_with(major4.bytes, "rfb4.fbs"),
        file_with(refused.bytes, "refused.fbs"),
        file_with(unknown_auth.bytes, "auth5.fbs"),
    };
    const run_result exported = run_dorvane([&] {
        std::vector<std::string> args{"-x"};
        args.insert(args.end(), bad.begin(), bad.end());
        return args;
    }());
    ASSERT_EQ(exported.out, "");
    ASSERT_NE(exported.err, "");

    const std::string good = file_with(session(update_head(0)), "good.fbs");
    const run_result alone = info_of({good});
    ASSERT_EQ(alone.status, 0);
    std::vector<std::string> all{good};
    all.insert(all.end(), bad.begin(), bad.end());
    all.push_back(good);
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON" : "text");
        const run_result r = info_of(all, json);
        const run_result one = info_of({good}, json);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, exported.err);
        EXPECT_EQ(r.out, json ? one.out + one.out : one.out + "\n" + one.out);
    }
}

TEST(Info, EscapesNamesAndFileNames)
{
    const std::string name = "a\\b\n\t\x01\x7f \xc3\xa9 \xe6\x97\xa5 \xc2\x85 \xff \xe2\x82 "
                             "\xc0\xaf \xed\xa0\x80 z\"q";
    const std::string path = file_with(session(update_head(0), 100, 0, name), "new\nline.fbs");
    const run_result text = info_of({path});
    EXPECT_EQ(value_of(text.out, "name"),
              "a\\\\b\\n\\t\\x01\\x7f \xc3\xa9 \xe6\x97\xa5 \\xc2\\x85 \\xff \\xe2\\x82 "
              "\\xc0\\xaf \\xed\\xa0\\x80 z\"q");
    const std::size_t newline = path.find('\n');
    EXPECT_EQ(value_of(text.out, "file"),
              path.substr(0, newline) + "\\n" + path.substr(newline + 1));

    const run_result json = info_of({path}, true);
    EXPECT_NE(json.out.find("\"name\":\"a\\\\b\\n\\t\\u0001\\u007f \xc3\xa9 \xe6\x97\xa5 \\u0085 "
                            "\\ufffd \\ufffd\\ufffd \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd "
                            "z\\\"q\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("line.fbs\""), std::string::npos);
    REQUIRE_PEER("python3");
    const std::string lines = temp_path("escaped.jsonl");
    write_file(lines, json.out);
    const run_result parsed =
        run_program({"python3", "-c",
                     "import json, sys\n"
                     "o = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
                     "print(ascii(o['name']))",
                     lines});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, "'a\\\\b\\n\\t\\x01\\x7f \\xe9 \\u65e5 \\x85 \\ufffd \\ufffd\\ufffd "
                          "\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd z\"q'\n");
}

// Pixel sizes follow the format: Tight's and TRLE's short forms only where the format allows.
TEST(Info, PixelSizesFollowTheFormat)
{
    struct {
        const char* what;
        std::string format16;
        std::string format_line;
        std::uint64_t pixel, tight, trle;
    } const cases[] = {
        {"rgb888", format_rgb888_le(),
         "32 bpp, depth 24, little-endian, true colour, max 255/255/255, shift 16/8/0", 4, 3, 3},
        {"rgb565 big-endian colour map",
         pixel_format_bytes(16, 16, true, false, 31, 63, 31, 11, 5, 0),
         "16 bpp, depth 16, big-endian, colour map, max 31/63/31, shift 11/5/0", 2, 2, 2},
        {"bgr233", pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6),
         "8 bpp, depth 8, little-endian, true colour, max 7/7/3, shift 0/3/6", 1, 1, 1},
        {"32 bits of depth 32", pixel_format_bytes(32, 32, false, true, 255, 255, 255, 24, 16, 8),
         "32 bpp, depth 32, little-endian, true colour, max 255/255/255, shift 24/16/8", 4, 4, 4},
        {"colour in the high bytes",
         pixel_format_bytes(32, 24, true, true, 255, 255, 255, 24, 16, 8),
         "32 bpp, depth 24, big-endian, true colour, max 255/255/255, shift 24/16/8", 4, 3, 3},
        {"colour in the middle bytes",
         pixel_format_bytes(32, 24, false, true, 255, 255, 255, 20, 12, 4),
         "32 bpp, depth 24, little-endian, true colour, max 255/255/255, shift 20/12/4", 4, 3, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = static_cast<std::size_t>(c.pixel);
        const auto t = static_cast<std::size_t>(c.tight);
        const auto z = static_cast<std::size_t>(c.trle);
        std::string u = update_head(6);
        u += rect(3, 2, 0) + filler(6 * p);
        u += rect(16, 1, 5) + u8(2 | 4 | 8 | 16) + filler(2 * p) + u8(1) + filler(p + 2);
        u += rect(3, 2, -239) + filler(6 * p) + filler(2);
        u += rect(1, 1, 7) + u8(0x80) + filler(t);
        u += rect(2, 1, 7) + u8(0x00) + filler(2 * t); // under 12 bytes for every size here
        u += rect(17, 1, 15) + u8(1) + filler(z) + u8(128) + filler(z) + u8(0);
        const run_result r = info_of({file_with(session_blocks({u, u8(2)}, 1000, c.format16))});
        EXPECT_EQ(value_of(r.out, "pixel-format"), c.format_line);
        EXPECT_EQ(value_of(r.out, "encoding raw"),
                  "1 rectangles, " + std::to_string(6 * p) + " bytes");
        EXPECT_EQ(value_of(r.out, "encoding hextile"),
                  "1 rectangles, " + std::to_string(1 + 3 * p + 3) + " bytes");
        EXPECT_EQ(value_of(r.out, "encoding richcursor"),
                  "1 rectangles, " + std::to_string(6 * p + 2) + " bytes");
        EXPECT_EQ(value_of(r.out, "encoding tight"),
                  "2 rectangles, " + std::to_string(2 + 3 * t) + " bytes");
        EXPECT_EQ(value_of(r.out, "encoding trle"),
                  "1 rectangles, " + std::to_string(3 + 2 * z) + " bytes");
        EXPECT_EQ(value_of(r.out, "bells"), "1");
        EXPECT_EQ(value_of(r.out, "complete"), "yes");
    }
}

TEST(Info, HandshakeFields)
{
    fbs_builder vnc_auth = fbs_file(0);
    add_block(&vnc_auth, "RFB 003.003\n");
    add_block(&vnc_auth, be32(2) + filler(16) + be32(0));
    add_block(&vnc_auth, be16(1024) + be16(768) + format_rgb565_le() + be32(0));
    add_closing_block(&vnc_auth, 42);
    fbs_builder two_types = fbs_file(1);
    add_block(&two_types, "RFB 003.007\n");
    add_block(&two_types, "\x02\x01\x10");
    add_block(&two_types, be16(8) + be16(6) + format_rgb888_le() + be32(3) + "abc");
    add_closing_block(&two_types, 0);
    const run_result r =
        info_of({file_with(vnc_auth.bytes, "auth.fbs"), file_with(two_types.bytes, "two.fbs")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::size_t second = r.out.find("\n\n");
    ASSERT_NE(second, std::string::npos);
    const std::string a = r.out.substr(0, second + 1), b = r.out.substr(second + 2);
    EXPECT_EQ(value_of(a, "version"), "FBS 001.000");
    EXPECT_EQ(value_of(a, "protocol"), "RFB 003.003");
    EXPECT_EQ(value_of(a, "security"), "2 (VNC authentication)");
    EXPECT_EQ(value_of(a, "screen"), "1024x768");
    EXPECT_EQ(value_of(a, "name"), "");
    EXPECT_EQ(value_of(a, "duration"), "0.042");
    EXPECT_EQ(value_of(a, "blocks"), "4");
    EXPECT_EQ(value_of(b, "protocol"), "RFB 003.007");
    EXPECT_EQ(value_of(b, "security"), "1 (none), 16 (Tight)");
    EXPECT_EQ(value_of(b, "screen"), "8x6");
    EXPECT_EQ(value_of(b, "name"), "abc");
    EXPECT_EQ(value_of(b, "updates"), "0");
}

TEST(Info, JsonAgreesWithText)
{
    std::vector<std::string> paths{
        file_with(session(every_encoding_update() + other_messages(), 100, 2500, "x\ty\x01")),
        file_with(session(update_head(0), 7, 12345, "", "RFB 003.003\n", 65535, 1))};
    for (const auto& c : verdict_cases())
        paths.push_back(file_with(session_blocks(c.blocks)));
    for (const auto& c : ending_cases())
        paths.push_back(file_with(c.bytes));
    expect_json_agrees(paths);
}

// Claims of far more data than the file holds end at the end of the stream, at once.
TEST(Info, HugeClaimsEndWithTheStream)
{
    const std::string cases[] = {
        rect(65535, 65535, 0) + filler(50),
        rect(65535, 65535, 5) + u8(0) + filler(50),
        rect(65535, 65535, 15) + u8(0) + filler(50),
        rect(65535, 65535, 2) + be32(0xffffffff) + filler(50),
        rect(65535, 65535, 7) + u8(0x90) + u8(0xff) + u8(0xff) + u8(0xff) + filler(50),
        rect(65535, 65535, 16) + be32(0xffffffff) + filler(50),
        rect(65535, 65535, -239) + filler(50),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.substr(0, 16)));
        const std::string bytes = session(update_head(1) + c);
        const run_result r = info_of({file_with(bytes)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(value_of(r.out, "complete").substr(0, 37),
                  "no, the stream ends inside the messag");
        EXPECT_EQ(value_of(r.out, "rectangles"), "1");
    }
}

// Every strict prefix of a file is incomplete, and none of them, nor random data, upsets the
// walk (the sanitizer build checks every read).
TEST(Info, PrefixesAndGarbageAreDescribedSafely)
{
    const std::string bytes = session(every_encoding_update() + other_messages(), 61, 900);
    const std::string path = temp_path("prefix.fbs");
    std::uint64_t last_blocks = 0;
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        write_file(path, bytes.substr(0, n));
        info_facts f;
        bool described = false;
        stderr_of([&] { described = describe_file(path.c_str(), &f); });
        if (!described)
            continue;
        SCOPED_TRACE(n);
        EXPECT_TRUE(f.ending != info_ending::closed || f.message_cut || f.preamble_cut);
        EXPECT_GE(f.blocks, last_blocks);
        last_blocks = f.blocks;
    }
    std::mt19937 random(14);
    for (int i = 0; i < 300; ++i) {
        std::string stream;
        const std::size_t size = random() % 3000;
        for (std::size_t k = 0; k < size; ++k) {
            // Mostly small bytes, so that types, counts and subencodings are met often.
            const unsigned v = static_cast<unsigned>(random());
            stream.push_back(static_cast<char>((v & 3) != 0 ? (v >> 8) % 20 : v >> 8));
        }
        const std::string file =
            i % 2 == 0 ? session(stream, 1 + random() % 200) : "FBS 001.001\n" + stream;
        write_file(path, file);
        info_facts f;
        stderr_of([&] { (void)describe_file(path.c_str(), &f); });
    }
}
} // namespace
