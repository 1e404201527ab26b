// The cost of --pointer and of the first pass that finds the largest screen, each against the
// export itself in the same run: a 1920 x 1080 recording of 20 s in which the pointer never
// stops (a position rectangle and a small repaint every 20 ms) under a 32 x 32 cursor with
// alpha, exported into a pipe with and without --pointer. The pass also runs on its hardest
// case, a 1920 x 1080 Hextile recording of raw tiles: it reads every tile's header there, where
// on other encodings it steps over whole rectangles.
//
//   pointer_cost [SECONDS]
#include "bench_bytes.h"
#include "export/export.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

constexpr int screen_w = 1920;
constexpr int screen_h = 1080;

void put_block(std::string* f, const std::string& data, std::uint32_t ms)
{
    put_be32(f, static_cast<std::uint32_t>(data.size()));
    *f += data;
    f->append((4 - data.size() % 4) % 4, '\0');
    put_be32(f, ms);
}

std::string rect(int x, int y, int w, int h, std::int32_t encoding)
{
    std::string s;
    put_be16(&s, static_cast<std::uint32_t>(x));
    put_be16(&s, static_cast<std::uint32_t>(y));
    put_be16(&s, static_cast<std::uint32_t>(w));
    put_be16(&s, static_cast<std::uint32_t>(h));
    put_be32(&s, static_cast<std::uint32_t>(encoding));
    return s;
}

std::string update(int rects)
{
    std::string s("\0\0", 2);
    put_be16(&s, static_cast<std::uint32_t>(rects));
    return s;
}

std::string raw_pixels(int w, int h, std::uint32_t seed)
{
    std::string s;
    s.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s.append({static_cast<char>(seed >> 8), static_cast<char>(seed >> 16),
                  static_cast<char>(seed >> 24), '\0'});
    }
    return s;
}

std::string preamble()
{
    std::string f = "FBS 001.001\n";
    put_block(&f, "RFB 003.003\n", 0);
    std::string security;
    put_be32(&security, 1);
    put_block(&f, security, 0);
    std::string init;
    put_be16(&init, screen_w);
    put_be16(&init, screen_h);
    init += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
    put_be32(&init, 0);
    put_block(&f, init, 0);
    return f;
}

std::string make_recording(int seconds)
{
    std::string f = preamble();
    const std::string full =
        update(1) + rect(0, 0, screen_w, screen_h, 0) + raw_pixels(screen_w, screen_h, 1);
    for (std::size_t at = 0; at < full.size(); at += 65535)
        put_block(&f, full.substr(at, 65535), 0);
    std::string cursor = update(1) + rect(4, 4, 32, 32, -314);
    put_be32(&cursor, 0);
    for (int i = 0; i < 32 * 32; ++i)
        cursor.append({'\x40', '\x40', '\x40', '\x80'});
    put_block(&f, cursor, 5);
    for (int ms = 20; ms < seconds * 1000; ms += 20) {
        const int x = (ms / 2) % (screen_w - 64);
        const int y = (ms / 7) % (screen_h - 64);
        put_block(&f,
                  update(2) + rect(x, y, 16, 16, 0) +
                      raw_pixels(16, 16, static_cast<std::uint32_t>(ms)) + rect(x, y, 0, 0, -232),
                  static_cast<std::uint32_t>(ms));
    }
    put_block(&f, "", static_cast<std::uint32_t>(seconds * 1000));
    return f;
}

// A full screen of raw Hextile tiles every second.
std::string make_hextile_recording(int seconds)
{
    std::string f = preamble();
    for (int s = 0; s < seconds; ++s) {
        std::string u = update(1) + rect(0, 0, screen_w, screen_h, 5);
        for (int ty = 0; ty < screen_h; ty += 16) {
            for (int tx = 0; tx < screen_w; tx += 16) {
                u += '\x01';
                u += raw_pixels(16, std::min(16, screen_h - ty),
                                static_cast<std::uint32_t>(s * 7919 + tx + ty));
            }
        }
        for (std::size_t at = 0; at < u.size(); at += 65535)
            put_block(&f, u.substr(at, 65535), static_cast<std::uint32_t>(s * 1000));
    }
    put_block(&f, "", static_cast<std::uint32_t>(seconds * 1000));
    return f;
}

bool write_recording(char* path, const std::string& bytes)
{
    const int fd = mkstemp(path);
    if (fd < 0) {
        perror("mkstemp");
        return false;
    }
    const bool written =
        write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (!written)
        perror(path);
    close(fd);
    return written;
}

// The CPU time the work takes in this process, user and system: the machine may be shared,
// and the time of the drain is not the export's.
double seconds_of(const auto& work)
{
    timespec start{};
    timespec end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    work();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) +
           static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    char path[] = "/tmp/pointer-cost-XXXXXX";
    char hextile[] = "/tmp/pointer-cost-hextile-XXXXXX";
    // About 8 MB a second of Hextile: ten seconds at most keep the file small.
    if (!write_recording(path, make_recording(seconds)) ||
        !write_recording(hextile, make_hextile_recording(std::min(seconds, 10))))
        return 1;
    // The frames go into a pipe that a child drains, as they go to ffmpeg: /dev/null would
    // take each 6 MB frame for nothing, and leave only the decoding to compare against.
    int ends[2];
    if (pipe(ends) != 0) {
        perror("pipe");
        return 1;
    }
    const pid_t drain = fork();
    if (drain == 0) {
        close(ends[1]);
        static char buffer[1 << 20];
        while (read(ends[0], buffer, sizeof buffer) > 0) {
        }
        _exit(0);
    }
    close(ends[0]);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    const char* files[] = {path};
    const char* hextile_files[] = {hextile};
    export_settings plain;
    plain.all_encodings = true;
    export_settings pointer = plain;
    pointer.pointer = true;
    double without = 1e9;
    double with = 1e9;
    double pass = 1e9;
    double hextile_export = 1e9;
    double hextile_pass = 1e9;
    for (int round = 0; round < 9; ++round) {
        without = std::min(without, seconds_of([&] { export_files(files, 1, plain); }));
        with = std::min(with, seconds_of([&] { export_files(files, 1, pointer); }));
        pass = std::min(pass, seconds_of([&] {
                            std::int64_t w = 0;
                            std::int64_t h = 0;
                            largest_screen(path, plain, &w, &h);
                        }));
        hextile_export =
            std::min(hextile_export, seconds_of([&] { export_files(hextile_files, 1, plain); }));
        hextile_pass = std::min(hextile_pass, seconds_of([&] {
                                    std::int64_t w = 0;
                                    std::int64_t h = 0;
                                    largest_screen(hextile, plain, &w, &h);
                                }));
    }
    dup2(saved, STDOUT_FILENO);
    waitpid(drain, nullptr, 0);
    unlink(hextile);
    if (std::getenv("POINTER_COST_KEEP") == nullptr)
        unlink(path);
    else
        std::fprintf(stderr, "%s\n", path);
    // Both exports make frames of the largest screen, which costs each of them this pass once.
    std::printf("CPU time, the best of 9 rounds each\n");
    std::printf("export without --pointer: %.4f s\n", without);
    std::printf("export with --pointer:    %.4f s (%.3fx; target at most 1.05x)\n", with,
                with / without);
    std::printf("largest-screen pass:      %.4f s (%.3fx the export; target at most 0.1x)\n", pass,
                pass / without);
    std::printf("Hextile export:           %.4f s\n", hextile_export);
    std::printf("its largest-screen pass:  %.4f s (%.3fx the export; target at most 0.1x)\n",
                hextile_pass, hextile_pass / hextile_export);
    return 0;
}
