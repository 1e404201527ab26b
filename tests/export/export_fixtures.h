// Fixtures for the export tests: colours by letter, update messages byte by byte, and an
// in-process run of the export with standard output and standard error captured.
#pragma once

#include "export/export.h"
#include "io/io.h"
#include "support/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Colours by letter, so that a picture reads as rows of letters in the tests.
inline rgb_colour colour_of(char c)
{
    switch (c) {
    case 'w':
        return {255, 255, 255};
    case 'r':
        return {255, 0, 0};
    case 'g':
        return {0, 255, 0};
    case 'b':
        return {0, 0, 255};
    case 'y':
        return {255, 255, 0};
    case 'c':
        return {0, 255, 255};
    case 'm':
        return {255, 0, 255};
    case 'o':
        return {255, 128, 0};
    case 'e':
        return {128, 128, 128};
    default: // 'k'
        return {0, 0, 0};
    }
}

// One pixel value in the 32-bit little-endian 0x00RRGGBB format of format_rgb888_le().
inline std::string px(char c)
{
    const rgb_colour v = colour_of(c);
    return {static_cast<char>(v[2]), static_cast<char>(v[1]), static_cast<char>(v[0]), '\0'};
}

// Pixel values for a string of colour letters.
inline std::string pixels(std::string_view letters)
{
    std::string s;
    for (char c : letters)
        s += px(c);
    return s;
}

inline std::string update_head(int rects)
{
    return std::string("\0\0", 2) + be16(static_cast<std::uint32_t>(rects));
}

inline std::string rect_head(int x, int y, int w, int h, std::int32_t encoding)
{
    return be16(static_cast<std::uint32_t>(x)) + be16(static_cast<std::uint32_t>(y)) +
           be16(static_cast<std::uint32_t>(w)) + be16(static_cast<std::uint32_t>(h)) +
           be32(static_cast<std::uint32_t>(encoding));
}

inline std::string u8(int v)
{
    return std::string(1, static_cast<char>(v));
}

// The R, G, B bytes of a picture given as rows of colour letters.
inline std::string picture_bytes(const std::vector<std::string>& rows)
{
    std::string s;
    for (const auto& row : rows)
        for (char c : row) {
            const rgb_colour v = colour_of(c);
            s.append(reinterpret_cast<const char*>(v.data()), 3);
        }
    return s;
}

inline std::string ppm_header(int w, int h)
{
    return "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
}

inline std::string ppm(int w, int h, const std::vector<std::string>& rows)
{
    return ppm_header(w, h) + picture_bytes(rows);
}

inline std::string bell()
{
    return std::string("\x02", 1);
}

struct captured {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs fn() in this process with descriptors 1 and 2 sent to files, then restored; status is
// what fn returned.
template <typename Fn> captured capture_output(Fn&& fn, int level = 0)
{
    const std::string out_path = temp_path("export-out");
    const std::string err_path = temp_path("export-err");
    std::fflush(stdout);
    std::fflush(stderr);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const int saved_level = verbosity;
    verbosity = level;
    captured c;
    c.status = fn();
    verbosity = saved_level;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out_fd);
    close(err_fd);
    c.out = read_file(out_path);
    c.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return c;
}

inline captured capture_export(const std::vector<std::string>& paths, std::int32_t numerator,
                               std::int32_t denominator, int level = 0)
{
    std::vector<const char*> names;
    for (const auto& p : paths)
        names.push_back(p.c_str());
    export_settings settings;
    settings.numerator = numerator;
    settings.denominator = denominator;
    return capture_output(
        [&] { return export_files(names.data(), static_cast<int>(names.size()), settings); },
        level);
}

// A 32-bit little-endian recording of the given screen, blocks of (data, ms) after the preamble.
inline std::string recording(int w, int h, const std::vector<std::pair<std::string, int>>& blocks,
                             int minor = 1)
{
    fbs_builder f = fbs_file(minor);
    add_preamble(&f, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                 format_rgb888_le());
    for (const auto& [data, ms] : blocks)
        add_block(&f, data, static_cast<std::uint32_t>(ms));
    return f.bytes;
}

inline std::string write_recording(const std::string& name, const std::string& bytes)
{
    const std::string path = temp_path(name);
    write_file(path, bytes);
    return path;
}

// The picture after one update, as a single "pal" frame: the update's block is stamped 0 and
// a Bell block stamped 41 ms follows, which is past the first frame moment (40 ms) only.
inline captured one_frame(int w, int h, const std::string& update)
{
    const std::string path =
        write_recording("one-frame.fbs", recording(w, h, {{update, 0}, {bell(), 41}}));
    return capture_export({path}, 25, 1);
}

// Splits a stream of P6 frames; false when it is not a whole number of well-formed frames.
inline bool split_frames(const std::string& out, std::vector<std::string>* frames)
{
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t eol = out.find('\n', at);
        if (eol == std::string::npos)
            return false;
        int w = -1, h = -1;
        const std::string header = out.substr(at, eol + 1 - at);
        if (std::sscanf(header.c_str(), "P6 %d %d", &w, &h) != 2 || w < 0 || h < 0 ||
            header != ppm_header(w, h))
            return false;
        const std::size_t size = std::size_t(w) * std::size_t(h) * 3;
        if (out.size() - (eol + 1) < size)
            return false;
        frames->push_back(out.substr(eol + 1, size));
        at = eol + 1 + size;
    }
    return true;
}
