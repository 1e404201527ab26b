#include "support/viewers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

std::string xdotool(int display, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_on_display(display, argv, 15000);
    EXPECT_EQ(r.status, 0) << "xdotool " << args[0] << ": " << r.err;
    return r.out;
}

std::string viewer_window(int display, const std::string& title_pattern)
{
    const std::string found = xdotool(
        display, {"search", "--sync", "--onlyvisible", "--limit", "1", "--name", title_pattern});
    return found.substr(0, found.find('\n'));
}

bool window_picture(int display, const std::string& window, ppm_image* out)
{
    const std::string xwd = temp_path("window.xwd");
    const run_result shot =
        run_on_display(display, {"sh", "-c", "xwd -silent -id " + window + " > " + xwd});
    if (shot.status != 0)
        return false;
    const run_result conv = run_program({"xwdtopnm", xwd});
    std::remove(xwd.c_str());
    return conv.status == 0 && parse_ppm(conv.out, out);
}

void type_and_click(int display, const std::string& window)
{
    xdotool(display, {"mousemove", "--window", window, "40", "30"});
    xdotool(display, {"windowfocus", "--sync", window});
    xdotool(display, {"type", "--delay", "60", "typed"});
    xdotool(display, {"click", "1"});
    xdotool(display, {"mousemove", "--window", window, "120", "90"});
    xdotool(display, {"click", "3"});
    // Let the last events reach the log before the viewer goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

std::vector<std::string> event_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        if (const std::size_t at = line.find(" delay "); at != std::string::npos)
            line.erase(at);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

void expect_typed_and_clicked(const std::string& log, const std::vector<std::string>& also_allowed)
{
    SCOPED_TRACE(log);
    ASSERT_TRUE(log.starts_with("RFM 001.000\nshared\n"));
    const std::vector<std::string> lines = event_lines(log.substr(19));

    // The typed word as press lines, then both clicks, in order; pointer lines may come between.
    const std::vector<std::string> want = {
        "press t",       "press y",     "press p",       "press e",     "press d",
        "button 0 down", "button 0 up", "button 2 down", "button 2 up",
    };
    std::size_t next = 0;
    for (const std::string& line : lines)
        if (next < want.size() && line == want[next])
            ++next;
    EXPECT_EQ(next, want.size()) << "missing from the log: "
                                 << want[std::min(next, want.size() - 1)];
    for (const std::string& line : lines) {
        bool known = line.starts_with("press ") || line.starts_with("key ") ||
                     line.starts_with("button ") || line.starts_with("pointer ") ||
                     line.starts_with("# At ") || line.starts_with("# Screen recording began ");
        for (const std::string& prefix : also_allowed)
            known = known || line.starts_with(prefix);
        EXPECT_TRUE(known) << line;
    }
    // The second click happened where the pointer was moved to.
    const auto second_click = std::find(lines.begin(), lines.end(), "button 2 down");
    ASSERT_NE(second_click, lines.end());
    const auto moved = std::find(lines.begin(), second_click, "pointer 120 90");
    EXPECT_NE(moved, second_click);
}
