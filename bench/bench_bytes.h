// Big-endian fields for the recordings that the benchmarks build in memory.
#pragma once

#include <cstdint>
#include <string>

inline void put_be16(std::string* s, std::uint32_t v)
{
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}

inline void put_be32(std::string* s, std::uint32_t v)
{
    put_be16(s, v >> 16);
    put_be16(s, v & 0xffff);
}
