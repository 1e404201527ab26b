// Playback in noVNC while it runs: Debian's noVNC in headless Chromium, driven over the
// browser's DevTools protocol. The keys are the browser's own keyboard events, which noVNC
// turns into KeyEvents, or into QEMU extended key events once the server has accepted those;
// the picture is noVNC's canvas, compared with what `dorvane -x` gives at the same moment.
#include "scene.h"
#include "support/browser.h"

#include <chrono>
#include <thread>

namespace
{

using steady = std::chrono::steady_clock;

// The picture of each span: its own background and a box placed by its index.
const rgb backgrounds[] = {{200, 30, 30}, {30, 180, 60}, {40, 60, 210}, {230, 210, 40}};

// One picture per span of span_ms, each update a whole-screen RRE (lossless, and announced by
// noVNC); the recording ends span_ms after the last. With qemu_keys the first update carries
// the pseudo-rectangle by which a server accepts QEMU extended key events.
std::string spans(int count, std::uint32_t span_ms, bool qemu_keys, std::vector<ppm_image>* out)
{
    scene s;
    std::vector<timed_block> blocks;
    for (int i = 0; i < count; ++i) {
        add_rre(&s, false, 0, 0, screen_w, screen_h, backgrounds[i],
                {{20 + 60 * i, 40, 50, 30, {255, 255, 255}}});
        if (qemu_keys && i == 0) {
            s.rects += rect_header(0, 0, 0, 0, -258);
            ++s.count;
        }
        end_update(&s, static_cast<std::uint32_t>(i) * span_ms);
        out->push_back(picture_of(s));
    }
    fbs_builder f = fbs_file(1);
    add_preamble(&f, screen_w, screen_h, format_rgb888_le(), "desk");
    for (const timed_block& b : s.blocks)
        add_block(&f, b.data, b.ms);
    add_closing_block(&f, static_cast<std::uint32_t>(count) * span_ms);
    return f.bytes;
}

// The export's frames at the given rate, one a second or a tenth of one.
testing::AssertionResult exported(const std::string& path, const std::string& rate,
                                  std::vector<ppm_image>* frames)
{
    const run_result r =
        run_dorvane({"-x", "--all-encodings", "--framerate=" + rate, path}, {}, 60000);
    if (r.status != 0 || !parse_ppm_stream(r.out, frames) || frames->empty())
        return testing::AssertionFailure() << "no frames exported: " << r.err;
    return testing::AssertionSuccess();
}

// Looks at the page's canvas until it shows want exactly; false when timeout_ms pass first.
testing::AssertionResult shows(devtools_browser* browser, const browser_page& page,
                               const ppm_image& want, int timeout_ms = 10000)
{
    ppm_image seen;
    long differing = -1;
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (canvas_picture(browser, page, &seen) &&
            image_difference(seen, want, 0, &differing) == 0)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (steady::now() < end);
    return testing::AssertionFailure() << "the canvas shows " << seen.width << "x" << seen.height
                                       << " with " << differing << " pixels not as wanted";
}

// Evaluates the expression in the page until it gives want; false when timeout_ms pass first.
testing::AssertionResult gives(devtools_browser* browser, const browser_page& page,
                               const std::string& expression, const std::string& want,
                               int timeout_ms = 10000)
{
    std::string value;
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (browser->evaluate(page, expression, &value) && value == want)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (steady::now() < end);
    return testing::AssertionFailure() << expression << " gives " << value << ", not " << want;
}

// Looks at the desktop name noVNC has until it holds every part and none of the absent ones.
testing::AssertionResult named(devtools_browser* browser, const browser_page& page,
                               const std::vector<std::string>& parts,
                               const std::vector<std::string>& absent = {})
{
    std::string name;
    const auto end = steady::now() + std::chrono::seconds(10);
    do {
        if (browser->evaluate(page, "window.desktopName", &name)) {
            bool all = true;
            for (const std::string& part : parts)
                all = all && name.find(part) != std::string::npos;
            for (const std::string& part : absent)
                all = all && name.find(part) == std::string::npos;
            if (all)
                return testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (steady::now() < end);
    return testing::AssertionFailure() << "the desktop name is " << name;
}

// Has the page keep a record of its pictures (see watch_canvas), once its document is there.
testing::AssertionResult watching(devtools_browser* browser, const browser_page& page)
{
    testing::AssertionResult r = testing::AssertionFailure();
    const auto end = steady::now() + std::chrono::seconds(10);
    while (!(r = watch_canvas(browser, page)) && steady::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return r;
}

// Waits until the page's record holds the picture; false when timeout_ms pass first.
bool has_shown(devtools_browser* browser, const browser_page& page, const ppm_image& want,
               int timeout_ms = 15000)
{
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (canvas_has_shown(browser, page, want))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (steady::now() < end);
    return false;
}

// noVNC drives --keys with either kind of key message: plain KeyEvents, and QEMU extended key
// events, which it sends instead once the recorded server accepted them. After each jump the
// canvas shows the export's picture of the new time, and the desktop name follows.
TEST(BrowserKeys, NovncSeeksPausesAndSpeedsUp)
{
    REQUIRE_BROWSER_PEERS();
    struct {
        const char* name;
        bool qemu_keys;
    } const cases[] = {{"KeyEvent", false}, {"QEMU extended key event", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ppm_image> pictures;
        const std::string path = session_file("keys.fbs", spans(4, 10000, c.qemu_keys, &pictures));
        // The viewer must show, inside each span, what the export shows there.
        std::vector<ppm_image> frames;
        ASSERT_TRUE(exported(path, "1", &frames));
        ASSERT_GE(frames.size(), 36u);
        std::vector<ppm_image> want;
        for (std::size_t i = 0; i < 4; ++i) {
            want.push_back(frames[i * 10 + 5]);
            ASSERT_EQ(image_difference(want[i], pictures[i]), 0) << "the export in span " << i;
        }

        const int display = free_display(60);
        spawn_options opts;
        opts.pipe_err = true;
        peer_process program = spawn_dorvane(
            {"-p", "--all-encodings", "--keys", ":" + std::to_string(display), path}, opts);
        ASSERT_TRUE(wait_listening(5900 + display)) << "playback is not listening";
        novnc_web web;
        ASSERT_TRUE(start_novnc_web(&web, 5900 + display));
        devtools_browser browser;
        ASSERT_TRUE(browser.start(screen_w + 64, screen_h + 64));
        browser_page page;
        ASSERT_TRUE(browser.open(web.base + "novnc_view.html?keys=1", &page));
        ASSERT_TRUE(gives(&browser, page, "window.state", "connected"));

        EXPECT_TRUE(shows(&browser, page, want[0])) << "at the start";
        EXPECT_TRUE(named(&browser, page, {"desk", "/ 0:40", "1x"}));
        // What noVNC sends the keys as.
        EXPECT_TRUE(gives(&browser, page, "String(window.rfb._qemuExtKeyEventSupported)",
                          c.qemu_keys ? "true" : "false"));

        ASSERT_TRUE(browser.press(page, "ArrowRight"));
        EXPECT_TRUE(shows(&browser, page, want[1])) << "after Right";
        EXPECT_TRUE(named(&browser, page, {"0:1"}));
        ASSERT_TRUE(browser.press(page, "ArrowRight"));
        EXPECT_TRUE(shows(&browser, page, want[2])) << "after Right, Right";
        EXPECT_TRUE(named(&browser, page, {"0:2"}));
        ASSERT_TRUE(browser.press(page, "ArrowLeft"));
        EXPECT_TRUE(shows(&browser, page, want[1])) << "after Left";

        ASSERT_TRUE(browser.press(page, " "));
        EXPECT_TRUE(named(&browser, page, {"paused"}));
        ASSERT_TRUE(browser.press(page, "ArrowUp"));
        EXPECT_TRUE(named(&browser, page, {"2x", "paused"}));
        ASSERT_TRUE(browser.press(page, " "));
        EXPECT_TRUE(named(&browser, page, {"2x"}, {"paused"}));
        // Still the picture of the span jumped back to.
        EXPECT_TRUE(shows(&browser, page, want[1])) << "after Space, Up, Space";

        ASSERT_TRUE(browser.press(page, "Home"));
        EXPECT_TRUE(shows(&browser, page, want[0])) << "after Home";
        ASSERT_TRUE(browser.press(page, "5"));
        EXPECT_TRUE(shows(&browser, page, want[2])) << "after 5 (20 s)";
        ASSERT_TRUE(browser.press(page, "ArrowLeft", true));
        EXPECT_TRUE(shows(&browser, page, want[0])) << "after Shift+Left (60 s back: the start)";

        // The page goes; so does its session, and the playback ends normally.
        ASSERT_TRUE(browser.close(page));
        EXPECT_EQ(wait_process(&program, 10000), 0);
        EXPECT_EQ(read_until_eof(program.err, 2000), "");
    }
}

// --viewers=3: three pages at once, each with a playback of its own from the start, and a
// reloaded page with a new one; every page ends on the recording's last picture.
TEST(BrowserKeys, ThreeNovncPagesAndAReload)
{
    REQUIRE_BROWSER_PEERS();
    std::vector<ppm_image> pictures;
    const std::string path = session_file("three.fbs", spans(3, 4000, false, &pictures));
    std::vector<ppm_image> frames;
    ASSERT_TRUE(exported(path, "10", &frames));
    ASSERT_GE(frames.size(), 110u);
    const ppm_image& first = frames.front();
    const ppm_image& middle = frames[60];
    const ppm_image& last = frames.back();
    ASSERT_EQ(image_difference(first, pictures[0]), 0);
    ASSERT_EQ(image_difference(middle, pictures[1]), 0);
    ASSERT_EQ(image_difference(last, pictures[2]), 0);

    const int display = free_display(60);
    spawn_options opts;
    opts.pipe_err = true;
    peer_process program = spawn_dorvane(
        {"-p", "--all-encodings", "--viewers=3", ":" + std::to_string(display), path}, opts);
    ASSERT_TRUE(wait_listening(5900 + display)) << "playback is not listening";
    novnc_web web;
    ASSERT_TRUE(start_novnc_web(&web, 5900 + display));
    devtools_browser browser;
    ASSERT_TRUE(browser.start(screen_w + 64, screen_h + 64));
    const std::string url = web.base + "novnc_view.html";

    // Each page keeps a record of the pictures it shows, so that a short one is not missed.
    const auto open = [&](browser_page* page) {
        ASSERT_TRUE(browser.open(url, page));
        ASSERT_TRUE(watching(&browser, *page));
    };
    browser_page a, b, c;
    open(&a);
    EXPECT_TRUE(has_shown(&browser, a, first)) << "the first page at its start";
    EXPECT_TRUE(has_shown(&browser, a, middle)) << "the first page 4 s on";
    // A second page, while the first is into its second picture, starts from the beginning.
    open(&b);
    EXPECT_TRUE(has_shown(&browser, b, first)) << "the second page at its start";
    open(&c);
    EXPECT_TRUE(has_shown(&browser, c, first)) << "the third page at its start";
    // The first page, reloaded while the two others play, gets a playback of its own again.
    std::string before;
    ASSERT_TRUE(browser.evaluate(a, "window.state", &before));
    EXPECT_EQ(before, "connected") << "the first page's session ended before the reload";
    ASSERT_TRUE(browser.reload(a));
    ASSERT_TRUE(gives(&browser, a, "window.state", "connected"));
    EXPECT_TRUE(has_shown(&browser, a, first)) << "the reloaded page at its start";

    for (const browser_page* page : {&a, &b, &c}) {
        EXPECT_TRUE(gives(&browser, *page, "window.state", "ended", 20000));
        EXPECT_TRUE(shows(&browser, *page, last, 1000)) << "at the end";
    }
    // The program serves on until it is stopped, and has said nothing.
    EXPECT_TRUE(process_running(&program));
    EXPECT_EQ(stop_process(&program), 0);
    EXPECT_EQ(read_until_eof(program.err, 2000), "");
}

} // namespace
