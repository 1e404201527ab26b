// Frame pacing under --speed, --idle-limit, --begin and --until, against a small model of the
// pacing, and the frames they leave on standard output.
#include "export_fixtures.h"

#include <algorithm>
#include <limits>

namespace
{

// One block of a 1 x 1 recording: an update painting the screen in a colour letter, or a Bell
// (colour 0), which counts for time but writes no frames.
struct timed_block {
    char colour = 0;
    int ms = 0;
};

std::string paint(char colour)
{
    return update_head(1) + rect_head(0, 0, 1, 1, 0) + px(colour);
}

std::string timed_recording(const std::vector<timed_block>& blocks)
{
    std::vector<std::pair<std::string, int>> data;
    for (const auto& b : blocks)
        data.emplace_back(b.colour == 0 ? bell() : paint(b.colour), b.ms);
    return recording(1, 1, data);
}

// The pacing written out the long way: shown time adds up the gaps between consecutive block
// times inside the window [begin, until], each divided by the speed and cut to the idle limit;
// after each update the frames whose moments (every 40 ms at 25 frames a second) lie strictly
// before the shown time of the block that follows it are written in the update's colour; a
// block after --until ends the file, with frames up to --until. Any of these options runs the
// frames to the end of the window: then one frame more where the last one due stops short of
// it, so that the last frame shows the last update. Returns the frames' colours.
std::string model_frames(const std::vector<timed_block>& blocks, const time_settings& t)
{
    const double until = t.until_ms >= 0 ? t.until_ms : std::numeric_limits<double>::infinity();
    const double limit =
        t.idle_limit_ms >= 0 ? t.idle_limit_ms : std::numeric_limits<double>::infinity();
    std::vector<double> shown;
    double at = t.begin_ms;
    double s = 0;
    for (const auto& b : blocks) {
        const double clamped = std::min<double>(b.ms, until);
        if (clamped > at) {
            s += std::min((clamped - at) / t.speed, limit);
            at = clamped;
        }
        shown.push_back(s);
    }
    std::string frames;
    char picture = 'k';
    auto emit = [&](double ms) {
        while (ms * 25 > (static_cast<double>(frames.size() + 1) * 1000.0))
            frames += picture;
    };
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].ms > until) {
            emit(shown[i]);
            break;
        }
        if (blocks[i].colour == 0)
            continue;
        picture = blocks[i].colour;
        emit(shown[i + 1 < blocks.size() ? i + 1 : i]);
    }
    if (times_mapped(t) && !shown.empty()) {
        emit(shown.back());
        if (shown.back() * 25 > static_cast<double>(frames.size()) * 1000.0)
            frames += picture;
    }
    return frames;
}

// The colour letters of a stream of 1 x 1 frames.
std::string frame_colours(const std::string& out)
{
    std::vector<std::string> frames;
    EXPECT_TRUE(split_frames(out, &frames));
    std::string letters;
    for (const auto& f : frames) {
        char found = '?';
        for (char c : std::string("krgbycmwoe"))
            if (picture_bytes({std::string(1, c)}) == f)
                found = c;
        letters += found;
    }
    return letters;
}

captured export_of(const std::vector<std::string>& paths, const export_settings& settings)
{
    std::vector<const char*> names;
    for (const auto& p : paths)
        names.push_back(p.c_str());
    return capture_output(
        [&] { return export_files(names.data(), static_cast<int>(names.size()), settings); });
}

time_settings times(double speed, double idle_s, double begin_s, double until_s)
{
    time_settings t;
    t.speed = speed;
    t.idle_limit_ms = idle_s < 0 ? -1 : idle_s * 1000;
    t.begin_ms = begin_s * 1000;
    t.until_ms = until_s < 0 ? -1 : until_s * 1000;
    return t;
}

} // namespace

