// The pointer in the frames: the file's cursor shapes, its position from the file and from the
// viewer's input log, drawn onto each frame as it goes out and taken off again, so that the
// decoded picture never holds it.
#include "export/pointer.h"

#include "export/export.h"

#include <algorithm>
#include <cstring>

pointer_state export_pointer;

namespace
{

std::size_t mask_row_bytes(int width)
{
    return static_cast<std::size_t>((width + 7) / 8);
}

bool mask_bit(const unsigned char* mask, std::size_t row_bytes, int x, int y)
{
    return (mask[static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x / 8)] >>
                (7 - x % 8) &
            1u) != 0;
}

void set_rgba(cursor_shape* s, int x, int y, const unsigned char* rgb, unsigned alpha)
{
    unsigned char* p = s->rgba.data() + (static_cast<std::size_t>(y) * s->width + x) * 4;
    p[0] = static_cast<unsigned char>(rgb[0] * alpha / 255);
    p[1] = static_cast<unsigned char>(rgb[1] * alpha / 255);
    p[2] = static_cast<unsigned char>(rgb[2] * alpha / 255);
    p[3] = static_cast<unsigned char>(alpha);
}

} // namespace

void decode_cursor_shape(std::int32_t encoding, const unsigned char* data, int width, int height,
                         int hot_x, int hot_y, const pixel_format& format, cursor_shape* shape)
{
    shape->width = width;
    shape->height = height;
    // A hotspot outside the shape is taken to its nearest edge.
    shape->hot_x = std::clamp(hot_x, 0, width > 0 ? width - 1 : 0);
    shape->hot_y = std::clamp(hot_y, 0, height > 0 ? height - 1 : 0);
    shape->rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    const std::size_t row_bytes = mask_row_bytes(width);
    const std::size_t mask_size = row_bytes * static_cast<std::size_t>(height);
    switch (encoding) {
    case encoding_rich_cursor: { // pixels of the session's format, then the mask
        const auto bpp = static_cast<std::size_t>(format.bytes_per_pixel);
        const unsigned char* mask = data + static_cast<std::size_t>(width) * height * bpp;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (!mask_bit(mask, row_bytes, x, y))
                    continue;
                unsigned char rgb[3];
                value_to_rgb(
                    assemble_pixel(data + (static_cast<std::size_t>(y) * width + x) * bpp, format),
                    format, rgb);
                set_rgba(shape, x, y, rgb, 255);
            }
        }
        break;
    }
    case encoding_x_cursor: { // foreground and background R, G, B, then the bitmap and the mask
        if (width == 0 || height == 0)
            break;
        const unsigned char* bitmap = data + 6;
        const unsigned char* mask = bitmap + mask_size;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (mask_bit(mask, row_bytes, x, y))
                    set_rgba(shape, x, y, mask_bit(bitmap, row_bytes, x, y) ? data : data + 3, 255);
            }
        }
        break;
    }
    case encoding_cursor_with_alpha: // R, G, B, A bytes, the colours already premultiplied
        // An empty shape hides the pointer, and has nothing to copy.
        if (!shape->rgba.empty())
            std::memcpy(shape->rgba.data(), data, shape->rgba.size());
        for (std::size_t i = 0; i < shape->rgba.size(); i += 4) {
            // A colour above its alpha is bad data; keep the blend within a byte.
            for (std::size_t c = 0; c < 3; ++c)
                shape->rgba[i + c] = std::min(shape->rgba[i + c], shape->rgba[i + 3]);
        }
        break;
    default:
        break;
    }
}

void composite_cursor(unsigned char* rgb, std::int64_t width, std::int64_t height,
                      const cursor_shape& shape, std::int64_t x, std::int64_t y)
{
    const std::int64_t left = x - shape.hot_x;
    const std::int64_t top = y - shape.hot_y;
    const std::int64_t x0 = std::max<std::int64_t>(0, left);
    const std::int64_t y0 = std::max<std::int64_t>(0, top);
    const std::int64_t x1 = std::min<std::int64_t>(width, left + shape.width);
    const std::int64_t y1 = std::min<std::int64_t>(height, top + shape.height);
    for (std::int64_t r = y0; r < y1; ++r) {
        const unsigned char* s = shape.rgba.data() + ((r - top) * shape.width + (x0 - left)) * 4;
        unsigned char* d = rgb + (r * width + x0) * 3;
        for (std::int64_t c = x0; c < x1; ++c, s += 4, d += 3) {
            const unsigned a = s[3];
            if (a == 0)
                continue;
            const unsigned keep = 255 - a;
            d[0] = static_cast<unsigned char>(s[0] + (d[0] * keep + 127) / 255);
            d[1] = static_cast<unsigned char>(s[1] + (d[1] * keep + 127) / 255);
            d[2] = static_cast<unsigned char>(s[2] + (d[2] * keep + 127) / 255);
        }
    }
}

