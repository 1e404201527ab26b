#include "export/export.h"

#include "io/io.h"

#include <cstdio>

namespace
{

void export_messages(fbs_reader* reader, session_decoder* decoder, double numerator,
                     double denominator, time_map* times)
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
        if (decoder->picture->shape != nullptr)
            decoder->picture->shape->stale = true;
        emit_due_frames(*decoder->picture,
                        times == nullptr ? reader->block_time : time_map_shown(times, *reader),
                        numerator, denominator, &frame_count);
    }
}

} // namespace

bool export_file(const char* path, const export_settings& settings, const time_settings* timing)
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
    decoder.all_encodings = settings.all_encodings;
    time_map times;
    if (timing != nullptr) {
        time_map_start(&times, *timing, reader);
        if (progress.on)
            progress_start_file(&progress, times);
    }
    export_messages(&reader, &decoder, settings.numerator, settings.denominator,
                    timing != nullptr ? &times : nullptr);
    progress.times = nullptr;
    if (settings.all_encodings)
        report_undecoded(decoder);
    fbs_close(&reader);
    return true;
}

int export_list(const char* const* files, int count, const export_settings& settings,
                const time_settings* timing)
{
    if (!valid_frame_rate(settings.numerator, settings.denominator))
        std::fprintf(
            stderr,
            "Invalid frame rate %d/%d: the denominator must be positive and the numerator not negative; no frames will be written\n",
            settings.numerator, settings.denominator);
    int status = 0;
    for (int i = 0; i < count; ++i) {
        // A file that cannot be read still counts among the n, and says so on a line of its
        // own.
        progress.file_index = i;
        progress_erase(&progress);
        if (!export_file(files[i], settings, timing))
            status = 1;
    }
    return status;
}

int export_files(const char* const* files, int count, const export_settings& settings)
{
    if (settings.video_file != nullptr || settings.progress || times_mapped(settings.timing))
        return export_run(files, count, settings);
    return export_list(files, count, settings, nullptr);
}
