#include "info/info.h"

#include <cinttypes>
#include <string>

namespace
{

// The length of the UTF-8 sequence that starts at s[i], storing its code point, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t* code_point)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned lead = at(0);
    std::size_t n = 0;
    std::uint32_t low = 0; // the smallest value the length may carry
    if (lead < 0x80) {
        *code_point = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2;
        low = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3;
        low = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4;
        low = 0x10000;
    } else {
        return 0;
    }
    if (s.size() - i < n)
        return 0;
    std::uint32_t v = lead & (0x7fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((at(k) & 0xc0) != 0x80)
            return 0;
        v = v << 6 | (at(k) & 0x3fu);
    }
    if (v < low || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))
        return 0;
    *code_point = v;
    return n;
}

void append_hex_byte(std::string* out, const char* prefix, unsigned byte)
{
    static constexpr char digits[] = "0123456789abcdef";
    *out += prefix;
    out->push_back(digits[(byte >> 4) & 15]);
    out->push_back(digits[byte & 15]);
}

std::string header_text(const info_facts& f)
{
    return text_escaped(
        std::string_view(reinterpret_cast<const char*>(f.header.data()), f.header.size()));
}

// The version as the server wrote it, without its closing newline.
std::string_view protocol_bytes(const info_facts& f)
{
    std::string_view v(reinterpret_cast<const char*>(f.protocol.data()), f.protocol.size());
    if (v.back() == '\n')
        v.remove_suffix(1);
    return v;
}

std::string duration_text(std::uint32_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu32 ".%03" PRIu32, ms / 1000, ms % 1000);
    return text;
}

// Empty when the file is whole.
std::string incomplete_reason(const info_facts& f)
{
    char text[160];
    switch (f.ending) {
    case info_ending::closed:
        break;
    case info_ending::no_closing_block:
        return "no closing block";
    case info_ending::block_cut:
        std::snprintf(text, sizeof text, "the last block (at byte %" PRIu64 ") is cut short",
                      f.ending_at);
        return text;
    case info_ending::bad_length:
        std::snprintf(text, sizeof text,
                      "the block at byte %" PRIu64 " has a length (%" PRIu32
                      " bytes) that runs past the end",
                      f.ending_at, f.ending_length);
        return text;
    case info_ending::early_close:
        std::snprintf(text, sizeof text,
                      "a block of length 0 at byte %" PRIu64 " ends the stream, %" PRIu64
                      " bytes before the end of the file",
                      f.ending_at, f.bytes - f.ending_at - 8);
        return text;
    }
    if (f.preamble_cut)
        return "the stream ends inside the handshake";
    if (f.message_cut) {
        std::snprintf(text, sizeof text, "the stream ends inside the message at byte %" PRIu64,
                      f.message_cut_at);
        return text;
    }
    return {};
}

std::string blocker_text(const info_facts& f)
{
    if (!f.blocked)
        return "the stream ends inside the handshake";
    if (f.blocker_is_message)
        return "message " + std::to_string(f.blocker);
    return "encoding " + encoding_name(f.blocker);
}

std::string export_text(const info_facts& f)
{
    switch (export_verdict(f)) {
    case info_export::yes:
        return "yes";
    case info_export::all_encodings:
        return "with --all-encodings";
    case info_export::no:
        break;
    }
    return "no, " + blocker_text(f);
}

std::string pixel_format_text(const pixel_format& p)
{
    char text[200];
    std::snprintf(text, sizeof text, "%d bpp, depth %d, %s, %s, max %u/%u/%u, shift %d/%d/%d",
                  p.bits_per_pixel, p.depth, p.big_endian ? "big-endian" : "little-endian",
                  p.true_colour ? "true colour" : "colour map", unsigned{p.red_max},
                  unsigned{p.green_max}, unsigned{p.blue_max}, p.red_shift, p.green_shift,
                  p.blue_shift);
    return text;
}

