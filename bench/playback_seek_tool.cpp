// Helper of playback_seek.sh: writes an hour-long office recording in ZRLE, and plays the
// scripted viewers that measure `--keys` jumps and `--viewers`.
//
//   playback_seek_tool recording PATH SECONDS
//   playback_seek_tool jumps PORT PID PLAN
//       connects to the playback on 127.0.0.1:PORT (process PID), presses the keys of PLAN
//       (see press) 2 s apart, and prints for each the milliseconds from the key until the
//       whole screen had arrived, then the peak resident and anonymous memory of PID in KiB;
//       a PLAN that starts with - watches as long without pressing anything
//   playback_seek_tool watch PORT COUNT RAW
//       COUNT viewers at once, each reading its playback to the end (RAW 1: they announce Raw
//       alone, so that every rectangle is re-encoded for them)
//
// The session, 1920 x 1080 in 32-bit true colour: a desktop with a document and a terminal;
// typing at a human rate into the document, one 8 x 16 glyph at a time, a line feed now and
// then and a scroll (CopyRect and the new line) when the page is full; a page of the terminal
// scrolled by ten lines every 20 s; the clock in the taskbar every second; another window over
// the whole screen every 60 s, with a quiet minute out of every three, as real work has. Every
// painted rectangle goes as ZRLE through the one zlib stream of the connection.
#include "bench_bytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr int screen_w = 1920;
constexpr int screen_h = 1080;

struct random_bits {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
};

std::uint32_t next_random(random_bits* r)
{
    r->state ^= r->state << 13;
    r->state ^= r->state >> 7;
    r->state ^= r->state << 17;
    return static_cast<std::uint32_t>(r->state >> 16);
}

// A glyph's pixel: ink on paper, from the seed and the place; the outer rows and columns stay
// paper, as the spacing of a font leaves them.
std::uint32_t glyph_pixel(std::uint32_t seed, int x, int y, std::uint32_t ink, std::uint32_t paper)
{
    if (x == 0 || x == 7 || y < 3 || y > 12)
        return paper;
    std::uint32_t v = seed * 2654435761u ^ static_cast<std::uint32_t>(x * 40503 + y * 9973);
    v ^= v >> 15;
    v *= 2246822519u;
    v ^= v >> 13;
    return (v & 3) == 0 ? ink : paper;
}

// ---- the recording ------------------------------------------------------------------------------

struct screen {
    std::vector<std::uint32_t> px = std::vector<std::uint32_t>(std::size_t{screen_w} * screen_h);
    std::uint32_t& at(int x, int y) { return px[static_cast<std::size_t>(y) * screen_w + x]; }
    void fill(int x, int y, int w, int h, std::uint32_t c)
    {
        for (int j = y; j < y + h; ++j)
            std::fill_n(&at(x, j), w, c);
    }
    void glyph(int x, int y, std::uint32_t seed, std::uint32_t ink, std::uint32_t paper)
    {
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 8; ++i)
                at(x + i, y + j) = glyph_pixel(seed, i, j, ink, paper);
    }
    // Lines of text, some of them short, as a page has.
    void text(int x, int y, int columns, int rows, std::uint32_t seed, std::uint32_t ink,
              std::uint32_t paper)
    {
        random_bits r{seed * 0x2545f4914f6cdd1dull + 1};
        for (int row = 0; row < rows; ++row) {
            const int length = static_cast<int>(next_random(&r) % static_cast<unsigned>(columns));
            for (int c = 0; c < length; ++c)
                glyph(x + c * 8, y + row * 16, next_random(&r), ink, paper);
        }
    }
    void copy_up(int x, int y, int w, int h, int by)
    {
        for (int j = y; j < y + h; ++j)
            std::copy_n(&at(x, j + by), w, &at(x, j));
    }
};

// The connection's ZRLE encoder: 64 x 64 tiles, solid, packed palette or raw, one zlib stream.
struct zrle_encoder {
    z_stream z{};
    std::string tiles;
    std::vector<unsigned char> out;

    zrle_encoder()
    {
        deflateInit(&z, 1);
        out.resize(1 << 16);
    }
    ~zrle_encoder() { deflateEnd(&z); }
    zrle_encoder(const zrle_encoder&) = delete;
    zrle_encoder& operator=(const zrle_encoder&) = delete;

