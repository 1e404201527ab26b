// The input event log: the client's keyboard and mouse messages as RFM text lines.
#include "record/record.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr const char rfm_header[] = "RFM 001.000\nshared\n";

// A key that is held no longer than this since the last line write is logged as one press.
constexpr std::int32_t press_fold_ms = 400;

// Milliseconds from `from` to `to` with the 32-bit wrap of the log format. The sum is formed
// unsigned so that the wrap is defined; the microsecond part truncates toward zero.
std::int32_t ms_between(timeval from, timeval to)
{
    const auto seconds = static_cast<std::uint32_t>(to.tv_sec - from.tv_sec);
    const auto micros = static_cast<std::uint32_t>((to.tv_usec - from.tv_usec) / 1000);
    return static_cast<std::int32_t>(seconds * 1000u + micros);
}

// Printable and not blank in the "C" locale, whatever locale the process runs in.
constexpr bool is_graphic_ascii(std::uint32_t key)
{
    return key >= 0x21 && key <= 0x7e;
}
static_assert(!is_graphic_ascii(0x20) && is_graphic_ascii(0x21) && is_graphic_ascii(0x7e));
static_assert(!is_graphic_ascii(0x7f) && !is_graphic_ascii(0x121));

struct key_text {
    char text[16];
};

key_text key_text_of(std::uint32_t key)
{
    key_text k{};
    if (is_graphic_ascii(key)) {
        k.text[0] = static_cast<char>(key);
    } else {
        // The C library's alternate form, which scripts reading the log match: "0" for 0.
        std::snprintf(k.text, sizeof k.text, "%#x", static_cast<unsigned>(key));
    }
    return k;
}

void clear_pending(event_log* log)
{
    log->pending_line[0] = '\0';
    log->pending_key = 0;
}

bool has_pending(const event_log* log)
{
    return log->pending_line[0] != '\0';
}

void write_pending_with_delay(event_log* log, std::FILE* file, std::int32_t d, timeval now)
{
    if (d > 0)
        std::fprintf(file, "%s delay %dms\n", log->pending_line, static_cast<int>(d));
    else
        std::fprintf(file, "%s\n", log->pending_line);
    log->last_write = now;
    clear_pending(log);
}

// Lines of one PointerEvent happened at the same moment: only the last one gets a delay.
void write_pending_plainly(event_log* log, std::FILE* file)
{
    if (!has_pending(log))
        return;
    std::fprintf(file, "%s\n", log->pending_line);
    clear_pending(log);
}

void on_key_event(event_log* log, const unsigned char* m, std::FILE* file, std::int32_t d,
                  timeval now)
{
    const std::uint32_t key = load_u32_be(m + 4);
    const bool down = m[1] != 0;
    const key_text text = key_text_of(key);
    if (has_pending(log)) {
        // Only a key-down line can still be pending here: anything else went out above.
        if (!down && key == log->pending_key && d <= press_fold_ms) {
            std::snprintf(log->pending_line, sizeof log->pending_line, "press %s", text.text);
            log->pending_key = 0;
            return;
        }
        write_pending_with_delay(log, file, d, now);
    }
    std::snprintf(log->pending_line, sizeof log->pending_line, "key %s %s", text.text,
                  down ? "down" : "up");
    if (down)
        log->pending_key = key;
}

void on_pointer_event(event_log* log, const unsigned char* m, std::FILE* file)
{
    const std::uint8_t buttons = m[1];
    const std::uint16_t x = load_u16_be(m + 2);
    const std::uint16_t y = load_u16_be(m + 4);
    if (buttons != log->last_buttons) {
        const unsigned changed = buttons ^ log->last_buttons;
        for (int bit = 0; bit < 8; ++bit) {
            if ((changed >> bit & 1u) == 0)
                continue;
            write_pending_plainly(log, file);
            std::snprintf(log->pending_line, sizeof log->pending_line, "button %d %s", bit,
                          (buttons >> bit & 1u) != 0 ? "down" : "up");
        }
        log->last_buttons = buttons;
    }
    if (x != log->last_x || y != log->last_y) {
        write_pending_plainly(log, file);
        std::snprintf(log->pending_line, sizeof log->pending_line, "pointer %u %u", unsigned{x},
                      unsigned{y});
        log->last_x = x;
        log->last_y = y;
    }
}

