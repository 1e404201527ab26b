// RFB primitives: the wire's numbers and byte order, pixel formats, colour conversion, client
// message reassembly.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

// ---- byte order -------------------------------------------------------------------------------
//
// Numbers are big-endian on the wire and in session files; each byte is widened before it is
// shifted, so no byte promotes to a signed int.
constexpr std::uint16_t load_u16_be(const unsigned char* b)
{
    return static_cast<std::uint16_t>(std::uint32_t{b[0]} << 8 | std::uint32_t{b[1]});
}

constexpr std::uint32_t load_u32_be(const unsigned char* b)
{
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
           std::uint32_t{b[3]};
}

constexpr void store_u16_be(unsigned char* b, std::uint32_t v)
{
    b[0] = static_cast<unsigned char>(v >> 8);
    b[1] = static_cast<unsigned char>(v);
}

constexpr void store_u32_be(unsigned char* b, std::uint32_t v)
{
    store_u16_be(b, v >> 16);
    store_u16_be(b + 2, v);
}

static_assert(load_u32_be(std::array<unsigned char, 4>{0x80, 0, 0, 1}.data()) == 0x80000001u);
static_assert(load_u16_be(std::array<unsigned char, 2>{0xff, 0xfe}.data()) == 0xfffeu);

// ---- the wire's numbers -----------------------------------------------------------------------

// Encodings and pseudo-encodings of a rectangle, as the community RFB protocol document and the
// servers met in the wild number them. A range holds one number per level.
enum rfb_encoding : std::int32_t {
    encoding_raw = 0,
    encoding_copy_rect = 1,
    encoding_rre = 2,
    encoding_corre = 4,
    encoding_hextile = 5,
    encoding_zlib = 6,
    encoding_tight = 7,
    encoding_zlib_hex = 8,
    encoding_ultra = 9,
    encoding_ultra2 = 10,
    encoding_trle = 15,
    encoding_zrle = 16,
    encoding_zywrle = 17,
    encoding_jpeg = 21,
    encoding_jrle = 22,
    encoding_open_h264 = 50,
    encoding_jpeg_quality_lowest = -32, // to -23
    encoding_jpeg_quality_highest = -23,
    encoding_desktop_size = -223,
    encoding_last_rect = -224,
    encoding_pointer_pos = -232,
    encoding_rich_cursor = -239,
    encoding_x_cursor = -240,
    encoding_compress_level_lowest = -256, // to -247
    encoding_compress_level_highest = -247,
    encoding_qemu_pointer_motion_change = -257,
    encoding_qemu_extended_key_event = -258,
    encoding_qemu_audio = -259,
    encoding_tight_png = -260,
    encoding_qemu_led_state = -261,
    encoding_gii = -305,
    encoding_popa = -306,
    encoding_desktop_name = -307,
    encoding_extended_desktop_size = -308,
    encoding_xvp = -309,
    encoding_olive_call_control = -310,
    encoding_client_redirect = -311,
    encoding_fence = -312,
    encoding_continuous_updates = -313,
    encoding_cursor_with_alpha = -314,
    encoding_extended_mouse_buttons = -316,
    encoding_jpeg_fine_quality_lowest = -512, // to -412
    encoding_jpeg_fine_quality_highest = -412,
    encoding_jpeg_subsampling_lowest = -768, // to -763
    encoding_jpeg_subsampling_highest = -763,
    // libvncserver's own: the LED state in x, then three that carry width bytes of data.
    encoding_keyboard_led_state = -131072,
    encoding_supported_messages = -131071,
    encoding_supported_encodings = -131070,
    encoding_server_identity = -131069,
    // VMware's range; the cursor position is the one positive pseudo-encoding seen, sent by Xvnc
    // to a TigerVNC viewer on every pointer move.
    encoding_vmware_cursor = 0x574d5664,
    encoding_vmware_cursor_state = 0x574d5665,
    encoding_vmware_cursor_position = 0x574d5666,
    encoding_vmware_key_repeat = 0x574d5667,
    encoding_vmware_led_state = 0x574d5668,
    encoding_vmware_display_mode_change = 0x574d5669,
    encoding_vmware_virtual_machine_state = 0x574d566a,
    encoding_extended_clipboard = static_cast<std::int32_t>(0xc0a1e5ceu),
};

