// --all-encodings in playback: recordings in every encoding the export decodes, played to viewers
// that announced little or everything, through the session code in this process and through the
// program to a scripted viewer and to TigerVNC's viewer.
#include "export/settings_fixtures.h"
#include "playback/playback.h"
#include "support/core_support.h"
#include "support/viewers.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace
{

constexpr int screen_w = 72;
constexpr int screen_h = 20;

// ---- pictures and the encoders that send them ---------------------------------------------------

struct picture {
    int w = screen_w;
    int h = screen_h;
    std::vector<rgb_colour> px = std::vector<rgb_colour>(screen_w * screen_h);
    rgb_colour at(int x, int y) const { return px[static_cast<std::size_t>(y * w + x)]; }
};

// Regions of one colour, of two, of four and of many, so that each tile subencoding has tiles to
// take; step changes every colour.
picture scene(int step)
{
    static const char letters[] = "rgbwkymcoe";
    picture p;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            int k = 0;
            if (x < 16 && y < 16)
                k = step;
            else if (x < 32)
                k = (x + y + step) % 2 ? 3 : 4;
            else if (x < 48)
                k = (x / 2 + y + step) % 4;
            else
                k = (x * 7 + y * 3 + step) % 10;
            p.px[static_cast<std::size_t>(y * p.w + x)] = colour_of(letters[k % 10]);
        }
    return p;
}

std::string pixel_of(rgb_colour c)
{
    return {static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0]), '\0'};
}

std::string cpixel_of(rgb_colour c)
{
    return pixel_of(c).substr(0, 3);
}

struct region {
    int x, y, w, h;
};

std::vector<rgb_colour> colours_in(const picture& p, const region& r)
{
    std::vector<rgb_colour> list;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x)
            if (std::find(list.begin(), list.end(), p.at(x, y)) == list.end())
                list.push_back(p.at(x, y));
    return list;
}

int index_of(const std::vector<rgb_colour>& list, rgb_colour c)
{
    return static_cast<int>(std::find(list.begin(), list.end(), c) - list.begin());
}

std::string raw_data(const picture& p, const region& r)
{
    std::string s;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x)
            s += pixel_of(p.at(x, y));
    return s;
}

// RRE and CoRRE: the first colour behind one subrectangle per pixel of another.
std::string rre_data(const picture& p, const region& r, bool compact)
{
    const rgb_colour bg = p.at(r.x, r.y);
    std::string subs;
    std::uint32_t n = 0;
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.w; ++x) {
            const rgb_colour c = p.at(r.x + x, r.y + y);
            if (c == bg)
                continue;
            ++n;
            subs += pixel_of(c);
            for (int v : {x, y, 1, 1})
                subs += compact ? u8(v) : be16(static_cast<std::uint32_t>(v));
        }
    return be32(n) + pixel_of(bg) + subs;
}

// Hextile: raw tiles, and tiles of a background with coloured subrectangles, in turn.
std::string hextile_data(const picture& p, const region& r)
{
    std::string s;
    int k = 0;
    for (int ty = 0; ty < r.h; ty += 16)
        for (int tx = 0; tx < r.w; tx += 16, ++k) {
            const region t{r.x + tx, r.y + ty, std::min(16, r.w - tx), std::min(16, r.h - ty)};
            if (k % 2 != 0) {
                s += u8(1) + raw_data(p, t);
                continue;
            }
            const rgb_colour bg = p.at(t.x, t.y);
            std::string subs;
            int n = 0;
            for (int y = 0; y < t.h; ++y)
                for (int x = 0; x < t.w; ++x)
                    if (p.at(t.x + x, t.y + y) != bg) {
                        ++n;
                        subs += pixel_of(p.at(t.x + x, t.y + y)) + u8(x << 4 | y) + u8(0);
                    }
            s += n == 0 ? u8(2) + pixel_of(bg) : u8(2 | 8 | 16) + pixel_of(bg) + u8(n) + subs;
        }
    return s;
}

std::string run_length(int n)
{
    std::string s(static_cast<std::size_t>((n - 1) / 255), '\xff');
    return s + u8((n - 1) % 255);
}

// One ZRLE or TRLE tile in the subencoding that choice picks when the tile's colours allow it:
// raw, solid, packed palette, plain RLE, palette RLE. A TRLE tile whose palette is the one before
// reuses it.
std::string tile_data(const picture& p, const region& t, int choice,
                      std::vector<rgb_colour>* reusable)
{
    const std::vector<rgb_colour> colours = colours_in(p, t);
    const int n = static_cast<int>(colours.size());
    const bool reuse = reusable != nullptr && *reusable == colours;
    std::string s;
    if (choice == 1 && n == 1) {
        if (reusable != nullptr)
            *reusable = colours;
        return u8(1) + cpixel_of(colours[0]);
    }
    if (choice == 2 && n >= 2 && n <= 16) {
        s = reuse ? u8(127) : u8(n);
        if (!reuse)
            for (const rgb_colour& c : colours)
                s += cpixel_of(c);
        const int bits = n > 4 ? 4 : n > 2 ? 2 : 1;
        for (int y = 0; y < t.h; ++y) {
            unsigned byte = 0;
            int used = 0;
            for (int x = 0; x < t.w; ++x) {
                byte =
                    byte << bits | static_cast<unsigned>(index_of(colours, p.at(t.x + x, t.y + y)));
                used += bits;
                if (used == 8) {
                    s += u8(static_cast<int>(byte));
                    byte = 0;
                    used = 0;
                }
            }
            if (used > 0)
                s += u8(static_cast<int>(byte << (8 - used)));
        }
    } else if (choice == 3 || (choice == 4 && n >= 2 && n <= 127)) {
        const bool palette = choice == 4;
        if (palette) {
            s = reuse ? u8(129) : u8(128 + n);
            if (!reuse)
                for (const rgb_colour& c : colours)
                    s += cpixel_of(c);
        } else {
            s = u8(128);
        }
        std::vector<rgb_colour> line;
        for (int y = 0; y < t.h; ++y)
            for (int x = 0; x < t.w; ++x)
                line.push_back(p.at(t.x + x, t.y + y));
        for (std::size_t i = 0; i < line.size();) {
            std::size_t j = i + 1;
            while (j < line.size() && line[j] == line[i])
                ++j;
            const int run = static_cast<int>(j - i);
            if (!palette)
                s += cpixel_of(line[i]) + run_length(run);
            else if (run == 1)
                s += u8(index_of(colours, line[i]));
            else
                s += u8(128 | index_of(colours, line[i])) + run_length(run);
            i = j;
        }
    } else {
        s = u8(0);
        for (int y = t.y; y < t.y + t.h; ++y)
            for (int x = t.x; x < t.x + t.w; ++x)
                s += cpixel_of(p.at(x, y));
        if (reusable != nullptr)
            return s; // a raw tile leaves the palette as it was
    }
    if (reusable != nullptr && choice != 3)
        *reusable = colours;
    return s;
}

// ZYWRLE's raw tile holds an inner tile of wavelet coefficients, here a raw one.
std::string tiles_data(const picture& p, const region& r, int size, int* choice,
                       std::vector<rgb_colour>* reusable, bool zywrle = false)
{
    std::string s;
    for (int ty = 0; ty < r.h; ty += size)
        for (int tx = 0; tx < r.w; tx += size) {
            const region t{r.x + tx, r.y + ty, std::min(size, r.w - tx), std::min(size, r.h - ty)};
            const std::string tile = tile_data(p, t, (*choice)++ % 5, reusable);
            s += zywrle && tile[0] == 0 ? u8(0) + tile : tile;
        }
    return s;
}

