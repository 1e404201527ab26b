// The client messages beyond RFB 3.3 that current viewers send (--all-messages).
#include "rfb/rfb.h"

#include <algorithm>
#include <cstdint>

namespace
{

// The header that names a QEMU message's subtype, and an audio message's operation after it.
constexpr std::size_t qemu_header_size = 2;
constexpr std::size_t qemu_audio_header_size = 4;
constexpr std::size_t qemu_key_event_size = 12;
constexpr std::size_t qemu_audio_format_size = 10; // operation 2: sample format, channels, rate
constexpr unsigned audio_set_format = 2;

std::size_t qemu_fixed_size(const client_message_assembler& a)
{
    if (a.fixed_have < qemu_header_size)
        return qemu_header_size;
    switch (a.message[1]) {
    case qemu_subtype_key_event:
        return qemu_key_event_size;
    case qemu_subtype_audio:
        if (a.fixed_have < qemu_audio_header_size)
            return qemu_audio_header_size;
        switch (load_u16_be(&a.message[2])) {
        case 0: // enable
        case 1: // disable
            return qemu_audio_header_size;
        case audio_set_format:
            return qemu_audio_format_size;
        default:
            return 0;
        }
    default:
        // Nothing tells how long another subtype is, so the stream cannot be followed past it.
        return 0;
    }
}

constexpr bool extended_clipboard(const std::array<unsigned char, client_message_max>& m)
{
    return m[0] == client_cut_text && (m[4] & 0x80u) != 0;
}

} // namespace

std::size_t extension_fixed_size(const client_message_assembler& a)
{
    switch (a.message[0]) {
    case client_enable_continuous_updates:
        return 10;
    case client_fence:
        return 9;
    case client_xvp:
        return 4;
    case client_set_desktop_size:
        return 8;
    case client_qemu:
        return qemu_fixed_size(a);
    default:
        return 0;
    }
}

std::size_t extension_tail(const client_message_assembler& a)
{
    const auto& m = a.message;
    if (extended_clipboard(m)) {
        // The two's complement magnitude, formed unsigned: 0x80000000 gives 2^31.
        return std::size_t{0u - load_u32_be(&m[4])};
    }
    switch (m[0]) {
    case client_fence:
        return m[8];
    case client_set_desktop_size:
        return 16 * std::size_t{m[6]};
    default:
        return client_message_tail(a);
    }
}

client_extension client_message_extension(const std::array<unsigned char, client_message_max>& m,
                                          bool all_messages)
{
    if (!all_messages)
        return client_extension::none;
    switch (m[0]) {
    case client_cut_text:
        return extended_clipboard(m) ? client_extension::extended_clipboard
                                     : client_extension::none;
    case client_enable_continuous_updates:
        return client_extension::continuous_updates;
    case client_fence:
        return client_extension::fence;
    case client_xvp:
        return client_extension::xvp;
    case client_set_desktop_size:
        return client_extension::set_desktop_size;
    case client_qemu:
        return m[1] == qemu_subtype_key_event ? client_extension::qemu_key_event
                                              : client_extension::qemu_audio;
    default:
        return client_extension::none;
    }
}

std::array<unsigned char, client_message_max>
qemu_key_as_key_event(const std::array<unsigned char, client_message_max>& m)
{
    // Its down flag is 16 bits wide where a KeyEvent's has 8: any bit set means down.
    std::array<unsigned char, client_message_max> key{};
    key[0] = 4;
    key[1] = (m[2] | m[3]) != 0 ? 1 : 0;
    std::copy_n(m.begin() + 4, 4, key.begin() + 4); // the key symbol
    return key;
}
