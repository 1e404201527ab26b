// The zlib inflate stream of a decoder, one record per stream.
#include "decode/decode.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>

inflate_stream::~inflate_stream()
{
    if (z != nullptr) {
        const int saved = errno; // a perror() may follow
        inflateEnd(z);
        std::free(z);
        errno = saved;
    }
}

z_stream_s* inflate_stream_of(inflate_stream* s)
{
    if (s->z == nullptr) {
        auto* z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
        if (z == nullptr)
            return nullptr;
        if (inflateInit(z) != Z_OK) {
            std::free(z);
            return nullptr;
        }
        s->z = z;
    }
    return s->z;
}

void inflate_stream_reset(inflate_stream* s)
{
    if (s->z != nullptr)
        inflateReset(s->z);
}