std::string tight_length(std::size_t n)
{
    std::string s(1, static_cast<char>(n & 0x7f));
    if (n >= 0x80) {
        s[0] = static_cast<char>(s[0] | 0x80);
        s += static_cast<char>(n >> 7 & 0x7f);
        if (n >= 0x4000) {
            s[1] = static_cast<char>(s[1] | 0x80);
            s += static_cast<char>(n >> 14);
        }
    }
    return s;
}

std::string jpeg_of(const picture& p, const region& r)
{
    std::vector<unsigned char> rgb;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            const rgb_colour c = p.at(x, y);
            rgb.insert(rgb.end(), c.begin(), c.end());
        }
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(h, rgb.data(), r.w, 0, r.h, TJPF_RGB, &out, &size, TJSAMP_444, 90, 0);
    std::string s(reinterpret_cast<const char*>(out), size);
    tjFree(out);
    tjDestroy(h);
    return s;
}

// What a recording in one encoding is made of: the server's compressor streams, and the next
// tile subencoding to use.
struct encoder {
    std::int32_t encoding = 0;
    int variant = 0; // Tight: 0 lossless methods, 1 with JPEG
    std::array<std::unique_ptr<deflater>, 4> tight;
    std::unique_ptr<deflater> zlib = std::make_unique<deflater>();
    int choice = 0;
    std::vector<rgb_colour> trle_palette;
    int rects = 0;
};

std::string tight_rect(encoder* e, const picture& p, const region& r)
{
    const int k = e->rects++;
    const std::vector<rgb_colour> colours = colours_in(p, r);
    if (colours.size() == 1)
        return u8(0x80) + std::string(reinterpret_cast<const char*>(colours[0].data()), 3);
    if (e->variant == 1 && k % 2 == 1) {
        const std::string jpeg = jpeg_of(p, r);
        return u8(0x90) + tight_length(jpeg.size()) + jpeg;
    }
    const unsigned stream = static_cast<unsigned>(k % 3);
    unsigned control = stream << 4;
    if (k >= 3 && stream == 0) {
        // Start stream 0 afresh, as a server does after a change of compression level.
        control |= 1u;
        e->tight[0].reset();
    }
    if (e->tight[stream] == nullptr)
        e->tight[stream] = std::make_unique<deflater>();
    std::string data;
    std::string head;
    if (colours.size() <= 16 && stream != 0) {
        head =
            u8(static_cast<int>(control | 0x40)) + u8(1) + u8(static_cast<int>(colours.size()) - 1);
        for (const rgb_colour& c : colours)
            head += std::string(reinterpret_cast<const char*>(c.data()), 3);
        for (int y = r.y; y < r.y + r.h; ++y) {
            if (colours.size() == 2) {
                unsigned byte = 0;
                int used = 0;
                for (int x = r.x; x < r.x + r.w; ++x) {
                    byte = byte << 1 | static_cast<unsigned>(index_of(colours, p.at(x, y)));
                    if (++used == 8) {
                        data += u8(static_cast<int>(byte));
                        byte = 0;
                        used = 0;
                    }
                }
                if (used > 0)
                    data += u8(static_cast<int>(byte << (8 - used)));
            } else {
                for (int x = r.x; x < r.x + r.w; ++x)
                    data += u8(index_of(colours, p.at(x, y)));
            }
        }
    } else {
        head = u8(static_cast<int>(control));
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                data += std::string(reinterpret_cast<const char*>(p.at(x, y).data()), 3);
    }
    if (data.size() < 12)
        return head + data;
    const std::string z = deflate_piece(e->tight[stream].get(), data);
    return head + tight_length(z.size()) + z;
}

std::string encode_rect(encoder* e, const picture& p, const region& r)
{
    std::string data;
    switch (e->encoding) {
    case 0:
        data = raw_data(p, r);
        break;
    case 2:
    case 4:
        data = rre_data(p, r, e->encoding == 4);
        break;
    case 5:
        data = hextile_data(p, r);
        break;
    case 6: {
        const std::string z = deflate_piece(e->zlib.get(), raw_data(p, r));
        data = be32(static_cast<std::uint32_t>(z.size())) + z;
        break;
    }
    case 7:
        data = tight_rect(e, p, r);
        break;
    case 15:
        data = tiles_data(p, r, 16, &e->choice, &e->trle_palette);
        break;
    default: // ZRLE and ZYWRLE
        data =
            zrle_data(e->zlib.get(), tiles_data(p, r, 64, &e->choice, nullptr, e->encoding == 17));
        break;
    }
    return rect_head(r.x, r.y, r.w, r.h, e->encoding) + data;
}

// Three updates in the encoding: the whole screen; three rectangles and a CopyRect; the whole
// screen again. The compressed encodings' streams run on through all of them.
std::vector<std::string> updates_in(std::int32_t encoding, int variant = 0)
{
    encoder e;
    e.encoding = encoding;
    e.variant = variant;
    const region all{0, 0, screen_w, screen_h};
    std::vector<std::string> u;
    u.push_back(update_head(1) + encode_rect(&e, scene(0), all));
    const picture second = scene(1);
    // One statement per rectangle: the streams take them in this order.
    std::string rects = encode_rect(&e, second, {0, 0, 16, 16});
    rects += encode_rect(&e, second, {16, 0, 16, 20});
    rects += encode_rect(&e, second, {32, 2, 40, 17});
    u.push_back(update_head(4) + rects + rect_head(50, 0, 20, 8, 1) + be16(2) + be16(12));
    u.push_back(update_head(1) + encode_rect(&e, scene(2), all));
    return u;
}

// ---- recordings ---------------------------------------------------------------------------------

// The messages in blocks of at most split bytes (0: one block each), all due at once.
std::string recording_of(const std::vector<std::string>& messages, int minor, std::size_t split,
                         const std::string& format16 = format_rgb888_le())
{
    fbs_builder f = fbs_file(minor);
    add_preamble(&f, screen_w, screen_h, format16);
    std::string all;
    for (const std::string& m : messages) {
        if (split == 0)
            add_block(&f, m, 0);
        else
            all += m;
    }
    for (std::size_t at = 0; at < all.size(); at += split)
        add_block(&f, all.substr(at, split), 0);
    return f.bytes;
}

// The export's picture after the first n messages: the last frame of those messages and an
// empty update a second later.
std::string exported_after(const std::vector<std::string>& messages, std::size_t n, int minor,
                           const std::string& format16 = format_rgb888_le())
{
    fbs_builder f = fbs_file(minor);
    add_preamble(&f, screen_w, screen_h, format16);
    for (std::size_t i = 0; i < n; ++i)
        add_block(&f, messages[i], 0);
    add_block(&f, update_head(0), 1000);
    const captured c =
        capture_settings_export({write_recording("prefix.fbs", f.bytes)}, all_encodings());
    std::vector<std::string> frames;
    if (!split_frames(c.out, &frames) || frames.empty())
        return "no frame: " + c.err;
    return frames.back();
}

std::string picture_bytes_of(const picture& p)
{
    std::string s;
    for (const rgb_colour& c : p.px)
        s.append(reinterpret_cast<const char*>(c.data()), 3);
    return s;
}

// Pictures compared without printing them whole.
testing::AssertionResult same_pictures(const std::vector<std::string>& got,
                                       const std::vector<std::string>& want)
{
    if (got.size() != want.size())
        return testing::AssertionFailure()
               << got.size() << " pictures where " << want.size() << " were expected";
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i])
            continue;
        if (got[i].size() != want[i].size())
            return testing::AssertionFailure() << "picture " << i << " has " << got[i].size()
                                               << " bytes, not " << want[i].size();
        std::size_t at = 0;
        while (got[i][at] == want[i][at])
            ++at;
        return testing::AssertionFailure()
               << "picture " << i << " differs first at pixel " << at / 3 << " ("
               << hex(got[i].substr(at / 3 * 3, 3)) << " where "
               << hex(want[i].substr(at / 3 * 3, 3)) << " was expected)";
    }
    return testing::AssertionSuccess();
}

