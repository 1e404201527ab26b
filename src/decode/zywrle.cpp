// ZYWRLE's inverse transform. The server turned each raw tile's colours into luma and two colour
// differences (the reversible colour transform of JPEG 2000), ran a piecewise-linear Haar
// wavelet over them and quantised the coefficients; the tile then went out as a ZRLE tile of
// coefficients packed into pixel values. Undoing it needs exactly the server's integer steps.
#include "decode/decode.h"

#include <algorithm>

namespace
{

// The three 8-bit channels a pixel value gives the transform. The server reads 16-bit pixels as
// 5-6-5 bits (5-5-5 when green has 5 bits) from the top, 32-bit ones as the bytes of 0x00RRGGBB,
// whatever the format's shifts: the transform only has to be undone the same way.
struct channel_layout {
    int kind = 32; // 15, 16 or 32
};

channel_layout layout_of(const pixel_format& f)
{
    channel_layout l;
    if (f.bytes_per_pixel == 2)
        l.kind = f.green_max > 31 ? 16 : 15;
    return l;
}

void load_channels(std::uint32_t v, channel_layout l, int* a, int* b, int* c)
{
    const std::uint32_t hi = (v >> 8) & 0xff;
    const std::uint32_t lo = v & 0xff;
    switch (l.kind) {
    case 16:
        *a = static_cast<int>(hi & 0xf8);
        *b = static_cast<int>(((hi << 5) | (lo >> 3)) & 0xfc);
        *c = static_cast<int>((lo << 3) & 0xf8);
        break;
    case 15:
        *a = static_cast<int>((hi << 1) & 0xf8);
        *b = static_cast<int>(((hi << 6) | (lo >> 2)) & 0xf8);
        *c = static_cast<int>((lo << 3) & 0xf8);
        break;
    default:
        *a = static_cast<int>((v >> 16) & 0xff);
        *b = static_cast<int>((v >> 8) & 0xff);
        *c = static_cast<int>(v & 0xff);
        break;
    }
}

// The inverse of load_channels; a 32-bit value keeps its top byte from old.
std::uint32_t store_channels(int a, int b, int c, channel_layout l, std::uint32_t old)
{
    const auto ua = static_cast<std::uint32_t>(a);
    const auto ub = static_cast<std::uint32_t>(b);
    const auto uc = static_cast<std::uint32_t>(c);
    switch (l.kind) {
    case 16: {
        const std::uint32_t hi = (ua & 0xf8) | ((ub & 0xfc) >> 5);
        const std::uint32_t lo = (((uc & 0xf8) >> 3) | ((ub & 0xfc) << 3)) & 0xff;
        return hi << 8 | lo;
    }
    case 15: {
        const std::uint32_t hi = ((ua & 0xf8) >> 1) | ((ub & 0xf8) >> 6);
        const std::uint32_t lo = (((uc & 0xf8) >> 3) | ((ub & 0xf8) << 2)) & 0xff;
        return hi << 8 | lo;
    }
    default:
        return (old & 0xff000000u) | (ua & 0xff) << 16 | (ub & 0xff) << 8 | (uc & 0xff);
    }
}

// A coefficient is three signed bytes, kept in an int as the server keeps them: byte 2 holds the
// first channel, byte 1 the second, byte 0 the third.
inline int coefficient_byte(int v, int i)
{
    return static_cast<signed char>(static_cast<unsigned char>((v >> (8 * i)) & 0xff));
}

inline int with_byte(int v, int i, int b)
{
    const auto u = static_cast<std::uint32_t>(v);
    const std::uint32_t mask = 0xffu << (8 * i);
    return static_cast<int>((u & ~mask) | ((static_cast<std::uint32_t>(b) & 0xff) << (8 * i)));
}

int pack_coefficient(int a, int b, int c)
{
    return with_byte(with_byte(with_byte(0, 2, a), 1, b), 0, c);
}

// The piecewise-linear Haar step on one pair of signed bytes; it is its own inverse.
void haar(int* x0, int* x1)
{
    int a = *x0;
    int b = *x1;
    const int a_in = a;
    const int b_in = b;
    if ((a ^ b) & 0x80) {
        b += a;
        if (((b ^ b_in) & 0x80) == 0)
            a -= b;
    } else {
        a -= b;
        if (((a ^ a_in) & 0x80) == 0)
            b += a;
    }
    *x0 = static_cast<signed char>(static_cast<unsigned char>(b & 0xff));
    *x1 = static_cast<signed char>(static_cast<unsigned char>(a & 0xff));
}

// One level of the transform along a line of size entries, skip apart: pairs 2^level apart,
// every 2^(level+1) entries, all three bytes of each.
void wavelet_level(int* data, int size, int level, int skip)
{
    const int pairs = size >> (level + 1);
    const int step = (2 << level) * skip;
    const int offset = (1 << level) * skip;
    for (int k = 0; k < pairs; ++k) {
        int* p0 = data + k * step;
        int* p1 = p0 + offset;
        for (int i = 0; i < 3; ++i) {
            int a = coefficient_byte(*p0, i);
            int b = coefficient_byte(*p1, i);
            haar(&a, &b);
            *p0 = with_byte(*p0, i, a);
            *p1 = with_byte(*p1, i, b);
        }
    }
}

void inverse_wavelet(int* c, int width, int height, int levels)
{
    for (int l = levels - 1; l >= 0; --l) {
        for (int col = 0; col < width; col += 1 << l)
            wavelet_level(c + col, height, l, width);
        for (int row = 0; row < height; row += 1 << l)
            wavelet_level(c + row * width, width, l, 1);
    }
}

int clamp_byte(int v)
{
    return std::clamp(v, 0, 255);
}

} // namespace

