// Every rectangle walked twice, once by the layout that playback and --info read and once by
// the painter that the export runs: both must stop at the same byte of the stream, for every
// recording in the tree and for one that holds every encoding and server message.
#include "decode/decode.h"
#include "export/settings_fixtures.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace
{

std::string byte_of(int v)
{
    return std::string(1, static_cast<char>(v));
}

struct walk_result {
    std::set<std::int32_t> encodings; // met and walked by both
    std::set<unsigned> messages;
    std::vector<std::string> faults; // where the two parted
    int data_faults = 0;             // compressed data only the painter could find bad
};

std::string where(const fbs_reader& r)
{
    return "stream byte " + std::to_string(fbs_stream_offset(r));
}

// Paints the recording with --all-encodings while a second reader walks its layouts.
walk_result walk_both(const std::string& path)
{
    walk_result result;
    fbs_reader paint;
    if (fbs_open(path.c_str(), &paint) != 0) {
        result.faults.push_back("cannot open");
        return result;
    }
    paint.trace = false;
    session_format format;
    if (read_preamble(&paint, &format) != 0 || paint.ran_out) {
        fbs_close(&paint);
        return result;
    }
    rgb_framebuffer picture;
    EXPECT_TRUE(allocate_framebuffer(&picture, format.width, format.height));
    session_decoder d;
    d.picture = &picture;
    d.format = format.format;
    d.path = path.c_str();
    d.all_encodings = true;
    d.trace = false;
    layout_state layout;
    layout.format = format.format;
    fbs_reader walk = fbs_quiet(paint);
    while (paint.block_left != 0 && result.faults.size() < 5) {
        if (fbs_stream_offset(paint) != fbs_stream_offset(walk)) {
            result.faults.push_back("messages part at " + where(paint) + " and " + where(walk));
            walk = fbs_quiet(paint);
        }
        const unsigned type = paint.block_data[0];
        result.messages.insert(type);
        if (type != server_framebuffer_update) {
            decode_server_message(&paint, &d);
            if (type == server_set_colour_map_entries) {
                // The export has no colour map and drops it with its block.
                walk = fbs_quiet(paint);
                continue;
            }
            if (find_message_end(&walk, true) == message_end::unknown)
                fbs_drop_block(&walk);
            continue;
        }
        unsigned char head[4];
        fbs_read(&paint, head, 4);
        fbs_read(&walk, nullptr, 4);
        const unsigned count = load_u16_be(head + 2);
        for (unsigned i = 0; i < count && paint.block_left != 0; ++i) {
            const rectangle rect = read_rect_head(&paint);
            fbs_read(&walk, nullptr, 12);
            const rect_outcome painted = decode_rect(&paint, &d, rect);
            const rect_layout walked = find_rect_end(&walk, &layout, rect);
            if (painted == rect_outcome::unknown)
                fbs_drop_block(&paint);
            if (walked.end == rect_end::unknown || walked.end == rect_end::bad)
                fbs_drop_block(&walk);
            const bool painted_on =
                painted == rect_outcome::decoded || painted == rect_outcome::skipped;
            const bool compressed =
                rect.encoding == encoding_zlib || rect.encoding == encoding_tight ||
                rect.encoding == encoding_zrle || rect.encoding == encoding_zywrle;
            if (painted == rect_outcome::dropped && walked.end == rect_end::next && compressed) {
                // Bad deflated data: only inflating it shows, and the painter drops the block.
                ++result.data_faults;
                walk = fbs_quiet(paint);
                break;
            }
            const std::string what = "encoding " + std::to_string(rect.encoding) + " at " +
                                     where(paint) + ", walked to " + where(walk);
            if (painted_on != (walked.end == rect_end::next) ||
                (painted == rect_outcome::last) != (walked.end == rect_end::last))
                result.faults.push_back("outcomes differ: " + what);
            else if (fbs_stream_offset(paint) != fbs_stream_offset(walk))
                result.faults.push_back("ends differ: " + what);
            else
                result.encodings.insert(rect.encoding);
            if (!painted_on)
                break;
        }
    }
    fbs_close(&paint);
    return result;
}

// Session files in the tree: the examples, the export's fixtures and the export's fuzz seeds,
// whose first byte chooses options.
std::vector<std::string> recordings_in_tree()
{
    std::vector<std::string> paths;
    const std::string root = DORVANE_SOURCE_DIR;
    for (const std::string dir :
         {"/examples", "/tests/export/fixtures", "/fuzz/corpus/export", "/fuzz/corpus/playback"}) {
        DIR* d = opendir((root + dir).c_str());
        if (d == nullptr)
            continue;
        while (const dirent* e = readdir(d)) {
            const std::string path = root + dir + "/" + e->d_name;
            const std::string bytes = e->d_name[0] == '.' ? std::string() : read_file(path);
            if (bytes.rfind("FBS 001.", 0) == 0) {
                paths.push_back(path);
            } else if (bytes.size() > 1 && bytes.compare(1, 8, "FBS 001.") == 0) {
                const std::string copy = temp_path(e->d_name);
                write_file(copy, bytes.substr(1));
                paths.push_back(copy);
            }
        }
        closedir(d);
    }
    return paths;
}

// One update of every encoding the decoders know, each with data a server could send, and
// every server message with a layout.
std::string every_encoding_recording()
{
    deflater zlib, zrle, tight0;
    const std::string raw_pixels = pixels("rgbw");
    std::string u;
    int rects = 0;
    const auto add = [&](const std::string& bytes) {
        u += bytes;
        ++rects;
    };
    add(rect_head(0, 0, 2, 2, encoding_raw) + raw_pixels);
    add(rect_head(2, 0, 2, 2, encoding_copy_rect) + be16(0) + be16(0));
    add(rect_head(0, 2, 4, 2, encoding_rre) + be32(1) + px('r') + px('g') + be16(1) + be16(0) +
        be16(2) + be16(1));
    add(rect_head(0, 2, 4, 2, encoding_corre) + be32(1) + px('b') + px('w') + byte_of(0) +
        byte_of(1) + byte_of(1) + byte_of(1));
    // Hextile: a raw tile, then a tile of coloured subrectangles over a background.
    add(rect_head(0, 0, 32, 16, encoding_hextile) + byte_of(1) + pixels(std::string(256, 'r')) +
        byte_of(2 | 8 | 16) + px('g') + byte_of(1) + px('b') + byte_of(0x11) + byte_of(0x22));
    add(rect_head(0, 0, 2, 2, encoding_zlib) + [&] {
        const std::string z = deflate_piece(&zlib, raw_pixels);
        return be32(static_cast<std::uint32_t>(z.size())) + z;
    }());
    // Tight: a fill, a small copy sent as it is, a palette of two deflated through stream 0.
    add(rect_head(0, 0, 4, 4, encoding_tight) + byte_of(0x80) + cpx('r'));
    add(rect_head(0, 0, 1, 2, encoding_tight) + byte_of(0x00) + cpixels("rg"));
    add(rect_head(0, 0, 16, 16, encoding_tight) + byte_of(0x40) + byte_of(1) + byte_of(1) +
        cpixels("rb") + [&] {
            const std::string z = deflate_piece(&tight0, std::string(32, '\x55'));
            return byte_of(static_cast<int>(z.size())) + z; // a compact length below 128
        }());
    // TRLE: a raw tile, a solid one, a packed palette, one reusing it, plain and palette RLE.
    add(rect_head(0, 0, 16, 16, encoding_trle) + byte_of(0) + cpixels(std::string(256, 'g')));
    add(rect_head(0, 0, 16, 16, encoding_trle) + byte_of(1) + cpx('b'));
    add(rect_head(0, 0, 16, 16, encoding_trle) + byte_of(2) + cpixels("rw") +
        std::string(32, '\x0f'));
    add(rect_head(0, 0, 16, 16, encoding_trle) + byte_of(127) + std::string(32, '\xf0'));
    add(rect_head(0, 0, 16, 16, encoding_trle) + byte_of(128) + cpx('r') + byte_of(254) + cpx('g') +
        byte_of(0));
    add(rect_head(0, 0, 16, 16, encoding_trle) + byte_of(130) + cpixels("rb") + byte_of(0x80) +
        byte_of(254) + byte_of(1));
    // ZRLE and ZYWRLE share their stream: a solid tile each.
    add(rect_head(0, 0, 8, 8, encoding_zrle) + zrle_data(&zrle, byte_of(1) + cpx('w')));
    add(rect_head(0, 0, 8, 8, encoding_zywrle) + zrle_data(&zrle, byte_of(1) + cpx('r')));
    add(rect_head(0, 0, 8, 8, encoding_desktop_size));
    add(rect_head(1, 0, 8, 8, encoding_extended_desktop_size) + byte_of(1) + std::string(3, '\0') +
        std::string(16, '\0'));
    add(rect_head(0, 0, 2, 2, encoding_rich_cursor) + pixels("rgbw") + byte_of(0xc0) +
        byte_of(0xc0));
    add(rect_head(0, 0, 2, 2, encoding_x_cursor) + std::string(6, '\x7f') + std::string(4, '\x80'));
    add(rect_head(0, 0, 2, 1, encoding_cursor_with_alpha) + be32(encoding_raw) +
        std::string(8, '\x40'));
    add(rect_head(0, 0, 16, 16, encoding_cursor_with_alpha) + be32(encoding_hextile) + byte_of(2) +
        std::string(4, '\x40'));
    add(rect_head(5, 6, 0, 0, encoding_pointer_pos));
    add(rect_head(0, 0, 0, 0, encoding_qemu_led_state) + byte_of(7));
    add(rect_head(0, 0, 0, 0, encoding_desktop_name) + be32(4) + "desk");
    add(rect_head(0, 0, 64, 0, encoding_supported_messages) + std::string(64, '\x03'));
    add(rect_head(0, 0, 4, 1, encoding_supported_encodings) + be32(encoding_raw));
    add(rect_head(0, 0, 3, 0, encoding_server_identity) + std::string("id\0", 3));
    add(rect_head(2, 0, 0, 0, encoding_keyboard_led_state));
    add(rect_head(0, 0, 0, 0, encoding_vmware_cursor_position));
    add(rect_head(0, 0, 0, 0, encoding_jpeg_quality_lowest + 3));
    add(rect_head(0, 0, 0, 0, encoding_last_rect));

    fbs_builder f = fbs_file(1);
    add_preamble(&f, 32, 16, format_rgb888_le(), "every", "RFB 003.008\n");
    add_block(&f, update_head(rects) + u.substr(0, 300), 0);
    add_block(&f, u.substr(300), 10); // a block boundary inside the update
    add_block(&f, byte_of(server_bell), 20);
    add_block(&f, byte_of(server_cut_text) + std::string(3, '\0') + be32(2) + "hi", 30);
    add_block(&f, byte_of(server_cut_text) + std::string(3, '\0') + be32(0xfffffffeu) + "xy", 40);
    add_block(
        &f, byte_of(server_set_colour_map_entries) + byte_of(0) + be16(0) + be16(1) + "abcdef", 50);
    add_block(&f, byte_of(server_end_of_continuous_updates), 60);
    add_block(&f, byte_of(server_fence) + std::string(3, '\0') + be32(0) + byte_of(2) + "ok", 70);
    add_block(&f, byte_of(server_xvp) + byte_of(0) + byte_of(1) + byte_of(0), 80);
    add_block(&f, byte_of(server_qemu) + byte_of(1) + be16(qemu_audio_data) + be32(2) + "au", 90);
    add_block(&f, byte_of(server_qemu) + byte_of(1) + be16(qemu_audio_begin), 100);
    add_closing_block(&f, 110);
    return f.bytes;
}

TEST(DecodeLayout, EveryEncodingAndMessageEndsWhereThePainterEnds)
{
    const std::string path = temp_path("every.fbs");
    write_file(path, every_encoding_recording());
    const walk_result r = walk_both(path);
    EXPECT_EQ(r.faults, std::vector<std::string>{});
    const std::set<std::int32_t> all = {
        encoding_raw,
        encoding_copy_rect,
        encoding_rre,
        encoding_corre,
        encoding_hextile,
        encoding_zlib,
        encoding_tight,
        encoding_trle,
        encoding_zrle,
        encoding_zywrle,
        encoding_desktop_size,
        encoding_extended_desktop_size,
        encoding_rich_cursor,
        encoding_x_cursor,
        encoding_cursor_with_alpha,
        encoding_pointer_pos,
        encoding_qemu_led_state,
        encoding_desktop_name,
        encoding_supported_messages,
        encoding_supported_encodings,
        encoding_server_identity,
        encoding_keyboard_led_state,
        encoding_vmware_cursor_position,
        encoding_jpeg_quality_lowest + 3,
        encoding_last_rect,
    };
    EXPECT_EQ(r.encodings, all);
    const std::set<unsigned> messages = {
        server_framebuffer_update,
        server_set_colour_map_entries,
        server_bell,
        server_cut_text,
        server_end_of_continuous_updates,
        server_fence,
        server_xvp,
        server_qemu,
    };
    EXPECT_EQ(r.messages, messages);
}

TEST(DecodeLayout, RecordingsInTheTreeEndWhereThePainterEnds)
{
    const std::vector<std::string> paths = recordings_in_tree();
    EXPECT_GE(paths.size(), 3u);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const walk_result r = walk_both(path);
        EXPECT_EQ(r.faults, std::vector<std::string>{});
    }
}

} // namespace