    void cpixel(std::uint32_t c)
    {
        tiles.push_back(static_cast<char>(c & 0xff));
        tiles.push_back(static_cast<char>(c >> 8 & 0xff));
        tiles.push_back(static_cast<char>(c >> 16 & 0xff));
    }
    void tile(screen* s, int x, int y, int w, int h)
    {
        std::vector<std::uint32_t> palette;
        for (int j = y; j < y + h && palette.size() <= 16; ++j)
            for (int i = x; i < x + w && palette.size() <= 16; ++i)
                if (std::find(palette.begin(), palette.end(), s->at(i, j)) == palette.end())
                    palette.push_back(s->at(i, j));
        if (palette.size() == 1) {
            tiles.push_back(1);
            cpixel(palette[0]);
            return;
        }
        if (palette.size() > 16) {
            tiles.push_back(0);
            for (int j = y; j < y + h; ++j)
                for (int i = x; i < x + w; ++i)
                    cpixel(s->at(i, j));
            return;
        }
        tiles.push_back(static_cast<char>(palette.size()));
        for (const std::uint32_t c : palette)
            cpixel(c);
        const int bits = palette.size() <= 2 ? 1 : palette.size() <= 4 ? 2 : 4;
        for (int j = y; j < y + h; ++j) {
            unsigned byte = 0;
            int used = 0;
            for (int i = x; i < x + w; ++i) {
                const auto index = static_cast<unsigned>(
                    std::find(palette.begin(), palette.end(), s->at(i, j)) - palette.begin());
                byte = byte << bits | index;
                used += bits;
                if (used == 8) {
                    tiles.push_back(static_cast<char>(byte));
                    byte = 0;
                    used = 0;
                }
            }
            if (used != 0)
                tiles.push_back(static_cast<char>(byte << (8 - used)));
        }
    }
    // The rectangle's data after its header: the length and the compressed tiles.
    std::string rect(screen* s, int x, int y, int w, int h)
    {
        tiles.clear();
        for (int ty = y; ty < y + h; ty += 64)
            for (int tx = x; tx < x + w; tx += 64)
                tile(s, tx, ty, std::min(64, x + w - tx), std::min(64, y + h - ty));
        std::string data;
        z.next_in = reinterpret_cast<unsigned char*>(tiles.data());
        z.avail_in = static_cast<unsigned>(tiles.size());
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<unsigned>(out.size());
            deflate(&z, Z_SYNC_FLUSH);
            data.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        std::string m;
        put_be32(&m, static_cast<std::uint32_t>(data.size()));
        return m + data;
    }
};

void put_rect_head(std::string* m, int x, int y, int w, int h, std::int32_t encoding)
{
    put_be16(m, static_cast<std::uint32_t>(x));
    put_be16(m, static_cast<std::uint32_t>(y));
    put_be16(m, static_cast<std::uint32_t>(w));
    put_be16(m, static_cast<std::uint32_t>(h));
    put_be32(m, static_cast<std::uint32_t>(encoding));
}

struct recording {
    std::FILE* out = nullptr;
    screen s;
    zrle_encoder zrle;
    std::string update;
    int rects = 0;

    void block(const std::string& data, std::uint32_t ms)
    {
        std::string b;
        put_be32(&b, static_cast<std::uint32_t>(data.size()));
        b += data;
        b.append((4 - data.size() % 4) % 4, '\0');
        put_be32(&b, ms);
        std::fwrite(b.data(), 1, b.size(), out);
    }
    void paint(int x, int y, int w, int h)
    {
        put_rect_head(&update, x, y, w, h, 16);
        update += zrle.rect(&s, x, y, w, h);
        ++rects;
    }
    void copy(int x, int y, int w, int h, int by)
    {
        s.copy_up(x, y, w, h, by);
        put_rect_head(&update, x, y, w, h, 1);
        put_be16(&update, static_cast<std::uint32_t>(x));
        put_be16(&update, static_cast<std::uint32_t>(y + by));
        ++rects;
    }
    // The update of the rectangles since the last one, cut as the recorder cuts what it reads.
    void send(std::uint32_t ms)
    {
        std::string m("\0\0", 2);
        put_be16(&m, static_cast<std::uint32_t>(rects));
        m += update;
        for (std::size_t at = 0; at < m.size(); at += 65536)
            block(m.substr(at, 65536), ms);
        update.clear();
        rects = 0;
    }
};