// The name --info prints for an encoding: a word for each named one, the number itself for the
// levels of a range and for the unnamed, so that no name can be mistaken for another.
std::string encoding_name(std::int32_t encoding);

// Server-to-client message types.
enum server_message : unsigned {
    server_framebuffer_update = 0,
    server_set_colour_map_entries = 1,
    server_bell = 2,
    server_cut_text = 3,
    server_end_of_continuous_updates = 150,
    server_fence = 248,
    server_xvp = 250,
    server_qemu = 255,
};

// The QEMU server message's audio submessage and its operations.
inline constexpr unsigned qemu_server_audio = 1;
enum qemu_audio_operation : unsigned {
    qemu_audio_end = 0,
    qemu_audio_begin = 1,
    qemu_audio_data = 2,
};

// Client-to-server message types.
enum client_message : unsigned {
    client_set_pixel_format = 0,
    client_fix_colour_map_entries = 1,
    client_set_encodings = 2,
    client_framebuffer_update_request = 3,
    client_key_event = 4,
    client_pointer_event = 5,
    client_cut_text = 6,
    client_enable_continuous_updates = 150, // 10 bytes
    client_fence = 248,                     // 9 bytes, then the payload
    client_xvp = 250,                       // 4 bytes
    client_set_desktop_size = 251,          // 8 bytes, 16 per screen
    client_qemu = 255,                      // by its subtype
};

// Security types.
enum security_type : std::uint32_t {
    security_invalid = 0,
    security_none = 1,
    security_vnc_authentication = 2,
    security_tight = 16,
    security_tls = 18,
    security_vencrypt = 19,
};

// The name --info prints beside a security type's number; empty for one without a name.
std::string_view security_name(std::uint32_t type);

struct pixel_format {
    int bits_per_pixel = 0;
    int bytes_per_pixel = 0; // bits_per_pixel / 8, never more than the 4 bytes of a pixel value
    int depth = 0;
    int big_endian = 0;
    int true_colour = 0;
    std::uint16_t red_max = 0;
    std::uint16_t green_max = 0;
    std::uint16_t blue_max = 0;
    int red_bits = 0;
    int green_bits = 0;
    int blue_bits = 0;
    int red_shift = 0;
    int green_shift = 0;
    int blue_shift = 0;
};

struct session_format {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    pixel_format format;
};

inline constexpr std::size_t pixel_format_size = 16;
inline constexpr std::size_t server_init_head_size = 20;

// The smallest n >= 1 with 2^n >= maximum.
constexpr int channel_bits(std::uint32_t maximum)
{
    int n = 0;
    do {
        ++n;
    } while ((std::uint64_t{1} << n) < maximum);
    return n;
}
static_assert(channel_bits(0) == 1 && channel_bits(2) == 1 && channel_bits(3) == 2);
static_assert(channel_bits(255) == 8 && channel_bits(256) == 8 && channel_bits(257) == 9);
static_assert(channel_bits(65535) == 16);

pixel_format parse_pixel_format(std::span<const unsigned char, pixel_format_size> wire);
session_format parse_server_init(std::span<const unsigned char, server_init_head_size> wire);
std::array<unsigned char, server_init_head_size> encode_server_init(const session_format& format);
void print_session_format(std::FILE* stream, const session_format& format);

// Formats outside the supported range still convert without undefined behaviour: a shift of 32
// or more selects nothing, and a channel wider than 8 bits keeps its top 8 bits. The bit counts
// are those channel_bits gives for a 16-bit maximum (1 to 16); shifts may be anything.
constexpr std::uint32_t channel_to_byte(std::uint32_t value, int shift, std::uint32_t maximum,
                                        int bits)
{
    const std::uint32_t c = static_cast<unsigned>(shift) < 32u ? (value >> shift) & maximum : 0;
    return (bits <= 8 ? c << (8 - bits) : c >> (bits - 8)) & 0xffu;
}

constexpr std::uint32_t byte_to_channel(std::uint32_t byte, int shift, int bits)
{
    const std::uint32_t c = bits <= 8 ? byte >> (8 - bits) : byte << (bits - 8);
    return static_cast<unsigned>(shift) < 32u ? c << shift : 0;
}