// ---- the playback, in this process --------------------------------------------------------------

struct played {
    std::string bytes;                 // what went to the viewer after the handshake
    std::vector<std::string> messages; // the same, message by message
    std::string err;
};

struct play_setup {
    bool all_encodings = true;
    std::vector<std::int32_t> announced;
    std::string client_format; // the viewer's SetPixelFormat, empty for none
    // From this message on (counting from 0), the viewer has announced then_announced.
    std::size_t switch_at = static_cast<std::size_t>(-1);
    std::vector<std::int32_t> then_announced;
    bool has_pixel_format = false; // --pixel-format for a file of minor version 0
    std::string forced_format;
};

void announce(viewer_state* viewer, std::vector<std::int32_t> list)
{
    // What finish_set_encodings makes of a SetEncodings message.
    std::sort(list.begin(), list.end());
    viewer->encodings = list;
}

pixel_format format_of(const std::string& format16)
{
    return parse_pixel_format(std::span<const unsigned char, pixel_format_size>(
        reinterpret_cast<const unsigned char*>(format16.data()), 16));
}

// The files played one after the other to one viewer, as play_files does, each message sent
// as soon as it can be.
played play_all(const std::vector<std::string>& recordings, const play_setup& setup)
{
    played result;
    std::vector<std::string> paths;
    for (const std::string& bytes : recordings)
        paths.push_back(write_recording("played.fbs", bytes));
    result.err = stderr_of([&] {
        playback_settings settings;
        settings.all_encodings = setup.all_encodings;
        settings.has_pixel_format = setup.has_pixel_format;
        if (setup.has_pixel_format)
            settings.forced_format = format_of(setup.forced_format);
        playback_state run;
        run.settings = settings;
        announce(&run.viewer, setup.announced);
        std::size_t message = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            fbs_reader reader;
            session_format file_format;
            if (fbs_open(paths[i].c_str(), &reader) != 0 ||
                read_preamble(&reader, &file_format) != 0) {
                ADD_FAILURE() << "the recording does not open";
                return;
            }
            if (i == 0) {
                run.viewer.format = file_format;
                if (!setup.client_format.empty()) {
                    run.viewer.format.format = format_of(setup.client_format);
                    run.viewer.format_set = true;
                }
            }
            reencode_file file;
            start_reencode(&file, &run, "played.fbs", file_format, reader);
            while (reader.block_left != 0) {
                if (message++ == setup.switch_at)
                    announce(&run.viewer, setup.then_announced);
                const std::string sent = written_by([&](std::FILE* out) {
                    if (setup.all_encodings) {
                        reencode_message(&file, &reader, out);
                    } else if (reader.minor_version == 0) {
                        fwrite(reader.block_data, 1, reader.block_left, out);
                        next_packet(&reader);
                    } else {
                        transcode_server_message(&reader, file_format, run.viewer.format.format,
                                                 out);
                    }
                });
                result.bytes += sent;
                result.messages.push_back(sent);
            }
            fbs_close(&reader);
        }
    });
    return result;
}

played play(const std::string& recording, const play_setup& setup)
{
    return play_all({recording}, setup);
}

// ---- the viewer's side
// ----------------------------------------------------------------------------

// What a viewer that takes Raw and CopyRect only makes of the stream.
struct watched {
    std::vector<std::string> pictures; // R, G, B after each FramebufferUpdate
    std::vector<std::int32_t> encodings;
    std::vector<std::uint32_t> raw_values; // every Raw pixel value, in order
    std::string problem;                   // empty when every byte was understood
};

watched watch(const std::string& bytes, const std::string& format16, int w = screen_w,
              int h = screen_h)
{
    const pixel_format f = format_of(format16);
    const auto n = static_cast<std::size_t>(f.bytes_per_pixel);
    watched seen;
    rgb_framebuffer screen;
    if (!allocate_framebuffer(&screen, static_cast<std::uint16_t>(w),
                              static_cast<std::uint16_t>(h)))
        return seen;
    std::size_t at = 0;
    const auto take = [&](std::size_t k) -> const unsigned char* {
        if (bytes.size() - at < k)
            return nullptr;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        at += k;
        return p;
    };
    const auto number = [](const unsigned char* p, int k) {
        std::uint32_t v = 0;
        for (int i = 0; i < k; ++i)
            v = v << 8 | p[i];
        return v;
    };
    while (at < bytes.size() && seen.problem.empty()) {
        const unsigned type = static_cast<unsigned char>(bytes[at]);
        if (type == 2) {
            take(1);
            continue;
        }
        if (type == 3) {
            const unsigned char* head = take(8);
            if (head == nullptr || take(number(head + 4, 4)) == nullptr)
                seen.problem = "ServerCutText cut short";
            continue;
        }
        const unsigned char* head = take(4);
        if (type != 0 || head == nullptr) {
            seen.problem = "message type " + std::to_string(type);
            break;
        }
        const std::uint32_t count = number(head + 2, 2);
        for (std::uint32_t i = 0; i < count && seen.problem.empty(); ++i) {
            const unsigned char* r = take(12);
            if (r == nullptr) {
                seen.problem = "rectangle header cut short";
                break;
            }
            const std::int64_t x = number(r, 2), y = number(r + 2, 2);
            const std::int64_t rw = number(r + 4, 2), rh = number(r + 6, 2);
            const auto encoding = static_cast<std::int32_t>(number(r + 8, 4));
            seen.encodings.push_back(encoding);
            if (encoding == 1) {
                const unsigned char* src = take(4);
                if (src == nullptr)
                    seen.problem = "CopyRect cut short";
                else
                    copy_fb_rect(&screen, number(src, 2), number(src + 2, 2), x, y, rw, rh);
                continue;
            }
            if (encoding != 0) {
                seen.problem = "encoding " + std::to_string(encoding);
                break;
            }
            if (x + rw > w || y + rh > h) {
                seen.problem = "Raw rectangle beyond the screen";
                break;
            }
            const unsigned char* data = take(static_cast<std::size_t>(rw * rh) * n);
            if (data == nullptr) {
                seen.problem = "Raw data cut short";
                break;
            }
            for (std::int64_t k = 0; k < rw * rh; ++k) {
                const std::uint32_t v = assemble_pixel(data + static_cast<std::size_t>(k) * n, f);
                seen.raw_values.push_back(v);
                rgb_colour c{};
                value_to_rgb(v, f, c.data());
                set_fb_pixel(&screen, x + k % rw, y + k / rw, c);
            }
        }
        seen.pictures.emplace_back(reinterpret_cast<const char*>(screen.pixels),
                                   framebuffer_bytes(screen));
    }
    return seen;
}

const std::string bgr888_be = pixel_format_bytes(32, 24, true, true, 255, 255, 255, 0, 8, 16);

// ---- a viewer that announced only Raw sees what the export sees
// -----------------------------------

struct encoding_case {
    const char* name;
    std::int32_t encoding;
    int variant;
    bool lossless;
};

const encoding_case encoding_cases[] = {
    {"Raw", 0, 0, true},         {"RRE", 2, 0, true},   {"CoRRE", 4, 0, true},
    {"Hextile", 5, 0, true},     {"Zlib", 6, 0, true},  {"Tight", 7, 0, true},
    {"Tight JPEG", 7, 1, false}, {"TRLE", 15, 0, true}, {"ZRLE", 16, 0, true},
    {"ZYWRLE", 17, 0, false},
};

