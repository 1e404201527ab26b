// Session files: block writer, memory-mapped stream reader, recorded preamble.
#pragma once

#include "rfb/rfb.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

inline constexpr char fbs_header_minor0[] = "FBS 001.000\n";
inline constexpr char fbs_header_minor1[] = "FBS 001.001\n";
inline constexpr std::size_t fbs_header_size = 12;

// Writers go through a buffered stream; each returns false if a write to it failed.
bool write_u32_be(std::FILE* stream, std::uint32_t value);
bool write_u16_be(std::FILE* stream, std::uint32_t value);
// elapsed = seconds + microseconds (which may be negative after a field-wise subtraction).
bool write_block(std::FILE* stream, const void* data, std::size_t length, long seconds,
                 long microseconds);
// A block written in pieces, for data too long to hold: the length word, then the caller's
// length bytes of data, then the padding and the timestamp.
bool write_block_start(std::FILE* stream, std::size_t length);
bool write_block_end(std::FILE* stream, std::size_t length, long seconds, long microseconds);
// The block timestamp of an elapsed time: milliseconds, truncated toward zero, 32-bit wrap.
constexpr std::uint32_t block_timestamp(long seconds, long microseconds)
{
    return static_cast<std::uint32_t>(static_cast<unsigned long>(seconds) * 1000u +
                                      static_cast<unsigned long>(microseconds / 1000));
}

// How the block times of a file map to the time shown (--speed, --idle-limit, --begin, --until),
// in milliseconds of file time; the defaults keep every time as recorded.
struct time_settings {
    double speed = 1.0;
    double idle_limit_ms = -1; // negative: no limit
    double begin_ms = 0;
    double until_ms = -1; // negative: to the end of the file
};

// The read-only mapping of one whole session file; it is released when the record goes.
struct fbs_mapping {
    const unsigned char* data = nullptr;
    std::size_t length = 0;

    fbs_mapping() = default;
    fbs_mapping(const fbs_mapping&) = delete;
    fbs_mapping& operator=(const fbs_mapping&) = delete;
    ~fbs_mapping();
};

// Maps the whole file; false when it cannot be opened, sized or mapped, after perror unless
// quiet. An empty file cannot be mapped and fails here.
[[nodiscard]] bool fbs_map(const char* path, fbs_mapping* mapping, bool quiet);

// One block of a file as the reader takes it: whole when its length word, padded data and
// timestamp all lie inside the file.
struct fbs_block {
    bool whole = false;
    std::uint32_t length = 0;
    std::size_t data = 0; // file offset of the first data byte
    std::uint32_t time = 0;
    std::size_t next = 0; // file offset of the block after it
};

// The block whose length word stands at offset; every walk over a file's blocks steps with it,
// so that each meets exactly the blocks the reader meets.
constexpr fbs_block fbs_block_at(const unsigned char* map, std::size_t map_length,
                                 std::size_t offset)
{
    fbs_block b;
    if (offset > map_length || map_length - offset < 8)
        return b;
    b.length = load_u32_be(map + offset);
    const std::size_t padded = (std::size_t{b.length} + 3) & ~std::size_t{3};
    if (map_length - offset - 8 < padded)
        return b;
    b.whole = true;
    b.data = offset + 4;
    b.time = load_u32_be(map + offset + 4 + padded);
    b.next = offset + 8 + padded;
    return b;
}

// A cursor over a mapped file: copies of it read on independently of each other, and none owns
// the mapping. Only fbs_open's reader (through owner) does, until fbs_close.
struct fbs_reader {
    const unsigned char* map = nullptr;
    std::size_t map_length = 0;
    int minor_version = 0;
    const unsigned char* next_block = nullptr;
    const unsigned char* block_data = nullptr;
    std::size_t block_left = 0;
    std::uint32_t block_time = 0;
    // A read wanted more than the stream held and was given zeros.
    bool ran_out = false;
    // next_packet's trace line at verbosity 3; the copies that look ahead or decode behind the
    // one that sends are made quiet, so each block is traced once.
    bool trace = true;
    std::uint64_t block_start = 0; // stream offset of the current block's first data byte
    std::uint32_t block_length = 0;
    fbs_mapping* owner = nullptr; // fbs_open's mapping, released by fbs_close
    // The stream ended at a closing block, not at the end of what the file holds.
    bool closed = false;
    // A file still being written (fbs_open_growing): the descriptor it is watched through; its
    // mapping reserves room for it to grow into.
    int grow_fd = -1;
};