constexpr std::uint32_t desktop = 0x3a6ea5, paper = 0xffffff, ink = 0x202020;
constexpr std::uint32_t term_paper = 0x101010, term_ink = 0xc0c0c0;
constexpr int doc_x = 200, doc_y = 100, doc_w = 1200, doc_h = 800;
constexpr int text_x = doc_x + 20, text_y = doc_y + 50, columns = 140, rows = 45;
constexpr int term_x = 1410, term_y = 500, term_w = 500, term_h = 400;
constexpr int term_columns = 60, term_rows = 23;

// The desktop as it stands between window switches: the document (with its page) in front of
// the terminal.
void draw_desktop(screen* s, std::uint32_t page)
{
    s->fill(0, 0, screen_w, screen_h, desktop);
    s->fill(0, screen_h - 40, screen_w, 40, 0x202830);
    s->fill(term_x, term_y, term_w, term_h, term_paper);
    s->fill(term_x, term_y, term_w, 24, 0x505050);
    s->text(term_x + 8, term_y + 30, term_columns, term_rows, page * 7 + 3, term_ink, term_paper);
    s->fill(doc_x, doc_y, doc_w, doc_h, paper);
    s->fill(doc_x, doc_y, doc_w, 30, 0x4060a0);
    s->text(text_x, text_y, columns, rows - 5, page, ink, paper);
}

// A browser over the whole screen: a page of text in columns and a picture.
void draw_browser(screen* s, std::uint32_t seed)
{
    s->fill(0, 0, screen_w, screen_h - 40, 0xf4f4f4);
    s->fill(0, 0, screen_w, 80, 0xdcdcdc);
    s->text(40, 20, 120, 2, seed, ink, 0xdcdcdc);
    s->text(100, 120, 100, 55, seed + 1, ink, 0xf4f4f4);
    random_bits r{seed + 99ull};
    for (int y = 200; y < 600; ++y)
        for (int x = 1000; x < 1700; ++x)
            s->at(x, y) =
                ((static_cast<std::uint32_t>(x * 3 + y) & 0xff) << 16 |
                 (static_cast<std::uint32_t>(y * 2) & 0xff) << 8 | (next_random(&r) & 0x1f)) +
                0x202020;
}