TEST(PlaybackReencode, RawOnlyViewerSeesTheExportsPictures)
{
    for (const encoding_case& c : encoding_cases) {
        const std::vector<std::string> updates = updates_in(c.encoding, c.variant);
        std::vector<std::string> want;
        for (std::size_t i = 1; i <= updates.size(); ++i)
            want.push_back(exported_after(updates, i, 1));
        if (c.lossless) {
            ASSERT_TRUE(same_pictures({want[0], want[2]},
                                      {picture_bytes_of(scene(0)), picture_bytes_of(scene(2))}))
                << c.name;
        }
        struct {
            const char* name;
            int minor;
            std::size_t split;
            std::string client_format;
            std::vector<std::int32_t> announced;
        } const runs[] = {
            {"minor 1, Raw only", 1, 0, "", {}},
            {"minor 1, in blocks of 13 bytes", 1, 13, "", {}},
            {"minor 1, a viewer in another format, with CopyRect", 1, 0, bgr888_be, {1}},
            {"minor 0, Raw only", 0, 0, "", {}},
            {"minor 0, in blocks of 7 bytes, with CopyRect", 0, 7, "", {1}},
        };
        for (const auto& run : runs) {
            SCOPED_TRACE(std::string(c.name) + ", " + run.name);
            play_setup setup;
            setup.announced = run.announced;
            setup.client_format = run.client_format;
            const played p = play(recording_of(updates, run.minor, run.split), setup);
            EXPECT_EQ(p.err, "");
            const std::string viewer_format =
                run.client_format.empty() ? format_rgb888_le() : run.client_format;
            const watched seen = watch(p.bytes, viewer_format);
            EXPECT_EQ(seen.problem, "");
            EXPECT_TRUE(same_pictures(seen.pictures, want));
            const bool copy_rect_announced = !run.announced.empty();
            EXPECT_EQ(std::count(seen.encodings.begin(), seen.encodings.end(), 1),
                      copy_rect_announced ? 1 : 0);
        }
    }
}

// What a viewer that decodes everything makes of what was sent: the export's decoder, as it
// would be for a recording of those messages in the viewer's format.
std::vector<std::string> decoded_by_a_viewer(const played& p,
                                             const std::string& format16 = format_rgb888_le())
{
    std::vector<std::string> updates;
    for (const std::string& m : p.messages)
        if (!m.empty() && m[0] == 0)
            updates.push_back(m);
    std::vector<std::string> pictures;
    for (std::size_t i = 1; i <= updates.size(); ++i)
        pictures.push_back(exported_after(updates, i, 1, format16));
    return pictures;
}

// The encoding of each update's one rectangle, 0 for one made by the playback: Raw, or Tight on
// stream 3 started afresh, which the recordings here never use.
std::vector<std::int32_t> encodings_sent(const std::string& update)
{
    std::vector<std::int32_t> list;
    if (update.size() >= 16) {
        const auto e = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<unsigned char>(update[12])) << 24 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(update[13])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(update[14])) << 8 |
            static_cast<unsigned char>(update[15]));
        const bool made =
            e == 7 && update.size() > 16 && static_cast<unsigned char>(update[16]) == 0x38;
        list.push_back(made ? 0 : e);
    }
    return list;
}

// Six whole-screen updates in one encoding, its streams running on through all of them.
std::vector<std::string> six_updates(const encoding_case& c)
{
    encoder e;
    e.encoding = c.encoding;
    e.variant = c.variant;
    std::vector<std::string> stream;
    for (int i = 0; i < 6; ++i)
        stream.push_back(update_head(1) + encode_rect(&e, scene(i), {0, 0, screen_w, screen_h}));
    return stream;
}

// The decoder runs behind while the viewer takes the file's encoding and catches up when it no
// longer does; a stream the viewer has not followed from its start is never passed on again.
TEST(PlaybackReencode, ChangedEncodingsKeepTheStreamsInStep)
{
    for (const encoding_case& c : encoding_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> stream = six_updates(c);
        std::vector<std::string> want;
        for (std::size_t i = 1; i <= stream.size(); ++i)
            want.push_back(exported_after(stream, i, 1));
        const bool carries =
            c.encoding == 6 || c.encoding >= 15 || (c.encoding == 7 && c.variant == 0);
        for (const bool taken_first : {true, false}) {
            SCOPED_TRACE(taken_first ? "announced, then not" : "not announced, then announced");
            play_setup setup;
            const std::vector<std::int32_t> it = {c.encoding};
            setup.announced = taken_first ? it : std::vector<std::int32_t>{};
            setup.switch_at = 3;
            setup.then_announced = taken_first ? std::vector<std::int32_t>{} : it;
            const played p = play(recording_of(stream, 1, 0), setup);
            EXPECT_EQ(p.err, "");
            ASSERT_EQ(p.messages.size(), 6u);
            EXPECT_TRUE(same_pictures(decoded_by_a_viewer(p), want));
            for (std::size_t i = 0; i < 6; ++i) {
                const bool announced = taken_first == (i < 3);
                std::vector<std::int32_t> sent_as = announced ? it : std::vector<std::int32_t>{0};
                // A stream the viewer missed the start of stays Raw; Tight restarts stream 0
                // in its fourth rectangle, which may then go as it is.
                if (!taken_first && carries)
                    sent_as = {c.encoding == 7 && i == 3 ? 7 : 0};
                EXPECT_EQ(encodings_sent(p.messages[i]), sent_as) << "update " << i;
            }
        }
    }
}

// A second file, or the same one again in a loop, starts its streams afresh; the viewer's run
// on from the first, so what relies on them goes as Raw from then on.
TEST(PlaybackReencode, LaterFilesDoNotContinueTheViewersStreams)
{
    for (const encoding_case& c : encoding_cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> stream = six_updates(c);
        const std::string file = recording_of(stream, 1, 0);
        play_setup setup;
        setup.announced = {c.encoding};
        const played p = play_all({file, file}, setup);
        EXPECT_EQ(p.err, "");
        ASSERT_EQ(p.messages.size(), 12u);
        std::vector<std::string> want;
        for (std::size_t i = 1; i <= 6; ++i)
            want.push_back(exported_after(stream, i, 1));
        std::vector<std::string> twice = want;
        twice.insert(twice.end(), want.begin(), want.end());
        EXPECT_TRUE(same_pictures(decoded_by_a_viewer(p), twice));
        // In the second round only what relies on no stream goes as it is: Tight's JPEG
        // rectangles (every second one of the JPEG variant), and its fourth rectangle, which
        // starts stream 0 afresh.
        std::vector<std::int32_t> second_round(6, c.encoding);
        if (c.encoding == 6 || c.encoding >= 15)
            second_round.assign(6, 0);
        if (c.encoding == 7)
            second_round = c.variant == 0 ? std::vector<std::int32_t>{0, 0, 0, 7, 0, 0}
                                          : std::vector<std::int32_t>{0, 7, 0, 7, 0, 7};
        for (std::size_t i = 0; i < 12; ++i) {
            const std::int32_t sent_as = i < 6 ? c.encoding : second_round[i - 6];
            EXPECT_EQ(encodings_sent(p.messages[i]), std::vector<std::int32_t>{sent_as})
                << "update " << i;
        }
    }
}

