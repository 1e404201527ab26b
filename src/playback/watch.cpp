// --watch: the last file is played while the recorder still writes it. The recorder appends
// whole blocks, but a message may span several, so a message is sent only once all of it is in
// the file; at the end of what is there, playback waits for more until the closing block.
#include "playback/playback.h"

namespace
{

// Another reader of the same mapping sees what the file gained too.
void widen(fbs_reader* other, const fbs_reader& grown)
{
    other->map_length = grown.map_length;
    if (other->block_left == 0 && !other->closed && other->map != nullptr) {
        const int saved = verbosity;
        verbosity = 0; // only the reader that sends traces the blocks
        next_packet(other);
        verbosity = saved;
    }
}

} // namespace

bool follow_file(fbs_reader* reader, reencode_file* layouts, reencode_file* reencoding,
                 time_map* times)
{
    if (fbs_grow(reader)) {
        if (reencoding != nullptr)
            widen(&reencoding->decoded_to, *reader);
        if (times != nullptr)
            times->map_length = reader->map_length;
    }
    if (reader->block_left == 0)
        return reader->closed;
    // Recorded as the server sent it, the file is passed block by block, each one whole.
    if (reader->minor_version == 0 && reencoding == nullptr)
        return true;
    return message_in_stream(reencoding != nullptr ? reencoding : layouts, *reader);
}