int write_recording(const char* path, std::uint32_t seconds)
{
    recording f;
    f.out = std::fopen(path, "wb");
    if (f.out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::fputs("FBS 001.001\n", f.out);
    f.block("RFB 003.003\n", 0);
    std::string security;
    put_be32(&security, 1);
    f.block(security, 0);
    std::string init;
    put_be16(&init, screen_w);
    put_be16(&init, screen_h);
    init += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
    const std::string name = "office";
    put_be32(&init, static_cast<std::uint32_t>(name.size()));
    f.block(init + name, 0);

    std::uint32_t page = 1;
    draw_desktop(&f.s, page);
    f.paint(0, 0, screen_w, screen_h);
    f.send(0);

    random_bits r;
    const std::uint32_t end_ms = seconds * 1000;
    std::uint32_t ms = 500;
    int column = 0;
    int row = rows - 5;
    std::uint32_t next_clock = 1000, next_switch = 60000, next_term = 20000;
    while (ms < end_ms) {
        const std::uint32_t due = std::min({ms, next_clock, next_switch, next_term});
        if (due >= end_ms)
            break;
        if (due == next_clock) {
            f.s.fill(screen_w - 80, screen_h - 28, 64, 16, 0x202830);
            for (int i = 0; i < 5; ++i)
                f.s.glyph(screen_w - 76 + i * 12, screen_h - 28, next_clock / 1000 * 5 + i,
                          0xffffff, 0x202830);
            f.paint(screen_w - 80, screen_h - 28, 64, 16);
            f.send(next_clock);
            next_clock += 1000;
            continue;
        }
        const bool quiet = due % 180000 >= 120000; // the third minute of every three
        if (due == next_switch) {
            if (!quiet) {
                // A browser over the whole screen, back to the desktop (a new page) 10 s later.
                draw_browser(&f.s, next_switch);
                f.paint(0, 0, screen_w, screen_h);
                f.send(next_switch);
                draw_desktop(&f.s, ++page);
                f.paint(0, 0, screen_w, screen_h);
                f.send(next_switch + 10000);
                row = rows - 5;
                column = 0;
                ms = std::max(ms, next_switch + 10500);
                next_term = std::max(next_term, next_switch + 10500);
            }
            next_switch += 60000;
            continue;
        }
        if (due == next_term) {
            if (!quiet) {
                constexpr int x = term_x + 8, y = term_y + 30, w = term_columns * 8;
                f.copy(x, y, w, (term_rows - 10) * 16, 160);
                f.s.fill(x, y + (term_rows - 10) * 16, w, 160, term_paper);
                f.s.text(x, y + (term_rows - 10) * 16, term_columns, 10, next_term, term_ink,
                         term_paper);
                f.paint(x, y + (term_rows - 10) * 16, w, 160);
                f.send(next_term);
            }
            next_term += 20000;
            continue;
        }
        if (quiet) {
            ms += 180000 - ms % 180000;
            continue;
        }
        const int gx = text_x + column * 8, gy = text_y + row * 16;
        f.s.glyph(gx, gy, next_random(&r), ink, paper);
        f.paint(gx, gy, 8, 16);
        f.send(ms);
        if (++column == columns || next_random(&r) % 50 == 0) {
            column = 0;
            if (++row == rows) {
                // The page scrolls up by one line, and the last is blanked.
                --row;
                f.copy(text_x, text_y, columns * 8, (rows - 1) * 16, 16);
                f.s.fill(text_x, text_y + row * 16, columns * 8, 16, paper);
                f.paint(text_x, text_y + row * 16, columns * 8, 16);
                f.send(ms + 20);
            }
        }
        ms += 120 + next_random(&r) % 280; // 2.5 to 8 characters a second
    }
    f.block("", end_ms);
    if (std::fclose(f.out) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}

// ---- the scripted viewer ----------------------------------------------------------------------

using steady = std::chrono::steady_clock;

double ms_since(steady::time_point t)
{
    return std::chrono::duration<double, std::milli>(steady::now() - t).count();
}

struct viewer {
    int fd = -1;
    std::vector<unsigned char> buffer;
    std::size_t at = 0;
    std::size_t end = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    std::string title;
    bool raw_only = false;

    ~viewer()
    {
        if (fd >= 0)
            close(fd);
    }

    // Waits at most timeout_ms for more bytes; false at the end of the stream or a time-out.
    bool fill(int timeout_ms)
    {
        if (at == end)
            at = end = 0;
        if (buffer.size() - end < 65536)
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, end + (1 << 20)));
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        const ssize_t n = recv(fd, buffer.data() + end, buffer.size() - end, 0);
        if (n <= 0)
            return false;
        end += static_cast<std::size_t>(n);
        return true;
    }
    bool need(std::size_t n, int timeout_ms = 10000)
    {
        while (end - at < n)
            if (!fill(timeout_ms))
                return false;
        return true;
    }
    std::uint32_t number(int n)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | buffer[at++];
        return v;
    }
    bool skip(std::size_t n)
    {
        while (n > 0) {
            if (at == end && !fill(10000))
                return false;
            const std::size_t k = std::min(n, end - at);
            at += k;
            n -= k;
        }
        return true;
    }
    bool send(const std::string& b) const
    {
        return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    void request(bool incremental) const
    {
        std::string m(1, '\3');
        m.push_back(incremental ? 1 : 0);
        put_be32(&m, 0);
        put_be16(&m, w);
        put_be16(&m, h);
        send(m);
    }
    void key(std::uint32_t keysym, bool down) const
    {
        std::string m(1, '\4');
        m.push_back(down ? 1 : 0);
        m.append(2, '\0');
        put_be32(&m, keysym);
        send(m);
    }
};

bool connect_viewer(viewer* v, int port, bool raw_only)
{
    v->raw_only = raw_only;
    for (int attempt = 0; attempt < 500 && v->fd < 0; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            v->fd = fd;
            break;
        }
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (v->fd < 0)
        return false;
    const int one = 1;
    setsockopt(v->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!v->need(12) || !v->send("RFB 003.003\n"))
        return false;
    v->at += 12;
    if (!v->need(4) || v->number(4) != 1 || !v->send(std::string(1, '\1')) || !v->need(24))
        return false;
    v->w = static_cast<std::uint16_t>(v->number(2));
    v->h = static_cast<std::uint16_t>(v->number(2));
    v->at += 16;
    const std::uint32_t name = v->number(4);
    if (!v->skip(name))
        return false;
    // As TigerVNC's viewer announces them, but for JPEG and the compression levels.
    std::vector<std::int32_t> encodings = {7, 16, 1, 0, -223, -224, -307, -308};
    if (raw_only)
        encodings = {0};
    std::string m("\2\0", 2);
    put_be16(&m, static_cast<std::uint32_t>(encodings.size()));
    for (const std::int32_t e : encodings)
        put_be32(&m, static_cast<std::uint32_t>(e));
    v->send(m);
    v->request(false);
    return true;
}

