// The README's recipes, read from it at test time and run as written (only display numbers,
// ports and file names substituted) with the viewers they name: recording through TigerVNC's
// viewer, the exports, watching (in TigerVNC's, TightVNC's and gtk-vnc's viewers, and in noVNC
// through websockify), watching while recording, the inetd line and --info.
#include "support/browser.h"
#include "support/viewers.h"
#include "support/xpeers.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

namespace
{

using steady = std::chrono::steady_clock;

// ---- the README -------------------------------------------------------------------------------

struct code_block {
    std::string language; // what follows the opening fence
    std::vector<std::string> lines;
};

// The code blocks under the heading (up to the next heading of any level).
std::vector<code_block> blocks_of(const std::string& heading)
{
    const std::string text = read_file(std::string(DORVANE_SOURCE_DIR) + "/README.md");
    std::vector<code_block> blocks;
    bool inside_section = false;
    code_block* open = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (open == nullptr && line.starts_with("#")) {
            inside_section = line == heading;
            continue;
        }
        if (!inside_section)
            continue;
        if (line.starts_with("```")) {
            if (open != nullptr) {
                open = nullptr;
            } else {
                blocks.push_back({line.substr(3), {}});
                open = &blocks.back();
            }
            continue;
        }
        if (open != nullptr)
            open->lines.push_back(line);
    }
    return blocks;
}

// The shell lines of the section's first sh block, without trailing comments.
std::vector<std::string> sh_lines(const std::string& heading, std::size_t which = 0)
{
    std::vector<std::string> lines;
    std::size_t seen = 0;
    for (const code_block& b : blocks_of(heading)) {
        if (b.language != "sh" || seen++ != which)
            continue;
        for (std::string line : b.lines) {
            if (const std::size_t comment = line.find("  #"); comment != std::string::npos)
                line.erase(comment);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            lines.push_back(line);
        }
    }
    return lines;
}

// Display numbers are free ones, often above 99, which TigerVNC's viewer would take for ports:
// a viewer's localhost:N becomes localhost::PORT.
//
// Replaces each from by to where no digit follows it, so that ":1" leaves ":10" alone.
std::string substitute(std::string line,
                       const std::vector<std::pair<std::string, std::string>>& changes)
{
    for (const auto& [from, to] : changes) {
        std::size_t at = 0;
        while ((at = line.find(from, at)) != std::string::npos) {
            const std::size_t after = at + from.size();
            if (after < line.size() && std::isdigit(static_cast<unsigned char>(line[after]))) {
                at = after;
                continue;
            }
            line.replace(at, from.size(), to);
            at += to.size();
        }
    }
    return line;
}

// ---- running recipe lines ---------------------------------------------------------------------

// A folder to run the recipes in, with the built program on the PATH as dorvane.
struct recipe_place {
    std::string dir;
    std::string path; // PATH for the recipes
    int x_display = -1;
};

recipe_place make_place()
{
    recipe_place p;
    p.dir = temp_path("recipes");
    // A run of another day, under the same process id, may have left it.
    std::filesystem::remove_all(p.dir);
    std::filesystem::create_directories(p.dir + "/bin");
    std::filesystem::create_symlink(dorvane_binary(), p.dir + "/bin/dorvane");
    const char* path = std::getenv("PATH");
    p.path = p.dir + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    return p;
}

std::vector<std::string> env_of(const recipe_place& p)
{
    std::vector<std::string> env{"PATH=" + p.path};
    if (p.x_display >= 0)
        env.push_back("DISPLAY=:" + std::to_string(p.x_display));
    return env;
}

run_result run_line(const recipe_place& p, const std::string& line, int timeout_ms = 30000)
{
    return run_program({"sh", "-c", "cd '" + p.dir + "' && " + line}, {}, timeout_ms, env_of(p));
}

