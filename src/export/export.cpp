#include "export/export.h"

#include "export/pointer.h"
#include "io/io.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

void export_messages(fbs_reader* reader, session_decoder* decoder, double numerator,
                     double denominator, time_map* times, bool to_the_end)
{
    std::int32_t frame_count = 0;
    // block_left is 0 only at the end of the stream: a read that empties a block moves on.
    while (reader->block_left != 0) {
        if (times != nullptr && past_until(times->settings, *reader)) {
            // The window ends inside the recording: the picture stands until --until.
            emit_due_frames(*decoder->picture, time_map_shown(times, *reader), numerator,
                            denominator, &frame_count);
            break;
        }
        if (reader->block_data[0] != server_framebuffer_update) {
            decode_server_message(reader, decoder);
            continue;
        }
        decode_framebuffer_update(reader, decoder);
        if (decoder->pointer != nullptr)
            pointer_take_file(*decoder->pointer, decoder->format);
        if (decoder->picture->shape != nullptr)
            decoder->picture->shape->stale = true;
        emit_due_frames(*decoder->picture,
                        times == nullptr ? reader->block_time : time_map_shown(times, *reader),
                        numerator, denominator, &frame_count);
    }
    if (to_the_end) {
        // The recording goes on after its last update until its closing block: the frames
        // cover that time too, and the last of them shows the last update.
        const double end = times == nullptr ? reader->block_time : time_map_to_end(times);
        emit_tail_frames(*decoder->picture, end, numerator, denominator, &frame_count);
    }
}

} // namespace

bool export_file(const char* path, const export_settings& settings, const time_settings* timing,
                 const input_track* track)
{
    fbs_reader reader;
    if (fbs_open(path, &reader) != 0)
        return false;
    if (reader.minor_version == 0)
        std::fputs("Warning: FBS version 1.0 file with ambiguous pixel format\n", stderr);
    // Only a file made through a viewer (minor version 0) lacks the format its pixels are in.
    const bool forced = settings.has_pixel_format && reader.minor_version == 0;
    if (settings.has_pixel_format && !forced)
        std::fprintf(stderr,
                     "%s: --pixel-format not applied: the file records its own pixel format\n",
                     path);
    session_format format;
    if (read_preamble(&reader, &format) != 0) {
        fbs_close(&reader);
        return false;
    }
    // Zeros stand in for what the recording lacks: no screen was ever recorded.
    if (reader.ran_out) {
        std::fprintf(stderr, "%s: the stream ends inside the handshake; nothing to export\n", path);
        fbs_close(&reader);
        return false;
    }
    rgb_framebuffer picture;
    frame_shape shape;
    shape.width = settings.geometry_width != 0 ? settings.geometry_width : format.width;
    shape.height = settings.geometry_height != 0 ? settings.geometry_height : format.height;
    picture.shape = &shape;
    if (!allocate_framebuffer(&picture, format.width, format.height) || !prepare_frame(picture)) {
        std::fputs("couldn't malloc framebuffer", stderr);
        fbs_close(&reader);
        return false;
    }
    session_decoder decoder;
    decoder.picture = &picture;
    decoder.format = forced ? settings.forced_format : format.format;
    decoder.path = path;
    // Cursor shapes and positions come as pseudo-encodings.
    decoder.all_encodings = settings.all_encodings || settings.pointer;
    time_map times;
    if (timing != nullptr) {
        time_map_start(&times, *timing, reader);
        if (progress.on)
            progress_start_file(&progress, times);
    }
    if (settings.pointer) {
        decoder.pointer = &export_pointer.file;
        pointer_start_file(track, timing != nullptr ? &times : nullptr,
                           1000.0 * settings.denominator / settings.numerator);
    }
    export_messages(&reader, &decoder, settings.numerator, settings.denominator,
                    timing != nullptr ? &times : nullptr, whole_session(settings));
    progress_file_done(&progress);
    progress.times = nullptr;
    if (settings.all_encodings)
        report_undecoded(decoder);
    fbs_close(&reader);
    return true;
}

export_settings sized_to_largest_screen(const char* const* files, int count,
                                        const export_settings& settings)
{
    export_settings sized = settings;
    if (settings.geometry_width != 0 ||
        (!settings.all_encodings && settings.video_file == nullptr && !settings.pointer))
        return sized;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<screen_left_out> left_out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        largest_screen(files[i], settings, &width, &height, &left_out[static_cast<std::size_t>(i)]);
    for (int i = 0; i < count; ++i) {
        const screen_left_out& cut = left_out[static_cast<std::size_t>(i)];
        if (cut.any)
            std::fprintf(stderr,
                         "%s: the screen of %lldx%lld is cut to frames of %lldx%lld: frames "
                         "that hold both would be too large\n",
                         files[i], static_cast<long long>(cut.width),
                         static_cast<long long>(cut.height), static_cast<long long>(width),
                         static_cast<long long>(height));
    }
    // Smaller screens are padded at the right and bottom, as --geometry pads them.
    if (width > 0 && height > 0 && width <= 65535 && height <= 65535) {
        sized.geometry_width = static_cast<std::uint16_t>(width);
        sized.geometry_height = static_cast<std::uint16_t>(height);
    }
    return sized;
}

int export_list(const char* const* files, int count, const export_settings& unsized,
                const time_settings* timing)
{
    const export_settings settings = sized_to_largest_screen(files, count, unsized);
    if (!valid_frame_rate(settings.numerator, settings.denominator))
        std::fprintf(
            stderr,
            "Invalid frame rate %d/%d: the denominator must be positive and the numerator not negative; no frames will be written\n",
            settings.numerator, settings.denominator);
    int status = 0;
    // Every log is read and lined up before any frame is written.
    std::vector<input_track> tracks(settings.input_logs.empty() ? 0 : count);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (!read_input_track(settings.input_logs[i], &tracks[i]))
            return 1;
        const char* slash = std::strrchr(files[i], '/');
        const char* base = slash != nullptr ? slash + 1 : files[i];
        if (tracks[i].screen_name != base)
            std::fprintf(stderr, "--input-log=%s: written beside %s, used with %s\n",
                         settings.input_logs[i], tracks[i].screen_name.c_str(), files[i]);
    }
    export_pointer.on = settings.pointer;
    for (int i = 0; i < count; ++i) {
        // A file that cannot be read still counts among the n, and says so on a line of its
        // own.
        progress.file_index = i;
        progress_erase(&progress);
        const input_track* track = tracks.empty() ? nullptr : &tracks[static_cast<std::size_t>(i)];
        if (!export_file(files[i], settings, timing, track))
            status = 1;
    }
    export_pointer = pointer_state{};
    return status;
}

int export_files(const char* const* files, int count, const export_settings& settings)
{
    const std::size_t logs = settings.input_logs.size();
    if (logs != 0 && logs != static_cast<std::size_t>(count)) {
        std::fprintf(
            stderr,
            "--input-log=%s: %d input logs for %d files; give one log per file, in the order of the files\n",
            settings.input_logs.back(), static_cast<int>(logs), count);
        return 1;
    }
    if (settings.video_file != nullptr || settings.progress || times_mapped(settings.timing))
        return export_run(files, count, settings);
    return export_list(files, count, settings, nullptr);
}