std::string security_text(const info_facts& f)
{
    if (f.security_count == 0)
        return "(no types)";
    std::string text;
    for (int i = 0; i < f.security_count; ++i) {
        const std::uint32_t type = f.security[static_cast<std::size_t>(i)];
        if (i > 0)
            text += ", ";
        text += std::to_string(type);
        const std::string_view name = security_name(type);
        if (!name.empty()) {
            text += " (";
            text += name;
            text += ')';
        }
    }
    return text;
}

void text_line(std::FILE* out, const char* key, const std::string& value)
{
    std::fprintf(out, "%s: %s\n", key, value.c_str());
}

void text_count(std::FILE* out, const char* key, std::uint64_t value)
{
    std::fprintf(out, "%s: %" PRIu64 "\n", key, value);
}

void text_tally(std::FILE* out, const std::string& name, const encoding_tally& t)
{
    std::fprintf(out, "encoding %s: %" PRIu64 " rectangles, %" PRIu64 " bytes\n", name.c_str(),
                 t.rectangles, t.bytes);
}

// JSON Lines output: one object built up as a string, written with its newline at once.
struct json_line {
    std::string text = "{";
    bool first = true;
};

void json_key(json_line* j, std::string_view key)
{
    if (!j->first)
        j->text += ',';
    j->first = false;
    j->text += '"';
    j->text += json_escaped(key);
    j->text += "\":";
}

void json_string(json_line* j, std::string_view key, std::string_view bytes)
{
    json_key(j, key);
    j->text += '"';
    j->text += json_escaped(bytes);
    j->text += '"';
}

void json_raw(json_line* j, std::string_view key, std::string_view value)
{
    json_key(j, key);
    j->text += value;
}

void json_number(json_line* j, std::string_view key, std::uint64_t value)
{
    json_raw(j, key, std::to_string(value));
}

std::string json_screen(std::uint16_t width, std::uint16_t height)
{
    return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) + "}";
}

std::string json_pixel_format(const pixel_format& p)
{
    char text[240];
    std::snprintf(text, sizeof text,
                  "{\"bits-per-pixel\":%d,\"depth\":%d,\"big-endian\":%s,\"true-colour\":%s,"
                  "\"max\":[%u,%u,%u],\"shift\":[%d,%d,%d]}",
                  p.bits_per_pixel, p.depth, p.big_endian ? "true" : "false",
                  p.true_colour ? "true" : "false", unsigned{p.red_max}, unsigned{p.green_max},
                  unsigned{p.blue_max}, p.red_shift, p.green_shift, p.blue_shift);
    return text;
}

std::string json_tally(const encoding_tally& t)
{
    return "{\"rectangles\":" + std::to_string(t.rectangles) +
           ",\"bytes\":" + std::to_string(t.bytes) + "}";
}

} // namespace

