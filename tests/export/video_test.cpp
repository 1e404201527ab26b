// --video through ffmpeg, the progress line on a terminal, and the values the new options
// refuse. The real ffmpeg and ffprobe check the files; a stand-in ffmpeg on the PATH records
// what the program hands it.
#include "export_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>

namespace
{

// A 63 x 37 screen, odd both ways: white at 0.1 s, then a red, a green and a blue rectangle at
// 1, 2 and 3 s on even coordinates, and a Bell at 4 s that ends it. Pure colours survive a GIF
// palette exactly.
std::string fill(int x, int y, int w, int h, char colour)
{
    return update_head(1) + rect_head(x, y, w, h, 2) + be32(0) + px(colour);
}

std::string test_recording(int w = 63, int h = 37)
{
    return recording(w, h,
                     {{fill(0, 0, w, h, 'w'), 100},
                      {fill(0, 0, 32, 18, 'r'), 1000},
                      {fill(32, 18, 31, 19, 'g'), 2000},
                      {fill(10, 10, 20, 10, 'b'), 3000},
                      {bell(), 4000}});
}

std::string make_dir(const std::string& name)
{
    const std::string dir = temp_path(name);
    mkdir(dir.c_str(), 0755);
    return dir;
}

void write_script(const std::string& path, const std::string& text)
{
    write_file(path, text);
    chmod(path.c_str(), 0755);
}

std::string find_program(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return {};
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// A directory holding an ffmpeg that records its arguments, one a line, and the bytes on its
// standard input, then runs the real one on them.
struct recording_ffmpeg {
    std::string dir;
    std::string args_file;
    std::string input_file;
};

recording_ffmpeg make_recording_ffmpeg(const std::string& name)
{
    recording_ffmpeg r;
    r.dir = make_dir(name);
    r.args_file = r.dir + "/args";
    r.input_file = r.dir + "/input";
    write_script(r.dir + "/ffmpeg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + r.args_file +
                                        "'\ntee '" + r.input_file + "' | '" +
                                        find_program("ffmpeg") + "' \"$@\"\n");
    return r;
}

std::string path_with(const std::string& dir)
{
    const char* path = std::getenv("PATH");
    return "PATH=" + dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// key=value lines of ffprobe for the first video stream and the container.
std::map<std::string, std::string> probe(const std::string& file)
{
    const run_result r = run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                      "v:0", "-show_entries",
                                      "stream=codec_name,width,height,pix_fmt,nb_read_frames:"
                                      "format=duration",
                                      "-of", "default=nw=1", file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Every frame of a video decoded back to 8-bit RGB.
std::vector<std::string> decode_frames(const std::string& file, int* w, int* h)
{
    const run_result r = run_program(
        {"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}, {},
        60000);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> p = probe(file);
    *w = std::atoi(p.at("width").c_str());
    *h = std::atoi(p.at("height").c_str());
    const std::size_t size = std::size_t(*w) * std::size_t(*h) * 3;
    std::vector<std::string> frames;
    for (std::size_t at = 0; size > 0 && at + size <= r.out.size(); at += size)
        frames.push_back(r.out.substr(at, size));
    return frames;
}

// The mean absolute difference per channel between a decoded frame (possibly padded at the
// right and bottom) and a frame of the plain export, over the plain frame's pixels.
double mean_error(const std::string& decoded, int dw, const std::string& plain, int w, int h)
{
    double sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x)
            sum += std::abs(static_cast<unsigned char>(decoded[std::size_t(y * dw * 3 + x)]) -
                            static_cast<unsigned char>(plain[std::size_t(y * w * 3 + x)]));
    return sum / (w * h * 3);
}

std::vector<std::string> plain_frames(const std::vector<std::string>& args)
{
    const run_result r = run_dorvane(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> frames;
    EXPECT_TRUE(split_frames(r.out, &frames));
    return frames;
}

// ---- standard error on a pseudo-terminal ------------------------------------------------------

struct terminal_run {
    int status = -1;
    std::string out;      // standard output, a plain file
    std::string terminal; // every byte written to the terminal
};

// Standard output goes to a pipe that is read at most out_rate bytes every 10 ms (0: at once),
// so that a small export can be made to last long enough for the line to be redrawn.
terminal_run run_on_terminal(const std::vector<std::string>& args, std::size_t out_rate = 0,
                             int timeout_ms = 60000)
{
    terminal_run t;
    termios raw{};
    cfmakeraw(&raw); // bytes arrive as written: no line-end translation
    int master = -1;
    int slave = -1;
    int out[2] = {-1, -1};
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "openpty or pipe failed";
        return t;
    }
    std::vector<std::string> argv{dorvane_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(open("/dev/null", O_RDONLY), 0);
        dup2(out[1], 1);
        dup2(slave, 2);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    close(slave);
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
    std::string* sinks[2] = {&t.terminal, &t.out};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (poll(fds, 2, 10) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            const std::size_t want =
                i == 1 && out_rate > 0 ? std::min(out_rate, sizeof buf) : sizeof buf;
            const ssize_t n = read(fds[i].fd, buf, want);
            if (n <= 0) {
                fds[i].fd = -1; // a terminal reads EIO once its last holder has gone
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
        if (out_rate > 0)
            usleep(10000);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "timed out";
            break;
        }
    }
    int raw_status = 0;
    waitpid(pid, &raw_status, 0);
    close(master);
    close(out[0]);
    t.status = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : 128 + WTERMSIG(raw_status);
    return t;
}

// What a terminal shows after the bytes: a carriage return goes back to the start of the line,
// every other byte overwrites the next place. Returns each line, trailing blanks removed, and
// every state the last line passed through at a carriage return.
struct screen {
    std::vector<std::string> lines;
    std::vector<std::string> drawn;
};

screen show(const std::string& bytes)
{
    screen s;
    std::string line;
    std::size_t col = 0;
    auto trimmed = [](std::string l) {
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        return l;
    };
    for (char c : bytes) {
        if (c == '\r') {
            if (!trimmed(line).empty())
                s.drawn.push_back(trimmed(line));
            col = 0;
        } else if (c == '\n') {
            s.lines.push_back(trimmed(line));
            line.clear();
            col = 0;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line += c;
            ++col;
        }
    }
    if (!trimmed(line).empty())
        s.drawn.push_back(trimmed(line));
    s.lines.push_back(trimmed(line));
    return s;
}

const std::regex export_line(R"(file \d+ of \d+: \d+:\d\d of \d+:\d\d \(\d+%\), \d+ frames)"
                             R"((, \d+\.\dx real time, \d+:\d\d left)?)");

} // namespace

TEST(VideoExport, Mp4IsEvenYuv420pWithThePacedFramesAndDecodesToThePlainFrames)
{
    REQUIRE_PEER("ffmpeg");
    REQUIRE_PEER("ffprobe");
    const std::string path = write_recording("video.fbs", test_recording());
    struct mp4_case {
        std::vector<std::string> options;
        int frames; // at 25 frames a second, to the first that reaches the shown end
        int plain;  // the plain export's, strictly before it where no time option is given
    } const cases[] = {
        {{}, 100, 99},                                                 // 4 s
        {{"--speed=2", "--begin=0.5", "--until=3.5"}, 38, 38},         // 1.5 s
        {{"--idle-limit=0.25"}, 28, 28},                               // 0.1 + 4 x 0.25 s
        {{"--speed=0.5", "--begin=0:01.5", "--until=0:02.5"}, 50, 50}, // 2 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        std::vector<std::string> args = {"-x", "--framerate=pal"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::vector<std::string> plain = plain_frames([&] {
            auto a = args;
            a.push_back(path);
            return a;
        }());
        ASSERT_EQ(plain.size(), static_cast<std::size_t>(c.plain));

        const std::string video = temp_path("video") + ".mp4";
        args.push_back("--video=" + video);
        args.push_back(path);
        const run_result r = run_dorvane(args, {}, 60000);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        char summary[64];
        std::snprintf(summary, sizeof summary, ": %d frames, %.1f s\n", c.frames, c.frames / 25.0);
        EXPECT_EQ(r.err, video + summary);

        const auto p = probe(video);
        EXPECT_EQ(p.at("codec_name"), "h264");
        EXPECT_EQ(p.at("width"), "64"); // one black column and row make the sides even
        EXPECT_EQ(p.at("height"), "38");
        EXPECT_EQ(p.at("pix_fmt"), "yuv420p");
        EXPECT_EQ(p.at("nb_read_frames"), std::to_string(c.frames));
        EXPECT_NEAR(std::strtod(p.at("duration").c_str(), nullptr), c.frames / 25.0, 0.001);

        int w = 0, h = 0;
        const std::vector<std::string> decoded = decode_frames(video, &w, &h);
        ASSERT_EQ(decoded.size(), static_cast<std::size_t>(c.frames));
        // Flat colours in 4:2:0 come back close to what went in (a frame of the wrong moment
        // would be off by about 100); the padding is black.
        EXPECT_LT(mean_error(decoded.front(), w, plain.front(), 63, 37), 6.0);
        EXPECT_LT(mean_error(decoded.back(), w, plain.back(), 63, 37), 6.0);
        EXPECT_LT(static_cast<unsigned char>(decoded.back()[std::size_t(63 * 3)]), 24);
        EXPECT_LT(static_cast<unsigned char>(decoded.back()[std::size_t(37 * w * 3)]), 24);
    }
}

TEST(VideoExport, FfmpegGetsThePlainFramesAndTheContainersSettings)
{
    REQUIRE_PEER("ffmpeg");
    REQUIRE_PEER("ffprobe");
    const std::string path = write_recording("args.fbs", test_recording());
    const std::string plain = run_dorvane({"-x", "--framerate=film", "--speed=2", path}).out;
    // Each frame of 63 x 37 is 13 bytes of header and 6993 of pixels.
    const std::vector<std::string> head = {
        "-hide_banner", "-loglevel",  "error", "-nostats", "-y",  "-f", "image2pipe", "-frame_size",
        "7006",         "-framerate", "24/1",  "-c:v",     "ppm", "-i", "pipe:0"};
    const std::vector<std::string> h264 = {
        "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> faststart = {"-movflags", "+faststart"};
    struct container_case {
        const char* extension;
        std::vector<std::vector<std::string>> tail;
        const char* codec;
    } const cases[] = {
        {"mp4", {h264, faststart, {"-f", "mp4"}}, "h264"},
        {"MOV", {h264, faststart, {"-f", "mov"}}, "h264"},
        {"mkv", {h264, {"-f", "matroska"}}, "h264"},
        {"webm", {{"-f", "webm"}}, nullptr},
        {"gif", {{"-f", "gif"}}, "gif"},
    };
    const recording_ffmpeg ffmpeg = make_recording_ffmpeg("ffmpeg-args");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        // A name that ffmpeg would take for an option or a protocol is still a plain file.
        const std::string dir = make_dir("out");
        const std::string video = dir + "/-odd:name." + c.extension;
        write_file(video, "an older file, replaced");
        const run_result r =
            run_dorvane({"-x", "--framerate=film", "--speed=2", "--video=" + video, path}, {},
                        60000, {path_with(ffmpeg.dir)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(read_file(ffmpeg.input_file) == plain) << "frames differ from the plain export";
        std::string want;
        std::vector<std::string> all = head;
        for (const auto& part : c.tail)
            all.insert(all.end(), part.begin(), part.end());
        all.push_back("file:" + video);
        for (const auto& a : all)
            want += a + "\n";
        EXPECT_EQ(read_file(ffmpeg.args_file), want);
        const auto p = probe(video);
        if (c.codec != nullptr) {
            EXPECT_EQ(p.at("codec_name"), c.codec);
        }
        EXPECT_EQ(p.at("nb_read_frames"), "48"); // 2 s at 24 frames a second
    }

    // The input half of those arguments, run on the frames as they were handed over and
    // encoded losslessly, gives back the plain frames bit for bit at the right times.
    std::vector<std::string> lossless = {"ffmpeg"};
    lossless.insert(lossless.end(), head.begin(), head.end());
    const std::string mkv = make_dir("lossless") + "/ffv1.mkv";
    for (const char* arg : {"-c:v", "ffv1", "-f", "matroska"})
        lossless.push_back(arg);
    lossless.push_back(mkv);
    const run_result encoded = run_program(lossless, read_file(ffmpeg.input_file), 60000);
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(plain, &frames));
    int w = 0, h = 0;
    const std::vector<std::string> decoded = decode_frames(mkv, &w, &h);
    ASSERT_EQ(decoded.size(), frames.size());
    EXPECT_EQ(w, 63);
    EXPECT_TRUE(decoded.front() == frames.front());
    EXPECT_TRUE(decoded.back() == frames.back());
    EXPECT_NEAR(std::strtod(probe(mkv).at("duration").c_str(), nullptr), 48 / 24.0, 0.002);
}

TEST(VideoExport, FramesLargerThanThePipeReachASlowReaderUnchanged)
{
    // Frames of 1024 x 768 are larger than any pipe the program gets, and every frame shows
    // another picture. A reader that starts late finds each frame whole and as it was when
    // written, although the picture was repainted right after.
    std::vector<std::pair<std::string, int>> blocks;
    const char colours[] = "rgbycmwoek";
    for (int i = 0; i < 10; ++i)
        blocks.emplace_back(fill(0, 0, 1024, 768, colours[i]) + fill(i * 50, i * 40, 64, 64, 'k'),
                            i * 40);
    blocks.emplace_back(bell(), 400);
    const std::string path = write_recording("large.fbs", recording(1024, 768, blocks));
    const std::string plain = run_dorvane({"-x", "--framerate=pal", path}).out;
    ASSERT_EQ(plain.size(), 9 * (ppm_header(1024, 768).size() + 1024 * 768 * 3));

    const std::string dir = make_dir("slow-ffmpeg");
    write_script(dir + "/ffmpeg", "#!/bin/sh\nsleep 0.5\ncat > '" + dir + "/input'\n");
    const run_result r = run_dorvane({"-x", "--framerate=pal", "--video=slow.mp4", path}, {}, 20000,
                                     {path_with(dir)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The video runs on to the closing Bell: one frame more, the last picture again.
    const std::size_t frame = ppm_header(1024, 768).size() + 1024 * 768 * 3;
    EXPECT_TRUE(read_file(dir + "/input") == plain + plain.substr(plain.size() - frame))
        << "the frames changed on their way";
}

TEST(VideoExport, WithoutFfmpegOnThePathNothingIsDecoded)
{
    // A minor-version-0 file would warn as soon as its export began.
    std::string bytes = test_recording();
    bytes[10] = '0';
    const std::string path = write_recording("nofmpeg.fbs", bytes);
    const std::string empty = make_dir("no-ffmpeg");
    const std::string video = empty + "/out.mp4";
    const run_result r =
        run_dorvane({"-x", "--video=" + video, path}, {}, 20000, {"PATH=" + empty});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--video=" + video +
                         ": ffmpeg is not on the PATH; install it, or leave out --video to write "
                         "PPM frames to standard output\n");
    EXPECT_FALSE(exists(video));
}

TEST(VideoExport, FfmpegThatFailsIsReportedWithStatus1)
{
    // Frames of 640 x 480 fill any pipe long before the export ends, so that a stand-in that
    // stops reading is noticed while the frames are still being written.
    const std::string path = write_recording("fails.fbs", test_recording(640, 480));
    struct failure_case {
        const char* script;
        std::string message;
    } const cases[] = {
        {"echo 'stand-in: cannot encode' >&2\nexit 3\n",
         "stand-in: cannot encode\n--video=V: ffmpeg failed with exit status 3\n"},
        {"kill -KILL $$\n", "--video=V: ffmpeg was ended by signal 9\n"},
        // Ends well but takes no frames: the video cannot be whole.
        {"exec 0<&-\nsleep 0.2\nexit 0\n", "--video=V: ffmpeg stopped reading the frames\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string dir = make_dir("bad-ffmpeg");
        write_script(dir + "/ffmpeg", std::string("#!/bin/sh\n") + c.script);
        const run_result r =
            run_dorvane({"-x", "--video=V.mp4", path}, {}, 20000, {path_with(dir)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string want = c.message;
        want.replace(want.find("=V:"), 3, "=V.mp4:");
        EXPECT_EQ(r.err, want);
    }
}

TEST(VideoExport, ScreensOfDifferentSizesGiveFramesOfTheLargestAndBadFilesAreLeftOut)
{
    REQUIRE_PEER("ffmpeg");
    const std::string a = write_recording("size-a.fbs", test_recording(63, 37));
    const std::string b = write_recording("size-b.fbs", test_recording(64, 36));
    const recording_ffmpeg ffmpeg = make_recording_ffmpeg("size-ffmpeg");
    const std::string video = make_dir("size") + "/two.mp4";
    const run_result r =
        run_dorvane({"-x", "--video=" + video, a, b}, {}, 20000, {path_with(ffmpeg.dir)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // Every frame is 64 x 37, each screen at the top left of it, padded black.
    const std::string frames = read_file(ffmpeg.input_file);
    std::vector<std::string> pictures;
    ASSERT_TRUE(split_frames(frames, &pictures));
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(frames.substr(0, 13), ppm_header(64, 37));
    EXPECT_EQ(frames.size(), pictures.size() * (13 + 64 * 37 * 3));
    EXPECT_NE(read_file(ffmpeg.args_file).find("-frame_size\n7117\n"), std::string::npos);
    const std::string& first = pictures.front();
    EXPECT_EQ(first.substr(63 * 3, 3), std::string(3, '\0')) << "the first file's padding";
    const std::string& last = pictures.back();
    EXPECT_EQ(last.substr(36 * 64 * 3), std::string(64 * 3, '\0')) << "the second file's padding";

    // A file that cannot be read is reported once and left out; the others make the video,
    // two files of the same size one after the other.
    const std::string missing = temp_path("missing.fbs");
    const run_result partly =
        run_dorvane({"-x", "--framerate=pal", "--video=" + video, a, missing, a}, {}, 60000,
                    {path_with(ffmpeg.dir)});
    EXPECT_EQ(partly.status, 1);
    EXPECT_EQ(partly.err,
              missing + ": No such file or directory\n" + video + ": 200 frames, 8.0 s\n");
    EXPECT_EQ(probe(video).at("nb_read_frames"), "200");
}

TEST(VideoOptions, BadValuesAreRefusedBeforeAnyOutput)
{
    const std::string path = write_recording("values.fbs", test_recording());
    struct value_case {
        std::vector<std::string> args;
        std::string message;
    } const cases[] = {
        {{"-x", "--speed=0"}, "--speed=0: not a positive number\n"},
        {{"-x", "--speed=x"}, "--speed=x: not a positive number\n"},
        {{"-p", "--speed=-2"}, "--speed=-2: not a positive number\n"},
        {{"-x", "--speed=1e3"}, "--speed=1e3: not a positive number\n"},
        {{"-x", "--idle-limit=-1"},
         "--idle-limit=-1: not a time (give seconds such as 90 or 2.5, or [h:]m:s such as "
         "1:30)\n"},
        {{"-p", "--begin=1:75"},
         "--begin=1:75: not a time (give seconds such as 90 or 2.5, or [h:]m:s such as 1:30)\n"},
        {{"-x", "--until=soon"},
         "--until=soon: not a time (give seconds such as 90 or 2.5, or [h:]m:s such as 1:30)\n"},
        {{"-x", "--begin=1:30", "--until=60"}, "--begin=1:30 must come before --until=60\n"},
        {{"-p", "--begin=5", "--until=5"}, "--begin=5 must come before --until=5\n"},
        {{"-x", "--until=0"}, "--begin=0 must come before --until=0\n"},
        {{"-x", "--geometry=0x10"},
         "--geometry=0x10: not a frame size (give WIDTHxHEIGHT, each 1 to 65535)\n"},
        {{"-x", "--video=out.avi"},
         "--video=out.avi: unknown video extension (give .mp4, .mov, .mkv, .webm or .gif)\n"},
        {{"-x", "--framerate=0/1", "--video=out.mp4"},
         "--video=out.mp4: the frame rate 0/1 gives no frames\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        if (args[0] == "-p")
            args.push_back("-c"); // so that a playback accepted by mistake would not listen
        args.push_back(path);
        const run_result r = run_dorvane(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
    }
}

TEST(ExportProgress, OnATerminalTheLineAppearsAndIsErasedAndStdoutStaysTheSame)
{
    const std::string a = write_recording("progress-a.fbs", test_recording());
    const std::string b = write_recording("progress-b.fbs", test_recording());
    const run_result plain = run_dorvane({"-x", "--framerate=pal", a, b});
    ASSERT_EQ(plain.status, 0);

    // 198 frames of 7006 bytes, read 8 kB at a time: about two seconds.
    const auto start = std::chrono::steady_clock::now();
    const terminal_run t = run_on_terminal({"-x", "--framerate=pal", "--progress", a, b}, 8192);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(t.out == plain.out) << "standard output changed";
    const screen s = show(t.terminal);
    ASSERT_FALSE(s.drawn.empty()) << hex(t.terminal);
    for (const auto& line : s.drawn)
        EXPECT_TRUE(std::regex_match(line, export_line)) << line;
    EXPECT_EQ(s.drawn.front(), "file 1 of 2: 0:00 of 0:04 (0%), 0 frames");
    EXPECT_NE(t.terminal.find("file 2 of 2: "), std::string::npos);
    EXPECT_NE(t.terminal.find("x real time, "), std::string::npos) << "no speed after a while";
    // Redrawn while it runs, at most four times a second besides the start and the end of each
    // file.
    EXPECT_GE(s.drawn.size(), 4u);
    EXPECT_LE(static_cast<double>(s.drawn.size()), 4 * seconds + 2 + 2 + 1);
    // Erased: the terminal shows one empty line.
    EXPECT_EQ(s.lines, std::vector<std::string>{""});

    // Asked for, the line is written also when standard error is no terminal.
    const run_result piped = run_dorvane({"-x", "--framerate=pal", "--progress", a});
    EXPECT_TRUE(piped.out == run_dorvane({"-x", "--framerate=pal", a}).out);
    EXPECT_NE(piped.err.find("\rfile 1 of 1: 0:00 of 0:04 (0%), 0 frames"), std::string::npos);
    EXPECT_EQ(show(piped.err).lines, std::vector<std::string>{""});

    // Run to the end of the window, the frames reach 100%, and the line says so once they are
    // all written, however fast that was.
    const run_result windowed =
        run_dorvane({"-x", "--framerate=pal", "--progress", "--until=60", a});
    EXPECT_NE(windowed.err.find("\rfile 1 of 1: 0:04 of 0:04 (100%), 100 frames"),
              std::string::npos)
        << windowed.err;
    // So do those of --all-encodings, the same frames.
    const run_result all =
        run_dorvane({"-x", "--framerate=pal", "--progress", "--all-encodings", a});
    EXPECT_NE(all.err.find("\rfile 1 of 1: 0:04 of 0:04 (100%), 100 frames"), std::string::npos)
        << all.err;
    EXPECT_TRUE(all.out == windowed.out);

    // A file that cannot be read still counts: the third file is the third of three.
    const std::string missing = temp_path("progress-missing.fbs");
    const run_result skipped = run_dorvane({"-x", "--progress", a, missing, b});
    EXPECT_EQ(skipped.status, 1);
    EXPECT_NE(skipped.err.find("\rfile 3 of 3: 0:00 of 0:04 (0%), 119 frames"), std::string::npos)
        << skipped.err;
}

TEST(ExportProgress, VideoShowsItOnATerminalOnly)
{
    REQUIRE_PEER("ffmpeg");
    const std::string path = write_recording("progress-video.fbs", test_recording());
    const std::string dir = make_dir("progress-video");
    const terminal_run t = run_on_terminal({"-x", "--video=" + dir + "/t.mp4", path});
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.out, "");
    const screen s = show(t.terminal);
    ASSERT_FALSE(s.drawn.empty());
    EXPECT_TRUE(std::regex_match(s.drawn.back(), export_line)) << s.drawn.back();
    // The line goes; what was made stays.
    EXPECT_EQ(s.lines, (std::vector<std::string>{dir + "/t.mp4: 120 frames, 4.0 s", ""}));

    const run_result piped = run_dorvane({"-x", "--video=" + dir + "/p.mp4", path}, {}, 60000);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, dir + "/p.mp4: 120 frames, 4.0 s\n");
}

TEST(VideoExport, AWindowWithoutFramesIsRefusedBeforeFfmpegStarts)
{
    REQUIRE_PEER("ffmpeg");
    const std::string path = write_recording("late.fbs", test_recording());
    const recording_ffmpeg ffmpeg = make_recording_ffmpeg("late-ffmpeg");
    const std::string video = make_dir("late") + "/late.mp4";
    const run_result r = run_dorvane({"-x", "--begin=9", "--video=" + video, path}, {}, 20000,
                                     {path_with(ffmpeg.dir)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--video=" + video + ": no frame to write: --begin=9.0 s is past the end of " +
                         path + ", which lasts 4.0 s\n");
    EXPECT_FALSE(exists(ffmpeg.args_file)) << "ffmpeg was started";
}

TEST(VideoExport, TheSampleGivesTheWholeDesktopForTheWholeSession)
{
    REQUIRE_PEER("ffmpeg");
    REQUIRE_PEER("ffprobe");
    // The README's first command: the sample grows from 480x300 to 560x340.
    const std::string sample = std::string(DORVANE_SOURCE_DIR) + "/examples/sample.fbs";
    const std::string video = make_dir("demo") + "/demo.mp4";
    const run_result r =
        run_dorvane({"-x", "--all-encodings", "--pointer", "--video=" + video, sample}, {}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto p = probe(video);
    EXPECT_EQ(p.at("width"), "560");
    EXPECT_EQ(p.at("height"), "340");
    const run_result info = run_dorvane({"--info", sample});
    const std::size_t at = info.out.find("\nduration: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    const double seconds = std::strtod(info.out.c_str() + at + 11, nullptr);
    EXPECT_NEAR(std::strtod(p.at("duration").c_str(), nullptr), seconds, 1001.0 / 30000);
}
