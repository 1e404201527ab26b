// Info: describe what session files hold, as text or JSON Lines, without exporting them.
#pragma once

#include "decode/decode.h"
#include "fbs/fbs.h"
#include "rfb/rfb.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Describes every file in order, going on after a failed one; returns the exit status
// (1 when any file could not be opened or is not a session file, or standard output failed).
int info_files(const char* const* files, int count, bool json);

// How the file's blocks end.
enum class info_ending {
    closed,           // a closing block ends the file exactly
    no_closing_block, // the file ends right after a whole block that is not a closing block
    block_cut,        // the file ends inside its last block
    bad_length,       // a block's length word promises far more than the file holds
    early_close,      // a block of length 0 ends the stream before the end of the file
};

// A length word this far past the end is no cut-short block but a broken one: recorders write
// blocks of one read each, never this large.
inline constexpr std::uint32_t info_plausible_block = 1u << 20;

enum class info_export {
    yes,           // the plain export decodes all of it
    all_encodings, // it needs --all-encodings
    no,            // it holds something that no decoder knows
};

struct encoding_tally {
    std::int32_t code = 0;
    std::uint64_t rectangles = 0;
    std::uint64_t bytes = 0;
};

// Distinct encodings kept apart; any beyond them are counted together as "other", so that a
// file of garbage cannot make the table grow with it.
inline constexpr int info_max_encodings = 64;
// The desktop name shown is cut to this many bytes.
inline constexpr std::size_t info_max_name = 4096;

struct info_facts {
    const char* path = nullptr;
    std::array<unsigned char, 11> header{}; // "FBS 001.00x" without its newline
    std::uint64_t bytes = 0;
    std::uint64_t blocks = 0;
    std::uint32_t last_ms = 0;
    info_ending ending = info_ending::closed;
    std::uint64_t ending_at = 0;      // file offset of the block concerned
    std::uint32_t ending_length = 0;  // its length word (bad_length)
    bool preamble_cut = false;        // the stream ends inside the recorded handshake
    bool message_cut = false;         // the stream ends inside a message...
    std::uint64_t message_cut_at = 0; // ...which begins at this file offset

    std::array<unsigned char, 12> protocol{};
    bool list_scheme = false; // 3.7 and later: a list of offered types, not the chosen one
    int security_count = 0;
    std::array<std::uint32_t, 255> security{};
    session_format format;
    std::uint32_t name_length = 0;
    std::string name; // at most info_max_name bytes of it, as recorded

    std::uint64_t updates = 0;
    std::uint64_t rectangles = 0;
    int encoding_count = 0; // in the order first met
    std::array<encoding_tally, info_max_encodings> encodings{};
    encoding_tally other_encodings; // those met once the table was full
    std::uint64_t resizes = 0;
    std::uint16_t last_width = 0;
    std::uint16_t last_height = 0;
    std::uint64_t bells = 0;
    std::uint64_t cut_texts = 0;

    bool needs_all_encodings = false;
    bool blocked = false;
    bool blocker_is_message = false;
    std::int32_t blocker = 0; // the first encoding or message type that no decoder knows
};

// Reads one file through; false after the message that fbs_open or read_preamble printed.
[[nodiscard]] bool describe_file(const char* path, info_facts* facts);

info_export export_verdict(const info_facts& facts);

// ---- the walk over the stream (info.cpp) ----------------------------------------------------

// One sequential pass: the reader, the count of blocks it has taken, and the layout state the
// rectangles so far have left.
struct info_scan {
    fbs_reader reader;
    info_facts* facts = nullptr;
    std::size_t walked = 0;        // file offset of the next block header not yet counted
    std::uint32_t last_length = 0; // data length of the last block counted
    std::size_t released = 0;      // the mapping before this offset has been given back
    layout_state layout;
};

// Counts the blocks the reader has moved past since the last call, and gives back the pages
// behind it.
void info_sync_blocks(info_scan* scan);

// ---- rectangles (scan.cpp) ------------------------------------------------------------------

// Reads one FramebufferUpdate, the reader standing on its type byte, and tallies it.
void scan_update(info_scan* scan);

// ---- output (print.cpp) ---------------------------------------------------------------------

// Control characters, backslashes and bytes that are not UTF-8 as \n, \t, \r, \\ or \xNN.
std::string text_escaped(std::string_view bytes);
// The inside of a JSON string: quotes, backslashes and control characters escaped, valid UTF-8
// kept, and each byte that is not UTF-8 replaced by U+FFFD.
std::string json_escaped(std::string_view bytes);

void print_text(std::FILE* stream, const info_facts& facts);
void print_json(std::FILE* stream, const info_facts& facts);