// A file recorded through a viewer, played twice to a viewer of another format, as noVNC (red at
// shift 0) watches a --loop of a recording made through TigerVNC's viewer (red at shift 16): in
// the second round the viewer's ZRLE stream is not the file's, so ZRLE goes as Raw, which the
// viewer reads in the format it set, not in the recorded one.
TEST(PlaybackReencode, RawMadeInALaterRoundIsInTheViewersFormat)
{
    const std::string novnc_format =
        pixel_format_bytes(32, 24, false, true, 255, 255, 255, 0, 8, 16);
    const std::vector<std::string> stream = six_updates({"ZRLE", 16, 0, true});
    const std::string file = recording_of(stream, 0, 0);
    play_setup setup;
    setup.announced = {16};
    setup.client_format = novnc_format;
    const played p = play_all({file, file}, setup);
    EXPECT_EQ(p.err, "");
    ASSERT_EQ(p.messages.size(), 12u);
    EXPECT_EQ(encodings_sent(p.messages[6]), std::vector<std::int32_t>{0});
    // The first round passes the recorded pixels, which this viewer would read wrongly; each
    // update covers the screen, so the second round's pictures stand alone.
    const std::vector<std::string> seen = decoded_by_a_viewer(p, novnc_format);
    ASSERT_EQ(seen.size(), 12u);
    std::vector<std::string> want;
    for (std::size_t i = 1; i <= 6; ++i)
        want.push_back(exported_after(stream, i, 1));
    EXPECT_TRUE(same_pictures(std::vector<std::string>(seen.begin() + 6, seen.end()), want));
}

// ---- a viewer that announced everything gets today's bytes ------------------------------------

std::string fence()
{
    return std::string("\xf8\0\0\0", 4) + be32(0x80000001u) + u8(3) + "abc";
}

std::string cut(const std::string& text)
{
    return std::string("\x03\0\0\0", 4) + be32(static_cast<std::uint32_t>(text.size())) + text;
}

TEST(PlaybackReencode, ViewerAnnouncingEverythingGetsTodaysBytes)
{
    const std::vector<std::int32_t> everything = {
        1, 2, 4, 5, 6, 7, 15, 16, 17, -223, -224, -232, -239, -240, -308, -312, -313, -309, -259};
    struct {
        const char* name;
        int minor;
        std::vector<std::int32_t> encodings;
        std::string client_format;
    } const cases[] = {
        {"minor 0, every encoding", 0, {0, 2, 4, 5, 6, 7, 15, 16, 17}, ""},
        {"minor 1, the five that transcode", 1, {0, 2, 4, 5}, ""},
        {"minor 1 into another format", 1, {0, 2, 4, 5}, bgr888_be},
        {"minor 1 into 16 bits", 1, {0, 2, 4, 5}, format_rgb565_le()},
    };
    for (const auto& c : cases) {
        for (const std::size_t split : {std::size_t{0}, std::size_t{11}}) {
            SCOPED_TRACE(std::string(c.name) + (split != 0 ? ", in blocks of 11 bytes" : ""));
            std::vector<std::string> messages = {bell(), cut("clip")};
            for (const std::int32_t e : c.encodings)
                for (const std::string& u : updates_in(e, e == 7 ? 1 : 0))
                    messages.push_back(u);
            if (c.minor == 0) {
                // Passed through, pseudo-rectangles and the extension messages go as they are.
                messages.push_back(update_head(3) + rect_head(3, 4, 2, 1, -239) + pixels("rg") +
                                   std::string("\xc0", 1) + rect_head(7, 8, 0, 0, -232) +
                                   rect_head(0, 0, 0, 0, -224));
                messages.push_back(fence());
                messages.push_back(std::string("\x96", 1));
            }
            play_setup setup;
            setup.announced = everything;
            setup.client_format = c.client_format;
            const std::string file = recording_of(messages, c.minor, split);
            const played with = play(file, setup);
            setup.all_encodings = false;
            const played without = play(file, setup);
            EXPECT_EQ(with.err, "");
            EXPECT_EQ(without.err, "");
            EXPECT_TRUE(with.bytes == without.bytes)
                << with.bytes.size() << " bytes sent, " << without.bytes.size() << " without";
        }
    }
}

// In the file's format, what the transcoder cannot convert goes as it is.
TEST(PlaybackReencode, LaterEncodingsPassToAViewerInTheFilesFormat)
{
    for (const std::int32_t e : {6, 7, 15, 16, 17}) {
        SCOPED_TRACE(e);
        const std::vector<std::string> updates = updates_in(e, 1);
        std::string all;
        for (const std::string& u : updates)
            all += u;
        play_setup setup;
        setup.announced = {1, e};
        const played p = play(recording_of(updates, 1, 0), setup);
        EXPECT_EQ(p.err, "");
        EXPECT_TRUE(p.bytes == all);
    }
}

// ---- pseudo-rectangles, LastRect, resizes
// ---------------------------------------------------------

std::string raw1(int x, int y, char c)
{
    return rect_head(x, y, 1, 1, 0) + px(c);
}

const std::string empty_raw = rect_head(0, 0, 0, 0, 0);

// A Raw pixel that the playback made, its unused byte set.
std::string made_px(char c)
{
    std::string p = px(c);
    p[3] = '\xff';
    return p;
}

TEST(PlaybackReencode, PseudoRectanglesAndLastRectAsTheViewerTakesThem)
{
    const std::string cursor = rect_head(3, 4, 2, 1, -239) + pixels("rg") + std::string("\xc0", 1);
    const std::string xcursor = rect_head(1, 1, 8, 1, -240) + std::string(6, '\x7f') + "\xf0\x0f";
    const std::string alpha_cursor = rect_head(2, 2, 1, 1, -314) + be32(0) + "\1\2\3\4";
    const std::string pointer = rect_head(7, 8, 0, 0, -232);
    const std::string name = rect_head(0, 0, 0, 0, -307) + be32(4) + "desk";
    const std::string last = rect_head(0, 0, 0, 0, -224);
    const std::string open_update = update_head(65535) + raw1(0, 0, 'r') + cursor + xcursor +
                                    alpha_cursor + pointer + name + raw1(1, 0, 'g') + last;
    struct {
        const char* name;
        std::vector<std::string> messages;
        std::vector<std::int32_t> announced;
        std::string client_format;
        std::string want;
    } const cases[] = {
        {"Raw only: each becomes empty, LastRect is counted out",
         {open_update, bell()},
         {},
         "",
         update_head(7) + raw1(0, 0, 'r') + empty_raw + empty_raw + empty_raw + empty_raw +
             empty_raw + raw1(1, 0, 'g') + bell()},
        {"announced: as recorded",
         {open_update, bell()},
         {-239, -240, -314, -232, -307, -224},
         "",
         open_update + bell()},
        {"announced, into another format: the cursor's pixels are converted",
         {update_head(1) + cursor},
         {-239},
         format_rgb565_le(),
         update_head(1) + rect_head(3, 4, 2, 1, -239) + std::string("\x00\xf8\xe0\x07", 4) +
             std::string("\xc0", 1)},
        {"LastRect alone announced: the others still go empty",
         {update_head(65535) + pointer + last},
         {-224},
         "",
         update_head(65535) + empty_raw + last},
        {"the file ends before the LastRect",
         {update_head(65535) + raw1(0, 0, 'r') + pointer},
         {},
         "",
         update_head(2) + raw1(0, 0, 'r') + empty_raw},
        {"a count that LastRect cuts short",
         {update_head(5) + raw1(0, 0, 'r') + last, bell()},
         {},
         "",
         update_head(1) + raw1(0, 0, 'r') + bell()},
    };
    for (const auto& c : cases) {
        for (const int minor : {0, 1}) {
            for (const std::size_t split : {std::size_t{0}, std::size_t{5}}) {
                SCOPED_TRACE(std::string(c.name) + ", minor " + std::to_string(minor) +
                             (split != 0 ? ", in blocks of 5 bytes" : ""));
                if (minor == 0 && !c.client_format.empty())
                    continue;
                play_setup setup;
                setup.announced = c.announced;
                setup.client_format = c.client_format;
                const played p = play(recording_of(c.messages, minor, split), setup);
                EXPECT_EQ(p.err, "");
                EXPECT_EQ(hex(p.bytes), hex(c.want));
            }
        }
    }
}

