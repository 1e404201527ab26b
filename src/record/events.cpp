#include "record/record.h"

void log_client_chunk_at(event_log*, std::span<const unsigned char>, std::FILE*, timeval) {}

void log_client_chunk(event_log* log, std::span<const unsigned char> bytes, std::FILE* file)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    log_client_chunk_at(log, bytes, file, now);
}

void finish_event_log(event_log*, std::FILE*, timeval) {}