// A line that runs on (a recorder, a player, a viewer), in the background when it ends in &.
peer_process start_line(const recipe_place& p, std::string line, bool pipe_err = false)
{
    if (line.ends_with("&"))
        line.pop_back();
    spawn_options opts;
    opts.env = env_of(p);
    opts.pipe_err = pipe_err;
    // exec, so that the process stopped by its id is the program itself
    return spawn_process({"sh", "-c", "cd '" + p.dir + "' && exec " + line}, opts);
}

std::string dorvane_info(const recipe_place& p, const std::string& file)
{
    return run_dorvane({"--info", p.dir + "/" + file}).out;
}

// Waits (bounded) until the condition holds.
template <typename Condition> bool eventually(Condition done, int timeout_ms = 10000)
{
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (steady::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The middle of the window holds the colour (TigerVNC's viewer may show its menu-key hint at
// the top when run as written).
bool middle_is(const recipe_place& p, const std::string& window, std::array<int, 3> rgb)
{
    ppm_image seen;
    if (!window_picture(p.x_display, window, &seen) || seen.width < 40 || seen.height < 40)
        return false;
    const ppm_image middle = crop_image(seen, seen.width / 2 - 10, seen.height / 2 - 10, 20, 20);
    for (std::size_t i = 0; i < middle.pixels.size(); ++i)
        if (static_cast<unsigned char>(middle.pixels[i]) != rgb[i % 3])
            return false;
    return true;
}

bool file_starts(const std::string& path, std::string_view magic, std::size_t at = 0)
{
    const std::string bytes = read_file(path);
    return bytes.size() > at + magic.size() && bytes.compare(at, magic.size(), magic) == 0;
}

// The recording recipe: the recorder waits for TigerVNC's viewer, which shows the server's
// screen and follows it when it changes, and works until it is closed, hold_ms later.
void record_session(const recipe_place& place, const x_server& server,
                    const std::vector<std::string>& record,
                    const std::vector<std::pair<std::string, std::string>>& ports, int relay,
                    int hold_ms)
{
    peer_process recorder = start_line(place, substitute(record[0], ports), true);
    ASSERT_TRUE(wait_listening(5900 + relay)) << "the recorder is not listening";
    peer_process viewer = start_line(place, substitute(record[1], ports));
    const std::string window = viewer_window(place.x_display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    EXPECT_TRUE(eventually([&] {
        return middle_is(place, window, {0x30, 0x60, 0xc0});
    })) << "the viewer does not show the server's screen";
    // Work: the screen changes, and the viewer follows.
    ASSERT_EQ(run_on_display(server.display, {"xsetroot", "-solid", "#c06030"}).status, 0);
    EXPECT_TRUE(eventually([&] {
        return middle_is(place, window, {0xc0, 0x60, 0x30});
    })) << "the viewer does not follow the server's screen";
    // The last screen stays that long in the recording, as it did in the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    stop_process(&viewer);
    EXPECT_EQ(wait_process(&recorder, 10000), 0) << read_until_eof(recorder.err, 1000);
}

// Whether the picture holds the frame at some place: a viewer's window may add a menu bar
// above the remote screen.
bool holds_frame(const ppm_image& picture, const ppm_image& frame)
{
    const auto row = static_cast<std::size_t>(frame.width) * 3;
    for (int oy = 0; oy + frame.height <= picture.height; ++oy)
        for (int ox = 0; ox + frame.width <= picture.width; ++ox) {
            bool same = true;
            for (int y = 0; same && y < frame.height; ++y)
                same = picture.pixels.compare(
                           (static_cast<std::size_t>(oy + y) * picture.width + ox) * 3, row,
                           frame.pixels, static_cast<std::size_t>(y) * row, row) == 0;
            if (same)
                return true;
        }
    return false;
}

// The export's frames of the file, with the options given.
testing::AssertionResult exported_frames(const std::string& path,
                                         const std::vector<std::string>& options,
                                         std::vector<ppm_image>* frames)
{
    std::vector<std::string> args{"-x", "--all-encodings"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(path);
    const run_result r = run_dorvane(args, {}, 60000);
    if (r.status != 0 || !parse_ppm_stream(r.out, frames) || frames->empty())
        return testing::AssertionFailure() << "no frames exported: " << r.err;
    return testing::AssertionSuccess();
}

testing::AssertionResult exported_last_frame(const std::string& path, ppm_image* out,
                                             const std::string& option = "--framerate=pal")
{
    std::vector<ppm_image> frames;
    testing::AssertionResult r = exported_frames(path, {"--framerate=pal", option}, &frames);
    if (r)
        *out = frames.back();
    return r;
}

// The desktop viewers the README names.
struct desktop_viewer {
    const char* program;
    const char* title;   // a pattern of its window's name
    bool display_number; // takes localhost:N for a display (port 5900 + N) only
    bool scales;         // shows a desktop grown by a resize scaled down into its window
};

const desktop_viewer desktop_viewers[] = {
    {"xtigervncviewer", "TigerVNC$", false, false},
    {"xtightvncviewer", "^TightVNC: ", false, false},
    {"gvncviewer", "GVncViewer$", true, true},
};

// TigerVNC's and TightVNC's viewers take a display number above 99 for a port; both take
// localhost::PORT.
std::string address_for(const desktop_viewer& v, int port)
{
    return v.display_number ? "localhost:" + std::to_string(port - 5900)
                            : "localhost::" + std::to_string(port);
}

// Whether the picture holds the top-left part of the frame as wide as the picture, a little
// less high at most (a viewer's window may add a menu bar above its screen).
bool holds_screen_of(const ppm_image& picture, const ppm_image& frame)
{
    for (int h = picture.height; h >= picture.height - 40 && h > 0; --h)
        if (holds_frame(picture, crop_image(frame, 0, 0, picture.width, h)))
            return true;
    return false;
}

class ReadmeRecipes : public testing::Test
{
  protected:
    static void TearDownTestSuite() { stop_shared_xvfb(); }

    // The recordings and videos the recipes made go with the test.
    void TearDown() override
    {
        std::error_code ignored;
        if (!place.dir.empty())
            std::filesystem::remove_all(place.dir, ignored);
    }

    void SetUp() override
    {
        if (!have_program("xtigervncviewer") || !have_program("Xvnc") || !have_program("Xvfb") ||
            !have_program("xdotool") || !have_program("xsetroot") || !have_program("ffmpeg") ||
            !have_program("jq") || !have_program("socat")) {
            if (std::getenv("CI") != nullptr)
                FAIL() << "a peer program of the recipes is missing";
            GTEST_SKIP() << "a peer program of the recipes is missing";
        }
        x_server* screen = shared_xvfb();
        ASSERT_NE(screen, nullptr) << "Xvfb did not start";
        place = make_place();
        place.x_display = screen->display;
        ASSERT_TRUE(start_xvnc(&server)) << "Xvnc did not start";
        // A screen of one known colour, so that a viewer's picture shows what went through.
        ASSERT_EQ(run_on_display(server.display, {"xsetroot", "-solid", "#3060c0"}).status, 0);
    }

    recipe_place place;
    x_server server;
};

TEST_F(ReadmeRecipes, RecordExportWatchAndInfo)
{
    const std::string heading = "### Record through a real viewer and make an mp4";
    const std::vector<std::string> record = sh_lines(heading);
    ASSERT_EQ(record.size(), 3u) << "the recording recipe changed";
    const int relay = free_display(60);
    const std::vector<std::pair<std::string, std::string>> ports = {
        {"localhost:1", "localhost:" + std::to_string(server.display)},
        {"localhost:10", "localhost::" + std::to_string(5900 + relay)},
        {":10", ":" + std::to_string(relay)}};

    record_session(place, server, record, ports, relay, 0);
    if (HasFatalFailure())
        return;
    const std::string info = dorvane_info(place, "session.fbs");
    EXPECT_NE(info.find("complete: yes"), std::string::npos) << info;

    // Export to an mp4, and frames piped to ffmpeg.
    {
        const run_result r = run_line(place, record[2]);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(file_starts(place.dir + "/session.mp4", "ftyp", 4)) << "no mp4 written";
        const run_result last = run_program({"ffmpeg", "-loglevel", "error", "-sseof", "-0.2", "-i",
                                             place.dir + "/session.mp4", "-f", "image2pipe", "-c:v",
                                             "ppm", "-update", "1", "-"});
        ppm_image frame;
        ASSERT_TRUE(parse_ppm(last.out, &frame)) << last.err;
        const ppm_image middle = crop_image(frame, frame.width / 2 - 4, frame.height / 2 - 4, 8, 8);
        // H.264 moves colours a little.
        ppm_image want = middle;
        for (std::size_t i = 0; i < want.pixels.size(); ++i)
            want.pixels[i] = static_cast<char>(std::array<int, 3>{0xc0, 0x60, 0x30}[i % 3]);
        EXPECT_LE(image_difference(middle, want), 12)
            << "the video does not end on the last screen";
        const std::vector<std::string> piped = sh_lines(heading, 1);
        ASSERT_EQ(piped.size(), 1u);
        const run_result p = run_line(place, piped[0]);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_TRUE(file_starts(place.dir + "/out.mp4", "ftyp", 4)) << "no mp4 written";
    }

    // Watch the recording in TigerVNC's viewer: the server's Fences it answers are taken, the
    // picture is the recorded one, and the player ends normally at the file's end.
    {
        const std::vector<std::string> watch = sh_lines("### Watch a recording");
        ASSERT_EQ(watch.size(), 2u) << "the watching recipe changed";
        const int port = free_display(60);
        const std::vector<std::pair<std::string, std::string>> to = {
            {"localhost:5", "localhost::" + std::to_string(5900 + port)},
            {":5", ":" + std::to_string(port)}};
        peer_process player = start_line(place, substitute(watch[0], to), true);
        ASSERT_TRUE(wait_listening(5900 + port)) << "playback is not listening";
        peer_process viewer = start_line(place, substitute(watch[1], to));
        const std::string window = viewer_window(place.x_display, "TigerVNC$");
        ASSERT_FALSE(window.empty()) << "no viewer window";
        // Either recorded screen: the second is on only briefly before the recording's end.
        EXPECT_TRUE(eventually([&] {
            return middle_is(place, window, {0x30, 0x60, 0xc0}) ||
                   middle_is(place, window, {0xc0, 0x60, 0x30});
        })) << "the viewer does not show the recorded screen";
        EXPECT_EQ(wait_process(&player, 20000), 0);
        EXPECT_EQ(read_until_eof(player.err, 1000), "");
        stop_process(&viewer);
    }

    // --info: every key of the README's example, and the jq line naming the incomplete file.
    {
        const std::vector<std::string> lines = sh_lines("### See what a recording holds");
        ASSERT_EQ(lines.size(), 2u) << "the --info recipe changed";
        const run_result r = run_line(place, lines[0]);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<code_block> blocks = blocks_of("### See what a recording holds");
        ASSERT_GE(blocks.size(), 2u);
        for (const std::string& line : blocks[1].lines) {
            const std::string key = line.substr(0, line.find(':') + 1);
            if (!key.starts_with("encoding ")) {
                EXPECT_NE(("\n" + r.out).find("\n" + key), std::string::npos) << key << " in\n"
                                                                              << r.out;
            }
        }
        const std::string whole = read_file(place.dir + "/session.fbs");
        write_file(place.dir + "/cut.fbs", whole.substr(0, whole.size() - 5));
        const run_result j = run_line(place, lines[1]);
        EXPECT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(j.out, "\"cut.fbs\"\n");
    }
}

TEST_F(ReadmeRecipes, WatchWhileRecorded)
{
    const std::vector<std::string> lines = sh_lines("### Watch a session while it is recorded");
    ASSERT_EQ(lines.size(), 3u) << "the recipe changed";
    const int port = free_display(60);
    const std::vector<std::pair<std::string, std::string>> to = {
        {"desktop:1", "localhost:" + std::to_string(server.display)},
        {"localhost:5", "localhost::" + std::to_string(5900 + port)},
        {":5", ":" + std::to_string(port)}};
    peer_process recorder = start_line(place, substitute(lines[0], to), true);
    // As the README says: the watcher starts once the recorder has connected.
    ASSERT_TRUE(eventually([&] {
        return dorvane_info(place, "live.fbs").find("\nscreen: ") != std::string::npos;
    })) << "the recorder wrote no handshake";
    peer_process watcher = start_line(place, substitute(lines[1], to), true);
    ASSERT_TRUE(wait_listening(5900 + port)) << "the watcher is not listening";
    peer_process viewer = start_line(place, substitute(lines[2], to));
    const std::string window = viewer_window(place.x_display, "TigerVNC$");
    ASSERT_FALSE(window.empty()) << "no viewer window";
    EXPECT_TRUE(eventually([&] { return middle_is(place, window, {0x30, 0x60, 0xc0}); }));
    // The live screen changes; the watcher's viewer follows.
    ASSERT_EQ(run_on_display(server.display, {"xsetroot", "-solid", "#c06030"}).status, 0);
    EXPECT_TRUE(eventually(
        [&] {
            return middle_is(place, window, {0xc0, 0x60, 0x30});
        },
        5000))
        << "the watcher does not follow the live screen";
    // Ctrl-C on the recorder closes the file, and the watcher ends there.
    stop_process(&recorder, SIGINT);
    EXPECT_EQ(recorder.status, 0);
    EXPECT_EQ(wait_process(&watcher, 10000), 0);
    EXPECT_EQ(read_until_eof(watcher.err, 1000), "");
    stop_process(&viewer);
}

TEST_F(ReadmeRecipes, InetdServesEachViewer)
{
    // The inetd.conf line: service, socket type, protocol, wait, user, program, its arguments.
    std::vector<std::string> fields;
    for (const code_block& b : blocks_of("### Watch a recording"))
        if (b.language.empty() && b.lines.size() == 1 && b.lines[0].find(" -c ") != b.lines[0].npos)
            for (std::size_t at = 0, end; at < b.lines[0].size(); at = end + 1) {
                end = b.lines[0].find(' ', at);
                if (end == std::string::npos)
                    end = b.lines[0].size();
                if (end > at)
                    fields.push_back(b.lines[0].substr(at, end - at));
            }
    ASSERT_GT(fields.size(), 7u) << "no inetd line";
    EXPECT_EQ(fields[1] + " " + fields[2] + " " + fields[3], "stream tcp nowait");
    std::filesystem::copy_file(std::string(DORVANE_SOURCE_DIR) + "/examples/sample.fbs",
                               place.dir + "/demo.fbs");
    std::string command;
    for (std::size_t i = 6; i < fields.size(); ++i)
        command += (i > 6 ? " " : "") +
                   (fields[i] == "/srv/vnc/demo.fbs" ? place.dir + "/demo.fbs" : fields[i]);
    // socat stands in for inetd: a process per connection, the connection as its standard
    // input and output.
    const int port = free_display(60);
    spawn_options opts;
    opts.env = env_of(place);
    peer_process inetd = spawn_process(
        {"socat", "TCP-LISTEN:" + std::to_string(5900 + port) + ",bind=127.0.0.1,reuseaddr,fork",
         "EXEC:" + command},
        opts);
    ASSERT_TRUE(wait_listening(5900 + port)) << "socat is not listening";
    // Two viewers at once, each with a playback of its own.
    peer_process first =
        start_line(place, "xtigervncviewer localhost::" + std::to_string(5900 + port), true);
    const std::string one = viewer_window(place.x_display, "TigerVNC$");
    ASSERT_FALSE(one.empty()) << "no viewer window" << read_until_eof(first.err, 1000);
    peer_process second =
        start_line(place, "xtigervncviewer localhost::" + std::to_string(5900 + port));
    EXPECT_TRUE(eventually([&] {
        const run_result r = run_on_display(
            place.x_display, {"xdotool", "search", "--onlyvisible", "--name", "TigerVNC$"});
        return std::count(r.out.begin(), r.out.end(), '\n') >= 2;
    })) << "the second viewer got no window";
    stop_process(&first);
    stop_process(&second);

    // Each desktop viewer in turn follows the sample past the desktop resize half-way: its
    // window shows one of the export's frames from after it. (Each round's last frame is on
    // for too short a moment to be caught for sure.) A viewer that takes no resize keeps the
    // first size and sees the top-left part, so the frames are taken large and cut to the
    // viewer's screen. gtk-vnc's viewer, its window not grown without a window manager, shows
    // the grown desktop scaled down: it is held to the frames before the resize.
    std::vector<ppm_image> before_resize, after_resize;
    ASSERT_TRUE(exported_frames(place.dir + "/demo.fbs",
                                {"--until=4", "--framerate=10", "--geometry=640x480"},
                                &before_resize));
    ASSERT_TRUE(exported_frames(place.dir + "/demo.fbs",
                                {"--begin=5", "--framerate=10", "--geometry=640x480"},
                                &after_resize));
    for (const desktop_viewer& v : desktop_viewers) {
        SCOPED_TRACE(v.program);
        REQUIRE_PEER(v.program);
        peer_process viewer =
            start_line(place, std::string(v.program) + " " + address_for(v, 5900 + port));
        const std::string window = viewer_window(place.x_display, v.title);
        ASSERT_FALSE(window.empty()) << "no viewer window";
        ppm_image seen;
        EXPECT_TRUE(eventually(
            [&] {
                const std::vector<ppm_image>& frames = v.scales ? before_resize : after_resize;
                return window_picture(place.x_display, window, &seen) &&
                       std::any_of(frames.begin(), frames.end(),
                                   [&](const ppm_image& f) { return holds_screen_of(seen, f); });
            },
            25000))
            << "the viewer does not show the sample; its window is " << seen.width << "x"
            << seen.height;
        stop_process(&viewer);
    }
    stop_process(&inetd);
}

// The watching recipe with each desktop viewer the README names, its viewer line as written
// with the program's name changed: the viewer shows the recording's last frame, and the player
// ends normally at the file's end, having said nothing.
TEST_F(ReadmeRecipes, WatchInEveryDesktopViewer)
{
    const std::vector<std::string> record =
        sh_lines("### Record through a real viewer and make an mp4");
    ASSERT_EQ(record.size(), 3u) << "the recording recipe changed";
    // The last screen stays long enough for TigerVNC's viewer to have taken away the hint it
    // shows over the picture in its first seconds.
    const int relay = free_display(60);
    record_session(place, server, record,
                   {{"localhost:1", "localhost:" + std::to_string(server.display)},
                    {"localhost:10", "localhost::" + std::to_string(5900 + relay)},
                    {":10", ":" + std::to_string(relay)}},
                   relay, 5000);
    if (HasFatalFailure())
        return;
    ppm_image last;
    ASSERT_TRUE(exported_last_frame(place.dir + "/session.fbs", &last));

    const std::vector<std::string> watch = sh_lines("### Watch a recording");
    ASSERT_EQ(watch.size(), 2u) << "the watching recipe changed";
    ASSERT_TRUE(watch[1].starts_with("xtigervncviewer ")) << watch[1];
    for (const desktop_viewer& v : desktop_viewers) {
        SCOPED_TRACE(v.program);
        REQUIRE_PEER(v.program);
        const int port = free_display(60);
        const std::string viewer_line = v.program + watch[1].substr(watch[1].find(' '));
        peer_process player =
            start_line(place, substitute(watch[0], {{":5", ":" + std::to_string(port)}}), true);
        ASSERT_TRUE(wait_listening(5900 + port)) << "playback is not listening";
        peer_process viewer = start_line(
            place, substitute(viewer_line, {{"localhost:5", address_for(v, 5900 + port)}}));
        const std::string window = viewer_window(place.x_display, v.title);
        ASSERT_FALSE(window.empty()) << "no viewer window";
        ppm_image seen;
        EXPECT_TRUE(eventually(
            [&] {
                return window_picture(place.x_display, window, &seen) && holds_frame(seen, last);
            },
            20000))
            << "the viewer does not show the recording's last frame; its window is " << seen.width
            << "x" << seen.height;
        EXPECT_EQ(wait_process(&player, 20000), 0);
        EXPECT_EQ(read_until_eof(player.err, 1000), "");
        stop_process(&viewer);
    }
}

// The browser recipe as written: the player and websockify lines, and the page the README
// names, in headless Chromium. Every loop round ends on the export's last frame of the sample,
// in the page and in a second tab opened beside it; the player serves on until it is stopped.
TEST_F(ReadmeRecipes, WatchInABrowser)
{
    REQUIRE_BROWSER_PEERS();
    const std::vector<std::string> lines = sh_lines("### Watch a recording", 1);
    ASSERT_EQ(lines.size(), 2u) << "the browser recipe changed";
    const std::string text = read_file(std::string(DORVANE_SOURCE_DIR) + "/README.md");
    const std::size_t at = text.find("`http://localhost:6080/");
    ASSERT_NE(at, std::string::npos) << "no page named";
    const std::string url = text.substr(at + 1, text.find('`', at + 1) - at - 1);
    // The recipe runs where the examples are.
    std::filesystem::create_directories(place.dir + "/examples");
    std::filesystem::create_symlink(std::string(DORVANE_SOURCE_DIR) + "/examples/sample.fbs",
                                    place.dir + "/examples/sample.fbs");
    const int display = free_display(60);
    const int web = free_tcp_port();
    const std::vector<std::pair<std::string, std::string>> to = {
        {":10", ":" + std::to_string(display)},
        {"localhost:5910", "localhost:" + std::to_string(5900 + display)},
        {"localhost:6080", "localhost:" + std::to_string(web)}};
    peer_process player = start_line(place, substitute(lines[0], to), true);
    ASSERT_TRUE(wait_listening(5900 + display)) << "playback is not listening";
    peer_process websockify = start_line(place, substitute(lines[1], to));
    ASSERT_TRUE(wait_for_port(web)) << "websockify is not listening";

    devtools_browser browser;
    ASSERT_TRUE(browser.start(1024, 768));
    browser_page pages[2];
    for (browser_page& page : pages) {
        ASSERT_TRUE(browser.open(substitute(url, to), &page));
        EXPECT_TRUE(eventually([&] { return watch_canvas(&browser, page); }));
    }
    // The sample resizes its desktop half-way, and noVNC follows: its last frame is the
    // export's at the size the canvas has at that moment.
    std::map<std::string, ppm_image> last_at;
    const auto shown_last = [&](const browser_page& page) {
        std::string sizes;
        if (!browser.evaluate(page,
                              "Array.from(window.dorvaneSeen || [], k => k.split(':')[0])"
                              ".join(' ')",
                              &sizes))
            return false;
        std::istringstream each(sizes);
        for (std::string size; each >> size;) {
            if (!last_at.contains(size) &&
                !exported_last_frame(place.dir + "/examples/sample.fbs", &last_at[size],
                                     "--geometry=" + size))
                return false;
            if (canvas_has_shown(&browser, page, last_at[size]))
                return true;
        }
        return false;
    };
    for (browser_page& page : pages)
        EXPECT_TRUE(eventually([&] { return shown_last(page); }, 30000))
            << "the page never shows the sample's last frame";
    EXPECT_TRUE(process_running(&player)) << "the player did not serve on";
    end_process_group(&websockify);
    EXPECT_EQ(stop_process(&player), 0);
    EXPECT_EQ(read_until_eof(player.err, 1000), "");
}

} // namespace