// Whether the mapped file starts with the header of a session file, as fbs_start wants it.
bool fbs_has_header(const fbs_mapping& mapping);

// The reader over a mapped file, standing on its first block; -1 after "Incorrect FBS version"
// for a file without the header. The mapping must outlive the reader and its copies. Without
// trace the reader says nothing of its blocks, nor read_preamble of the file's format.
[[nodiscard]] int fbs_start(const char* path, const fbs_mapping& mapping, fbs_reader* reader,
                            bool trace = true);

// How many bytes of the stream lie before the reader's position.
inline std::uint64_t fbs_stream_offset(const fbs_reader& reader)
{
    return reader.block_start + reader.block_length - reader.block_left;
}

// A quiet copy of the reader, for looking ahead or decoding behind it.
inline fbs_reader fbs_quiet(const fbs_reader& reader)
{
    fbs_reader r = reader;
    r.trace = false;
    return r;
}

// Whether the settings change any time at all; without that, block times are used as recorded.
constexpr bool times_mapped(const time_settings& t)
{
    return t.speed != 1.0 || t.idle_limit_ms >= 0 || t.begin_ms > 0 || t.until_ms >= 0;
}

// The reader has come to a block after --until: the file stops there.
inline bool past_until(const time_settings& t, const fbs_reader& reader)
{
    return t.until_ms >= 0 && reader.block_time > t.until_ms;
}

// The block times of one file met so far, mapped to the time shown. Every block is counted
// once, in file order, so the idle limit sees each gap between consecutive blocks, also those
// inside a message or before a block that holds no update. Shown time never runs backwards: a
// block stamped before one already counted (a clock step in the recording) adds nothing.
struct time_map {
    time_settings settings;
    const unsigned char* map = nullptr; // the reader's mapping
    std::size_t map_length = 0;
    const unsigned char* counted = nullptr; // end of the last block counted
    double high_ms = 0;       // the latest file time counted, kept within [begin, until]
    double shown_ms = 0;      // the time shown at high_ms
    double gap_start_ms = 0;  // the file time where the last gap that added time began
    double gap_shown_ms = 0;  //   and the time shown there
    double last_block_ms = 0; // the last counted block's own time, as recorded
};

// Starts the map at the first block of the reader's file, wherever the reader stands.
void time_map_start(time_map* m, const time_settings& settings, const fbs_reader& reader);
// Counts the blocks up to the reader's current one; returns the time shown at that block.
double time_map_shown(time_map* m, const fbs_reader& reader);
// Counts every block of the file; returns the time shown at its last block.
double time_map_to_end(time_map* m);
// The time shown at a file time, counting the blocks up to it; for file times in order.
double time_map_shown_at(time_map* m, double file_ms);
// The file time at which the given shown time is reached, among the blocks counted so far.
double time_map_file_time(const time_map& m, double shown_ms);

// --progress: one status line on standard error, redrawn at most four times a second and
// erased at the end. Export and playback share it; only export has frames, a speed and an end
// to foresee.
struct progress_line {
    bool on = false;
    bool exporting = false;
    int file_index = 0; // 1 for the first file, counted by progress_start_file
    int file_count = 0;
    const time_map* times = nullptr; // the current file's, for export's position
    double window_begin_ms = 0;      // the current file's window, in file time
    double window_end_ms = 0;
    double position_ms = 0;       // playback: the file time of the block sent last
    std::uint64_t count = 0;      // frames written (export) or messages sent (playback)
    std::uint64_t file_start = 0; // count when the current file started
    double frame_ms = 0;          // export: shown time per frame
    double expected_frames = 0;   // export: frames the whole run will write, as foreseen
    long long started_ns = 0;     // when the run started, monotonic clock
    long long drawn_ns = 0;       // when the line was last drawn
    bool drawn = false;
    int drawn_length = 0;
};
extern progress_line progress;

void progress_start_run(progress_line* p, bool exporting, int file_count, double frame_ms,
                        double expected_frames);
