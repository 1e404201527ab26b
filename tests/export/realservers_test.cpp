// What real servers send, through `-x --all-encodings`: the tests' own libvncserver server,
// TigerVNC's Xvnc and x11vnc on Xvfb each show a known still picture; the tests' RFB client
// records the same screen once asking for Raw and once for the encoding under test, and the
// exports' last frames must agree: byte for byte, or for JPEG and ZYWRLE within a mean error of
// 3 a channel. Where the server encodes a still picture alike for every client (libvncserver
// and x11vnc on it), the lossy ones must also match libvncclient's decoding exactly. Each test
// prints the encodings the server actually used ("[ delivered ]") and, for lossy ones, the
// error and PSNR against Raw ("[ quality  ]").
//
// Server habits worth knowing: libvncserver, x11vnc and Xvnc paint the pointer into the picture
// of a client that takes no cursor shapes, so every recording here asks for them; a server
// answers a first request with the whole screen even when it is incremental; TigerVNC sends
// JPEG areas again losslessly once the screen is still, so its last frames are near Raw.
#include "support/rfb_peers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{

namespace enc = rfb_encoding;

// Not a multiple of any tile size, so every encoding has partial tiles at the right and bottom.
constexpr int pic_w = 333;
constexpr int pic_h = 219;

enum class fidelity {
    exact,     // identical to Raw
    close,     // within a mean error of 3 of Raw
    reference, // lossier than that: identical to libvncclient's decoding, the error printed
};

struct encoding_case {
    const char* name;
    std::vector<std::int32_t> encodings;
    std::int32_t shows; // the encoding the server must have used for some rectangle
    fidelity how = fidelity::exact;
    // libvncclient's request for the same data, for the exact check of lossy cases.
    const char* viewer = nullptr;
    int quality = -1;
};

// Channel bits of the format a server sends in; 8 each for 24-bit colour.
struct channel_bits {
    int red = 8, green = 8, blue = 8;
};

// Where a case's server stands.
struct server_under_test {
    std::string name;
    int port = -1;
    rfb_record_options recording; // options beyond port and encodings
    channel_bits bits;
    bool reference = false; // libvncclient sees what the recording client saw
};

// Without libvncclient the lossy cases are held to Raw only, except under CI.
bool reference_viewer_available()
{
    if (have_program(reference_viewer_binary()))
        return true;
    if (std::getenv("CI") != nullptr)
        ADD_FAILURE() << "reference_viewer (libvncclient) was not built";
    return false;
}

bool contains(const std::vector<int>& types, std::int32_t t)
{
    return std::find(types.begin(), types.end(), t) != types.end();
}

void print_delivered(const std::string& server, const char* what, const exported& e)
{
    std::printf("[ delivered ] %s, %s: %s\n", server.c_str(), what, encoding_list(e.types).c_str());
}

// Session files are a few hundred kilobytes; those of a passing test go again.
void remove_unless_failed(const std::string& path)
{
    if (!testing::Test::HasFailure())
        std::remove(path.c_str());
}

// Records the server once with the case's encodings and checks the export against its Raw
// recording.
void check_case(const server_under_test& s, const encoding_case& c, const ppm_image& raw)
{
    const std::string what = s.name + ", " + c.name;
    SCOPED_TRACE(what);
    if (c.how == fidelity::reference && !s.reference)
        return;
    rfb_record_options o = s.recording;
    o.port = s.port;
    o.encodings = c.encodings;
    const std::string path = temp_path("case.fbs");
    ASSERT_TRUE(record_rfb(o, path));
    exported e;
    ASSERT_TRUE(export_recording(path, &e));
    print_delivered(s.name, c.name, e);
    EXPECT_EQ(e.err, "") << "the export dropped or warned";
    EXPECT_TRUE(contains(e.types, c.shows))
        << "the server did not use encoding " << c.shows << ": " << encoding_list(e.types);
    const bool lossy = c.how != fidelity::exact;
    // JPEG comes out in 8 bits a channel whatever the recording's format; a viewer of that
    // format shows it reduced, and so it is compared.
    const ppm_image got = lossy ? quantized(e.last, s.bits.red, s.bits.green, s.bits.blue) : e.last;
    const testing::AssertionResult against_raw = pictures_match(got, raw, lossy, what);
    if (c.how != fidelity::reference) {
        EXPECT_TRUE(against_raw);
    }
    if (lossy && s.reference && c.viewer != nullptr) {
        ppm_image seen;
        ASSERT_TRUE(reference_picture(s.port, c.viewer, c.quality, &seen));
        EXPECT_TRUE(pictures_match(e.last, seen, false, what + " against libvncclient"));
    }
    remove_unless_failed(path);
}