TEST(ExportTiming, FrameCountsFollowSpeedIdleLimitAndWindow)
{
    // Updates at 0.1, 1, 2, 6 and 6.5 s, a Bell between, and a last Bell at 8 s that ends the
    // recording: at 25 frames a second the plain export gives the frames before 8 s.
    const std::vector<timed_block> blocks = {{'r', 100},  {'g', 1000}, {'b', 2000}, {0, 2500},
                                             {'y', 6000}, {'c', 6500}, {0, 8000}};
    const std::string path = write_recording("timed.fbs", timed_recording(blocks));
    struct timing_case {
        const char* name;
        time_settings t;
        int want; // counted by hand; -1 where only the model says
    } const cases[] = {
        {"as recorded", times(1, -1, 0, -1), 199},
        {"speed 2 halves the time", times(2, -1, 0, -1), 100},
        {"speed 0.5 doubles it", times(0.5, -1, 0, -1), 400},
        {"speed 3", times(3, -1, 0, -1), 67},
        // Gaps of 100, 900, 1000, 500, 3500, 500 and 1500 ms, each cut to 500: 3100 ms.
        {"idle limit 0.5 s", times(1, 0.5, 0, -1), 78},
        {"idle limit 0 leaves no time", times(1, 0, 0, -1), 0},
        {"idle limit above every gap", times(1, 10, 0, -1), 200},
        {"begin 1.5 s", times(1, -1, 1.5, -1), 163},
        {"begin on a block", times(1, -1, 2.5, -1), 138},
        {"begin after the last update", times(1, -1, 7, -1), 25},
        {"begin after the end", times(1, -1, 9, -1), 0},
        {"until 2.2 s", times(1, -1, 0, 2.2), 55},
        {"until on a block", times(1, -1, 0, 6), 150},
        {"until after the end", times(1, -1, 0, 60), 200},
        {"begin and until", times(1, -1, 1.5, 6.2), 118},
        // Idle limit after speed: gaps of 3500 ms become 1750, cut to 1000.
        {"speed then idle limit", times(2, 1, 0, -1), -1},
        {"everything at once", times(2, 0.3, 1.5, 6.2), -1},
        {"slow speed in a window", times(0.25, 2, 0.5, 2.5), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        export_settings settings;
        settings.numerator = 25;
        settings.denominator = 1;
        settings.timing = c.t;
        const captured got = export_of({path}, settings);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        const std::string model = model_frames(blocks, c.t);
        if (c.want >= 0) {
            EXPECT_EQ(model.size(), static_cast<std::size_t>(c.want)) << "the model itself";
        }
        EXPECT_EQ(frame_colours(got.out), model);
    }
}

TEST(ExportTiming, DefaultSettingsWriteTheSameBytesAsThePlainExport)
{
    const std::string path = write_recording(
        "same.fbs",
        timed_recording({{'r', 40}, {'g', 95}, {0, 4000}, {'b', 200}, {'m', 300}, {'y', 4100}}));
    const captured plain = capture_export({path}, 30000, 1001);
    export_settings settings;
    const captured with = export_of({path}, settings);
    EXPECT_EQ(with.out, plain.out);
    // A speed of exactly 1 and a window from 0 to beyond the end go through the mapped times:
    // a block stamped before the last one (a clock step back) must still give the same frames.
    // The window then runs to the end of the recording: the plain frames and one frame more,
    // the last update's, whose moment reaches the end.
    settings.timing = times(1, -1, 0, 3600);
    const captured mapped = export_of({path}, settings);
    std::vector<std::string> plain_frames;
    std::vector<std::string> mapped_frames;
    ASSERT_TRUE(split_frames(plain.out, &plain_frames));
    ASSERT_TRUE(split_frames(mapped.out, &mapped_frames));
    ASSERT_EQ(mapped_frames.size(), plain_frames.size() + 1);
    EXPECT_EQ(mapped.out.substr(0, plain.out.size()), plain.out);
    EXPECT_EQ(mapped_frames.back(), picture_bytes({"y"}));
    EXPECT_EQ(mapped.err, plain.err);
}

TEST(ExportTiming, BeginShowsThePictureAtTheBeginAndUntilStopsDecoding)
{
    // Two rectangles of a 2 x 1 screen: the left painted before --begin, the right inside the
    // window; an update after --until holds an unknown encoding, which would be reported if it
    // were decoded.
    const std::string left = update_head(1) + rect_head(0, 0, 1, 1, 0) + px('r');
    const std::string right = update_head(1) + rect_head(1, 0, 1, 1, 0) + px('g');
    const std::string bad = update_head(1) + rect_head(0, 0, 1, 1, 3);
    const std::string path = write_recording(
        "window.fbs", recording(2, 1, {{left, 500}, {right, 3000}, {bad, 9000}, {bell(), 9500}}));
    export_settings settings;
    settings.numerator = 25;
    settings.denominator = 1;
    settings.timing = times(1, -1, 2, 8);
    const captured got = export_of({path}, settings);
    EXPECT_EQ(got.err, "");
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(got.out, &frames));
    // Shown time runs from 2 s to 8 s: frames at 40 ms steps up to 6 s.
    ASSERT_EQ(frames.size(), 150u);
    // Up to 3 s (shown 1 s) the picture is what it was at 2 s; then the right half joins it.
    EXPECT_EQ(frames[0], picture_bytes({"rk"}));
    EXPECT_EQ(frames[23], picture_bytes({"rk"}));
    EXPECT_EQ(frames[24], picture_bytes({"rg"}));
    EXPECT_EQ(frames.back(), picture_bytes({"rg"}));

    // Without --until the bad update is reached and reported.
    settings.timing = times(1, -1, 2, -1);
    EXPECT_EQ(export_of({path}, settings).err, "Unknown pixel encoding (3)\n");
}