std::string text_escaped(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::uint32_t code_point = 0;
        const std::size_t n = utf8_sequence(bytes, i, &code_point);
        if (n == 0 || (code_point >= 0x80 && code_point < 0xa0)) {
            // Not UTF-8, or a C1 control character: its bytes one by one.
            const std::size_t k = n == 0 ? 1 : n;
            for (std::size_t b = 0; b < k; ++b)
                append_hex_byte(&out, "\\x", static_cast<unsigned char>(bytes[i + b]));
            i += k;
            continue;
        }
        if (n > 1) {
            out.append(bytes.substr(i, n));
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            append_hex_byte(&out, "\\x", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
        i += n;
    }
    return out;
}

std::string json_escaped(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::uint32_t code_point = 0;
        const std::size_t n = utf8_sequence(bytes, i, &code_point);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (code_point >= 0x7f && code_point < 0xa0) {
            append_hex_byte(&out, "\\u00", code_point);
        } else if (n > 1) {
            out.append(bytes.substr(i, n));
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            append_hex_byte(&out, "\\u00", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
        i += n;
    }
    return out;
}

void print_text(std::FILE* out, const info_facts& f)
{
    const std::string reason = incomplete_reason(f);
    text_line(out, "file", text_escaped(f.path));
    text_line(out, "version", header_text(f));
    text_count(out, "bytes", f.bytes);
    text_count(out, "blocks", f.blocks);
    text_line(out, "duration", duration_text(f.last_ms));
    text_line(out, "complete", reason.empty() ? "yes" : "no, " + reason);
    text_line(out, "protocol", text_escaped(protocol_bytes(f)));
    text_line(out, "security", security_text(f));
    std::fprintf(out, "screen: %ux%u\n", unsigned{f.format.width}, unsigned{f.format.height});
    text_line(out, "pixel-format", pixel_format_text(f.format.format));
    text_line(out, "name", text_escaped(f.name));
    text_count(out, "updates", f.updates);
    text_count(out, "rectangles", f.rectangles);
    for (int i = 0; i < f.encoding_count; ++i) {
        const encoding_tally& t = f.encodings[static_cast<std::size_t>(i)];
        text_tally(out, encoding_name(t.code), t);
    }
    if (f.other_encodings.rectangles > 0)
        text_tally(out, "other", f.other_encodings);
    text_count(out, "resizes", f.resizes);
    if (f.resizes > 0)
        std::fprintf(out, "last-screen: %ux%u\n", unsigned{f.last_width}, unsigned{f.last_height});
    text_count(out, "bells", f.bells);
    text_count(out, "cut-texts", f.cut_texts);
    text_line(out, "exports", export_text(f));
}

void print_json(std::FILE* out, const info_facts& f)
{
    const std::string reason = incomplete_reason(f);
    json_line j;
    json_string(&j, "file", f.path);
    json_string(&j, "version",
                std::string_view(reinterpret_cast<const char*>(f.header.data()), f.header.size()));
    json_number(&j, "bytes", f.bytes);
    json_number(&j, "blocks", f.blocks);
    json_raw(&j, "duration", duration_text(f.last_ms));
    json_raw(&j, "complete", reason.empty() ? "true" : "false");
    if (!reason.empty())
        json_string(&j, "complete-reason", reason);
    json_string(&j, "protocol", protocol_bytes(f));
    std::string types = "[";
    for (int i = 0; i < f.security_count; ++i) {
        if (i > 0)
            types += ',';
        types += std::to_string(f.security[static_cast<std::size_t>(i)]);
    }
    json_raw(&j, "security", types + "]");
    json_raw(&j, "screen", json_screen(f.format.width, f.format.height));
    json_raw(&j, "pixel-format", json_pixel_format(f.format.format));
    json_string(&j, "name", f.name);
    json_number(&j, "updates", f.updates);
    json_number(&j, "rectangles", f.rectangles);
    json_line encodings;
    for (int i = 0; i < f.encoding_count; ++i) {
        const encoding_tally& t = f.encodings[static_cast<std::size_t>(i)];
        json_raw(&encodings, encoding_name(t.code), json_tally(t));
    }
    if (f.other_encodings.rectangles > 0)
        json_raw(&encodings, "other", json_tally(f.other_encodings));
    json_raw(&j, "encodings", encodings.text + "}");
    json_number(&j, "resizes", f.resizes);
    if (f.resizes > 0)
        json_raw(&j, "last-screen", json_screen(f.last_width, f.last_height));
    json_number(&j, "bells", f.bells);
    json_number(&j, "cut-texts", f.cut_texts);
    switch (export_verdict(f)) {
    case info_export::yes:
        json_string(&j, "exports", "yes");
        break;
    case info_export::all_encodings:
        json_string(&j, "exports", "with --all-encodings");
        break;
    case info_export::no:
        json_string(&j, "exports", "no");
        json_string(&j, "exports-blocker", blocker_text(f));
        break;
    }
    j.text += "}\n";
    std::fwrite(j.text.data(), 1, j.text.size(), out);
}
