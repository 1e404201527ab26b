// Helpers for the session-file and RFB primitive tests: open fixtures, capture streams.
#pragma once

#include "fbs/fbs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// Writes bytes to a fresh file under the test temporary directory, opens it with fbs_open and
// removes the file again (the mapping stays). The path is stored in *path when given. The
// caller closes the reader.
testing::AssertionResult open_session_bytes(std::string_view bytes, fbs_reader* reader,
                                            std::string* path = nullptr);

// What fn(stream) writes to a memory stream, byte for byte.
template <typename Fn> std::string written_by(Fn&& fn)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&data, &size);
    if (stream == nullptr) {
        ADD_FAILURE() << "open_memstream failed";
        return {};
    }
    fn(stream);
    std::fclose(stream);
    std::string out(data, size);
    std::free(data);
    return out;
}

// What fn() writes to standard error.
template <typename Fn> std::string stderr_of(Fn&& fn)
{
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Sets the global verbosity for one scope.
struct verbosity_scope {
    int saved;
    explicit verbosity_scope(int level);
    verbosity_scope(const verbosity_scope&) = delete;
    verbosity_scope& operator=(const verbosity_scope&) = delete;
    ~verbosity_scope();
};

// The rest of the stream, n bytes of it, read through fbs_read.
std::string read_n(fbs_reader* reader, std::size_t n);