// Tight's compact length.
bool tight_length(viewer* v, std::size_t* n)
{
    *n = 0;
    for (int i = 0; i < 3; ++i) {
        if (!v->need(1))
            return false;
        const unsigned b = v->buffer[v->at++];
        *n |= static_cast<std::size_t>(i < 2 ? b & 0x7f : b) << (7 * i);
        if (i < 2 && (b & 0x80) == 0)
            break;
    }
    return true;
}

// The data of a Tight rectangle in 24-bit colour (3-byte pixels).
bool skip_tight(viewer* v, std::uint32_t w, std::uint32_t h)
{
    if (!v->need(1))
        return false;
    const unsigned control = v->buffer[v->at++];
    const unsigned kind = control >> 4;
    if (kind == 8)
        return v->skip(3);
    std::size_t n = 0;
    if (kind == 9)
        return tight_length(v, &n) && v->skip(n);
    if (kind > 9)
        return false;
    std::size_t bytes = std::size_t{w} * h * 3;
    if ((kind & 4) != 0) {
        if (!v->need(1))
            return false;
        const unsigned filter = v->buffer[v->at++];
        if (filter == 1) {
            if (!v->need(1))
                return false;
            const unsigned colours = v->buffer[v->at++] + 1u;
            if (!v->skip(colours * 3))
                return false;
            bytes = colours <= 2 ? (w + 7) / 8 * std::size_t{h} : std::size_t{w} * h;
        }
    }
    if (bytes < 12)
        return v->skip(bytes);
    return tight_length(v, &n) && v->skip(n);
}

// One server message. *covered: the pixels of the update's Raw and Tight rectangles, those a
// jump's screen is sent in (the recording holds neither).
bool take_message(viewer* v, std::uint64_t* covered, int timeout_ms)
{
    *covered = 0;
    if (!v->need(1, timeout_ms))
        return false;
    const unsigned type = v->buffer[v->at];
    if (type == 2) { // Bell
        ++v->at;
        return true;
    }
    if (type == 3) {
        if (!v->need(8))
            return false;
        v->at += 4;
        return v->skip(v->number(4));
    }
    if (type != 0 || !v->need(4))
        return false;
    v->at += 2;
    const std::uint32_t count = v->number(2);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!v->need(12))
            return false;
        v->at += 4;
        const std::uint32_t w = v->number(2);
        const std::uint32_t h = v->number(2);
        const auto encoding = static_cast<std::int32_t>(v->number(4));
        bool ok = true;
        switch (encoding) {
        case 0:
            *covered += std::uint64_t{w} * h;
            ok = v->skip(std::size_t{w} * h * 4);
            break;
        case 1:
            ok = v->skip(4);
            break;
        case 7:
            *covered += std::uint64_t{w} * h;
            ok = skip_tight(v, w, h);
            break;
        case 16:
            ok = v->need(4) && v->skip(v->number(4));
            break;
        case -223:
            v->w = static_cast<std::uint16_t>(w);
            v->h = static_cast<std::uint16_t>(h);
            break;
        case -224:
            i = count;
            break;
        case -307:
            ok = v->need(4);
            if (ok) {
                const std::uint32_t n = v->number(4);
                ok = v->need(n);
                if (ok) {
                    v->title.assign(reinterpret_cast<const char*>(&v->buffer[v->at]), n);
                    v->at += n;
                }
            }
            break;
        case -308:
            ok = v->need(4);
            if (ok) {
                const std::uint32_t screens = v->number(1);
                v->at += 3;
                ok = v->skip(std::size_t{screens} * 16);
            }
            break;
        default:
            std::fprintf(stderr, "viewer: encoding %d not expected\n", encoding);
            return false;
        }
        if (!ok)
            return false;
    }
    v->request(true);
    return true;
}

// Peak memory of a process, sampled as it runs.
struct memory_watch {
    int pid = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> peak_anon{0};
    std::thread thread;