// The reference of a server: its Raw recording's last frame.
testing::AssertionResult raw_reference(const std::string& server, int port, ppm_image* out,
                                       const rfb_record_options& base = {})
{
    rfb_record_options o = base;
    o.port = port;
    o.encodings = {enc::raw, enc::rich_cursor};
    const std::string path = temp_path("raw.fbs");
    if (auto r = record_rfb(o, path); !r)
        return r;
    exported e;
    if (auto r = export_recording(path, &e); !r)
        return r;
    print_delivered(server, "Raw", e);
    if (!e.err.empty())
        return testing::AssertionFailure() << "the Raw export warned: " << e.err;
    *out = e.last;
    std::remove(path.c_str());
    return testing::AssertionSuccess();
}

// ---- the tests' libvncserver server ----------------------------------------------------------

#define REQUIRE_PICTURE_SERVER() REQUIRE_PEER(picture_server_binary())

// Which picture a libvncserver case is shown: RRE only pays on a flat one (on the others the
// server sends Raw), JPEG stays within the tolerance on a smooth one.
enum class picture_kind { desktop, flat, smooth };

ppm_image picture_of(picture_kind k)
{
    switch (k) {
    case picture_kind::flat:
        return flat_picture(pic_w, pic_h);
    case picture_kind::smooth:
        return smooth_picture(pic_w, pic_h);
    default:
        return known_picture(pic_w, pic_h);
    }
}

const char* name_of(picture_kind k)
{
    switch (k) {
    case picture_kind::flat:
        return "flat picture";
    case picture_kind::smooth:
        return "smooth picture";
    default:
        return "desktop picture";
    }
}

// What libvncserver has, each asked for alone (with a cursor shape, see above). Below 16 bits
// it sends neither JPEG nor wavelets. ZYWRLE's level follows the quality level and the stream
// does not say it: the export takes level 1, what the server uses without one or from 6 up.
std::vector<encoding_case> libvncserver_cases(int bpp, picture_kind kind)
{
    const std::int32_t cur = enc::rich_cursor;
    if (kind == picture_kind::flat)
        return {
            {"RRE", {enc::rre, cur}, enc::rre},
            {"CoRRE", {enc::corre, cur}, enc::corre},
            {"Hextile", {enc::hextile, cur}, enc::hextile},
            {"Tight", {enc::tight, cur}, enc::tight},
            {"ZRLE", {enc::zrle, cur}, enc::zrle},
        };
    std::vector<encoding_case> cases;
    if (kind == picture_kind::smooth) {
        cases = {
            {"Tight (gradient filter)", {enc::tight, cur}, enc::tight},
            {"ZRLE", {enc::zrle, cur}, enc::zrle},
        };
        if (bpp >= 16)
            cases.insert(cases.end(),
                         {
                             {"Tight JPEG quality 3",
                              {enc::tight, enc::quality(3), cur},
                              enc::tight,
                              fidelity::close,
                              "tight",
                              3},
                             {"Tight JPEG quality 7",
                              {enc::tight, enc::quality(7), enc::last_rect, cur},
                              enc::tight,
                              fidelity::close,
                              "tight",
                              7},
                             {"ZYWRLE", {enc::zywrle, cur}, enc::zywrle, fidelity::close},
                             {"ZYWRLE quality 7",
                              {enc::zywrle, enc::quality(7), cur},
                              enc::zywrle,
                              fidelity::close,
                              "zywrle",
                              7},
                         });
        return cases;
    }
    cases = {
        {"CoRRE", {enc::corre, cur}, enc::corre},
        {"Hextile", {enc::hextile, cur}, enc::hextile},
        {"Zlib", {enc::zlib, cur}, enc::zlib},
        {"Zlib level 9", {enc::zlib, enc::compress(9), cur}, enc::zlib},
        {"Tight", {enc::tight, enc::last_rect, cur}, enc::tight},
        {"Tight level 0", {enc::tight, enc::compress(0), cur}, enc::tight},
        {"Tight level 9", {enc::tight, enc::compress(9), enc::last_rect, cur}, enc::tight},
        {"ZRLE", {enc::zrle, cur}, enc::zrle},
    };
    if (bpp >= 16)
        cases.insert(cases.end(),
                     {
                         {"Tight JPEG quality 9",
                          {enc::tight, enc::quality(9), cur},
                          enc::tight,
                          fidelity::close,
                          "tight",
                          9},
                         // Noise and text lose much in JPEG at low quality and in wavelets.
                         {"Tight JPEG quality 1",
                          {enc::tight, enc::quality(1), cur},
                          enc::tight,
                          fidelity::reference,
                          "tight",
                          1},
                         {"ZYWRLE quality 7",
                          {enc::zywrle, enc::quality(7), cur},
                          enc::zywrle,
                          fidelity::reference,
                          "zywrle",
                          7},
                     });
    else
        cases.push_back({"ZYWRLE, plain ZRLE at 8 bits", {enc::zywrle, cur}, enc::zywrle});
    return cases;
}