// A resize the viewer cannot take leaves the viewer's screen as it is: the rest of the file goes
// as Raw from the picture, cut or padded (black, top left) to that screen.
TEST(PlaybackReencode, ResizesTheViewerCannotTakeAreCutOrPadded)
{
    const std::string before = raw1(0, 0, 'r');
    const std::string after = update_head(1) + raw1(1, 1, 'g');
    const std::string screens =
        u8(1) + std::string(3, '\0') + be32(7) + be16(0) + be16(0) + be16(80) + be16(30) + be32(0);
    const std::string same_screens = u8(1) + std::string(3, '\0') + be32(7) + be16(0) + be16(0) +
                                     be16(screen_w) + be16(screen_h) + be32(0);
    struct {
        const char* name;
        std::string resize;
        std::vector<std::int32_t> announced;
        std::string sent; // in place of the resize; empty when the viewer cannot take it
    } const cases[] = {
        {"DesktopSize, not announced", rect_head(0, 0, 80, 30, -223), {}, ""},
        {"ExtendedDesktopSize, not announced", rect_head(0, 0, 80, 30, -308) + screens, {}, ""},
        {"DesktopSize to the viewer's size",
         rect_head(0, 0, screen_w, screen_h, -223),
         {},
         empty_raw},
        {"ExtendedDesktopSize of the viewer's size",
         rect_head(0, 0, screen_w, screen_h, -308) + same_screens,
         {},
         empty_raw},
        {"ExtendedDesktopSize refusing a request",
         rect_head(1, 3, 80, 30, -308) + screens,
         {},
         empty_raw},
        {"DesktopSize, announced",
         rect_head(0, 0, 80, 30, -223),
         {-223},
         rect_head(0, 0, 80, 30, -223)},
        {"DesktopSize to a viewer that takes the extended form",
         rect_head(0, 0, 80, 30, -223),
         {-308},
         rect_head(0, 0, 80, 30, -308) + u8(1) + std::string(3, '\0') + be32(0) + be16(0) +
             be16(0) + be16(80) + be16(30) + be32(0)},
        {"ExtendedDesktopSize to a viewer that takes DesktopSize",
         rect_head(0, 0, 80, 30, -308) + screens,
         {-223},
         rect_head(0, 0, 80, 30, -223)},
    };
    for (const auto& c : cases) {
        for (const int minor : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + ", minor " + std::to_string(minor));
            play_setup setup;
            setup.announced = c.announced;
            const played p =
                play(recording_of({update_head(3) + before + c.resize + raw1(2, 2, 'b'), after},
                                  minor, 0),
                     setup);
            if (!c.sent.empty()) {
                EXPECT_EQ(p.err, "");
                EXPECT_EQ(hex(p.bytes),
                          hex(update_head(3) + before + c.sent + raw1(2, 2, 'b') + after));
                continue;
            }
            EXPECT_EQ(p.err, "played.fbs: desktop resized to 80x30, which the viewer did not "
                             "announce it takes; the rest of the file is cut or padded to 72x20\n");
            const watched seen = watch(p.bytes, format_rgb888_le());
            EXPECT_EQ(seen.problem, "");
            EXPECT_EQ(seen.encodings, (std::vector<std::int32_t>{0, 0, 0, 0}));
            picture want;
            want.px.assign(want.px.size(), rgb_colour{0, 0, 0});
            want.px[0] = colour_of('r');
            want.px[1 * screen_w + 1] = colour_of('g');
            want.px[2 * screen_w + 2] = colour_of('b');
            ASSERT_EQ(seen.pictures.size(), 2u);
            EXPECT_TRUE(same_pictures({seen.pictures[1]}, {picture_bytes_of(want)}));
        }
    }
    // Smaller than the viewer's screen: padded black, and a rectangle beyond the file's screen
    // is cut to it, as the picture holds nothing there. Back at the viewer's size, the file's
    // own encodings go again.
    const std::string shrink = rect_head(0, 0, 40, 10, -223);
    const std::string grow = rect_head(0, 0, screen_w, screen_h, -223);
    const played p = play(
        recording_of({update_head(1) + raw1(50, 15, 'r'), update_head(2) + shrink + raw1(1, 1, 'g'),
                      update_head(1) + raw1(45, 2, 'b'), update_head(2) + grow + raw1(60, 1, 'w')},
                     1, 0),
        {});
    EXPECT_EQ(p.err, "played.fbs: desktop resized to 40x10, which the viewer did not announce it "
                     "takes; the rest of the file is cut or padded to 72x20\n");
    const watched seen = watch(p.bytes, format_rgb888_le());
    EXPECT_EQ(seen.problem, "");
    picture want;
    want.px.assign(want.px.size(), rgb_colour{0, 0, 0});
    want.px[1 * screen_w + 1] = colour_of('g');
    want.px[1 * screen_w + 60] = colour_of('w');
    ASSERT_EQ(seen.pictures.size(), 4u);
    EXPECT_TRUE(same_pictures({seen.pictures[3]}, {picture_bytes_of(want)}));
    EXPECT_EQ(p.messages[3], update_head(2) + empty_raw + raw1(60, 1, 'w'));
}

// How TightVNC's viewer reads the stream, for 24-bit colour in 32 bits: a rectangle must lie
// on its screen, and one of no pixels is skipped without reading any data, so it must carry
// none. Raw, CopyRect, Tight and LastRect; the first fault found, or nothing.
std::string tightvnc_reading(const std::string& bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    const auto take = [&](std::size_t n) {
        at += n;
        return at <= bytes.size();
    };
    const auto compact = [&](std::size_t* n) {
        *n = 0;
        for (int i = 0; i < 3; ++i) {
            if (!take(1))
                return false;
            *n |= static_cast<std::size_t>(b[at - 1] & 0x7f) << (7 * i);
            if ((b[at - 1] & 0x80) == 0)
                break;
        }
        return true;
    };
    while (at < bytes.size()) {
        if (b[at] != 0)
            return "message " + std::to_string(b[at]) + " at " + std::to_string(at);
        if (!take(4))
            return "an update's head cut short";
        const unsigned count = b[at - 2] << 8 | b[at - 1];
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t head = at;
            if (!take(12))
                return "a rectangle's head cut short";
            const int x = b[head] << 8 | b[head + 1];
            const int y = b[head + 2] << 8 | b[head + 3];
            const int w = b[head + 4] << 8 | b[head + 5];
            const int h = b[head + 6] << 8 | b[head + 7];
            const auto e = static_cast<std::int32_t>(load_u32_be(b + head + 8));
            const std::string where = "rectangle " + std::to_string(w) + "x" + std::to_string(h) +
                                      " at (" + std::to_string(x) + "," + std::to_string(y) +
                                      "), encoding " + std::to_string(e);
            if (e == -224)
                break;
            if (x + w > screen_w || y + h > screen_h)
                return where + ": off the screen";
            if (w * h == 0)
                continue;
            std::size_t n = 0;
            bool whole = true;
            switch (e) {
            case 0:
                whole = take(static_cast<std::size_t>(w * h * 4));
                break;
            case 1:
                whole = take(4);
                break;
            case 7: {
                whole = take(1);
                const unsigned control = whole ? b[at - 1] : 0;
                if (control >> 4 == 8) {
                    whole = take(3);
                } else if (control >> 4 == 9) {
                    whole = compact(&n) && take(n);
                } else if (control >> 4 < 8) {
                    unsigned filter = 0;
                    if ((control & 0x40) != 0 && (whole = take(1)))
                        filter = b[at - 1];
                    std::size_t size = static_cast<std::size_t>(w * h * 3);
                    if (filter == 1 && whole && (whole = take(1))) {
                        const unsigned colours = b[at - 1] + 1u;
                        whole = take(colours * 3);
                        size = colours == 2 ? static_cast<std::size_t>((w + 7) / 8 * h)
                                            : static_cast<std::size_t>(w * h);
                    }
                    if (whole)
                        whole = size < 12 ? take(size) : compact(&n) && take(n);
                } else {
                    return where + ": Tight control " + std::to_string(control);
                }
                break;
            }
            default:
                return where + ": not an encoding it was sent";
            }
            if (!whole)
                return where + ": cut short";
        }
    }
    return "";
}

