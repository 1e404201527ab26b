#include "info/info.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{

// Pages behind the reader are given back in steps of this size: the mapping is private and read
// only, so a dropped page would only be read again from the file, and the walk never goes back.
constexpr std::size_t release_step = std::size_t{16} << 20;

// The first bytes of the stream, gathered straight from the mapping by the reader's own rules
// (a short or empty block ends the stream), without moving the reader or tracing blocks.
std::size_t stream_head(const fbs_reader& reader, unsigned char* out, std::size_t max)
{
    std::size_t at = fbs_header_size;
    std::size_t got = 0;
    while (got < max) {
        const fbs_block b = fbs_block_at(reader.map, reader.map_length, at);
        if (!b.whole || b.length == 0)
            break;
        const std::size_t k = std::min<std::size_t>(b.length, max - got);
        std::memcpy(out + got, reader.map + b.data, k);
        got += k;
        at = b.next;
    }
    return got;
}

struct head_cursor {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

// Zeros past the end, as the reader gives.
std::uint32_t head_byte(head_cursor* c)
{
    const std::uint32_t b = c->at < c->size ? c->bytes[c->at] : 0;
    ++c->at;
    return b;
}

std::uint32_t head_u32(head_cursor* c)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = v << 8 | head_byte(c);
    return v;
}

// What read_preamble passes over unread: the version text, the security part and the name.
// The walk is read_preamble's own, so both agree on where each field lies.
void parse_preamble_fields(const fbs_reader& reader, info_facts* f)
{
    // Version, security (at most a 255-type list), ServerInit and the name's first bytes.
    unsigned char head[12 + 1 + 255 + 20 + 4 + info_max_name];
    head_cursor c{head, stream_head(reader, head, sizeof head), 0};
    for (auto& b : f->protocol)
        b = static_cast<unsigned char>(head_byte(&c));
    if (f->protocol[10] == '3') {
        const std::uint32_t type = head_u32(&c);
        f->security_count = 1;
        f->security[0] = type;
        if (type == security_vnc_authentication)
            c.at += 16 + 4; // the challenge and the result
    } else {
        f->list_scheme = true;
        f->security_count = static_cast<int>(head_byte(&c));
        for (int i = 0; i < f->security_count; ++i)
            f->security[static_cast<std::size_t>(i)] = head_byte(&c);
    }
    c.at += server_init_head_size;
    f->name_length = head_u32(&c);
    const std::size_t available = c.at < c.size ? c.size - c.at : 0;
    // A head shorter than the buffer is the whole stream.
    f->preamble_cut =
        c.size < sizeof head && std::uint64_t{c.at} + f->name_length > std::uint64_t{c.size};
    const std::size_t shown = std::min({std::size_t{f->name_length}, available, info_max_name});
    f->name.assign(reinterpret_cast<const char*>(head + std::min(c.at, c.size)), shown);
}

void note_message(info_facts* f, std::int32_t type, bool all_encodings)
{
    if (all_encodings) {
        f->needs_all_encodings = true;
    } else if (!f->blocked) {
        f->blocked = true;
        f->blocker_is_message = true;
        f->blocker = type;
    }
}

void scan_messages(info_scan* s)
{
    fbs_reader* r = &s->reader;
    info_facts* f = s->facts;
    // block_left is 0 only at the end of the stream: a read that empties a block moves on.
    while (r->block_left != 0) {
        const auto start = static_cast<std::uint64_t>(r->block_data - r->map);
        const unsigned type = r->block_data[0];
        if (type == server_framebuffer_update) {
            scan_update(s);
        } else {
            unsigned char head[8] = {};
            fbs_peek(*r, head, sizeof head);
            if (find_message_end(r, true) == message_end::unknown) {
                note_message(f, static_cast<std::int32_t>(type), false);
                // A message of unknown length: resume where the next block starts.
                fbs_drop_block(r);
            } else if (type == server_set_colour_map_entries) {
                // Skipped exactly, but the export's picture has no colour map.
                note_message(f, static_cast<std::int32_t>(type), false);
            } else if (message_needs_all_encodings(head, sizeof head)) {
                note_message(f, static_cast<std::int32_t>(type), true);
            }
            f->bells += type == server_bell;
            f->cut_texts += type == server_cut_text;
        }
        if (r->ran_out && !f->message_cut) {
            f->message_cut = true;
            f->message_cut_at = start;
        }
        info_sync_blocks(s);
    }
}

