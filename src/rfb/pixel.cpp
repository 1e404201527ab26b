#include "rfb/rfb.h"

namespace
{

} // namespace

pixel_format parse_pixel_format(std::span<const unsigned char, pixel_format_size> wire)
{
    pixel_format f;
    f.bits_per_pixel = wire[0];
    f.bytes_per_pixel = std::min(f.bits_per_pixel >> 3, 4);
    f.depth = wire[1];
    f.big_endian = wire[2];
    f.true_colour = wire[3];
    f.red_max = load_u16_be(&wire[4]);
    f.green_max = load_u16_be(&wire[6]);
    f.blue_max = load_u16_be(&wire[8]);
    f.red_bits = channel_bits(f.red_max);
    f.green_bits = channel_bits(f.green_max);
    f.blue_bits = channel_bits(f.blue_max);
    f.red_shift = wire[10];
    f.green_shift = wire[11];
    f.blue_shift = wire[12];
    return f;
}

session_format parse_server_init(std::span<const unsigned char, server_init_head_size> wire)
{
    session_format s;
    s.width = load_u16_be(&wire[0]);
    s.height = load_u16_be(&wire[2]);
    s.format = parse_pixel_format(wire.subspan<4, pixel_format_size>());
    return s;
}

std::array<unsigned char, server_init_head_size> encode_server_init(const session_format& s)
{
    const pixel_format& f = s.format;
    auto byte = [](auto v) { return static_cast<unsigned char>(v & 0xff); };
    return {byte(s.width >> 8),
            byte(s.width),
            byte(s.height >> 8),
            byte(s.height),
            byte(f.bits_per_pixel),
            byte(f.depth),
            byte(f.big_endian),
            byte(f.true_colour),
            byte(f.red_max >> 8),
            byte(f.red_max),
            byte(f.green_max >> 8),
            byte(f.green_max),
            byte(f.blue_max >> 8),
            byte(f.blue_max),
            byte(f.red_shift),
            byte(f.green_shift),
            byte(f.blue_shift),
            0,
            0,
            0};
}

void print_session_format(std::FILE* stream, const session_format& s)
{
    const pixel_format& f = s.format;
    std::fprintf(stream, "%dx%dx%d %s endian %s RFB session\n", s.width, s.height, f.bits_per_pixel,
                 f.big_endian ? "big" : "little", f.true_colour ? "true color" : "colormap");
    std::fprintf(stream, "red %x/%d, green %x/%d, blue %x/%d\n", unsigned{f.red_max}, f.red_shift,
                 unsigned{f.green_max}, f.green_shift, unsigned{f.blue_max}, f.blue_shift);
}