// The next file begins; its window comes from the settings and the file's last block.
void progress_start_file(progress_line* p, const time_map& times);
// Redraws the line when a quarter of a second has passed since it was last drawn.
void progress_tick(progress_line* p);
// The file's frames are all written: the line shows where they ended, however soon.
void progress_file_done(progress_line* p);
// Erases the line, so that a message can follow on a line of its own; the next tick redraws.
void progress_erase(progress_line* p);
// Erases the line for good; the run's output ends without a trace of it.
void progress_end(progress_line* p);
// The frames a file gives at the rate, foreseen by mapping all its block times; to_the_end:
// the frames run to its last block, not to its last update.
double frames_foreseen(const char* path, const time_settings& settings, double frame_ms,
                       bool to_the_end = false);

[[nodiscard]] int fbs_open(const char* path, fbs_reader* reader);
void next_packet(fbs_reader* reader);
void fbs_close(fbs_reader* reader);
// Opens a session file that is still being written; fbs_grow then takes in what is appended.
[[nodiscard]] int fbs_open_growing(const char* path, fbs_reader* reader);
// Takes in the whole blocks appended to a file opened with fbs_open_growing since the last call;
// a reader at the end of the stream, not at a closing block, moves on to the first of them.
// Returns whether the file grew.
bool fbs_grow(fbs_reader* reader);

// Drops the rest of the current block: after data whose length is unknown, the next block is
// the nearest place a message can start. Nothing happens at the end of the stream.
inline void fbs_drop_block(fbs_reader* reader)
{
    if (reader->block_left != 0)
        next_packet(reader);
}

// Copies up to n of the next bytes of the stream, across blocks, without moving the reader or
// tracing; returns how many the stream still held (fewer than n only at its end).
std::size_t fbs_peek(const fbs_reader& reader, unsigned char* destination, std::size_t n);

// Crosses block boundaries and zero-fills past the end; fbs_read's rare path.
void fbs_read_across(fbs_reader* reader, unsigned char* destination, std::size_t n);

// Delivers the next n bytes (zeros past the end of the stream); skips them when destination is
// nullptr. Pixel decoding calls this once per pixel, so the request that lies inside the current
// block must stay one bounds test and one copy, inlined. A request that takes exactly the rest of
// the block goes the long way, since the reader must then move on to the next block.
inline void fbs_read(fbs_reader* reader, void* destination, std::size_t n)
{
    if (n < reader->block_left) {
        if (destination != nullptr)
            std::memcpy(destination, reader->block_data, n);
        reader->block_data += n;
        reader->block_left -= n;
        return;
    }
    fbs_read_across(reader, static_cast<unsigned char*>(destination), n);
}

inline std::uint8_t fbs_read_u8(fbs_reader* reader)
{
    unsigned char b[1];
    fbs_read(reader, b, 1);
    return b[0];
}

inline std::uint16_t fbs_read_u16(fbs_reader* reader)
{
    unsigned char b[2];
    fbs_read(reader, b, 2);
    return load_u16_be(b);
}

inline std::uint32_t fbs_read_u32(fbs_reader* reader)
{
    unsigned char b[4];
    fbs_read(reader, b, 4);
    return load_u32_be(b);
}

// Parses the recorded handshake; 0 on success, -1 after a message on standard error. The format
// lines of -v come when the reader traces.
[[nodiscard]] int read_preamble(fbs_reader* reader, session_format* format);
// The same, also giving the desktop's name (its first 256 bytes).
[[nodiscard]] int read_preamble_named(fbs_reader* reader, session_format* format,
                                      std::string* name);
// The same without a word: for a look ahead over a file that the export itself reports on.
[[nodiscard]] int read_preamble_quietly(fbs_reader* reader, session_format* format);

// Reads one pixel value through the reader (zeros past the end) and stores red, green, blue.
// Each size is its own constant-length read so that the copy out of the mapping becomes a
// register load; a format of fewer than 8 bits per pixel reads nothing and converts 0. It runs
// once per decoded pixel, and the compiler left to itself makes it a call in the decode loops.
[[gnu::always_inline]] inline void pixel_to_rgb(fbs_reader* reader, const pixel_format& f,
                                                unsigned char* rgb)
{
    unsigned char b[4] = {0, 0, 0, 0};
    switch (f.bytes_per_pixel) {
    case 1:
        fbs_read(reader, b, 1);
        break;
    case 2:
        fbs_read(reader, b, 2);
        break;
    case 3:
        fbs_read(reader, b, 3);
        break;
    case 4:
        fbs_read(reader, b, 4);
        break;
    default:
        break;
    }
    value_to_rgb(assemble_pixel(b, f), f, rgb);
}