channel_bits bits_of(int bpp)
{
    if (bpp == 16)
        return {5, 6, 5};
    if (bpp == 8)
        return {3, 3, 2};
    return {};
}

// The tests' server answers at once; a short quiet time ends its recordings soon.
rfb_record_options picture_server_recording()
{
    rfb_record_options o;
    o.quiet_ms = 200;
    return o;
}

class PictureServer : public testing::TestWithParam<int>
{
};

TEST_P(PictureServer, EveryEncodingShowsThePicture)
{
    REQUIRE_PICTURE_SERVER();
    const int bpp = GetParam();
    for (const picture_kind kind :
         {picture_kind::desktop, picture_kind::flat, picture_kind::smooth}) {
        server_under_test s;
        s.name = "libvncserver " + std::to_string(bpp) + " bpp, " + name_of(kind);
        SCOPED_TRACE(s.name);
        s.recording = picture_server_recording();
        s.bits = bits_of(bpp);
        // libvncclient takes 32-bit pixels: only then does it see the recording's data.
        s.reference = bpp == 32 && reference_viewer_available();
        picture_server_options so;
        so.picture = picture_of(kind);
        so.bpp = bpp;
        picture_server server;
        ASSERT_TRUE(start_picture_server(&server, so));
        s.port = server.port;
        const ppm_image want = quantized(so.picture, s.bits.red, s.bits.green, s.bits.blue);
        ppm_image raw;
        ASSERT_TRUE(raw_reference(s.name, s.port, &raw, s.recording));
        ASSERT_TRUE(pictures_match(raw, want, false, s.name + ", Raw"));
        for (const encoding_case& c : libvncserver_cases(bpp, kind))
            check_case(s, c, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, PictureServer, testing::Values(32, 16, 8),
                         [](const testing::TestParamInfo<int>& p) {
                             return "Bpp" + std::to_string(p.param);
                         });

// One server per recording: its pointer move, copy or resize happens once, for the first client.
void check_event(const picture_server_options& so, const encoding_case& c, const ppm_image& want,
                 rfb_record_options o, const std::vector<std::int32_t>& also_shows = {},
                 const std::vector<std::string>& export_args = {})
{
    SCOPED_TRACE(c.name);
    picture_server s;
    ASSERT_TRUE(start_picture_server(&s, so));
    o.port = s.port;
    o.encodings = c.encodings;
    o.min_ms = so.after_ms + 400;
    o.quiet_ms = 200;
    const std::string path = temp_path("event.fbs");
    ASSERT_TRUE(record_rfb(o, path));
    exported e;
    ASSERT_TRUE(export_recording(path, &e, export_args));
    print_delivered("libvncserver", c.name, e);
    EXPECT_EQ(e.err, "");
    for (std::int32_t t : also_shows)
        EXPECT_TRUE(contains(e.types, t))
            << "no rectangle of type " << t << " in " << encoding_list(e.types);
    EXPECT_TRUE(contains(e.types, c.shows)) << encoding_list(e.types);
    EXPECT_TRUE(pictures_match(e.last, want, c.how != fidelity::exact, c.name));
    remove_unless_failed(path);
}

TEST(PictureServerEvents, CursorShapesAndPointerMovesAreNotDrawn)
{
    REQUIRE_PICTURE_SERVER();
    picture_server_options so;
    so.picture = known_picture(pic_w, pic_h);
    so.cursor = true;
    so.move_pointer = true;
    so.pointer_x = 40;
    so.pointer_y = 30;
    so.after_ms = 200;
    const struct {
        encoding_case c;
        std::int32_t cursor;
    } cases[] = {
        {{"Raw, RichCursor", {enc::raw, enc::rich_cursor, enc::pointer_pos}, enc::raw},
         enc::rich_cursor},
        {{"Tight, RichCursor",
          {enc::tight, enc::rich_cursor, enc::pointer_pos, enc::last_rect},
          enc::tight},
         enc::rich_cursor},
        {{"ZRLE, XCursor", {enc::zrle, enc::x_cursor, enc::pointer_pos}, enc::zrle}, enc::x_cursor},
    };
    for (const auto& c : cases)
        check_event(so, c.c, so.picture, {}, {c.cursor, enc::pointer_pos});
}

TEST(PictureServerEvents, CopyRectMovesTheRegion)
{
    REQUIRE_PICTURE_SERVER();
    picture_server_options so;
    so.picture = known_picture(pic_w, pic_h);
    so.copy = true;
    // Overlapping source and destination, so the copy must read the picture before it.
    const int r[6] = {10, 5, 150, 90, 60, 40};
    std::copy(std::begin(r), std::end(r), so.copy_rect);
    const ppm_image want = copied(so.picture, r[0], r[1], r[2], r[3], r[4], r[5]);
    for (const encoding_case& c : {
             encoding_case{"Hextile, CopyRect",
                           {enc::copy_rect, enc::hextile, enc::rich_cursor},
                           enc::copy_rect},
             encoding_case{
                 "Tight, CopyRect", {enc::copy_rect, enc::tight, enc::rich_cursor}, enc::copy_rect},
             encoding_case{
                 "ZRLE, CopyRect", {enc::copy_rect, enc::zrle, enc::rich_cursor}, enc::copy_rect},
         })
        check_event(so, c, want, {});
}

TEST(PictureServerEvents, DesktopResizeShowsTheNewPicture)
{
    REQUIRE_PICTURE_SERVER();
    struct {
        const char* name;
        int width, height;
        std::int32_t encoding, resize;
    } const cases[] = {
        {"Tight, DesktopSize, larger", 400, 260, enc::tight, enc::desktop_size},
        {"ZRLE, ExtendedDesktopSize, larger", 400, 260, enc::zrle, enc::extended_desktop_size},
        {"Zlib, DesktopSize, smaller", 200, 150, enc::zlib, enc::desktop_size},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        picture_server_options so;
        so.picture = known_picture(pic_w, pic_h);
        so.resize_to = known_picture(c.width, c.height, 2);
        so.after_ms = 250;
        rfb_record_options o;
        o.request_width = 400;
        o.request_height = 260;
        const encoding_case ec{c.name, {c.encoding, c.resize, enc::rich_cursor}, c.encoding};
        // The frames have the larger screen's size: the new picture is padded black where it
        // is the smaller.
        check_event(so, ec,
                    framed(so.resize_to, std::max(pic_w, c.width), std::max(pic_h, c.height)), o,
                    {c.resize});
        const std::string geometry =
            "--geometry=" + std::to_string(c.width) + "x" + std::to_string(c.height);
        check_event(so, ec, so.resize_to, o, {c.resize}, {geometry});
    }
}

// A viewer through the recorder chose its own pixel format, which the file cannot hold: the
// named and the full forms of --pixel-format, both byte orders, and ZRLE's three-byte pixels
// of a big-endian 32-bit format.
TEST(PictureServerEvents, ViewerPixelFormatDecodesWithPixelFormatOption)
{
    REQUIRE_PICTURE_SERVER();
    picture_server_options so;
    so.picture = known_picture(pic_w, pic_h);
    picture_server s;
    ASSERT_TRUE(start_picture_server(&s, so));
    const struct {
        const char* option;
        std::string wire;
        channel_bits bits;
    } formats[] = {
        {"rgb565", format_rgb565_le(), {5, 6, 5}},
        {"16:16:be:31/63/31:11/5/0",
         pixel_format_bytes(16, 16, true, true, 31, 63, 31, 11, 5, 0),
         {5, 6, 5}},
        {"32:24:be:255/255/255:16/8/0",
         pixel_format_bytes(32, 24, true, true, 255, 255, 255, 16, 8, 0),
         {}},
        {"bgr233", pixel_format_bytes(8, 8, false, true, 7, 7, 3, 0, 3, 6), {3, 3, 2}},
    };
    for (const auto& f : formats) {
        // libvncserver rounds to the viewer's format.
        const ppm_image want = rounded(so.picture, f.bits.red, f.bits.green, f.bits.blue);
        for (const encoding_case& c : {
                 encoding_case{"ZRLE", {enc::zrle, enc::rich_cursor}, enc::zrle},
                 encoding_case{"Tight", {enc::tight, enc::rich_cursor}, enc::tight},
             }) {
            const std::string what = std::string(f.option) + ", " + c.name;
            SCOPED_TRACE(what);
            rfb_record_options o = picture_server_recording();
            o.port = s.port;
            o.as_viewer = true;
            o.pixel_format = f.wire;
            o.encodings = c.encodings;
            const std::string path = temp_path("viewer.fbs");
            ASSERT_TRUE(record_rfb(o, path));
            exported e;
            ASSERT_TRUE(export_recording(path, &e, {std::string("--pixel-format=") + f.option}));
            print_delivered("libvncserver to a viewer in " + std::string(f.option), c.name, e);
            EXPECT_TRUE(contains(e.types, c.shows)) << encoding_list(e.types);
            EXPECT_TRUE(pictures_match(e.last, want, false, what));
            remove_unless_failed(path);
        }
    }
}

// ---- the tests' client against the recorder -------------------------------------------------

std::string server_option(int port)
{
    const int display = port >= 5900 ? port - 5900 : port + 65536 - 5900;
    return "--server=127.0.0.1:" + std::to_string(display);
}

struct session_parts {
    std::string preamble; // the header and the preamble blocks, as in the file
    std::string stream;   // the data of the other blocks, concatenated
    bool closed = false;
};

// Blocks of timestamp 0 up to the ServerInit and the name after it form the preamble.
session_parts split_session(const std::string& file)
{
    session_parts p;
    std::size_t at = 12;
    int block = 0;
    bool named = true;
    while (at + 8 <= file.size()) {
        const std::uint32_t length =
            static_cast<std::uint32_t>(static_cast<unsigned char>(file[at]) << 24 |
                                       static_cast<unsigned char>(file[at + 1]) << 16 |
                                       static_cast<unsigned char>(file[at + 2]) << 8 |
                                       static_cast<unsigned char>(file[at + 3]));
        const std::size_t size = 8 + (length + 3) / 4 * 4;
        if (length == 0) {
            p.closed = at + 8 == file.size();
            break;
        }
        if (at + size > file.size())
            break;
        if (block == 2)
            named = file.compare(at + 4 + 20, 4, std::string(4, '\0')) != 0;
        if (block < 3 || (block == 3 && named))
            p.preamble.append(file, at, size);
        else
            p.stream.append(file, at + 4, length);
        at += size;
        ++block;
    }
    p.preamble.insert(0, file, 0, 12);
    return p;
}

TEST(TestsClient, RecordsAsTheRecorderDoes)
{
    REQUIRE_PICTURE_SERVER();
    picture_server_options so;
    so.picture = known_picture(64, 40);
    picture_server s;
    ASSERT_TRUE(start_picture_server(&s, so));
    const std::vector<std::int32_t> recorders_list{enc::hextile, enc::corre, enc::rre,
                                                   enc::copy_rect, enc::raw};
    {
        SCOPED_TRACE("alone, as -r -s");
        rfb_record_options o = picture_server_recording();
        o.port = s.port;
        o.encodings = recorders_list;
        const std::string mine = temp_path("client.fbs");
        ASSERT_TRUE(record_rfb(o, mine));
        const session_parts b = split_session(read_file(mine));
        const std::string theirs = temp_path("recorder.fbs");
        spawn_options quiet;
        peer_process recorder = spawn_dorvane({"-r", "-s", server_option(s.port), theirs}, quiet);
        // The server sends its picture once: stop the recorder when it holds as much.
        for (int i = 0; i < 200 && split_session(read_file(theirs)).stream.size() < b.stream.size();
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(recorder.pid, SIGINT);
        ASSERT_EQ(wait_process(&recorder, 10000), 0);
        const session_parts a = split_session(read_file(theirs));
        EXPECT_EQ(hex(b.preamble), hex(a.preamble));
        EXPECT_TRUE(a.closed && b.closed);
        // Asked for the same encodings, the server sends the same bytes.
        EXPECT_EQ(b.stream, a.stream);
    }
    {
        SCOPED_TRACE("as a 3.8 viewer through -r");
        const std::string theirs = temp_path("relayed.fbs");
        const int display = free_display();
        spawn_options quiet;
        peer_process recorder =
            spawn_dorvane({"-r", "--bind=127.0.0.1", ":" + std::to_string(display),
                           server_option(s.port), theirs},
                          quiet);
        ASSERT_TRUE(wait_listening(5900 + display));
        rfb_record_options o = picture_server_recording();
        o.port = 5900 + display;
        o.as_viewer = true;
        o.pixel_format = format_rgb565_le();
        o.encodings = {enc::zlib, enc::raw};
        const std::string mine = temp_path("viewer.fbs");
        ASSERT_TRUE(record_rfb(o, mine));
        ASSERT_EQ(wait_process(&recorder, 10000), 0);
        const session_parts a = split_session(read_file(theirs));
        const session_parts b = split_session(read_file(mine));
        EXPECT_EQ(hex(b.preamble), hex(a.preamble));
        EXPECT_EQ(b.preamble.substr(0, 12), "FBS 001.000\n");
        EXPECT_EQ(b.stream, a.stream) << "the viewer saw what the recorder wrote";
    }
}

// ---- X servers ---------------------------------------------------------------------------------

// The picture as the root window's background: no window manager, nothing that moves.
testing::AssertionResult show_on_root(int display, const ppm_image& pic, bool exact,
                                      ppm_image* screen)
{
    const std::string path = temp_path("root.ppm");
    if (!write_ppm(path, pic))
        return testing::AssertionFailure() << "cannot write " << path;
    // display exits with status 1 after setting a root background; what counts is the screen.
    run_on_display(display, {"display", "-window", "root", path}, 15000);
    // Below 24 bits the picture is reduced on its way to the screen: wait for it to stay put.
    ppm_image previous;
    for (int i = 0; i < 50; ++i) {
        if (x_screenshot(display, screen) &&
            (exact ? compare_pictures(*screen, pic).differing == 0
                   : screen->pixels == previous.pixels &&
                         compare_pictures(*screen, pic).mean_abs[0] < 8))
            return testing::AssertionSuccess();
        previous = *screen;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return testing::AssertionFailure() << "the picture did not reach display " << display;
}

class Xvnc : public testing::TestWithParam<int>
{
};

TEST_P(Xvnc, TightAndZrleMatchRaw)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("display");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    const int depth = GetParam();
    const std::string server = "Xvnc depth " + std::to_string(depth);
    x_server x;
    xvnc_options xo;
    xo.width = pic_w;
    xo.height = pic_h;
    xo.extra = {"-localhost"};
    xo.depth = depth;
    ASSERT_TRUE(start_xvnc(&x, xo));
    const ppm_image pic = known_picture(pic_w, pic_h);
    ppm_image screen;
    ASSERT_TRUE(show_on_root(x.display, pic, depth == 24, &screen));
    ppm_image raw;
    ASSERT_TRUE(raw_reference(server, x.rfb_port, &raw));
    // Below 24 bits the screenshot's converter widens the channels its own way.
    if (depth == 24) {
        ASSERT_TRUE(pictures_match(raw, screen, false, server + ", Raw against the screen"));
    }
    server_under_test s;
    s.name = server;
    s.port = x.rfb_port;
    if (depth == 16)
        s.bits = {5, 6, 5};
    const std::int32_t cur = enc::rich_cursor;
    const encoding_case cases[] = {
        {"Hextile", {enc::hextile, cur}, enc::hextile},
        {"Tight", {enc::tight, enc::last_rect, cur}, enc::tight},
        {"Tight level 9", {enc::tight, enc::compress(9), cur}, enc::tight},
        {"Tight JPEG quality 6",
         {enc::tight, enc::quality(6), enc::last_rect, cur},
         enc::tight,
         fidelity::close},
        {"Tight JPEG quality 9", {enc::tight, enc::quality(9), cur}, enc::tight, fidelity::close},
        {"Tight JPEG quality 1", {enc::tight, enc::quality(1), cur}, enc::tight, fidelity::close},
        {"ZRLE", {enc::zrle, cur}, enc::zrle},
        {"ZRLE, XCursor", {enc::zrle, enc::x_cursor}, enc::x_cursor},
        {"Tight, cursor with alpha", {enc::tight, enc::alpha_cursor}, enc::alpha_cursor},
    };
    for (const encoding_case& c : cases)
        check_case(s, c, raw);
}

INSTANTIATE_TEST_SUITE_P(Depths, Xvnc, testing::Values(24, 16),
                         [](const testing::TestParamInfo<int>& p) {
                             return "Depth" + std::to_string(p.param);
                         });

TEST(RealServers, XvncDesktopResize)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("display");
    REQUIRE_PEER("xrandr");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    x_server x;
    xvnc_options xo;
    xo.width = pic_w;
    xo.height = pic_h;
    xo.extra = {"-localhost"};
    ASSERT_TRUE(start_xvnc(&x, xo));
    ppm_image screen;
    ASSERT_TRUE(show_on_root(x.display, known_picture(pic_w, pic_h), true, &screen));

    rfb_record_options o;
    o.port = x.rfb_port;
    o.encodings = {enc::tight, enc::extended_desktop_size, enc::desktop_size, enc::last_rect,
                   enc::rich_cursor};
    o.request_width = 640;
    o.request_height = 480;
    o.min_ms = 1500;
    const std::string path = temp_path("resize.fbs");
    std::thread resize([display = x.display] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        run_on_display(display, {"xrandr", "-s", "640x480"}, 10000);
    });
    const testing::AssertionResult recorded = record_rfb(o, path);
    resize.join();
    ASSERT_TRUE(recorded);
    ppm_image after;
    ASSERT_TRUE(x_screenshot(x.display, &after));
    ASSERT_EQ(after.width, 640) << "xrandr did not resize the screen";

    exported e;
    ASSERT_TRUE(export_recording(path, &e, {"--geometry=640x480"}));
    print_delivered("Xvnc", "Tight, resized by xrandr", e);
    EXPECT_EQ(e.err, "");
    EXPECT_TRUE(contains(e.types, enc::extended_desktop_size)) << encoding_list(e.types);
    EXPECT_TRUE(pictures_match(e.last, after, false, "Xvnc after xrandr, --geometry"));
    ASSERT_TRUE(export_recording(path, &e));
    EXPECT_TRUE(pictures_match(e.last, after, false, "Xvnc after xrandr, the larger screen"));
    const std::string first = "--geometry=" + std::to_string(pic_w) + "x" + std::to_string(pic_h);
    ASSERT_TRUE(export_recording(path, &e, {first}));
    EXPECT_TRUE(pictures_match(e.last, framed(after, pic_w, pic_h), false,
                               "Xvnc after xrandr, the first screen's size by --geometry"));
}

// x11vnc reads the screen in its own time and serves what it has read so far: a first client
// may get a part of the picture only. Record until Raw shows the screen.
testing::AssertionResult raw_of_screen(const std::string& server, int port, const ppm_image& screen,
                                       ppm_image* raw)
{
    testing::AssertionResult same = testing::AssertionFailure();
    for (int attempt = 0; attempt < 10 && !same; ++attempt) {
        if (auto r = raw_reference(server, port, raw); !r)
            return r;
        same = pictures_match(*raw, screen, false, server + ", Raw against the screen");
    }
    return same;
}

TEST(RealServers, X11vncEncodingsMatchRaw)
{
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("x11vnc");
    REQUIRE_PEER("display");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    x_server x;
    ASSERT_TRUE(start_xvfb(&x, pic_w, pic_h, 24));
    server_under_test s;
    s.name = "x11vnc";
    s.port = free_tcp_port();
    s.reference = reference_viewer_available();
    // Started after a screenshot of the root window, x11vnc serves it black: start it first.
    peer_process server =
        spawn_process({"x11vnc", "-display", ":" + std::to_string(x.display), "-rfbport",
                       std::to_string(s.port), "-localhost", "-nopw", "-forever", "-shared",
                       "-quiet", "-wait", "5", "-defer", "5", "-nonap"});
    ASSERT_TRUE(wait_listening(s.port, 20000));
    ppm_image screen;
    ASSERT_TRUE(show_on_root(x.display, known_picture(pic_w, pic_h), true, &screen));
    ppm_image raw;
    ASSERT_TRUE(raw_of_screen(s.name, s.port, screen, &raw));
    const std::int32_t cur = enc::rich_cursor;
    const encoding_case cases[] = {
        {"Hextile", {enc::hextile, cur}, enc::hextile},
        {"Zlib", {enc::zlib, cur}, enc::zlib},
        {"Tight", {enc::tight, enc::last_rect, cur}, enc::tight},
        {"Tight JPEG quality 9",
         {enc::tight, enc::quality(9), enc::last_rect, cur},
         enc::tight,
         fidelity::close,
         "tight",
         9},
        {"Tight JPEG quality 4",
         {enc::tight, enc::quality(4), cur},
         enc::tight,
         fidelity::reference,
         "tight",
         4},
        {"ZRLE", {enc::zrle, cur}, enc::zrle},
        {"ZYWRLE quality 8",
         {enc::zywrle, enc::quality(8), cur},
         enc::zywrle,
         fidelity::reference,
         "zywrle",
         8},
        {"XCursor", {enc::zrle, enc::x_cursor}, enc::x_cursor},
    };
    for (const encoding_case& c : cases)
        check_case(s, c, raw);
    // On a smooth picture JPEG and wavelets stay close to Raw.
    ASSERT_TRUE(show_on_root(x.display, smooth_picture(pic_w, pic_h), true, &screen));
    s.name = "x11vnc, smooth picture";
    ASSERT_TRUE(raw_of_screen(s.name, s.port, screen, &raw));
    const encoding_case smooth_cases[] = {
        {"Tight JPEG quality 5",
         {enc::tight, enc::quality(5), cur},
         enc::tight,
         fidelity::close,
         "tight",
         5},
        {"ZYWRLE", {enc::zywrle, cur}, enc::zywrle, fidelity::close},
    };
    for (const encoding_case& c : smooth_cases)
        check_case(s, c, raw);
}

// ---- a proxy recording with a real viewer ------------------------------------------------------

// Whether what the recorder has written so far, ended as a stopped recorder would end it,
// exports to the picture (as closely as a lossy encoding allows).
bool recording_so_far_shows(const std::string& path, const ppm_image& want)
{
    const std::string file = read_file(path);
    fbs_builder copy;
    copy.bytes = file.substr(0, 12);
    std::size_t at = 12;
    std::uint32_t last_ms = 0;
    while (at + 8 <= file.size()) {
        const auto byte = [&](std::size_t i) {
            return std::uint32_t{static_cast<unsigned char>(file[i])};
        };
        const std::uint32_t length =
            byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::size_t size = 8 + (std::size_t{length} + 3) / 4 * 4;
        if (length == 0 || file.size() - at < size)
            break;
        last_ms = byte(at + size - 4) << 24 | byte(at + size - 3) << 16 | byte(at + size - 2) << 8 |
                  byte(at + size - 1);
        add_block(&copy, std::string_view(file).substr(at + 4, length), last_ms);
        at += size;
    }
    // An empty update a second later brings the frames that show the last picture; frames come
    // only after updates.
    add_block(&copy, std::string(4, '\0'), last_ms + 1000);
    add_closing_block(&copy, last_ms + 1000);
    const std::string copy_path = temp_path("so-far.fbs");
    write_file(copy_path, copy.bytes);
    const run_result r = run_dorvane({"-x", "--all-encodings", "--framerate=1/1", copy_path});
    std::remove(copy_path.c_str());
    std::vector<ppm_image> frames;
    if (r.status != 0 || !parse_ppm_stream(r.out, &frames) || frames.empty())
        return false;
    const picture_error e = compare_pictures(frames.back(), want);
    return e.same_size && e.mean_abs[0] <= 3 && e.mean_abs[1] <= 3 && e.mean_abs[2] <= 3;
}

TEST(RealServers, TigervncViewerThroughTheRecorder)
{
    REQUIRE_PEER("Xvnc");
    REQUIRE_PEER("Xvfb");
    REQUIRE_PEER("xtigervncviewer");
    REQUIRE_PEER("display");
    REQUIRE_PEER("xwd");
    REQUIRE_PEER("xwdtopnm");
    x_server desktop;
    xvnc_options xo;
    xo.width = pic_w;
    xo.height = pic_h;
    xo.extra = {"-localhost"};
    ASSERT_TRUE(start_xvnc(&desktop, xo));
    ppm_image screen;
    ASSERT_TRUE(show_on_root(desktop.display, known_picture(pic_w, pic_h), true, &screen));
    x_server viewer_screen;
    ASSERT_TRUE(start_xvfb(&viewer_screen, 640, 480, 24));

    const std::string path = temp_path("proxy.fbs");
    const int listen_display = free_display();
    spawn_options ro;
    ro.pipe_err = true;
    peer_process recorder =
        spawn_dorvane({"-r", "--bind=127.0.0.1", ":" + std::to_string(listen_display),
                       "--server=127.0.0.1:" + std::to_string(desktop.display), path},
                      ro);
    ASSERT_TRUE(wait_listening(5900 + listen_display));
    peer_process viewer = spawn_on_display(
        viewer_screen.display,
        {"xtigervncviewer", "-ReconnectOnError=0", "-AlertOnFatalError=0", "-SendClipboard=0",
         "-SendPrimary=0", "-AcceptClipboard=0", "-ViewOnly", "-MenuKey=", "-geometry", "+0+0",
         "127.0.0.1::" + std::to_string(5900 + listen_display)});
    // The desktop stays as it is; the viewer is done once the recording shows it whole.
    ppm_image end_screen;
    ASSERT_TRUE(x_screenshot(desktop.display, &end_screen));
    bool shown = false;
    for (int i = 0; i < 150 && !shown; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shown = recording_so_far_shows(path, end_screen);
    }
    EXPECT_TRUE(shown) << "the recording never showed the desktop";
    stop_process(&viewer);
    EXPECT_EQ(wait_process(&recorder, 10000), 0);
    read_until_eof(recorder.err, 1000);

    exported e;
    ASSERT_TRUE(export_recording(path, &e));
    print_delivered("Xvnc to xtigervncviewer", "through the recorder", e);
    EXPECT_EQ(e.err, "Warning: FBS version 1.0 file with ambiguous pixel format\n");
    EXPECT_TRUE(pictures_match(e.last, end_screen, true, "xtigervncviewer's recording"));
}

// ---- recordings kept from real servers -------------------------------------------------------

// Beside this file; the build names sources by their full path.
std::string fixture_directory()
{
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/') + 1) + "fixtures/";
}

// Small recordings of what a server sent, kept so that a decoder's fault shows without the
// server. Each holds known_picture() of its size, sent once.
TEST(RealServerFixtures, ExportAsTheServerShowedThem)
{
    const struct {
        const char* file;
        const char* what;
        int width, height;
    } fixtures[] = {
        // libvncserver at Tight compression level 0: rectangles of the "no zlib" kind (control
        // 0xA0 with the explicit-filter bit as 0xE0), their data as it is after a compact length.
        {"tight-level0-libvncserver.fbs", "libvncserver, Tight level 0", 64, 40},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.what);
        const std::string path = fixture_directory() + f.file;
        exported e;
        ASSERT_TRUE(export_recording(path, &e));
        EXPECT_EQ(e.err, "");
        EXPECT_TRUE(pictures_match(e.last, known_picture(f.width, f.height), false, f.what));
    }
}

} // namespace