void zywrle_synthesize(std::uint32_t* values, int w, int h, int level, const pixel_format& f,
                       std::vector<int>* coefficients)
{
    // The transform covers the largest part of the tile whose sides are multiples of 2^level;
    // the pixels right of it and below it are sent as they are.
    const int aw = w & ~((1 << level) - 1);
    const int ah = h & ~((1 << level) - 1);
    if (aw == 0 || ah == 0)
        return;
    const channel_layout layout = layout_of(f);
    const auto count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const auto aligned = static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah);
    coefficients->assign(count, 0);
    int* c = coefficients->data();

    // The pixel values run through the sub-bands level by level, each sub-band row by row: the
    // diagonal, vertical and horizontal details, and after the last level its averages.
    std::size_t next = 0;
    for (int l = 0; l < level; ++l) {
        const int s = 2 << l;
        for (int band = 3; band >= 0; --band) {
            if (band == 0 && l != level - 1)
                continue;
            const int col0 = (band & 1) ? s / 2 : 0;
            const int row0 = (band & 2) ? s / 2 : 0;
            for (int row = row0; row < ah; row += s)
                for (int col = col0; col < aw; col += s) {
                    int a, b, cc;
                    load_channels(values[next++], layout, &a, &b, &cc);
                    c[row * aw + col] = pack_coefficient(a, b, cc);
                }
        }
    }
    // Then the edge pixels, unchanged: the strip on the right, the strip below, the corner.
    std::uint32_t* edge = reinterpret_cast<std::uint32_t*>(c + aligned);
    for (std::size_t i = aligned; i < count; ++i)
        edge[i - aligned] = values[next++];

    inverse_wavelet(c, aw, ah, level);

    for (int row = 0; row < ah; ++row)
        for (int col = 0; col < aw; ++col) {
            const int v = c[row * aw + col];
            // Luma in byte 1, the colour differences in bytes 0 and 2, each halved by the server.
            const int luma = coefficient_byte(v, 1) + 128;
            const int u = coefficient_byte(v, 0) * 2;
            const int d = coefficient_byte(v, 2) * 2;
            const int g = luma - ((u + d) >> 2);
            std::uint32_t* out = values + row * w + col;
            *out =
                store_channels(clamp_byte(d + g), clamp_byte(g), clamp_byte(u + g), layout, *out);
        }
    std::size_t e = 0;
    for (int row = 0; row < ah; ++row)
        for (int col = aw; col < w; ++col)
            values[row * w + col] = edge[e++];
    for (int row = ah; row < h; ++row)
        for (int col = 0; col < aw; ++col)
            values[row * w + col] = edge[e++];
    for (int row = ah; row < h; ++row)
        for (int col = aw; col < w; ++col)
            values[row * w + col] = edge[e++];
}
