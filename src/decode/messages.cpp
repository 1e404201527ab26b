// Where each server message ends, and the messages a decoder passes over.
#include "decode/decode.h"
#include "io/io.h"

message_end find_message_end(fbs_reader* r, bool all_messages)
{
    switch (r->block_data[0]) {
    case server_set_colour_map_entries: { // type, padding, first colour, count, 6 bytes a colour
        fbs_read(r, nullptr, 4);
        fbs_read(r, nullptr, 6 * std::size_t{fbs_read_u16(r)});
        return message_end::next;
    }
    case server_bell:
        fbs_read(r, nullptr, 1);
        return message_end::next;
    case server_cut_text: { // type, 3 padding bytes, length, text
        fbs_read(r, nullptr, 4);
        const std::uint32_t length = fbs_read_u32(r);
        // The extended clipboard gives its length negated.
        const bool extended = all_messages && (length & 0x80000000u) != 0;
        fbs_read(r, nullptr, extended ? std::size_t{0x100000000u - length} : length);
        return message_end::next;
    }
    default:
        break;
    }
    if (!all_messages)
        return message_end::unknown;
    switch (r->block_data[0]) {
    case server_end_of_continuous_updates:
        fbs_read(r, nullptr, 1);
        return message_end::next;
    case server_fence: // type, 3 padding bytes, flags, payload length, payload
        fbs_read(r, nullptr, 8);
        fbs_read(r, nullptr, fbs_read_u8(r));
        return message_end::next;
    case server_xvp: // type, padding, version, code
        fbs_read(r, nullptr, 4);
        return message_end::next;
    case server_qemu: { // only the audio submessage has a known layout
        unsigned char head[4] = {};
        if (fbs_peek(*r, head, sizeof head) < sizeof head || head[1] != qemu_server_audio ||
            load_u16_be(head + 2) > qemu_audio_data)
            return message_end::unknown;
        fbs_read(r, nullptr, 4);
        if (load_u16_be(head + 2) == qemu_audio_data) // data after its length
            fbs_read(r, nullptr, fbs_read_u32(r));
        return message_end::next;
    }
    default:
        return message_end::unknown;
    }
}

bool message_needs_all_encodings(const unsigned char* head, std::size_t n)
{
    switch (head[0]) {
    case server_framebuffer_update:
    case server_bell:
        return false;
    case server_cut_text:
        return n >= 8 && (head[4] & 0x80u) != 0;
    default:
        return true;
    }
}

void decode_server_message(fbs_reader* reader, session_decoder* d)
{
    switch (reader->block_data[0]) {
    case server_framebuffer_update:
        decode_framebuffer_update(reader, d);
        return;
    case server_set_colour_map_entries:
        // A picture of true colour only: a colour map is no message the export knows.
        break;
    default:
        if (find_message_end(reader, d->all_encodings) == message_end::next)
            return;
        break;
    }
    if (d->trace)
        std::fputs("Unknown RFB message\n", stderr);
    // A message of unknown length: resume where the next block starts.
    fbs_drop_block(reader);
}