// A viewer that announced Tight but no resize, as TightVNC's viewer: after a resize, the fillers
// that align its stream before the Raw of its screen, and a rectangle beyond its screen made
// again (as Tight), are what it can read: a rectangle of no pixels carries no data, and none lies
// off its screen.
TEST(PlaybackReencode, TightViewerWithoutResizesReadsEveryRectangle)
{
    // A Tight fill and two uncompressed Tight pixels, passed as they are: 39 bytes, so that what
    // follows starts 3 bytes past a 4-byte boundary.
    const std::string fill = rect_head(0, 0, screen_w, screen_h, 7) + u8(0x80) + "\x10\x20\x30";
    const std::string two = rect_head(3, 4, 2, 1, 7) + u8(0) + "\x40\x50\x60\x70\x80\x90";
    const std::string grow = rect_head(0, 0, 80, 30, -223);
    for (const int minor : {0, 1}) {
        SCOPED_TRACE(minor);
        play_setup setup;
        setup.announced = {0, 1, 7};
        const played p = play(recording_of({update_head(2) + fill + two, update_head(1) + grow,
                                            update_head(2) + raw1(75, 25, 'r') + raw1(10, 10, 'g')},
                                           minor, 0),
                              setup);
        EXPECT_EQ(p.err, "played.fbs: desktop resized to 80x30, which the viewer did not "
                         "announce it takes; the rest of the file is cut or padded to 72x20\n");
        EXPECT_EQ(tightvnc_reading(p.bytes), "");
        ASSERT_EQ(p.messages.size(), 3u);
        EXPECT_EQ(p.messages[0], update_head(2) + fill + two);
    }
}

// ---- server messages the viewer did not enable
// ---------------------------------------------------

TEST(PlaybackReencode, ExtensionMessagesOnlyWhereEnabled)
{
    const std::string audio = std::string("\xff\x01\0\x02", 4) + be32(3) + "pcm";
    const std::string long_cut =
        std::string("\x03\0\0\0", 4) + be32(0xfffffffcu) + std::string("\0\0\0\1", 4);
    struct {
        const char* name;
        std::string message;
        std::int32_t enabled_by;
    } const cases[] = {
        {"Fence", fence(), -312},
        {"EndOfContinuousUpdates", std::string("\x96", 1), -313},
        {"xvp", std::string("\xfa\0\1\2", 4), -309},
        {"QEMU audio", audio, -259},
        {"extended clipboard", long_cut, static_cast<std::int32_t>(0xc0a1e5ceu)},
    };
    for (const auto& c : cases) {
        for (const int minor : {0, 1}) {
            for (const bool enabled : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", minor " + std::to_string(minor) +
                             (enabled ? ", enabled" : ", not enabled"));
                play_setup setup;
                if (enabled)
                    setup.announced = {c.enabled_by};
                const played p =
                    play(recording_of({bell(), c.message, bell(), cut("x")}, minor, 3), setup);
                EXPECT_EQ(p.err, "");
                EXPECT_EQ(hex(p.bytes),
                          hex(bell() + (enabled ? c.message : "") + bell() + cut("x")));
            }
        }
    }
}

// ---- Raw that the playback makes
// -------------------------------------------------------------------

TEST(PlaybackReencode, MadeRawSetsTheBitsNoChannelUses)
{
    // Red and green by CoRRE, which the viewer did not announce, then the same by Raw, which is
    // transcoded as without the option.
    const std::string corre =
        rect_head(0, 0, 2, 1, 4) + be32(1) + px('r') + px('g') + u8(1) + u8(0) + u8(1) + u8(1);
    const std::string raw = rect_head(0, 0, 2, 1, 0) + pixels("rg");
    struct {
        const char* name;
        std::string format;
        std::uint32_t unused;
    } const cases[] = {
        {"rgb888", format_rgb888_le(), 0xff000000u},
        {"bgr888 big-endian", bgr888_be, 0xff000000u},
        {"channels in the top three bytes",
         pixel_format_bytes(32, 24, false, true, 255, 255, 255, 24, 16, 8), 0x000000ffu},
        {"rgb555", pixel_format_bytes(16, 15, false, true, 31, 31, 31, 10, 5, 0), 0x8000u},
        {"rgb565", format_rgb565_le(), 0},
        {"bgr233", pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6), 0},
        {"4-bit channels in 16 bits", pixel_format_bytes(16, 12, true, true, 15, 15, 15, 8, 4, 0),
         0xf000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play_setup setup;
        setup.client_format = c.format;
        const played p = play(recording_of({update_head(2) + corre + raw}, 1, 0), setup);
        EXPECT_EQ(p.err, "");
        const watched seen = watch(p.bytes, c.format);
        EXPECT_EQ(seen.problem, "");
        const pixel_format f = format_of(c.format);
        std::vector<std::uint32_t> want;
        for (const int pass : {0, 1})
            for (const char letter : {'r', 'g'}) {
                const rgb_colour rgb = colour_of(letter);
                want.push_back(rgb_to_value(rgb.data(), f) | (pass == 0 ? c.unused : 0));
            }
        EXPECT_EQ(seen.raw_values, want);
    }
}

// ---- what cannot be read
// --------------------------------------------------------------------------

