// Session-file bytes through the whole export path. The first byte chooses the options.
#include "fuzz_support.h"

#include "export/export.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned flags = data[0];
    const char* path = fuzz_session_file({data + 1, size - 1});

    // A screen of up to 65535 x 65535 is a valid file that costs gigabytes of picture: keep to
    // screens the fuzzer can afford, the decoders clip to any size alike.
    fbs_reader reader;
    if (fbs_open(path, &reader) != 0)
        return 0;
    session_format format;
    const bool parsed = read_preamble(&reader, &format) == 0;
    fbs_close(&reader);
    if (parsed && std::uint64_t{format.width} * format.height > 512 * 512)
        return 0;

    export_settings settings;
    settings.all_encodings = (flags & 1) != 0;
    // Mostly no frames; sometimes one per 100 s of file time, so that frame output runs between
    // updates without a crafted timestamp of weeks making a run of millions of frames.
    settings.numerator = (flags & 2) != 0 ? 1 : 0;
    settings.denominator = 100000;
    if ((flags & 4) != 0) {
        settings.has_pixel_format = true;
        const unsigned char wire[pixel_format_size] = {16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0};
        settings.forced_format = parse_pixel_format(std::span<const unsigned char, 16>(wire, 16));
    }
    if ((flags & 8) != 0) {
        settings.geometry_width = 33;
        settings.geometry_height = 17;
    }
    export_files(&path, 1, settings);
    return 0;
}
