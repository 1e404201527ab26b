// Export: decode session files into an RGB picture and write paced PPM frames.
#pragma once

#include <cstdint>

// Exports every file in order, going on after a failed one; returns the exit status
// (1 when any file could not be exported).
int export_files(const char* const* files, int count, std::int32_t numerator,
                 std::int32_t denominator);
