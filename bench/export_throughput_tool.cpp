// Helper of export_throughput.sh: writes an idle recording, and is the plain writer that the
// export is measured against, putting the same frame bytes on standard output.
//
//   export_throughput_tool recording PATH WIDTH HEIGHT END_MS
//   export_throughput_tool frames WIDTH HEIGHT COUNT
#include "bench_bytes.h"
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

void put_block(std::string* f, const std::string& data, std::uint32_t ms)
{
    put_be32(f, static_cast<std::uint32_t>(data.size()));
    *f += data;
    f->append((4 - data.size() % 4) % 4, '\0');
    put_be32(f, ms);
}

// The pixel value of (x, y): a pattern, so that the frames are not all zero bytes.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y)
{
    return ((x * 7 + y * 3) & 0xff) | ((x ^ y) & 0xff) << 8 | ((x + y) & 0xff) << 16;
}

int write_recording(const char* path, std::uint32_t w, std::uint32_t h, std::uint32_t end_ms)
{
    std::string f = "FBS 001.001\n";
    put_block(&f, "RFB 003.003\n", 0);
    std::string security;
    put_be32(&security, 1);
    put_block(&f, security, 0);
    std::string init;
    put_be16(&init, w);
    put_be16(&init, h);
    init += std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16);
    put_be32(&init, 0);
    put_block(&f, init, 0);
    // One full-screen Raw update, cut into blocks as the recorder writes them.
    std::string update("\0\0", 2);
    put_be16(&update, 1);
    put_be16(&update, 0);
    put_be16(&update, 0);
    put_be16(&update, w);
    put_be16(&update, h);
    put_be32(&update, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t v = pattern(x, y);
            for (int b = 0; b < 4; ++b)
                update.push_back(static_cast<char>(v >> (8 * b)));
        }
    for (std::size_t at = 0; at < update.size(); at += 65535)
        put_block(&f, update.substr(at, 65535), 0);
    put_block(&f, "", end_ms);
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        perror(path);
        return 1;
    }
    std::fwrite(f.data(), 1, f.size(), out);
    if (std::fclose(out) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}

int write_frames(std::uint32_t w, std::uint32_t h, long count)
{
    std::string frame = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t v = pattern(x, y);
            frame.push_back(static_cast<char>(v >> 16));
            frame.push_back(static_cast<char>(v >> 8));
            frame.push_back(static_cast<char>(v));
        }
    for (long i = 0; i < count; ++i) {
        const char* p = frame.data();
        std::size_t left = frame.size();
        while (left > 0) {
            const ssize_t n = write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                perror("write");
                return 1;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "recording") == 0)
        return write_recording(argv[2], static_cast<std::uint32_t>(std::atol(argv[3])),
                               static_cast<std::uint32_t>(std::atol(argv[4])),
                               static_cast<std::uint32_t>(std::atol(argv[5])));
    if (argc == 5 && std::strcmp(argv[1], "frames") == 0)
        return write_frames(static_cast<std::uint32_t>(std::atol(argv[2])),
                            static_cast<std::uint32_t>(std::atol(argv[3])), std::atol(argv[4]));
    std::fputs("usage: export_throughput_tool recording PATH WIDTH HEIGHT END_MS\n"
               "       export_throughput_tool frames WIDTH HEIGHT COUNT\n",
               stderr);
    return 1;
}
