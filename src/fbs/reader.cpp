#include "fbs/fbs.h"
#include "io/io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace
{

std::uint32_t load_u32_be(const unsigned char* b)
{
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
           std::uint32_t{b[3]};
}

} // namespace

namespace
{

// Room reserved for a growing file: address space only, as the pages past its end are never
// touched.
constexpr std::size_t growth_room = std::size_t{1} << (sizeof(std::size_t) >= 8 ? 40 : 30);

int open_mapped(const char* path, fbs_reader* reader, bool growing)
{
    *reader = fbs_reader{};
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        return -1;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0) {
        perror(path);
        close(fd);
        return -1;
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    // An empty file cannot be mapped: mmap refuses a zero length, and that is its report. A
    // growing file is mapped shared, so that what is appended shows through the same pages.
    const std::size_t mapped = growing ? std::max(length, growth_room) : length;
    void* map = mmap(nullptr, mapped, PROT_READ, growing ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        perror("Couldn't map input file");
        close(fd);
        return -1;
    }
    if (growing) {
        reader->grow_fd = fd;
        reader->reserved = mapped;
    } else {
        close(fd);
    }
    reader->map = static_cast<const unsigned char*>(map);
    reader->map_length = length;
    // A file of 8 to 11 bytes has the signature but no whole header: it is refused like a wrong
    // header rather than read past its end for the minor digit.
    if (length < fbs_header_size || std::memcmp(reader->map, "FBS 001.", 8) != 0) {
        std::fprintf(stderr, "%s: Incorrect FBS version\n", path);
        fbs_close(reader);
        return -1;
    }
    reader->minor_version = reader->map[10] - '0';
    reader->next_block = reader->map + fbs_header_size;
    next_packet(reader);
    return 0;
}

} // namespace

int fbs_open(const char* path, fbs_reader* reader)
{
    return open_mapped(path, reader, false);
}

int fbs_open_growing(const char* path, fbs_reader* reader)
{
    return open_mapped(path, reader, true);
}

bool fbs_grow(fbs_reader* reader)
{
    struct stat st {
    };
    if (reader->grow_fd < 0 || fstat(reader->grow_fd, &st) != 0)
        return false;
    const auto length = std::min(static_cast<std::size_t>(st.st_size), reader->reserved);
    if (length <= reader->map_length)
        return false;
    reader->map_length = length;
    if (reader->block_left == 0 && !reader->closed)
        next_packet(reader);
    return true;
}

void next_packet(fbs_reader* reader)
{
    const auto offset = static_cast<std::size_t>(reader->next_block - reader->map);
    const std::size_t rest = reader->map_length - offset;
    if (rest < 8) {
        reader->block_left = 0;
        return;
    }
    const std::uint32_t length = load_u32_be(reader->next_block);
    const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
    if (rest - 8 < padded) {
        reader->block_left = 0;
        return;
    }
    reader->block_time = load_u32_be(reader->next_block + 4 + padded);
    reader->block_data = reader->next_block + 4;
    reader->block_left = length;
    reader->closed = length == 0;
    reader->next_block += 8 + padded;
    if (verbosity >= 3)
        std::fprintf(stderr, "next_packet(): offset=%d len=%d ms=%ld\n",
                     static_cast<int>(reader->block_data - reader->map), static_cast<int>(length),
                     static_cast<long>(reader->block_time));
}

std::size_t fbs_peek(const fbs_reader& reader, unsigned char* destination, std::size_t n)
{
    std::size_t got = 0;
    const unsigned char* data = reader.block_data;
    std::size_t left = reader.block_left;
    const unsigned char* next = reader.next_block;
    while (got < n && left != 0) {
        const std::size_t take = std::min(left, n - got);
        std::memcpy(destination + got, data, take);
        got += take;
        if (got == n)
            break;
        // The walk of next_packet, without its trace: the next whole block, or the end.
        const auto rest = reader.map_length - static_cast<std::size_t>(next - reader.map);
        if (rest < 8)
            break;
        const std::uint32_t length = load_u32_be(next);
        const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
        if (rest - 8 < padded)
            break;
        data = next + 4;
        left = length;
        next += 8 + padded;
    }
    return got;
}

void fbs_read_across(fbs_reader* reader, unsigned char* destination, std::size_t n)
{
    while (reader->block_left != 0 && reader->block_left <= n) {
        const std::size_t take = reader->block_left;
        if (destination != nullptr) {
            std::memcpy(destination, reader->block_data, take);
            destination += take;
        }
        n -= take;
        next_packet(reader);
    }
    if (n == 0)
        return;
    if (reader->block_left == 0) {
        if (destination != nullptr)
            std::memset(destination, 0, n);
        reader->overrun += n;
        return;
    }
    if (destination != nullptr)
        std::memcpy(destination, reader->block_data, n);
    reader->block_data += n;
    reader->block_left -= n;
}

void fbs_close(fbs_reader* reader)
{
    if (reader->map != nullptr)
        munmap(const_cast<unsigned char*>(reader->map),
               reader->reserved != 0 ? reader->reserved : reader->map_length);
    if (reader->grow_fd >= 0)
        close(reader->grow_fd);
    reader->grow_fd = -1;
    reader->reserved = 0;
    // Leave the reader at the end of an empty stream, so that a stray read or next_packet after
    // the close touches nothing.
    reader->map = nullptr;
    reader->map_length = 0;
    reader->next_block = nullptr;
    reader->block_data = nullptr;
    reader->block_left = 0;
}
