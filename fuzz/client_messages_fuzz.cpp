// A client byte stream, in chunks of 1 to 20 bytes, through the message assembler and the input
// event log. The first byte chooses the options, each later byte below 20 starts a chunk of that
// size plus one.
#include "fuzz_support.h"

#include "record/record.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned flags = data[0];
    const std::size_t chunk_max = 1 + data[1] % client_message_max;
    std::span<const unsigned char> rest(data + 2, size - 2);

    static event_log log;
    log = event_log{};
    log.assembler.all_messages = (flags & 1) != 0;
    std::FILE* out = fuzz_null_stream();
    timeval now{1000, 0};
    (void)fuzz_catch_exit([&] {
        while (!rest.empty()) {
            const std::size_t n = std::min(rest.size(), 1 + (rest[0] + chunk_max) % chunk_max);
            log_client_chunk_at(&log, rest.first(n), out, now);
            now.tv_usec += 1000 * static_cast<long>(rest[0] % 8);
            if (now.tv_usec >= 1000000) {
                now.tv_sec += 1;
                now.tv_usec -= 1000000;
            }
            rest = rest.subspan(n);
        }
        finish_event_log(&log, out, now);
    });
    return 0;
}
