#include "fbs/fbs.h"
#include "io/io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

fbs_mapping::~fbs_mapping()
{
    if (data != nullptr) {
        const int saved = errno; // a perror() may follow
        munmap(const_cast<unsigned char*>(data), length);
        errno = saved;
    }
}

bool fbs_map(const char* path, fbs_mapping* mapping, bool quiet)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        if (!quiet)
            perror(path);
        return false;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0) {
        if (!quiet)
            perror(path);
        close(fd);
        return false;
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    // An empty file cannot be mapped: mmap refuses a zero length, and that is its report.
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        if (!quiet)
            perror("Couldn't map input file");
        close(fd);
        return false;
    }
    close(fd);
    mapping->data = static_cast<const unsigned char*>(map);
    mapping->length = length;
    return true;
}

bool fbs_has_header(const fbs_mapping& mapping)
{
    // A file of 8 to 11 bytes has the signature but no whole header: it is refused like a wrong
    // header rather than read past its end for the minor digit.
    return mapping.length >= fbs_header_size && std::memcmp(mapping.data, "FBS 001.", 8) == 0;
}

int fbs_start(const char* path, const fbs_mapping& mapping, fbs_reader* reader, bool trace)
{
    *reader = fbs_reader{};
    reader->trace = trace;
    if (!fbs_has_header(mapping)) {
        std::fprintf(stderr, "%s: Incorrect FBS version\n", path);
        return -1;
    }
    reader->map = mapping.data;
    reader->map_length = mapping.length;
    reader->minor_version = reader->map[10] - '0';
    reader->next_block = reader->map + fbs_header_size;
    next_packet(reader);
    return 0;
}

int fbs_open(const char* path, fbs_reader* reader)
{
    *reader = fbs_reader{};
    auto* mapping = new fbs_mapping;
    if (!fbs_map(path, mapping, false) || fbs_start(path, *mapping, reader) != 0) {
        delete mapping;
        *reader = fbs_reader{};
        return -1;
    }
    reader->owner = mapping;
    return 0;
}

void next_packet(fbs_reader* reader)
{
    const fbs_block b = fbs_block_at(reader->map, reader->map_length,
                                     static_cast<std::size_t>(reader->next_block - reader->map));
    if (!b.whole) {
        // What was left of the block is passed over with it.
        reader->block_start += reader->block_length;
        reader->block_length = 0;
        reader->block_left = 0;
        return;
    }
    reader->block_start += reader->block_length;
    reader->block_length = b.length;
    reader->block_time = b.time;
    reader->block_data = reader->map + b.data;
    reader->block_left = b.length;
    reader->closed = b.length == 0;
    reader->next_block = reader->map + b.next;
    if (reader->trace && verbosity >= 3)
        std::fprintf(stderr, "next_packet(): offset=%d len=%d ms=%ld\n", static_cast<int>(b.data),
                     static_cast<int>(b.length), static_cast<long>(reader->block_time));
}

std::size_t fbs_peek(const fbs_reader& reader, unsigned char* destination, std::size_t n)
{
    std::size_t got = 0;
    const unsigned char* data = reader.block_data;
    std::size_t left = reader.block_left;
    std::size_t next = static_cast<std::size_t>(reader.next_block - reader.map);
    while (got < n && left != 0) {
        const std::size_t take = std::min(left, n - got);
        std::memcpy(destination + got, data, take);
        got += take;
        if (got == n)
            break;
        const fbs_block b = fbs_block_at(reader.map, reader.map_length, next);
        if (!b.whole)
            break;
        data = reader.map + b.data;
        left = b.length;
        next = b.next;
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
        reader->ran_out = true;
        if (destination != nullptr)
            std::memset(destination, 0, n);
        return;
    }
    if (destination != nullptr)
        std::memcpy(destination, reader->block_data, n);
    reader->block_data += n;
    reader->block_left -= n;
}

namespace
{

// Room reserved for a growing file: address space only, as the pages past its end are never
// touched.
constexpr std::size_t growth_room = std::size_t{1} << (sizeof(std::size_t) >= 8 ? 40 : 30);

} // namespace

int fbs_open_growing(const char* path, fbs_reader* reader)
{
    *reader = fbs_reader{};
    const int fd = open(path, O_RDONLY);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(path);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    // Mapped shared, so that what is appended shows through the same pages.
    const std::size_t reserved = std::max(length, growth_room);
    void* map = mmap(nullptr, reserved, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        perror("Couldn't map input file");
        close(fd);
        return -1;
    }
    auto* mapping = new fbs_mapping;
    mapping->data = static_cast<const unsigned char*>(map);
    mapping->length = reserved;
    fbs_mapping shown; // the start looks at the file's present length only
    shown.data = mapping->data;
    shown.length = length;
    const int started = fbs_start(path, shown, reader);
    shown.data = nullptr;
    if (started != 0) {
        delete mapping;
        close(fd);
        *reader = fbs_reader{};
        return -1;
    }
    reader->owner = mapping;
    reader->grow_fd = fd;
    return 0;
}

bool fbs_grow(fbs_reader* reader)
{
    struct stat st {
    };
    if (reader->grow_fd < 0 || reader->owner == nullptr || fstat(reader->grow_fd, &st) != 0)
        return false;
    const auto length = std::min(static_cast<std::size_t>(st.st_size), reader->owner->length);
    if (length <= reader->map_length)
        return false;
    reader->map_length = length;
    if (reader->block_left == 0 && !reader->closed)
        next_packet(reader);
    return true;
}

void fbs_close(fbs_reader* reader)
{
    if (reader->grow_fd >= 0)
        close(reader->grow_fd);
    reader->grow_fd = -1;
    delete reader->owner;
    // Leave the reader at the end of an empty stream, so that a stray read or next_packet after
    // the close touches nothing.
    reader->owner = nullptr;
    reader->map = nullptr;
    reader->map_length = 0;
    reader->next_block = nullptr;
    reader->block_data = nullptr;
    reader->block_left = 0;
}
