// Watching a recording in a browser: `dorvane -p` behind websockify, Debian's noVNC in headless
// Chromium. The screenshot of the remote screen, taken once the playback has ended the session,
// must equal the last frame that `dorvane -x` gives of the same file.
//
// Viewer habits worth knowing (noVNC 1.3.0): it asks for 32-bit pixels and announces CopyRect,
// Tight, TightPNG, Hextile, RRE and Raw, never CoRRE or ZRLE, so those play only when the
// program re-encodes them. Its Raw decoder takes each pixel's unused byte as the alpha and
// makes pixels opaque counting from the start of its receive queue instead of from the
// rectangle: when that byte is 0, as transcoding leaves it, a Raw rectangle that opens an
// update stays transparent in its last four pixels, and one that spans several websocket
// messages, or follows a rectangle of a length not a multiple of four, loses far more. The
// recordings here open an update with their Raw rectangle, paint over its last four pixels in
// the same update, and keep each such update within one websocket message (websockify relays
// at most 64 KiB at a time). The bundled demo has a Raw square of its own, whose four pixels
// the comparison allows for.
#include "scene.h"
#include "support/browser.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace
{

// ---- recordings with a known picture ----------------------------------------------------------

const rgb palette[] = {{255, 0, 0},    {0, 255, 0},    {0, 0, 255},     {255, 255, 0},
                       {0, 255, 255},  {255, 0, 255},  {255, 255, 255}, {128, 64, 32},
                       {16, 128, 200}, {96, 200, 120}, {0, 0, 0},       {200, 100, 240}};

rgb colour(int k)
{
    return palette[static_cast<std::size_t>(k) % std::size(palette)];
}

// Hextile tiles in turn: background only; background, foreground and plain subrectangles;
// background and coloured subrectangles; raw; coloured subrectangles on the background carried
// over from the tile before.
void add_hextile(scene* s, int x, int y, int w, int h)
{
    s->rects += rect_header(x, y, w, h, 5);
    const auto byte = [](int v) { return std::string(1, static_cast<char>(v)); };
    int k = 0;
    rgb bg{};
    for (int ty = 0; ty < h; ty += 16) {
        for (int tx = 0; tx < w; tx += 16, ++k) {
            const int tw = std::min(16, w - tx);
            const int th = std::min(16, h - ty);
            const int px = x + tx;
            const int py = y + ty;
            const auto sub = [&](int sx, int sy, int sw, int sh) {
                return byte(sx << 4 | sy) + byte((sw - 1) << 4 | (sh - 1));
            };
            switch (k % 5) {
            case 0:
                bg = colour(k);
                s->rects += byte(2) + pixel(*s, bg);
                paint(s, px, py, tw, th, bg);
                break;
            case 1: {
                bg = colour(k);
                const rgb fg = colour(k + 3);
                s->rects += byte(2 | 4 | 8) + pixel(*s, bg) + pixel(*s, fg) + byte(2) +
                            sub(0, 0, tw / 2, th / 2) + sub(tw - 1, th - 1, 1, 1);
                paint(s, px, py, tw, th, bg);
                paint(s, px, py, tw / 2, th / 2, fg);
                paint(s, px + tw - 1, py + th - 1, 1, 1, fg);
                break;
            }
            case 2:
                bg = colour(k);
                s->rects += byte(2 | 8 | 16) + pixel(*s, bg) + byte(2) + pixel(*s, colour(k + 1)) +
                            sub(0, th - 1, tw, 1) + pixel(*s, colour(k + 2)) +
                            sub(tw / 2, 0, 1, th);
                paint(s, px, py, tw, th, bg);
                paint(s, px, py + th - 1, tw, 1, colour(k + 1));
                paint(s, px + tw / 2, py, 1, th, colour(k + 2));
                break;
            case 3:
                s->rects += byte(1);
                for (int row = py; row < py + th; ++row)
                    for (int col = px; col < px + tw; ++col) {
                        s->rects += pixel(*s, gradient(col, row));
                        paint(s, col, row, 1, 1, gradient(col, row));
                    }
                break;
            default:
                s->rects += byte(8 | 16) + byte(1) + pixel(*s, colour(k + 5)) +
                            sub(tw / 4, th / 4, tw / 2, th / 2);
                paint(s, px, py, tw, th, bg);
                paint(s, px + tw / 4, py + th / 4, tw / 2, th / 2, colour(k + 5));
                break;
            }
        }
    }
    ++s->count;
}

// Raw, CopyRect, RRE and Hextile, what noVNC announces, in two updates and an empty one after.
scene classic_scene(bool sixteen)
{
    scene s;
    s.unused_byte = '\x5a'; // not the 0 that transcoding leaves
    s.sixteen = sixteen;
    std::vector<subrect> stripes;
    for (int y = 0; y < screen_h; y += 24)
        stripes.push_back({0, y, screen_w, 8, {40, 80, 120}});
    stripes.push_back({120, 100, 40, 30, {250, 180, 20}});
    stripes.push_back({0, 0, 1, 1, {255, 255, 255}});
    stripes.push_back({screen_w - 1, screen_h - 1, 1, 1, {255, 255, 255}});
    add_rre(&s, false, 0, 0, screen_w, screen_h, {20, 40, 80}, stripes);
    // Partial tiles at the right and bottom edges (136 = 8 * 16 + 8, 104 = 6 * 16 + 8).
    add_hextile(&s, 176, 112, 136, 104);
    end_update(&s, 0);

    constexpr int rx = 16, ry = 16, rw = 64, rh = 40;
    add_raw(&s, rx, ry, rw, rh);
    add_rre(&s, false, rx + rw - 4, ry + rh - 1, 4, 1, {255, 255, 255}, {});
    add_copyrect(&s, 200, 16, 64, 48, 24, 24);
    add_copyrect(&s, 16, 150, 80, 60, 184, 120);
    end_update(&s, 40);
    end_update(&s, 240);
    return s;
}

// ---- ZRLE, built with zlib's deflate ----------------------------------------------------------

// ZRLE's compressed pixel of the rgb888 format: its three low bytes, least significant first.
std::string cpixel(rgb c)
{
    return std::string{static_cast<char>(c[2]), static_cast<char>(c[1]), static_cast<char>(c[0])};
}

// Run lengths are written less one, as bytes of 255 and then the rest.
std::string run_length(int n)
{
    std::string out(static_cast<std::size_t>((n - 1) / 255), '\xff');
    out += static_cast<char>((n - 1) % 255);
    return out;
}

// The connection's one zlib stream: every ZRLE rectangle continues it.
struct zrle_stream {
    z_stream z{};
    zrle_stream() { deflateInit(&z, 6); }
    zrle_stream(const zrle_stream&) = delete;
    zrle_stream& operator=(const zrle_stream&) = delete;
    ~zrle_stream() { deflateEnd(&z); }
};

std::string deflated(zrle_stream* zs, const std::string& data)
{
    std::string out(deflateBound(&zs->z, data.size()) + 64, '\0');
    zs->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs->z.avail_in = static_cast<uInt>(data.size());
    zs->z.next_out = reinterpret_cast<Bytef*>(out.data());
    zs->z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs->z, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(zs->z.avail_in, 0u);
    out.resize(out.size() - zs->z.avail_out);
    return out;
}

// One tile in the subencoding its kind names: solid, raw, packed palettes of 2, 4 and 12
// colours (1, 2 and 4 bits an index, rows padded to a byte), plain RLE and palette RLE.
std::string zrle_tile(int kind, const std::vector<rgb>& px, int tw, int th)
{
    std::vector<rgb> colours;
    std::vector<int> index;
    for (const rgb& c : px) {
        auto it = std::find(colours.begin(), colours.end(), c);
        index.push_back(static_cast<int>(it - colours.begin()));
        if (it == colours.end())
            colours.push_back(c);
    }
    std::string out;
    switch (kind) {
    case 0:
        EXPECT_EQ(colours.size(), 1u);
        return std::string(1, '\x01') + cpixel(px[0]);
    case 1:
        out = std::string(1, '\x00');
        for (const rgb& c : px)
            out += cpixel(c);
        return out;
    case 2:
    case 3:
    case 4: {
        const int size = std::array{2, 4, 12}[static_cast<std::size_t>(kind - 2)];
        const int bits = std::array{1, 2, 4}[static_cast<std::size_t>(kind - 2)];
        EXPECT_LE(colours.size(), static_cast<std::size_t>(size));
        colours.resize(static_cast<std::size_t>(size), rgb{1, 2, 3});
        out = std::string(1, static_cast<char>(size));
        for (const rgb& c : colours)
            out += cpixel(c);
        for (int row = 0; row < th; ++row) {
            int acc = 0, used = 0;
            for (int col = 0; col < tw; ++col) {
                acc = acc << bits | index[static_cast<std::size_t>(row * tw + col)];
                used += bits;
                if (used == 8) {
                    out += static_cast<char>(acc);
                    acc = used = 0;
                }
            }
            if (used > 0)
                out += static_cast<char>(acc << (8 - used));
        }
        return out;
    }
    default:
        break;
    }
    const bool with_palette = kind == 6;
    EXPECT_TRUE(!with_palette || colours.size() <= 127u);
    out = std::string(1, static_cast<char>(with_palette ? 128 + colours.size() : 128));
    if (with_palette)
        for (const rgb& c : colours)
            out += cpixel(c);
    for (std::size_t i = 0; i < px.size();) {
        std::size_t n = 1;
        while (i + n < px.size() && px[i + n] == px[i])
            ++n;
        if (!with_palette)
            out += cpixel(px[i]) + run_length(static_cast<int>(n));
        else if (n == 1)
            out += static_cast<char>(index[i]);
        else
            out += static_cast<char>(128 | index[i]) + run_length(static_cast<int>(n));
        i += n;
    }
    return out;
}

// The pattern that suits each kind of tile: one colour, a gradient, few colours, long runs.
rgb zrle_pattern(int kind, int seed, int x, int y, int tx, int ty)
{
    switch (kind) {
    case 0:
        return colour(seed);
    case 1:
        return gradient(x, y);
    case 2:
        return colour(seed + (x + y) % 2);
    case 3:
        return colour(seed + (x / 3 + y / 5) % 4);
    case 4:
        return colour(seed + (x / 5 + y / 3) % 12);
    case 5: // the tile's top half one run of more than 255 pixels
        return y - ty < 24 ? colour(seed) : colour(seed + 1 + (x - tx) / 11);
    default:
        return colour(seed + ((x - tx) + (y - ty) / 3) / 9 % 5);
    }
}

void add_zrle(scene* s, zrle_stream* zs, int x, int y, int w, int h, int seed)
{
    std::string tiles;
    int k = seed;
    for (int ty = y; ty < y + h; ty += 64)
        for (int tx = x; tx < x + w; tx += 64, ++k) {
            const int tw = std::min(64, x + w - tx);
            const int th = std::min(64, y + h - ty);
            const int kind = k % 7;
            std::vector<rgb> px;
            for (int row = ty; row < ty + th; ++row)
                for (int col = tx; col < tx + tw; ++col) {
                    px.push_back(zrle_pattern(kind, k, col, row, tx, ty));
                    paint(s, col, row, 1, 1, px.back());
                }
            tiles += zrle_tile(kind, px, tw, th);
        }
    const std::string data = deflated(zs, tiles);
    s->rects += rect_header(x, y, w, h, 16) + be32(static_cast<std::uint32_t>(data.size())) + data;
    ++s->count;
}

// The whole screen in ZRLE, then a rectangle of partial tiles that continues the stream and a
// CopyRect, then an empty update.
scene zrle_scene()
{
    scene s;
    s.unused_byte = '\x5a';
    zrle_stream zs;
    add_zrle(&s, &zs, 0, 0, screen_w, screen_h, 0);
    end_update(&s, 0);
    add_zrle(&s, &zs, 37, 29, 100, 70, 3);
    add_copyrect(&s, 200, 150, 80, 60, 10, 10);
    end_update(&s, 40);
    end_update(&s, 240);
    return s;
}

std::string scene_file(const std::string& name, const scene& s)
{
    return session_file(name,
                        recording(1, screen_w, screen_h,
                                  s.sixteen ? format_rgb565_le() : format_rgb888_le(), s.blocks));
}

// ---- the export, the browser and what they show ------------------------------------------------

testing::AssertionResult exported_last_frame(const std::string& path,
                                             const std::vector<std::string>& options,
                                             ppm_image* out)
{
    std::vector<std::string> args{"-x", "--framerate=pal"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    const run_result r = run_dorvane(args, {}, 60000);
    std::vector<ppm_image> frames;
    if (r.status != 0 || !parse_ppm_stream(r.out, &frames) || frames.empty())
        return testing::AssertionFailure() << "no frames exported: " << r.err;
    *out = frames.back();
    return testing::AssertionSuccess();
}

testing::AssertionResult same_picture(const ppm_image& seen, const ppm_image& want,
                                      long allowed_outliers = 0)
{
    if (seen.width != want.width || seen.height != want.height)
        return testing::AssertionFailure() << "size " << seen.width << "x" << seen.height
                                           << ", not " << want.width << "x" << want.height;
    long differing = 0;
    std::string first;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const auto at = static_cast<std::size_t>((y * want.width + x) * 3);
            if (seen.pixels.compare(at, 3, want.pixels, at, 3) == 0)
                continue;
            if (differing++ == 0)
                first = "first at (" + std::to_string(x) + "," + std::to_string(y) +
                        "): " + hex(seen.pixels.substr(at, 3)) + " for " +
                        hex(want.pixels.substr(at, 3));
        }
    if (differing > allowed_outliers)
        return testing::AssertionFailure() << differing << " pixels differ, " << first;
    return testing::AssertionSuccess();
}

// Plays the file to noVNC and takes the screen it shows once the playback has ended the session.
testing::AssertionResult played_in_novnc(const std::string& path,
                                         const std::vector<std::string>& options, ppm_image* seen,
                                         int width = screen_w, int height = screen_h)
{
    const int display = free_display(60);
    std::vector<std::string> args{"-p", ":" + std::to_string(display)};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process program = spawn_dorvane(args, opts);
    if (!wait_listening(5900 + display))
        return testing::AssertionFailure() << "playback is not listening";
    novnc_view view;
    testing::AssertionResult viewed = view_in_novnc(5900 + display, width, height, 25000, &view);
    // The session is over: the program has ended normally and said nothing.
    const int status = wait_process(&program, 10000);
    const std::string err = read_until_eof(program.err, 2000);
    if (!viewed)
        return viewed << "; noVNC said: " << view.log << "; playback said: " << err;
    if (!view.clean)
        return testing::AssertionFailure() << "noVNC failed: " << view.log;
    if (status != 0 || !err.empty())
        return testing::AssertionFailure() << "playback ended with " << status << ": " << err;
    *seen = view.screen;
    return testing::AssertionSuccess();
}

// What a viewer that announced Raw alone receives from `dorvane -p --all-encodings`.
enum class raw_viewer_gets { only_raw, other_encodings, nothing };

// Reads the file's first update rectangle by rectangle; a client format of bytes_per_pixel.
raw_viewer_gets first_update_for_raw_viewer(const std::string& path, int bytes_per_pixel,
                                            std::string* why)
{
    playback_run run;
    if (!start_playback(&run, transport::stdio, {"--all-encodings", path}) ||
        !viewer_handshake(&run)) {
        *why = "no handshake";
        return raw_viewer_gets::nothing;
    }
    write_bytes(run.to, std::string("\x02\0", 2) + be16(1) + be32(0));
    write_bytes(run.to, update_request(false, screen_w, screen_h));
    const std::string head = read_bytes(run.from, 4, 5000);
    if (head.size() != 4 || head[0] != 0) {
        *why = "no update: " + hex(head);
        return raw_viewer_gets::nothing;
    }
    const int count =
        static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]);
    for (int i = 0; i < count; ++i) {
        const std::string rect = read_bytes(run.from, 12, 5000);
        if (rect.size() != 12) {
            *why = "rectangle " + std::to_string(i) + " cut short";
            return raw_viewer_gets::nothing;
        }
        const auto field = [&rect](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(rect[at]) << 8 |
                                            static_cast<unsigned char>(rect[at + 1]));
        };
        if (rect.compare(8, 4, be32(0)) != 0)
            return raw_viewer_gets::other_encodings;
        const std::size_t size = field(4) * field(6) * static_cast<std::size_t>(bytes_per_pixel);
        if (read_bytes(run.from, size, 5000).size() != size) {
            *why = "raw rectangle " + std::to_string(i) + " cut short";
            return raw_viewer_gets::nothing;
        }
    }
    end_viewer_stream(&run);
    wait_playback(&run, nullptr);
    return raw_viewer_gets::only_raw;
}

