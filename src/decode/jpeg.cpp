// Tight's JPEG rectangles through one TurboJPEG decompressor a decoder.
#include "decode/decode.h"

#include <turbojpeg.h>

#include <cerrno>

jpeg_decompressor::~jpeg_decompressor()
{
    if (handle != nullptr) {
        const int saved = errno; // a perror() may follow
        tjDestroy(handle);
        errno = saved;
    }
}

bool jpeg_decode(jpeg_decompressor* d, const unsigned char* jpeg, std::size_t length,
                 unsigned char* to, std::int64_t w, std::int64_t h, std::int64_t stride,
                 const char** why)
{
    if (d->handle == nullptr)
        d->handle = tjInitDecompress();
    if (d->handle == nullptr) {
        *why = "no JPEG decompressor";
        return false;
    }
    int jw = 0, jh = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(d->handle, jpeg, length, &jw, &jh, &subsampling, &colourspace) != 0) {
        *why = "bad JPEG header";
        return false;
    }
    if (jw != w || jh != h) {
        *why = "JPEG size differs from the rectangle";
        return false;
    }
    if (tjDecompress2(d->handle, jpeg, length, to, static_cast<int>(w), static_cast<int>(stride),
                      static_cast<int>(h), TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(d->handle) != TJERR_WARNING) {
        *why = "JPEG data does not decode";
        return false;
    }
    return true;
}