// The clipboard's contents stay out of the log, as a plain cut text's do; the line tells that
// one went by and how big it was. Like the "# At" lines it is written at once, so that a key
// held while the viewer announces a clipboard change still folds into one press.
void write_extended_clipboard_line(const std::array<unsigned char, client_message_max>& m,
                                   std::FILE* file)
{
    const std::uint32_t payload = 0u - load_u32_be(&m[4]);
    std::fprintf(file, "# Extended clipboard, %u bytes\n", static_cast<unsigned>(payload));
}

void on_message(event_log* log, const std::array<unsigned char, client_message_max>& wire,
                std::FILE* file, timeval now)
{
    std::array<unsigned char, client_message_max> m = wire;
    bool extended_clipboard = false;
    switch (client_message_extension(wire, log->assembler.all_messages)) {
    case client_extension::none:
        break;
    case client_extension::qemu_key_event:
        m = qemu_key_as_key_event(wire);
        break;
    case client_extension::extended_clipboard:
        extended_clipboard = true;
        break;
    default:
        // Protocol housekeeping, no input: the log reads as if the message had not been sent.
        return;
    }
    const unsigned type = m[0];
    // The header goes out with the first message, so its arrival is the log's time base.
    if (!log->header_written) {
        log->last_write = now;
        log->log_start = now;
    }
    const std::int32_t d = ms_between(log->last_write, now);
    if (!log->header_written) {
        std::fputs(rfm_header, file);
        log->header_written = true;
        if (log->screen_name != nullptr)
            std::fprintf(file, "# Screen recording began %dms before: %s\n",
                         static_cast<int>(ms_between(log->screen_start, now)), log->screen_name);
    } else if (has_pending(log) &&
               (type == client_pointer_event || (type == client_cut_text && !extended_clipboard) ||
                log->pending_key == 0)) {
        // A pending key-down waits for its own up, so that the two can fold into a press.
        write_pending_with_delay(log, file, d, now);
    }

    switch (type) {
    case client_set_pixel_format:
    case client_fix_colour_map_entries:
    case client_set_encodings:
    case client_framebuffer_update_request: {
        const std::int32_t u = ms_between(log->log_start, now);
        // Widened: 1000 * last_marker + 1000 passes the 32-bit range near the end of the clock.
        if (std::int64_t{u} > std::int64_t{1000} * log->last_marker + 1000) {
            std::fprintf(file, "# At %dms from start\n", static_cast<int>(u));
            log->last_marker = u / 1000;
        }
        break;
    }
    case client_key_event:
        on_key_event(log, m.data(), file, d, now);
        break;
    case client_pointer_event:
        on_pointer_event(log, m.data(), file);
        break;
    case client_cut_text:
        if (extended_clipboard)
            write_extended_clipboard_line(m, file);
        else
            std::fputs("# ClientCutText not supported yet\n", file);
        break;
    default:
        break;
    }
}

} // namespace

bool event_log_chunk(event_log* log, std::span<const unsigned char> bytes, std::FILE* file,
                     timeval now)
{
    return feed_client_chunk(&log->assembler, bytes,
                             [&](const std::array<unsigned char, client_message_max>& m) {
                                 on_message(log, m, file, now);
                             });
}

void log_client_chunk_at(event_log* log, std::span<const unsigned char> bytes, std::FILE* file,
                         timeval now)
{
    if (!event_log_chunk(log, bytes, file, now)) {
        std::fputs("Protocol error\n", stderr);
        std::exit(1);
    }
}

void log_client_chunk(event_log* log, std::span<const unsigned char> bytes, std::FILE* file)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    log_client_chunk_at(log, bytes, file, now);
}

void finish_event_log(event_log* log, std::FILE* file, timeval now)
{
    // The relay loop ends without a further message, so the last event would be lost otherwise.
    if (has_pending(log))
        write_pending_with_delay(log, file, ms_between(log->last_write, now), now);
}
