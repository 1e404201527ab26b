#include "fbs/fbs.h"
#include "io/io.h"
#include "rfb/rfb.h"

#include <algorithm>
#include <string>

namespace
{

// The handshake's refusals, said on standard error unless quiet.
int refuse(const char* message, bool quiet)
{
    if (!quiet)
        std::fputs(message, stderr);
    return -1;
}

int read_handshake(fbs_reader* reader, session_format* format, std::string* name, bool quiet)
{
    unsigned char version[12];
    fbs_read(reader, version, sizeof version);
    if (std::memcmp(version, "RFB 003.", 8) != 0)
        return refuse("Unknown RFB protocol\n", quiet);
    if (version[10] == '3') {
        switch (fbs_read_u32(reader)) {
        case security_none:
            break;
        case security_vnc_authentication:
            fbs_read(reader, nullptr, 16); // the challenge
            if (fbs_read_u32(reader) != 0)
                return refuse("session failed authentication!\n", quiet);
            break;
        case security_invalid:
            return refuse("session failed authentication!\n", quiet);
        default:
            return refuse("session used unknown authentication!\n", quiet);
        }
    } else {
        fbs_read(reader, nullptr, fbs_read_u8(reader));
    }
    unsigned char init[server_init_head_size];
    fbs_read(reader, init, sizeof init);
    *format = parse_server_init(init);
    if (reader->trace && verbosity >= 1) {
        std::fputs("file uses format:\n", stderr);
        print_session_format(stderr, *format);
    }
    const std::uint32_t name_length = fbs_read_u32(reader);
    if (name == nullptr) {
        fbs_read(reader, nullptr, name_length);
        return 0;
    }
    // A name is a line of a title: a longer one is cut, the rest of it skipped.
    constexpr std::uint32_t longest_name = 256;
    name->assign(std::min(name_length, longest_name), '\0');
    fbs_read(reader, name->data(), name->size());
    fbs_read(reader, nullptr, name_length - name->size());
    return 0;
}

} // namespace

int read_preamble(fbs_reader* reader, session_format* format)
{
    return read_handshake(reader, format, nullptr, false);
}

int read_preamble_named(fbs_reader* reader, session_format* format, std::string* name)
{
    return read_handshake(reader, format, name, false);
}

int read_preamble_quietly(fbs_reader* reader, session_format* format)
{
    return read_handshake(reader, format, nullptr, true);
}