    static long field(const std::string& status, const char* name)
    {
        const std::size_t at = status.find(name);
        return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(name));
    }
    std::string status() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void start()
    {
        thread = std::thread([this] {
            while (!stop) {
                const long anon = field(status(), "RssAnon:");
                peak_anon = std::max(peak_anon.load(), anon);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // The kernel's own peak of the whole resident set, and the sampled anonymous peak.
    void finish(long* hwm, long* anon)
    {
        *hwm = field(status(), "VmHWM:");
        stop = true;
        thread.join();
        *anon = peak_anon;
    }
};

// Reads messages for ms milliseconds.
bool watch_for(viewer* v, double ms)
{
    const auto start = steady::now();
    std::uint64_t covered = 0;
    while (ms_since(start) < ms) {
        const int left = static_cast<int>(ms - ms_since(start)) + 1;
        if (v->end - v->at == 0 && !v->fill(left))
            continue;
        if (!take_message(v, &covered, 10000))
            return false;
    }
    return true;
}

constexpr std::uint32_t shift = 0xffe1;

// One press of the plan: a digit, h (Home), l and r (Left and Right), L and R (with Shift).
bool press(const viewer& v, char c)
{
    std::uint32_t key = 0;
    bool shifted = false;
    switch (c) {
    case 'h':
        key = 0xff50;
        break;
    case 'L':
        shifted = true;
        [[fallthrough]];
    case 'l':
        key = 0xff51;
        break;
    case 'R':
        shifted = true;
        [[fallthrough]];
    case 'r':
        key = 0xff53;
        break;
    default:
        if (c < '0' || c > '9')
            return false;
        key = static_cast<std::uint32_t>(c);
    }
    if (shifted)
        v.key(shift, true);
    v.key(key, true);
    v.key(key, false);
    if (shifted)
        v.key(shift, false);
    return true;
}

constexpr double first_wait_ms = 1500;
constexpr double press_gap_ms = 2000;

int jumps(int port, int pid, const std::string& plan)
{
    memory_watch memory;
    memory.pid = pid;
    memory.start();
    viewer v;
    if (!connect_viewer(&v, port, false) || !watch_for(&v, first_wait_ms)) {
        std::fputs("viewer: the playback did not start\n", stderr);
        return 1;
    }
    int status = 0;
    const bool idle = !plan.empty() && plan[0] == '-';
    for (const char c : idle ? std::string() : plan) {
        const auto start = steady::now();
        if (!press(v, c))
            return 1;
        std::uint64_t covered = 0;
        while (covered < std::uint64_t{v.w} * v.h)
            if (!take_message(&v, &covered, 10000)) {
                std::fprintf(stderr, "viewer: no screen after key %c\n", c);
                return 1;
            }
        const double took = ms_since(start);
        if (!watch_for(&v, press_gap_ms - took)) {
            status = 1;
            break;
        }
        // The title is sent at most once a second: by now it shows where the jump went.
        std::printf("key %c: %.1f ms (%s)\n", c, took, v.title.c_str());
        std::fflush(stdout);
    }
    if (idle && !watch_for(&v, press_gap_ms * static_cast<double>(plan.size() - 1)))
        status = 1;
    long hwm = 0, anon = 0;
    memory.finish(&hwm, &anon);
    std::printf("memory %ld KiB peak resident, %ld KiB peak anonymous\n", hwm, anon);
    return status;
}

int watch(int port, int count, bool raw_only)
{
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    std::atomic<std::uint64_t> updates{0};
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            viewer v;
            if (!connect_viewer(&v, port, raw_only)) {
                ++failed;
                return;
            }
            std::uint64_t covered = 0;
            while (take_message(&v, &covered, 30000))
                ++updates;
            if (v.at != v.end)
                ++failed;
        });
    for (std::thread& t : threads)
        t.join();
    std::printf("messages %llu\n", static_cast<unsigned long long>(updates.load()));
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "recording") == 0)
        return write_recording(argv[2], static_cast<std::uint32_t>(std::atol(argv[3])));
    if (argc == 5 && std::strcmp(argv[1], "jumps") == 0)
        return jumps(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "watch") == 0)
        return watch(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]) != 0);
    std::fputs("usage: playback_seek_tool recording PATH SECONDS\n"
               "       playback_seek_tool jumps PORT PID PLAN\n"
               "       playback_seek_tool watch PORT COUNT RAW\n",
               stderr);
    return 1;
}