TEST(ExportTiming, IdleLimitCountsEveryGapBetweenBlocksAlsoInsideAnUpdate)
{
    // One update whose rectangle runs across three blocks, 4 s apart, then a Bell 4 s later:
    // four gaps of 4 s, each cut to 1 s, give 4 s of frames; gaps between updates alone would
    // give 2 s.
    const std::string update = update_head(1) + rect_head(0, 0, 3, 1, 0) + pixels("rgb");
    const std::string path = write_recording("split.fbs", recording(3, 1,
                                                                    {{update.substr(0, 14), 4000},
                                                                     {update.substr(14, 4), 8000},
                                                                     {update.substr(18), 12000},
                                                                     {bell(), 16000}}));
    export_settings settings;
    settings.numerator = 25;
    settings.denominator = 1;
    settings.timing = times(1, 1, 0, -1);
    const captured got = export_of({path}, settings);
    std::vector<std::string> frames;
    ASSERT_TRUE(split_frames(got.out, &frames));
    EXPECT_EQ(frames.size(), 100u);
    EXPECT_EQ(frames.back(), picture_bytes({"rgb"}));
}

TEST(ExportTiming, SeveralFilesEachStartTheirOwnWindow)
{
    const std::string a =
        write_recording("first.fbs", timed_recording({{'r', 0}, {'g', 2000}, {0, 4000}}));
    const std::string b =
        write_recording("second.fbs", timed_recording({{'b', 0}, {'y', 3000}, {0, 5000}}));
    export_settings settings;
    settings.numerator = 25;
    settings.denominator = 1;
    settings.timing = times(2, -1, 1, 3.5);
    const captured got = export_of({a, b}, settings);
    const std::vector<timed_block> first = {{'r', 0}, {'g', 2000}, {0, 4000}};
    const std::vector<timed_block> second = {{'b', 0}, {'y', 3000}, {0, 5000}};
    EXPECT_EQ(frame_colours(got.out),
              model_frames(first, settings.timing) + model_frames(second, settings.timing));
    EXPECT_EQ(got.status, 0);
}