// The pixel value of bytes_per_pixel bytes in the format's byte order; reads no more than
// bytes_per_pixel bytes of b, and none when it is not 1 to 4.
constexpr std::uint32_t assemble_pixel(const unsigned char* b, const pixel_format& f)
{
    const auto at = [b](int i) { return std::uint32_t{b[i]}; };
    switch (f.bytes_per_pixel) {
    case 1:
        return at(0);
    case 2:
        return f.big_endian ? at(0) << 8 | at(1) : at(1) << 8 | at(0);
    case 3:
        return f.big_endian ? at(0) << 16 | at(1) << 8 | at(2) : at(2) << 16 | at(1) << 8 | at(0);
    case 4:
        return f.big_endian ? at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3)
                            : at(3) << 24 | at(2) << 16 | at(1) << 8 | at(0);
    default:
        return 0;
    }
}

inline void value_to_rgb(std::uint32_t v, const pixel_format& f, unsigned char* rgb)
{
    rgb[0] = static_cast<unsigned char>(channel_to_byte(v, f.red_shift, f.red_max, f.red_bits));
    rgb[1] =
        static_cast<unsigned char>(channel_to_byte(v, f.green_shift, f.green_max, f.green_bits));
    rgb[2] = static_cast<unsigned char>(channel_to_byte(v, f.blue_shift, f.blue_max, f.blue_bits));
}

inline std::uint32_t rgb_to_value(const unsigned char* rgb, const pixel_format& f)
{
    return byte_to_channel(rgb[0], f.red_shift, f.red_bits) |
           byte_to_channel(rgb[1], f.green_shift, f.green_bits) |
           byte_to_channel(rgb[2], f.blue_shift, f.blue_bits);
}

// Writes the pixel value of rgb to the stream in the format's size and byte order: big-endian
// 4, 3 or 2 bytes and a single byte for any other count; little-endian the low byte first and
// as many more as the size asks, at most 4. The stream is buffered and the program has one
// thread, so the unlocked byte writes stay inline.
inline void put_pixel(const unsigned char* rgb, const pixel_format& f, std::FILE* stream)
{
    const std::uint32_t v = rgb_to_value(rgb, f);
    const auto put = [stream](std::uint32_t byte) {
        putc_unlocked(static_cast<int>(byte & 0xffu), stream);
    };
    const int n = f.bytes_per_pixel;
    if (f.big_endian) {
        switch (n) {
        case 4:
            put(v >> 24);
            [[fallthrough]];
        case 3:
            put(v >> 16);
            [[fallthrough]];
        case 2:
            put(v >> 8);
            [[fallthrough]];
        default:
            put(v);
        }
        return;
    }
    put(v);
    if (n >= 2)
        put(v >> 8);
    if (n >= 3)
        put(v >> 16);
    if (n == 4)
        put(v >> 24);
}

// Client-to-server messages of RFB 3.3: the fixed part of each type, type byte included.
inline constexpr std::array<std::size_t, 7> client_message_sizes = {20, 6, 4, 10, 8, 6, 8};
inline constexpr std::size_t client_message_max = 20;

struct client_message_assembler {
    std::array<unsigned char, client_message_max> message{};
    std::size_t tail_have = 0;
    std::size_t tail_need = 0;
    std::size_t fixed_have = 0;
    std::size_t fixed_need = 0;
    // --all-messages: also the extension messages of current viewers (see below).
    bool all_messages = false;
};

// The variable tail that follows a complete fixed part; the tail itself is never stored.
inline std::size_t client_message_tail(const client_message_assembler& a)
{
    const auto& m = a.message;
    switch (m[0]) {
    case client_fix_colour_map_entries:
        return 6 * std::size_t{load_u16_be(&m[4])};
    case client_set_encodings:
        return 4 * std::size_t{load_u16_be(&m[2])};
    case client_cut_text:
        return load_u32_be(&m[4]);
    default:
        return 0;
    }
}

// How many bytes to ask of the client next, with room for at most `room`. A tail being passed
// over (a cut text, an encoding list) holds no message's head, so it may come in reads as
// large as the data allows; anything else is asked for at most client_message_max bytes at a
// time, so that each message is taken when its last byte arrives.
inline std::size_t client_read_size(const client_message_assembler& a, std::size_t room)
{
    const std::size_t want = a.tail_need > 0 ? a.tail_need : client_message_max;
    return want < room ? want : room;
}

