// Fixtures for runs of the export with export_settings, one zlib stream of
// sync-flushed pieces as a server writes it, and pixel values in any format.
#pragma once

#include "export_fixtures.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

inline captured capture_settings_export(const std::vector<std::string>& paths,
                                        const export_settings& settings, int level = 0)
{
    std::vector<const char*> names;
    for (const auto& p : paths)
        names.push_back(p.c_str());
    return capture_output(
        [&] { return export_files(names.data(), static_cast<int>(names.size()), settings); },
        level);
}

// "pal" frames with --all-encodings.
inline export_settings all_encodings()
{
    export_settings s;
    s.numerator = 25;
    s.denominator = 1;
    s.all_encodings = true;
    return s;
}

// The picture after one update with these settings, as one "pal" frame (see one_frame). The
// recording lasts that one frame: with --all-encodings the frames run to its end, and a
// recording a millisecond longer would take a second frame.
inline captured one_frame_of(int w, int h, const std::string& update,
                             const export_settings& settings = all_encodings())
{
    const std::string path =
        write_recording("one-frame.fbs", recording(w, h, {{update, 0}, {bell(), 40}}));
    return capture_settings_export({path}, settings);
}

// One zlib stream, as a server keeps one per connection: every piece ends with a sync flush, so
// that it inflates whole, and the stream runs on into the next piece.
struct deflater {
    z_stream stream{};

    explicit deflater(int level = 6) { deflateInit(&stream, level); }
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;
    ~deflater() { deflateEnd(&stream); }
};

inline std::string deflate_piece(deflater* d, std::string_view data)
{
    std::string out;
    d->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    d->stream.avail_in = static_cast<uInt>(data.size());
    unsigned char chunk[16384];
    do {
        d->stream.next_out = chunk;
        d->stream.avail_out = sizeof chunk;
        deflate(&d->stream, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - d->stream.avail_out);
    } while (d->stream.avail_out == 0);
    return out;
}

// A ZRLE rectangle's data: the length and the compressed tiles.
inline std::string zrle_data(deflater* d, std::string_view tiles)
{
    const std::string z = deflate_piece(d, tiles);
    return be32(static_cast<std::uint32_t>(z.size())) + z;
}

// The CPIXEL of format_rgb888_le(): the pixel's three low bytes, blue first.
inline std::string cpx(char c)
{
    return px(c).substr(0, 3);
}

inline std::string cpixels(std::string_view letters)
{
    std::string s;
    for (char c : letters)
        s += cpx(c);
    return s;
}

// The bytes of a pixel value of n bytes in either byte order.
inline std::string value_bytes(std::uint32_t v, int n, bool big_endian)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        const int shift = 8 * (big_endian ? n - 1 - i : i);
        s += static_cast<char>((v >> shift) & 0xff);
    }
    return s;
}

// Offset in the file of the first data byte of the block that will be added next.
inline std::size_t next_block_data(const fbs_builder& f)
{
    return f.bytes.size() + 4;
}
