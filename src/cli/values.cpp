#include "cli/values.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace
{

// A decimal number without sign, exponent or white space: "90", "2.5", ".5". strtod alone
// would also take "inf", "0x10" and "1e3", which no user means as a time.
bool parse_plain_decimal(std::string_view text, double* value)
{
    if (text.empty())
        return false;
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (!digit || text.size() > 40)
        return false;
    char buffer[48];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    errno = 0;
    *value = std::strtod(buffer, nullptr);
    return errno == 0 && std::isfinite(*value);
}

bool parse_plain_unsigned(std::string_view text, unsigned long limit, unsigned long* value)
{
    if (text.empty() || text.size() > 9)
        return false;
    unsigned long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > limit)
        return false;
    *value = v;
    return true;
}

struct named_format {
    std::string_view name;
    std::array<unsigned char, pixel_format_size> wire;
};

// Little-endian true colour, as the common viewers ask for it.
constexpr named_format named_formats[] = {
    {"rgb888", {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}},
    {"bgr888", {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16, 0, 0, 0}},
    {"rgb565", {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0}},
    {"bgr565", {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 0, 5, 11, 0, 0, 0}},
    {"bgr233", {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0}},
};

// Splits text at the first separator; the rest goes to *tail.
std::string_view split_at(std::string_view text, char separator, std::string_view* tail)
{
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
        *tail = {};
        return text;
    }
    *tail = text.substr(at + 1);
    return text.substr(0, at);
}

bool parse_triple(std::string_view text, unsigned long limit, unsigned long out[3])
{
    std::string_view rest;
    const std::string_view a = split_at(text, '/', &rest);
    std::string_view rest2;
    const std::string_view b = split_at(rest, '/', &rest2);
    return rest.size() != 0 && rest2.size() != 0 && rest2.find('/') == std::string_view::npos &&
           parse_plain_unsigned(a, limit, &out[0]) && parse_plain_unsigned(b, limit, &out[1]) &&
           parse_plain_unsigned(rest2, limit, &out[2]);
}

} // namespace

bool parse_time_value(const char* text, double* ms)
{
    // "s[.frac]", "m:s[.frac]" or "h:m:s[.frac]"; minutes and seconds after a colon stay below
    // 60 so that a typo such as "1:75" is not read as 2:15.
    std::string_view rest = text;
    std::string_view fields[3];
    int n = 0;
    for (;;) {
        if (n == 3)
            return false;
        const std::size_t at = rest.find(':');
        if (at == std::string_view::npos) {
            fields[n++] = rest;
            break;
        }
        fields[n++] = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    double seconds = 0;
    if (!parse_plain_decimal(fields[n - 1], &seconds))
        return false;
    if (n > 1 && seconds >= 60)
        return false;
    double total = seconds;
    double scale = 60;
    for (int i = n - 2; i >= 0; --i) {
        unsigned long v = 0;
        const unsigned long limit = i == n - 2 && n == 3 ? 59 : 99999999;
        if (!parse_plain_unsigned(fields[i], limit, &v))
            return false;
        total += static_cast<double>(v) * scale;
        scale *= 60;
    }
    *ms = total * 1000.0;
    return std::isfinite(*ms);
}

bool parse_speed_value(const char* text, double* speed)
{
    double v = 0;
    if (!parse_plain_decimal(text, &v) || !(v > 0))
        return false;
    *speed = v;
    return true;
}

bool parse_geometry_value(const char* text, std::uint16_t* width, std::uint16_t* height)
{
    std::string_view rest;
    const std::string_view w = split_at(text, 'x', &rest);
    unsigned long wv = 0;
    unsigned long hv = 0;
    if (!parse_plain_unsigned(w, 65535, &wv) || !parse_plain_unsigned(rest, 65535, &hv) ||
        wv == 0 || hv == 0)
        return false;
    *width = static_cast<std::uint16_t>(wv);
    *height = static_cast<std::uint16_t>(hv);
    return true;
}

bool parse_pixel_format_value(const char* text, pixel_format* format)
{
    for (const named_format& f : named_formats) {
        if (f.name == text) {
            *format = parse_pixel_format(f.wire);
            return true;
        }
    }
    // The full form: BPP:DEPTH:ORDER:RMAX/GMAX/BMAX:RSHIFT/GSHIFT/BSHIFT, ORDER "le" or "be",
    // for instance "16:16:le:31/63/31:11/5/0". Always true colour: a colour map cannot be given.
    std::string_view rest = text;
    std::string_view part[5];
    for (int i = 0; i < 5; ++i) {
        std::string_view tail;
        part[i] = split_at(rest, ':', &tail);
        if (i < 4 && tail.empty())
            return false;
        rest = tail;
    }
    if (!rest.empty() || part[4].find(':') != std::string_view::npos)
        return false;
    unsigned long bpp = 0;
    unsigned long depth = 0;
    unsigned long maxima[3];
    unsigned long shifts[3];
    if (!parse_plain_unsigned(part[0], 32, &bpp) || (bpp != 8 && bpp != 16 && bpp != 32) ||
        !parse_plain_unsigned(part[1], bpp, &depth) || depth == 0 ||
        (part[2] != "le" && part[2] != "be") || !parse_triple(part[3], 65535, maxima) ||
        !parse_triple(part[4], bpp - 1, shifts))
        return false;
    std::uint64_t used = 0;
    for (int i = 0; i < 3; ++i) {
        if (maxima[i] == 0)
            return false;
        const std::uint64_t bits = std::uint64_t{maxima[i]} << shifts[i];
        if (bits >> bpp != 0 || (used & bits) != 0)
            return false; // a channel past the pixel, or two channels sharing bits
        used |= bits;
    }
    const std::array<unsigned char, pixel_format_size> wire = {
        static_cast<unsigned char>(bpp),
        static_cast<unsigned char>(depth),
        static_cast<unsigned char>(part[2] == "be" ? 1 : 0),
        1,
        static_cast<unsigned char>(maxima[0] >> 8),
        static_cast<unsigned char>(maxima[0] & 0xff),
        static_cast<unsigned char>(maxima[1] >> 8),
        static_cast<unsigned char>(maxima[1] & 0xff),
        static_cast<unsigned char>(maxima[2] >> 8),
        static_cast<unsigned char>(maxima[2] & 0xff),
        static_cast<unsigned char>(shifts[0]),
        static_cast<unsigned char>(shifts[1]),
        static_cast<unsigned char>(shifts[2]),
        0,
        0,
        0};
    *format = parse_pixel_format(wire);
    return true;
}
