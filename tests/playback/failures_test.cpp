// Failures of one file's set-up and of waiting for the viewer, seen from inside the program.
#include "playback/playback.h"
#include "playback_peer.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{

// A descriptor number that nothing has open, inside the process's descriptor table (select
// passes over numbers beyond the table without a word), and above those that the file's
// opening and duplicating take.
int unused_descriptor(int spare)
{
    for (int fd = 60; fd < 200; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && dup2(spare, fd) == fd) {
            close(fd);
            return fd;
        }
    }
    return -1;
}

TEST(PlaybackFailures, StreamSetUpOrWaitingThatFailsEndsTheRunWithStatus1)
{
    const std::string path = session_file(
        "fail.fbs", recording(1, 1, 1, format_rgb888_le(), {{raw_update888(1, 1, 5), 0}}));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int closed = unused_descriptor(p[1]);
    ASSERT_GE(closed, 0);
    struct {
        const char* name;
        client_endpoint client;
        const char* err;
    } const cases[] = {
        {"no descriptor to duplicate", {p[0], closed}, "dup: Bad file descriptor\n"},
        // A descriptor open for reading only has no stream to write on.
        {"no stream on the duplicate", {p[0], p[0]}, "fdopen: Invalid argument\n"},
        {"select on a closed descriptor", {closed, p[1]}, "select: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playback_state run;
        int result = 0;
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        result = play_file(&run, path.c_str(), c.client, false);
        std::fflush(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(run.status, 1);
    }
    close(p[0]);
    close(p[1]);
}

} // namespace
