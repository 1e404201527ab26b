// Session-file bytes through playback's rewriting of server messages into a client's format,
// and with --all-encodings through the re-encoding for a viewer. The first byte chooses the
// client's format and the viewer's encodings.
#include "fuzz_support.h"

#include "playback/playback.h"

namespace
{

// Formats viewers ask for: deep, shallow, big-endian, odd shifts, and a colour map.
constexpr unsigned char client_formats[][pixel_format_size] = {
    {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},
    {32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16},
    {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0},
    {16, 15, 1, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0},
    {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6},
    {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0},
    {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {32, 30, 0, 1, 3, 255, 3, 255, 3, 255, 20, 10, 0},
};
constexpr std::size_t format_count = sizeof client_formats / sizeof client_formats[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned flags = data[0];
    const char* path = fuzz_session_file({data + 1, size - 1});
    fbs_reader reader;
    if (fbs_open(path, &reader) != 0)
        return 0;
    session_format file_format;
    // A screen of up to 65535 x 65535 is valid but makes the re-encoding's picture gigabytes:
    // keep to screens the fuzzer can afford.
    if (read_preamble(&reader, &file_format) == 0 &&
        std::uint64_t{file_format.width} * file_format.height <= 512 * 512) {
        playback_state run;
        run.viewer.format = file_format;
        run.viewer.format.format =
            parse_pixel_format(std::span<const unsigned char, pixel_format_size>(
                client_formats[flags % format_count], pixel_format_size));
        run.settings.all_encodings = (flags & 0x80) != 0;
        viewer_state& viewer = run.viewer;
        std::FILE* out = fuzz_budget_stream(std::size_t{64} << 20);
        // Outside the jump, so that they are released after an output budget ran out.
        reencode_file file;
        const std::vector<std::int32_t> everything = {
            -314, -313, -312, -309, -308, -307, -261, -259, -240, -239, -232,
            -224, -223, 1,    2,    4,    5,    6,    7,    15,   16,   17};
        (void)fuzz_catch_exit([&] {
            if (run.settings.all_encodings) {
                // A viewer that announced only Raw, or every encoding the decoders know, or one
                // that changes its mind after every message, which makes the decoder catch up.
                if (flags & 0x40)
                    viewer.encodings = everything;
                start_reencode(&file, &run, path, file_format, reader);
                for (std::size_t i = 0; reader.block_left != 0; ++i) {
                    if ((flags & 0x20) && i % 2 == 1)
                        viewer.encodings =
                            viewer.encodings.empty() ? everything : std::vector<std::int32_t>{};
                    reencode_message(&file, &reader, out);
                }
            } else {
                // Every message goes through the rewriting, as in playback, which skips the ones it
                // does not send.
                while (reader.block_left != 0)
                    transcode_server_message(&reader, file_format, viewer.format.format, out);
            }
        });
        std::fclose(out);
    }
    fbs_close(&reader);
    return 0;
}