// ---- extension messages (--all-messages) --------------------------------------------------
//
// Viewers send these once the server has shown it takes them (TigerVNC's viewer does so with
// TigerVNC's server), with the layouts of the community RFB protocol document. The fixed part
// of each fits in message; what follows it is passed over like any tail.
inline constexpr unsigned qemu_subtype_key_event = 0; // 12 bytes
inline constexpr unsigned qemu_subtype_audio = 1;     // 4 bytes, or 10 for operation 2

enum class client_extension {
    none, // a message of RFB 3.3
    continuous_updates,
    fence,
    xvp,
    set_desktop_size,
    qemu_key_event,
    qemu_audio,
    extended_clipboard, // ClientCutText whose length, read as signed, is negative
};

// The fixed part of the message being assembled, type byte included, as far as the bytes
// collected so far settle it (a QEMU message's size waits for its subtype, an audio message's
// for its operation); 0 when the type, subtype or operation has no known layout.
std::size_t extension_fixed_size(const client_message_assembler& a);
// The tail after a whole fixed part, for every type the assembler takes with all_messages. An
// extended clipboard's tail is the magnitude of its negative length, up to 2^31 bytes.
std::size_t extension_tail(const client_message_assembler& a);
// What a complete message is, as the assembler delivered it; with all_messages false every
// message is one of RFB 3.3, also a ClientCutText with the top bit of its length set.
client_extension client_message_extension(const std::array<unsigned char, client_message_max>& m,
                                          bool all_messages);
// The KeyEvent that a QEMU extended key event carries: its key symbol and its down flag.
std::array<unsigned char, client_message_max>
qemu_key_as_key_event(const std::array<unsigned char, client_message_max>& m);

// Consumes the chunk and calls on_message(message) for every message it completes, in order,
// before looking further. Returns false on a message type of 7 or more (left in message[0]),
// or with all_messages on a type, QEMU subtype or audio operation without a known layout; the
// caller reports it and ends the process. Every piece of a tail is shown to
// on_tail(assembler, bytes) as it passes, tail_have then counting the tail's bytes before it.
template <typename OnMessage, typename OnTail>
[[nodiscard]] bool feed_client_chunk(client_message_assembler* a,
                                     std::span<const unsigned char> bytes, OnMessage&& on_message,
                                     OnTail&& on_tail)
{
    while (!bytes.empty()) {
        if (a->tail_need > 0) {
            const std::size_t k = std::min(a->tail_need, bytes.size());
            on_tail(static_cast<const client_message_assembler&>(*a), bytes.first(k));
            a->tail_have += k;
            a->tail_need -= k;
            bytes = bytes.subspan(k);
        } else if (a->fixed_need > 0) {
            const std::size_t k = std::min(a->fixed_need, bytes.size());
            std::copy_n(bytes.begin(), k, a->message.begin() + a->fixed_have);
            a->fixed_have += k;
            a->fixed_need -= k;
            bytes = bytes.subspan(k);
        } else {
            a->message[0] = bytes[0];
            a->fixed_have = 1;
            bytes = bytes.subspan(1);
        }
        const unsigned type = a->message[0];
        std::size_t fixed = 0;
        if (type < client_message_sizes.size())
            fixed = client_message_sizes[type];
        else if (a->all_messages)
            fixed = extension_fixed_size(*a);
        if (fixed == 0)
            return false;
        if (a->fixed_have < fixed) {
            a->fixed_need = fixed - a->fixed_have;
            continue;
        }
        const std::size_t tail = a->all_messages ? extension_tail(*a) : client_message_tail(*a);
        if (tail > a->tail_have) {
            a->tail_need = tail - a->tail_have;
            continue;
        }
        on_message(static_cast<const std::array<unsigned char, client_message_max>&>(a->message));
        a->tail_have = 0;
        a->fixed_have = 0;
    }
    return true;
}

template <typename OnMessage>
[[nodiscard]] bool feed_client_chunk(client_message_assembler* a,
                                     std::span<const unsigned char> bytes, OnMessage&& on_message)
{
    return feed_client_chunk(
        a, bytes, on_message,
        [](const client_message_assembler&, std::span<const unsigned char>) {});
}
