#include "export/export.h"
#include "export/subtitles.h"

#include "io/io.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

frame_output_state frame_output;

namespace
{

// execvp's own search path when PATH is not set at all.
constexpr const char* default_search_path = "/bin:/usr/bin";

bool is_program(const std::string& path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Looks ffmpeg up before anything is decoded, so that a missing one is said at once and not
// after the frames of a long recording have been prepared for nothing.
bool find_ffmpeg(std::string* found)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : default_search_path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // An empty entry stands for the current directory, as for the shell.
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += "/ffmpeg";
        if (is_program(candidate)) {
            *found = candidate;
            return true;
        }
        if (colon == std::string_view::npos)
            return false;
        rest = rest.substr(colon + 1);
    }
}

// The arguments of ffmpeg for one output file: P6 frames on its standard input at exactly the
// export's rate, quiet but for errors, and settings that play everywhere for the container.
struct ffmpeg_arguments {
    char rate[32] = {};
    char frame_size[32] = {};
    std::string output;
    std::string subtitles;
    std::vector<const char*> argv;
};

void build_ffmpeg_arguments(ffmpeg_arguments* a, const char* program, const char* file,
                            std::int32_t numerator, std::int32_t denominator, int frame_width,
                            int frame_height, const std::string& subtitles)
{
    std::snprintf(a->rate, sizeof a->rate, "%d/%d", numerator, denominator);
    // "file:" keeps the name a plain file for ffmpeg: one that begins with '-' or holds a ':'
    // would otherwise be read as an option or a protocol.
    a->output = std::string("file:") + file;
    const std::string_view container = video_container(file);
    a->argv = {program, "-hide_banner", "-loglevel", "error", "-nostats", "-y", "-f", "image2pipe"};
    // Every frame has the one size of the video. Told so, ffmpeg takes each frame whole instead
    // of searching the stream for the next header, a search that reports a frame as broken
    // whenever a read happens to end inside a header.
    char header[48];
    const int header_length =
        std::snprintf(header, sizeof header, "P6 %d %d 255\n", frame_width, frame_height);
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(header_length) +
                                      std::uint64_t{3} * static_cast<std::uint64_t>(frame_width) *
                                          static_cast<std::uint64_t>(frame_height);
    if (frame_bytes <= 0x7fffffff) {
        std::snprintf(a->frame_size, sizeof a->frame_size, "%llu",
                      static_cast<unsigned long long>(frame_bytes));
        a->argv.push_back("-frame_size");
        a->argv.push_back(a->frame_size);
    }
    for (const char* arg :
         {"-framerate", static_cast<const char*>(a->rate), "-c:v", "ppm", "-i", "pipe:0"})
        a->argv.push_back(arg);
    if (!subtitles.empty()) {
        // The typed keys as a second input, SubRip text, into the container's own kind of
        // subtitle track; off unless a viewer picks it.
        a->subtitles = "file:" + subtitles;
        for (const char* arg :
             {"-f", "srt", "-i", a->subtitles.c_str(), "-map", "0:v", "-map", "1:s",
              "-disposition:s:0", "0", "-metadata:s:s:0", "title=Typed keys", "-c:s"})
            a->argv.push_back(arg);
        a->argv.push_back(container == "webm" ? "webvtt" : container == "mkv" ? "srt" : "mov_text");
    }
    if (container == "mp4" || container == "mov" || container == "mkv") {
        // H.264 in 4:2:0 needs even sides: one black column or row at the right or bottom.
        for (const char* arg :
             {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p"})
            a->argv.push_back(arg);
        // The index at the front, so that a browser can start playing before the end arrives.
        if (container != "mkv") {
            a->argv.push_back("-movflags");
            a->argv.push_back("+faststart");
        }
    }
    a->argv.push_back("-f");
    if (container == "mkv")
        a->argv.push_back("matroska");
    else if (container == "mp4")
        a->argv.push_back("mp4");
    else if (container == "mov")
        a->argv.push_back("mov");
    else if (container == "webm")
        a->argv.push_back("webm");
    else
        a->argv.push_back("gif");
    a->argv.push_back(a->output.c_str());
    a->argv.push_back(nullptr);
}

bool start_ffmpeg(const std::string& program, const ffmpeg_arguments& arguments)
{
    int ends[2];
    // Close-on-exec, so that ffmpeg holds no copy of the write end and sees the end of the
    // frames when we close ours.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        perror("pipe");
        return false;
    }
    // A larger pipe takes a big frame in fewer writes and wake-ups; a smaller one still works.
    (void)fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // Standard output is for data only: whatever ffmpeg prints goes to standard error.
        if (dup2(ends[0], STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            _exit(127);
        // An ignored signal stays ignored across exec; ffmpeg is entitled to the default.
        std::signal(SIGPIPE, SIG_DFL);
        execv(program.c_str(), const_cast<char* const*>(arguments.argv.data()));
        perror(program.c_str());
        _exit(127);
    }
    close(ends[0]);
    frame_output.hooked = true;
    frame_output.fd = ends[1];
    frame_output.ffmpeg_pid = pid;
    frame_output.pipe_capacity = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
    return true;
}

// Closes the frames' pipe and waits for ffmpeg to finish the file; 0 when it succeeded.
int finish_ffmpeg()
{
    close(frame_output.fd);
    frame_output.fd = STDOUT_FILENO;
    const pid_t pid = frame_output.ffmpeg_pid;
    frame_output.ffmpeg_pid = -1;
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) {
            perror("waitpid");
            return 1;
        }
    }
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0)
        return 0;
    if (WIFEXITED(raw))
        std::fprintf(stderr, "--video=%s: ffmpeg failed with exit status %d\n",
                     frame_output.video_file, WEXITSTATUS(raw));
    else
        std::fprintf(stderr, "--video=%s: ffmpeg was ended by signal %d\n", frame_output.video_file,
                     WTERMSIG(raw));
    return 1;
}