TEST(PlaybackReencode, UnknownEncodingsEndTheUpdateOrGoAsRecorded)
{
    const std::string unknown =
        update_head(3) + raw1(0, 0, 'r') + rect_head(0, 0, 1, 1, 99) + "??" + raw1(1, 0, 'g');
    const std::string corre = update_head(1) + rect_head(0, 0, 1, 1, 4) + be32(0) + px('b');
    struct {
        const char* name;
        int minor;
        std::vector<std::int32_t> announced;
        std::string want;
        std::string err;
    } const cases[] = {
        {"minor 1: the update ends before it",
         1,
         {99},
         update_head(1) + raw1(0, 0, 'r') + update_head(1) + rect_head(0, 0, 1, 1, 0) +
             made_px('b'),
         "Unknown pixel encoding (99)\n"},
        {"minor 0, not announced: the same",
         0,
         {},
         update_head(1) + raw1(0, 0, 'r') + update_head(1) + rect_head(0, 0, 1, 1, 0) +
             made_px('b'),
         "Unknown pixel encoding (99)\n"},
        {"minor 0, announced: the rest of the file as recorded",
         0,
         {99},
         unknown + corre,
         "played.fbs: encoding 99 cannot be read here; the rest of the file goes to the viewer "
         "as recorded\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play_setup setup;
        setup.announced = c.announced;
        const played p = play(recording_of({unknown, corre}, c.minor, 0), setup);
        EXPECT_EQ(p.err, c.err);
        EXPECT_EQ(hex(p.bytes), hex(c.want));
    }
}

// A file made through a viewer holds the viewer's format, given with --pixel-format.
TEST(PlaybackReencode, PixelFormatSaysWhatAMinorZeroFileHolds)
{
    const std::string rgb565 = format_rgb565_le();
    const std::string corre = update_head(1) + rect_head(0, 0, 2, 1, 4) + be32(1) +
                              std::string("\x00\xf8", 2) + std::string("\xe0\x07", 2) + u8(1) +
                              u8(0) + u8(1) + u8(1);
    play_setup setup;
    setup.has_pixel_format = true;
    setup.forced_format = rgb565;
    const played p = play(recording_of({corre}, 0, 0), setup);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(hex(p.bytes),
              hex(update_head(1) + rect_head(0, 0, 2, 1, 0) + std::string("\x00\xf8\xe0\x07", 4)));
}

// ---- through the program
// ----------------------------------------------------------------------------

std::string set_encodings(const std::vector<std::int32_t>& list)
{
    std::string m = std::string("\x02\0", 2) + be16(static_cast<std::uint32_t>(list.size()));
    for (const std::int32_t e : list)
        m += be32(static_cast<std::uint32_t>(e));
    return m;
}

std::string request()
{
    return std::string("\x03\x01", 2) + be16(0) + be16(0) + be16(screen_w) + be16(screen_h);
}

// `dorvane -p -c` with one scripted viewer: the handshake, then the SetEncodings in two pieces
// with a pause between, as a slow link would deliver it.
struct scripted_viewer {
    peer_process program;
    bool ready = false;
};

void start_viewer(scripted_viewer* v, const std::vector<std::string>& args,
                  const std::vector<std::int32_t>& encodings)
{
    spawn_options opts;
    opts.pipe_in = true;
    opts.pipe_out = true;
    opts.pipe_err = true;
    std::vector<std::string> argv = {"-p", "-c"};
    argv.insert(argv.end(), args.begin(), args.end());
    v->program = spawn_dorvane(argv, opts);
    const std::string version = read_bytes(v->program.out, 12);
    write_bytes(v->program.in, "RFB 003.008\n");
    const std::string security = read_bytes(v->program.out, 4);
    write_bytes(v->program.in, std::string("\x01", 1));
    const std::string init = read_bytes(v->program.out, 24);
    const std::string m = set_encodings(encodings);
    write_bytes(v->program.in, m.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_bytes(v->program.in, m.substr(7));
    v->ready = version == "RFB 003.003\n" && security == be32(1) && init.size() == 24;
}

TEST(PlaybackReencode, ThroughTheProgramARawViewerSeesTheExportsPicture)
{
    std::vector<std::string> updates = updates_in(16);
    const std::vector<std::string> corre = updates_in(4);
    updates.push_back(corre[1]);
    const std::string path = write_recording("zrle.fbs", recording_of(updates, 1, 0));
    std::vector<std::string> want;
    for (std::size_t i = 1; i <= updates.size(); ++i)
        want.push_back(exported_after(updates, i, 1));

    scripted_viewer v;
    start_viewer(&v, {"--all-encodings", path}, {5, 1, -239});
    ASSERT_TRUE(v.ready);
    std::string got;
    watched seen;
    for (std::size_t n = 1; n <= updates.size(); ++n) {
        write_bytes(v.program.in, request());
        // One request, one update: read until it is whole.
        for (int tries = 0; tries < 100; ++tries) {
            got += read_for(v.program.out, 50);
            seen = watch(got, format_rgb888_le());
            if (seen.pictures.size() >= n && seen.problem.empty())
                break;
        }
    }
    close_fd(&v.program.in);
    EXPECT_EQ(wait_process(&v.program, 10000), 0);
    EXPECT_EQ(read_until_eof(v.program.err, 2000), "");
    EXPECT_EQ(seen.problem, "");
    EXPECT_TRUE(same_pictures(seen.pictures, want));
    EXPECT_EQ(std::count(seen.encodings.begin(), seen.encodings.end(), 1), 2);
}

TEST(PlaybackReencode, ThroughTheProgramAViewerTakingEverythingGetsTheRecordedBytes)
{
    std::vector<std::string> messages;
    for (const std::int32_t e : {4, 16, 7})
        for (const std::string& u : updates_in(e))
            messages.push_back(u);
    messages.push_back(bell());
    std::string recorded;
    for (const std::string& m : messages)
        recorded += m;
    const std::string path = write_recording("minor0.fbs", recording_of(messages, 0, 1000));
    for (const bool option : {false, true}) {
        SCOPED_TRACE(option ? "with --all-encodings" : "without");
        scripted_viewer v;
        std::vector<std::string> args = {path};
        if (option)
            args.insert(args.begin(), "--all-encodings");
        start_viewer(&v, args, {4, 16, 7, 1});
        ASSERT_TRUE(v.ready);
        write_bytes(v.program.in, request());
        const std::string got = read_bytes(v.program.out, recorded.size());
        EXPECT_TRUE(got == recorded) << got.size() << " of " << recorded.size() << " bytes";
        close_fd(&v.program.in);
        EXPECT_EQ(wait_process(&v.program, 10000), 0);
        EXPECT_EQ(read_until_eof(v.program.err, 2000), "");
    }
}

// TigerVNC's viewer has no CoRRE, the encoding of the bundled demo.
TEST(PlaybackReencodeViewers, TigervncViewerShowsTheCorreDemo)
{
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xdotool");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    const std::string demo = read_file(std::string(DORVANE_SOURCE_DIR) + "/examples/demo.fbs");
    ASSERT_FALSE(demo.empty());
    // The demo's last picture, and the demo with a quiet minute after it, so that the viewer
    // is still connected when it is looked at.
    const run_result exported = run_dorvane(
        {"-x", "--framerate=pal", "--all-encodings", write_recording("demo.fbs", demo)});
    std::vector<ppm_image> frames;
    ASSERT_TRUE(parse_ppm_stream(exported.out, &frames));
    ASSERT_FALSE(frames.empty());
    // The demo ends with an empty block, which ends the stream: the minute goes before it.
    ASSERT_EQ(demo.substr(demo.size() - 8, 4), be32(0));
    fbs_builder tail;
    tail.bytes = demo.substr(0, demo.size() - 8);
    add_block(&tail, update_head(0), 65000);
    const std::string path = write_recording("demo-tail.fbs", tail.bytes);

    x_server x;
    ASSERT_TRUE(start_xvfb(&x, 640, 480, 24));
    const int display = free_display(60);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process program =
        spawn_dorvane({"-p", "--all-encodings", ":" + std::to_string(display), path}, opts);
    ASSERT_TRUE(wait_listening(5900 + display));
    spawn_options quiet;
    peer_process viewer = spawn_on_display(
        x.display,
        {"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0", "-RemoteResize=0",
         "-SendClipboard=0", "-SendPrimary=0", "-AcceptClipboard=0", "-ViewOnly",
         "-MenuKey=", "-geometry", "+0+0", "127.0.0.1::" + std::to_string(5900 + display)},
        quiet);
    const std::string window = viewer_window(x.display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    // The demo runs five seconds; look until its last picture is there.
    ppm_image seen;
    long differing = -1;
    for (int tries = 0; tries < 75; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (window_picture(x.display, window, &seen) &&
            image_difference(seen, frames.back(), 0, &differing) >= 0 && differing == 0)
            break;
    }
    EXPECT_EQ(differing, 0) << "pixels that differ from the export's last frame";
    stop_process(&viewer);
    EXPECT_EQ(wait_process(&program, 10000), 0);
    EXPECT_EQ(read_until_eof(program.err, 2000), "");
}

} // namespace
