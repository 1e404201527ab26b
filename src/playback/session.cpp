#include "playback/playback.h"

#include <cstdio>

int play_files(const char* const*, int, client_endpoint, std::uint32_t, std::uint32_t, bool)
{
    std::fputs("playback is not available yet\n", stderr);
    return 1;
}