[[noreturn]] void fail_frame_write()
{
    const int saved = errno;
    progress_end(&progress);
    if (frame_output.ffmpeg_pid < 0) {
        errno = saved;
        perror("write");
        std::exit(1);
    }
    // A broken pipe means that ffmpeg has stopped, and it has said why on standard error.
    if (saved != EPIPE) {
        errno = saved;
        perror("write");
    }
    if (finish_ffmpeg() == 0)
        std::fprintf(stderr, "--video=%s: ffmpeg stopped reading the frames\n",
                     frame_output.video_file);
    std::exit(1);
}

// The files that can be read, each opened and its preamble parsed once here so that a bad one
// is reported once and left out.
void check_video_inputs(const char* const* files, int count, std::vector<const char*>* readable,
                        bool* all_read)
{
    for (int i = 0; i < count; ++i) {
        // The reader's trace and the format lines come with the export itself; here they would
        // only be said twice.
        fbs_mapping mapping;
        fbs_reader reader;
        if (!fbs_map(files[i], &mapping, false) ||
            fbs_start(files[i], mapping, &reader, false) != 0) {
            *all_read = false;
            continue;
        }
        session_format format;
        const bool parsed = read_preamble(&reader, &format) == 0;
        if (!parsed) {
            *all_read = false;
            continue;
        }
        readable->push_back(files[i]);
    }
}

// Writes every byte of the parts, in order; a failed write ends the process.
void write_parts(std::array<iovec, 2> parts)
{
    std::size_t first = 0;
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        const ssize_t k = writev(frame_output.fd, &parts[first], static_cast<int>(2 - first));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EIO;
            fail_frame_write();
        }
        auto done = static_cast<std::size_t>(k);
        while (first < parts.size() && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            parts[first].iov_len = 0;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
}

// Copying every frame into the pipe costs the program as much time as ffmpeg spends reading
// it, more than the rest of the export together. The pipe can hold the picture's own pages
// instead; they must not change until ffmpeg has read them, which is certain once the frame's
// last pipe-full has been written by copy: that needs every slot of the pipe, so each page
// spliced before it has been taken out. Returns how many bytes went in; the caller writes the
// rest. A pipe that refuses is written to by copy from then on.
std::size_t splice_pixels(const unsigned char* pixels, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        iovec part{const_cast<unsigned char*>(pixels + done), n - done};
        const ssize_t k = vmsplice(frame_output.fd, &part, 1, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno == EPIPE)
            fail_frame_write();
        if (k <= 0) {
            frame_output.pipe_capacity = 0;
            break;
        }
        done += static_cast<std::size_t>(k);
    }
    return done;
}

// The time of a file's last block, as recorded; 0 when it cannot be read.
double recording_length_ms(const char* path)
{
    fbs_mapping mapping;
    fbs_reader reader;
    if (!fbs_map(path, &mapping, true) || fbs_start(path, mapping, &reader, false) != 0)
        return 0;
    time_map times;
    time_map_start(&times, time_settings{}, reader);
    time_map_to_end(&times);
    return times.last_block_ms;
}

void report_empty_window(const export_settings& settings, const std::vector<const char*>& list)
{
    const char* file = list.front();
    const double length = recording_length_ms(file);
    if (settings.timing.begin_ms > 0 && settings.timing.begin_ms >= length) {
        std::fprintf(
            stderr,
            "--video=%s: no frame to write: --begin=%.1f s is past the end of %s, which lasts %.1f s\n",
            settings.video_file, settings.timing.begin_ms / 1000.0, file, length / 1000.0);
        return;
    }
    std::fprintf(stderr, "--video=%s: no frame to write: %s lasts %.1f s\n", settings.video_file,
                 file, length / 1000.0);
}

} // namespace