void pointer_start_file(const input_track* track, const time_map* times, double frame_ms)
{
    pointer_state& p = export_pointer;
    p.has_shape = false;
    p.shape = cursor_shape{};
    p.has_position = false;
    p.file = file_pointer{};
    p.shapes_taken = 0;
    p.positions_taken = 0;
    p.track = track;
    p.next_move = 0;
    p.times = times;
    p.frame_ms = frame_ms;
    p.drawn_at = nullptr;
}

void pointer_take_file(const file_pointer& file, const pixel_format& format)
{
    pointer_state& p = export_pointer;
    if (file.shapes != p.shapes_taken) {
        p.shapes_taken = file.shapes;
        decode_cursor_shape(file.shape.encoding, file.data.data(), static_cast<int>(file.shape.w),
                            static_cast<int>(file.shape.h), static_cast<int>(file.shape.x),
                            static_cast<int>(file.shape.y), format, &p.shape);
        p.has_shape = true;
    }
    if (file.positions != p.positions_taken) {
        p.positions_taken = file.positions;
        p.x = static_cast<int>(file.x);
        p.y = static_cast<int>(file.y);
        p.has_position = true;
    }
}

void pointer_frame_due(double frame_number)
{
    pointer_state& p = export_pointer;
    if (p.track == nullptr)
        return;
    // The frame's moment in the recording's own time, where the log's times are.
    const double shown = frame_number * p.frame_ms;
    const double at = p.times != nullptr ? time_map_file_time(*p.times, shown) : shown;
    const std::vector<logged_pointer>& moves = p.track->moves;
    bool moved = false;
    while (p.next_move < moves.size() && moves[p.next_move].ms <= at) {
        ++p.next_move;
        moved = true;
    }
    if (!moved)
        return;
    // The later of the two sources wins, a server may move the pointer too: the file's
    // positions are taken as they are decoded, the log's as their frames come due.
    const logged_pointer& m = moves[p.next_move - 1];
    p.x = m.x;
    p.y = m.y;
    p.has_position = true;
}

void pointer_draw(const rgb_framebuffer& frame)
{
    pointer_state& p = export_pointer;
    p.drawn_at = nullptr;
    if (!p.on || !p.has_shape || !p.has_position || p.shape.width == 0 || p.shape.height == 0)
        return;
    const std::int64_t left = std::max<std::int64_t>(0, p.x - p.shape.hot_x);
    const std::int64_t top = std::max<std::int64_t>(0, p.y - p.shape.hot_y);
    const std::int64_t right =
        std::min<std::int64_t>(frame.width, p.x - p.shape.hot_x + p.shape.width);
    const std::int64_t bottom =
        std::min<std::int64_t>(frame.height, p.y - p.shape.hot_y + p.shape.height);
    if (left >= right || top >= bottom)
        return;
    p.drawn_at = frame.pixels + (top * frame.width + left) * 3;
    p.drawn_width = (right - left) * 3;
    p.frame_width = frame.width * 3;
    p.drawn_rows = bottom - top;
    p.saved.resize(static_cast<std::size_t>(p.drawn_width * p.drawn_rows));
    for (std::int64_t r = 0; r < p.drawn_rows; ++r)
        std::memcpy(p.saved.data() + r * p.drawn_width, p.drawn_at + r * p.frame_width,
                    static_cast<std::size_t>(p.drawn_width));
    composite_cursor(frame.pixels, frame.width, frame.height, p.shape, p.x, p.y);
}

void pointer_erase()
{
    pointer_state& p = export_pointer;
    if (p.drawn_at == nullptr)
        return;
    for (std::int64_t r = 0; r < p.drawn_rows; ++r)
        std::memcpy(p.drawn_at + r * p.frame_width, p.saved.data() + r * p.drawn_width,
                    static_cast<std::size_t>(p.drawn_width));
    p.drawn_at = nullptr;
}