// Why the stream ended where it did.
void judge_ending(const info_scan& s, info_facts* f)
{
    const fbs_reader& r = s.reader;
    const std::size_t at = s.walked;
    if (f->blocks > 0 && s.last_length == 0) {
        f->ending = at == r.map_length ? info_ending::closed : info_ending::early_close;
        f->ending_at = at - 8;
        return;
    }
    f->ending_at = at;
    const std::size_t rest = r.map_length - at;
    if (rest == 0) {
        f->ending = info_ending::no_closing_block;
        return;
    }
    f->ending = info_ending::block_cut;
    if (rest < 8)
        return;
    const std::uint32_t length = fbs_block_at(r.map, r.map_length, at).length;
    if (length > info_plausible_block) {
        f->ending = info_ending::bad_length;
        f->ending_length = length;
    }
}

} // namespace

void info_sync_blocks(info_scan* s)
{
    const fbs_reader& r = s->reader;
    const auto next = static_cast<std::size_t>(r.next_block - r.map);
    while (s->walked < next) {
        const fbs_block b = fbs_block_at(r.map, r.map_length, s->walked);
        s->last_length = b.length;
        s->walked = b.next;
        ++s->facts->blocks;
    }
    if (r.block_left == 0)
        return;
    const auto reading = static_cast<std::size_t>(r.block_data - r.map);
    if (reading - s->released < release_step)
        return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t until = reading / page * page;
    // Advice only: a refusal changes nothing but the memory held.
    madvise(const_cast<unsigned char*>(r.map) + s->released, until - s->released, MADV_DONTNEED);
    s->released = until;
}

info_export export_verdict(const info_facts& f)
{
    // A stream that ends inside the handshake has no screen to export.
    if (f.blocked || f.preamble_cut)
        return info_export::no;
    return f.needs_all_encodings ? info_export::all_encodings : info_export::yes;
}

bool describe_file(const char* path, info_facts* f)
{
    *f = info_facts{};
    f->path = path;
    info_scan s;
    s.facts = f;
    fbs_mapping mapping;
    if (!fbs_map(path, &mapping, false) || fbs_start(path, mapping, &s.reader) != 0)
        return false;
    fbs_reader& r = s.reader;
    madvise(const_cast<unsigned char*>(r.map), r.map_length, MADV_SEQUENTIAL);
    std::memcpy(f->header.data(), r.map, f->header.size());
    f->bytes = r.map_length;
    parse_preamble_fields(r, f);
    if (read_preamble(&r, &f->format) != 0)
        return false;
    s.layout.format = f->format.format;
    f->last_width = f->format.width;
    f->last_height = f->format.height;
    s.walked = fbs_header_size;
    info_sync_blocks(&s);
    scan_messages(&s);
    info_sync_blocks(&s);
    f->last_ms = r.block_time;
    judge_ending(s, f);
    return true;
}

int info_files(const char* const* files, int count, bool json)
{
    int status = 0;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        info_facts facts;
        if (!describe_file(files[i], &facts)) {
            status = 1;
            continue;
        }
        if (json) {
            print_json(stdout, facts);
        } else {
            if (!first)
                std::fputc('\n', stdout);
            print_text(stdout, facts);
        }
        first = false;
        // Each file's description is out before the next file is read, so a script reading
        // the lines sees them as they come.
        if (std::fflush(stdout) != 0) {
            perror("write");
            return 1;
        }
    }
    return status;
}