void write_frame_to_output(const rgb_framebuffer& picture)
{
    char header[48];
    const int header_length =
        std::snprintf(header, sizeof header, "P6 %d %d 255\n", static_cast<int>(picture.width),
                      static_cast<int>(picture.height));
    const std::size_t size = framebuffer_bytes(picture);
    const std::size_t capacity = frame_output.pipe_capacity;
    std::size_t spliced = 0;
    if (capacity > 0 && size > capacity) {
        write_parts({iovec{header, static_cast<std::size_t>(header_length)}, iovec{}});
        spliced = splice_pixels(picture.pixels, size - capacity);
        write_parts({iovec{picture.pixels + spliced, size - spliced}, iovec{}});
    } else {
        // Header and pixels in one call where the sink takes them whole, the pixels straight
        // from the picture.
        write_parts(
            {iovec{header, static_cast<std::size_t>(header_length)}, iovec{picture.pixels, size}});
    }
    ++frame_output.frames;
    if (progress.on) {
        ++progress.count;
        progress_tick(&progress);
    }
}

int export_run(const char* const* files, int count, const export_settings& unsized)
{
    export_settings settings = unsized;
    const std::int32_t numerator = settings.numerator;
    const std::int32_t denominator = settings.denominator;
    const bool video = settings.video_file != nullptr;
    std::string ffmpeg;
    std::vector<const char*> list(files, files + count);
    bool all_read = true;
    if (video) {
        if (numerator <= 0 || denominator <= 0) {
            std::fprintf(stderr, "--video=%s: the frame rate %d/%d gives no frames\n",
                         settings.video_file, numerator, denominator);
            return 1;
        }
        if (!find_ffmpeg(&ffmpeg)) {
            std::fprintf(
                stderr,
                "--video=%s: ffmpeg is not on the PATH; install it, or leave out --video to write PPM frames to standard output\n",
                settings.video_file);
            return 1;
        }
        list.clear();
        check_video_inputs(files, count, &list, &all_read);
        if (list.empty())
            return 1; // every file has said what was wrong with it
        // One video has one frame size: the largest screen of the files.
        settings = sized_to_largest_screen(list.data(), static_cast<int>(list.size()), settings);
    }

    const bool show_progress = settings.progress || (video && isatty(STDERR_FILENO) == 1);
    const double frame_ms = valid_frame_rate(numerator, denominator) && numerator > 0
                                ? 1000.0 * denominator / numerator
                                : 0;
    double expected = 0;
    if (show_progress || video) {
        for (const char* f : list)
            expected += frames_foreseen(f, settings.timing, frame_ms, whole_session(settings));
    }
    // ffmpeg makes no file of no frames, and says so in its own terms: a window that holds
    // none is refused here, with what it missed.
    if (video && !(expected > 0)) {
        report_empty_window(settings, list);
        return 1;
    }
    if (show_progress) {
        progress_start_run(&progress, true, static_cast<int>(list.size()), frame_ms, expected);
        frame_output.hooked = true;
    }

    ffmpeg_arguments arguments;
    std::string subtitles;
    if (video && !settings.input_logs.empty()) {
        if (std::string_view(video_container(settings.video_file)) == "gif") {
            std::fprintf(stderr,
                         "--video=%s: a gif has no subtitles; the typed keys are left out\n",
                         settings.video_file);
        } else if (!make_subtitle_file(files, count, settings, frame_ms, &subtitles)) {
            progress_end(&progress);
            frame_output = frame_output_state{};
            return 1;
        }
    }
    if (video) {
        // The frames have the --geometry size, else that of the largest screen.
        build_ffmpeg_arguments(&arguments, ffmpeg.c_str(), settings.video_file, numerator,
                               denominator, settings.geometry_width, settings.geometry_height,
                               subtitles);
        frame_output.video_file = settings.video_file;
        if (!start_ffmpeg(ffmpeg, arguments)) {
            if (!subtitles.empty())
                unlink(subtitles.c_str());
            progress_end(&progress);
            frame_output = frame_output_state{};
            return 1;
        }
    }

    // The block walk behind the mapped times is only needed when a time changes or the progress
    // line shows where the export stands.
    const bool timed = times_mapped(settings.timing) || show_progress;
    int status = export_list(list.data(), static_cast<int>(list.size()), settings,
                             timed ? &settings.timing : nullptr);
    if (!all_read)
        status = 1;
    progress_end(&progress);
    if (video) {
        const int finished = finish_ffmpeg();
        if (!subtitles.empty())
            unlink(subtitles.c_str());
        if (finished != 0) {
            status = 1;
        } else {
            // The progress line has gone; this line stays to say what was made.
            std::fprintf(stderr, "%s: %llu frames, %.1f s\n", settings.video_file,
                         static_cast<unsigned long long>(frame_output.frames),
                         static_cast<double>(frame_output.frames) * frame_ms / 1000.0);
        }
    }
    frame_output = frame_output_state{};
    return status;
}

const char* video_container(const char* path)
{
    static constexpr const char* containers[] = {"mp4", "mov", "mkv", "webm", "gif"};
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    if (dot == nullptr || (slash != nullptr && slash > dot))
        return nullptr;
    for (const char* c : containers) {
        if (strcasecmp(dot + 1, c) == 0)
            return c;
    }
    return nullptr;
}