// The tests of `--all-encodings` wait for playback to re-encode what a viewer did not announce.
#define REQUIRE_REENCODING(path, bytes_per_pixel)                                                  \
    do {                                                                                           \
        std::string why;                                                                           \
        switch (first_update_for_raw_viewer(path, bytes_per_pixel, &why)) {                        \
        case raw_viewer_gets::only_raw:                                                            \
            break;                                                                                 \
        case raw_viewer_gets::other_encodings:                                                     \
            GTEST_SKIP() << "needs playback re-encoding";                                          \
        case raw_viewer_gets::nothing:                                                             \
            FAIL() << "a viewer announcing Raw alone: " << why;                                    \
        }                                                                                          \
    } while (0)

TEST(BrowserPlayback, NovncShowsTheLastFrameOf32And16BitRecordings)
{
    REQUIRE_BROWSER_PEERS();
    struct {
        const char* name;
        scene s;
    } const cases[] = {
        {"32-bit", classic_scene(false)},
        {"16-bit", classic_scene(true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scene_file("browser.fbs", c.s);
        ppm_image want;
        ASSERT_TRUE(exported_last_frame(path, {}, &want));
        ASSERT_TRUE(same_picture(want, picture_of(c.s))) << "the export is not the picture";
        ppm_image seen;
        ASSERT_TRUE(played_in_novnc(path, {}, &seen));
        EXPECT_TRUE(same_picture(seen, want));
    }
}

TEST(BrowserPlayback, NovncShowsTheCorreDemoWithAllEncodings)
{
    REQUIRE_BROWSER_PEERS();
    const std::string path = std::string(DORVANE_SOURCE_DIR) + "/examples/demo.fbs";
    REQUIRE_REENCODING(path, 4);
    ppm_image want;
    ASSERT_TRUE(exported_last_frame(path, {}, &want));
    ppm_image seen;
    ASSERT_TRUE(played_in_novnc(path, {"--all-encodings"}, &seen));
    // The demo's Raw square comes transcoded, its unused byte 0: noVNC leaves its last four
    // pixels transparent (see the top of this file).
    EXPECT_TRUE(same_picture(seen, want, 4));
}

TEST(BrowserPlayback, NovncShowsAZrleRecordingWithAllEncodings)
{
    REQUIRE_BROWSER_PEERS();
    const scene s = zrle_scene();
    const std::string path = scene_file("zrle.fbs", s);
    REQUIRE_REENCODING(path, 4);
    ppm_image want;
    ASSERT_TRUE(exported_last_frame(path, {"--all-encodings"}, &want));
    ASSERT_TRUE(same_picture(want, picture_of(s))) << "the export is not the picture";
    ppm_image seen;
    ASSERT_TRUE(played_in_novnc(path, {"--all-encodings"}, &seen));
    EXPECT_TRUE(same_picture(seen, want));
}

// The bundled sample, recorded through TigerVNC's viewer, two and three times in a row, as --loop
// plays it: from the second round on, what relied on the viewer's Tight streams is made again
// from the picture, which noVNC must show in the colours of the first round (it showed lime-green
// and brown blocks), so each round ends on the export's last frame.
TEST(BrowserPlayback, NovncShowsTheSampleInEveryRound)
{
    REQUIRE_BROWSER_PEERS();
    const std::string path = std::string(DORVANE_SOURCE_DIR) + "/examples/sample.fbs";
    ppm_image want;
    ASSERT_TRUE(exported_last_frame(path, {"--all-encodings"}, &want));
    ppm_image seen;
    for (int rounds = 2; rounds <= 3; ++rounds) {
        std::vector<std::string> options = {"--all-encodings", "--speed=8"};
        for (int i = 1; i < rounds; ++i)
            options.push_back(path);
        ASSERT_TRUE(played_in_novnc(path, options, &seen, want.width, want.height));
        EXPECT_TRUE(same_picture(seen, want)) << rounds;
    }
}

} // namespace
