// Frame pacing and the P6 frames on standard output.
#include "export_fixtures.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <csignal>
#include <limits>

namespace
{

// A 2 x 1 picture, red then blue.
struct small_picture {
    rgb_framebuffer picture;
    small_picture()
    {
        EXPECT_TRUE(allocate_framebuffer(&picture, 2, 1));
        set_fb_pixel(&picture, 0, 0, colour_of('r'));
        set_fb_pixel(&picture, 1, 0, colour_of('b'));
    }
};

// A 640 x 480 frame written by a child process into a pipe, prepared in the child by
// before_write, read here at the pace given by read_delay_us; expects it whole.
template <typename BeforeWrite>
void expect_frame_through_pipe(unsigned seed, BeforeWrite before_write, useconds_t read_delay_us)
{
    rgb_framebuffer big;
    ASSERT_TRUE(allocate_framebuffer(&big, 640, 480));
    for (std::size_t i = 0; i < framebuffer_bytes(big); ++i)
        big.pixels[i] = static_cast<unsigned char>(i * seed + i / 640);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        before_write();
        write_ppm_frame(big);
        std::fflush(stdout);
        _exit(0);
    }
    close(fds[1]);
    if (read_delay_us > 0)
        usleep(read_delay_us);
    const std::string got = read_until_eof(fds[0], 20000);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string want =
        ppm_header(640, 480) +
        std::string(reinterpret_cast<const char*>(big.pixels), framebuffer_bytes(big));
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
}

} // namespace

TEST(ExportFrames, DueFramesFollowTheStrictRule)
{
    struct pacing_case {
        const char* name;
        std::int32_t numerator, denominator;
        std::vector<std::uint32_t> ms;  // one call each, in order
        std::vector<std::int32_t> want; // frame_count after each call
    };
    const std::vector<pacing_case> cases = {
        {"pal: 95 ms gives frames 1 and 2", 25, 1, {95}, {2}},
        {"pal: exactly 40 ms is not yet frame 1", 25, 1, {40, 41, 80, 81}, {0, 1, 1, 2}},
        {"ntsc: frame 1 needs 34 ms", 30000, 1001, {33, 34}, {0, 1}},
        {"ntsc: frame 2 at 66.73 ms", 30000, 1001, {66, 67}, {1, 2}},
        {"film: frame 1 at 41.67 ms", 24, 1, {41, 42}, {0, 1}},
        {"pal: a pause gives a burst", 25, 1, {0, 10000, 10000}, {0, 249, 249}},
        {"pal: backwards timestamps write nothing until passed",
         25,
         1,
         {95, 10, 50, 119, 121},
         {2, 2, 2, 2, 3}},
        {"the top of the timestamp range", 1, 1000, {4294967295u}, {4294}},
        {"numerator 0 never gives a frame", 0, 1, {0, 4294967295u}, {0, 0}},
        {"denominator 0", 25, 0, {100000}, {0}},
        {"negative denominator", 25, -1, {100000}, {0}},
        {"negative numerator", -25, 1, {100000}, {0}},
        {"negative numerator and denominator", -25, -1, {100000}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rgb_framebuffer empty;
        ASSERT_TRUE(allocate_framebuffer(&empty, 0, 0));
        std::int32_t frame_count = 0;
        std::vector<std::int32_t> got;
        const captured r = capture_output([&] {
            for (std::uint32_t ms : c.ms) {
                emit_due_frames(empty, ms, c.numerator, c.denominator, &frame_count);
                got.push_back(frame_count);
            }
            return 0;
        });
        EXPECT_EQ(got, c.want);
        std::string want_out;
        for (std::int32_t i = 0; i < c.want.back(); ++i)
            want_out += "P6 0 0 255\n";
        EXPECT_EQ(r.out, want_out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(ExportFrames, FrameIsHeaderThenPicture)
{
    small_picture p;
    std::int32_t frame_count = 5;
    const captured r = capture_output([&] {
        emit_due_frames(p.picture, 281, 25, 1, &frame_count); // frames 6 and 7 (240, 280 ms)
        return 0;
    });
    EXPECT_EQ(frame_count, 7);
    const std::string frame = ppm(2, 1, {"rb"});
    EXPECT_EQ(r.out, frame + frame);
}

TEST(ExportFrames, ProgressLinesByVerbosity)
{
    rgb_framebuffer empty;
    ASSERT_TRUE(allocate_framebuffer(&empty, 0, 0));
    std::string every;
    for (int i = 1; i <= 249; ++i)
        every += "Encoded frame " + std::to_string(i) + "\n";
    const struct {
        int level;
        std::string want;
    } cases[] = {
        {0, ""},
        {1, "Encoded frame 100\nEncoded frame 200\n"},
        {2, every},
        {4, every},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::int32_t frame_count = 0;
        const captured r = capture_output(
            [&] {
                emit_due_frames(empty, 10000, 25, 1, &frame_count);
                return 0;
            },
            c.level);
        EXPECT_EQ(frame_count, 249);
        EXPECT_EQ(r.err, c.want);
    }
}

TEST(ExportFrames, FailedWriteEndsTheProcess)
{
    small_picture p;
    EXPECT_EXIT(
        {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            write_ppm_frame(p.picture);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^write: No space left on device\n$");
    EXPECT_EXIT(
        {
            close(1);
            write_ppm_frame(p.picture);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "^write: Bad file descriptor\n$");
}

TEST(ExportFrames, LargeFrameReachesAPipeWhole)
{
    // Several times a pipe's capacity, read slowly on the other side, arrives complete.
    expect_frame_through_pipe(
        7, [] {}, 0);
}

TEST(ExportFrames, CountStopsAtTheLargestFrameNumber)
{
    // Far more frames are due than the count can number: it stops at the largest one.
    rgb_framebuffer empty;
    ASSERT_TRUE(allocate_framebuffer(&empty, 0, 0));
    std::int32_t frame_count = std::numeric_limits<std::int32_t>::max() - 2;
    const captured r = capture_output([&] {
        emit_due_frames(empty, 4294967295.0, std::numeric_limits<std::int32_t>::max(), 1,
                        &frame_count);
        emit_due_frames(empty, 4294967295.0, std::numeric_limits<std::int32_t>::max(), 1,
                        &frame_count);
        return 0;
    });
    EXPECT_EQ(frame_count, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(r.out, "P6 0 0 255\nP6 0 0 255\n");
}

TEST(ExportFrames, InterruptedWritesAreRetried)
{
    // A signal without SA_RESTART keeps arriving while the pipe is full: each write it breaks
    // returns early or fails with EINTR, and the frame must still arrive whole. The reader
    // waits first, so that the pipe fills and the writes are interrupted meanwhile.
    expect_frame_through_pipe(
        13,
        [] {
            struct sigaction action {
            };
            action.sa_handler = [](int) {};
            sigemptyset(&action.sa_mask);
            action.sa_flags = 0;
            sigaction(SIGALRM, &action, nullptr);
            itimerval every{};
            every.it_interval.tv_usec = 1000;
            every.it_value.tv_usec = 1000;
            setitimer(ITIMER_REAL, &every, nullptr);
        },
        100000);
}
