// The typed keys of --input-log as a subtitle track of --video.
#pragma once

#include <string>
#include <vector>

struct logged_key;
struct export_settings;

struct subtitle_cue {
    double start_ms = 0; // in the video's time
    double end_ms = 0;
    std::string text; // UTF-8
};

// The keys, in the video's time, as lines of text that grow as they are typed: printable keys
// as their characters, other keys by name in brackets with the modifiers held ("[Ctrl+C]",
// "[Return]"). Return or a pause ends a line; a long line breaks before its last word.
std::vector<subtitle_cue> typed_cues(const std::vector<logged_key>& keys);
// Writes the cues as SubRip text to fd and closes it; false when a write failed.
[[nodiscard]] bool write_subrip(int fd, const std::vector<subtitle_cue>& cues);

// With --video and --input-log: a temporary SubRip file of what was typed in the files, timed
// as the video will show it, its name in *path; an empty name when nothing was typed. False
// after a message when it cannot be made.
[[nodiscard]] bool make_subtitle_file(const char* const* files, int count,
                                      const export_settings& settings, double frame_ms,
                                      std::string* path);
