// Export: decode session files into an RGB picture and write paced PPM frames.
#pragma once

#include "decode/decode.h"
#include "fbs/fbs.h"
#include "rfb/rfb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// The frame rate numerator / denominator gives frames; any other rate gives none.
constexpr bool valid_frame_rate(std::int32_t numerator, std::int32_t denominator)
{
    return denominator > 0 && numerator >= 0;
}

// Writes every frame whose moment lies strictly before ms and advances *frame_count by as many.
void emit_due_frames(const rgb_framebuffer& picture, double ms, double numerator,
                     double denominator, std::int32_t* frame_count);
// At the end of a file: the frames due before end_ms, and then the frame whose moment reaches
// end_ms, so that the frames cover the whole recording and the last shows its last update.
void emit_tail_frames(const rgb_framebuffer& picture, double end_ms, double numerator,
                      double denominator, std::int32_t* frame_count);
// One P6 frame to standard output; a failed write ends the process with status 1.
void write_ppm_frame(const rgb_framebuffer& picture);

// What the command line asks of an export; the defaults are the export without options.
struct export_settings {
    std::int32_t numerator = 30000;
    std::int32_t denominator = 1001;
    bool all_encodings = false;
    bool has_pixel_format = false; // decode minor-version-0 files in forced_format
    pixel_format forced_format;
    std::uint16_t geometry_width = 0; // 0: each file's first screen
    std::uint16_t geometry_height = 0;
    const char* video_file = nullptr; // frames to ffmpeg instead of standard output
    time_settings timing;
    bool progress = false;
    bool pointer = false;                // --pointer
    std::vector<const char*> input_logs; // --input-log, one per file
};

// Whether the frames run to the end of the recording rather than stop at its last update.
// --pointer decodes what --all-encodings decodes, and so ends where it ends.
inline bool whole_session(const export_settings& s)
{
    return s.all_encodings || s.pointer || s.video_file != nullptr || times_mapped(s.timing);
}

// A screen of a file that the frames were not widened to hold.
struct screen_left_out {
    bool any = false;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// Widens *width and *height, the frames so far (0 x 0 before the first file), to the largest
// screen of the file: its first, and where the settings decode them (--all-encodings,
// --pointer) those its resizes reach, the rectangles read in the format the export reads them
// in. Screens that the decoder refuses are passed over, and so is a screen that would widen
// the frames beyond what the decoder holds in one picture (the first of them in *left_out).
// One pass over the file that decodes nothing; false when the file cannot be read (nothing is
// reported).
bool largest_screen(const char* path, const export_settings& settings, std::int64_t* width,
                    std::int64_t* height, screen_left_out* left_out = nullptr);
// The settings with the frame size of the largest screen the files reach, where the frames of
// --all-encodings, of a video or of --pointer have it and --geometry does not set it.
export_settings sized_to_largest_screen(const char* const* files, int count,
                                        const export_settings& settings);

struct input_track;

// Exports one file; false when it could not be opened, parsed or its picture allocated. With
// timing, the frames follow its mapped times, the file stops at --until, and the progress line
// follows the file; track is the file's input log, for --pointer.
bool export_file(const char* path, const export_settings& settings,
                 const time_settings* timing = nullptr, const input_track* track = nullptr);

// The export: every file in order, going on after a failed one; returns the exit status (1 when
// any file could not be exported).
int export_files(const char* const* files, int count, const export_settings& settings);
// The files exported one after the other, with the frames going wherever export_run has set
// them to go; timing is the settings' time options when a time option is given.
int export_list(const char* const* files, int count, const export_settings& settings,
                const time_settings* timing);

// Where the frames go once --video or --progress is given; write_ppm_frame hands each frame to
// write_frame_to_output then. Without them write_ppm_frame keeps its own path.
struct frame_output_state {
    bool hooked = false;
    int fd = 1;                       // standard output, or the pipe to ffmpeg
    int ffmpeg_pid = -1;              // with --video
    const char* video_file = nullptr; //   its FILE, for messages
    std::size_t pipe_capacity = 0;    //   the pipe's size, when pixels may be spliced into it
    std::uint64_t frames = 0;         // frames written so far, for the line after --video
};
extern frame_output_state frame_output;
void write_frame_to_output(const rgb_framebuffer& picture);

// The container of a --video file name by its extension ("mp4", "mov", "mkv", "webm", "gif"),
// or nullptr when it is none of them.
const char* video_container(const char* path);
// The export with --video, --progress or a time option; returns the exit status.
int export_run(const char* const* files, int count, const export_settings& settings);
