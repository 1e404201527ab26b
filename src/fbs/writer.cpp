#include "fbs/fbs.h"

bool write_u32_be(std::FILE* stream, std::uint32_t value)
{
    unsigned char b[4];
    store_u32_be(b, value);
    return std::fwrite(b, 1, 4, stream) == 4;
}

bool write_u16_be(std::FILE* stream, std::uint32_t value)
{
    unsigned char b[2];
    store_u16_be(b, value);
    return std::fwrite(b, 1, 2, stream) == 2;
}

bool write_block_start(std::FILE* stream, std::size_t length)
{
    return write_u32_be(stream, static_cast<std::uint32_t>(length));
}

bool write_block_end(std::FILE* stream, std::size_t length, long seconds, long microseconds)
{
    static constexpr unsigned char zeros[3] = {0, 0, 0};
    const std::size_t padding = (4 - length % 4) % 4;
    bool ok = true;
    if (padding > 0)
        ok = std::fwrite(zeros, 1, padding, stream) == padding;
    return write_u32_be(stream, block_timestamp(seconds, microseconds)) && ok;
}

bool write_block(std::FILE* stream, const void* data, std::size_t length, long seconds,
                 long microseconds)
{
    bool ok = write_block_start(stream, length);
    if (length > 0)
        ok = std::fwrite(data, 1, length, stream) == length && ok;
    return write_block_end(stream, length, seconds, microseconds) && ok;
}
