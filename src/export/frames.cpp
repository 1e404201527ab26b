#include "export/export.h"
#include "export/pointer.h"
#include "io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

void write_ppm_frame(const rgb_framebuffer& decoded)
{
    // After a desktop resize, or with --geometry, the frame is the picture cut or padded.
    const rgb_framebuffer& picture = shown_frame(decoded);
    // The pointer goes onto the frame alone and comes off once the frame has gone out.
    pointer_draw(picture);
    if (frame_output.hooked) {
        write_frame_to_output(picture);
        pointer_erase();
        return;
    }
    // The header is tiny and goes through the stream; flushing it first keeps it ahead of the
    // pixels, which go to the descriptor directly so that a frame costs one write where the sink
    // takes it whole.
    std::printf("P6 %d %d 255\n", static_cast<int>(picture.width),
                static_cast<int>(picture.height));
    std::fflush(stdout);
    const unsigned char* p = picture.pixels;
    std::size_t left = framebuffer_bytes(picture);
    while (left > 0) {
        const ssize_t k = write(STDOUT_FILENO, p, left);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EIO; // a sink that takes nothing would otherwise be retried forever
            perror("write");
            std::exit(1);
        }
        p += k;
        left -= static_cast<std::size_t>(k);
    }
    pointer_erase();
}

namespace
{

// Frame k (counted from 1) of the file: the pointer as it stands at its moment, then the picture.
void write_frame(const rgb_framebuffer& picture, double k, std::int32_t* frame_count)
{
    if (export_pointer.on)
        pointer_frame_due(k);
    write_ppm_frame(picture);
    ++*frame_count;
    if (verbosity >= 2 || (verbosity == 1 && *frame_count % 100 == 0))
        std::fprintf(stderr, "Encoded frame %d\n", *frame_count);
}

} // namespace

void emit_due_frames(const rgb_framebuffer& picture, double ms, double numerator,
                     double denominator, std::int32_t* frame_count)
{
    // A rate that is not frames per second has no frame moments at all.
    if (!(denominator > 0.0) || numerator < 0.0)
        return;
    while (*frame_count < std::numeric_limits<std::int32_t>::max()) {
        const double k = static_cast<double>(*frame_count) + 1.0;
        if (!(ms * numerator > (k * 1000.0) * denominator))
            return;
        write_frame(picture, k, frame_count);
    }
}

void emit_tail_frames(const rgb_framebuffer& picture, double end_ms, double numerator,
                      double denominator, std::int32_t* frame_count)
{
    emit_due_frames(picture, end_ms, numerator, denominator, frame_count);
    if (!(denominator > 0.0) || !(numerator > 0.0) || !(end_ms > 0.0))
        return;
    // One frame more where the last one due stops short of the end: the frames then last at
    // least as long as the recording, and no longer by a whole frame.
    const double k = static_cast<double>(*frame_count) + 1.0;
    if (*frame_count < std::numeric_limits<std::int32_t>::max() &&
        end_ms * numerator > ((k - 1.0) * 1000.0) * denominator)
        write_frame(picture, k, frame_count);
}
