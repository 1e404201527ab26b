// Accepted command lines, parsed in this process so that the resulting options can be seen.
#include "cli/cli.h"
#include "support/support.h"

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

struct parsed {
    int status = 0;
    proxy_options options;
    std::vector<std::string> files;
    std::string err;
    int verbosity = 0;
};

// Keeps the argument texts alive: the options point into them, and the parser permutes them.
struct argument_vector {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

parsed parse(argument_vector* args, const std::vector<std::string>& words)
{
    args->texts = {"dorvane"};
    args->texts.insert(args->texts.end(), words.begin(), words.end());
    args->pointers.clear();
    for (auto& t : args->texts)
        args->pointers.push_back(t.data());
    args->pointers.push_back(nullptr);

    // The process-wide state a fresh run starts with.
    verbosity = 0;
    framerate_table[framerate_rows - 1] = framerate_row{};

    parsed p;
    testing::internal::CaptureStderr();
    p.status =
        parse_command_line(static_cast<int>(args->texts.size()), args->pointers.data(), &p.options);
    p.err = testing::internal::GetCapturedStderr();
    p.verbosity = verbosity;
    if (p.options.files != nullptr) {
        for (int i = 0; i < p.options.file_count; ++i)
            p.files.emplace_back(p.options.files[i]);
        EXPECT_EQ(p.options.files[p.options.file_count], nullptr);
    }
    return p;
}

std::string shown(const std::vector<std::string>& words)
{
    std::string s;
    for (const auto& w : words)
        s += "[" + w + "] ";
    return s;
}

} // namespace

TEST(ParseCommandLine, DefaultsAndPositionalArguments)
{
    struct {
        std::vector<std::string> args;
        char action;
        std::string display;
        std::vector<std::string> files;
    } const cases[] = {
        {{"-x", "f"}, 'x', ":10", {"f"}},
        {{"f", "-x"}, 'x', ":10", {"f"}}, // an option after the file name
        {{"-p", "a", ":5", "b", ":7"}, 'p', ":5", {"a", "b"}},
        {{":x", "-r", "-s", "f"}, 'r', ":x", {"f"}}, // no client is awaited, so not checked
        {{"-x", "--", "--version", "-p"}, 'x', ":10", {"--version", "-p"}},
        {{"-x", "a", "--", ":2", "b"}, 'x', ":2", {"a", "b"}},
        {{"--exp", "a", "-v", "b", "c"}, 'x', ":10", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        argument_vector args;
        parsed p = parse(&args, c.args);
        EXPECT_EQ(p.status, parse_continue);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.options.action, c.action);
        EXPECT_STREQ(p.options.display, c.display.c_str());
        EXPECT_STREQ(p.options.recording.server, ":1");
        EXPECT_EQ(p.files, c.files);
        EXPECT_EQ(p.options.framerate, &framerate_table[0]);
        free_options(&p.options);
    }
}

TEST(ParseCommandLine, FlagsServerTypeAndVerbosity)
{
    argument_vector args;
    parsed p = parse(&args, {"-vrd", "--verb", "-c", "--server", "host:3", "--type=ev", "f", "-v"});
    EXPECT_EQ(p.status, parse_continue);
    EXPECT_EQ(p.options.action, 'r');
    EXPECT_TRUE(p.options.recording.date);
    EXPECT_TRUE(p.options.use_stdio);
    EXPECT_FALSE(p.options.recording.shared);
    EXPECT_FALSE(p.options.playing.loop);
    EXPECT_EQ(p.options.capture_type, 'e');
    EXPECT_STREQ(p.options.recording.server, "host:3");
    EXPECT_EQ(p.verbosity, 3);
    free_options(&p.options);

    p = parse(&args, {"--playback", "--lo", "--stdout", "f"});
    EXPECT_EQ(p.options.action, 'p');
    EXPECT_TRUE(p.options.playing.loop);
    EXPECT_TRUE(p.options.use_stdio);
    EXPECT_EQ(p.options.capture_type, 0);
    EXPECT_EQ(p.verbosity, 0);
    free_options(&p.options);

    p = parse(&args, {"-r", "-s", "--date", "f"});
    EXPECT_TRUE(p.options.recording.shared);
    EXPECT_TRUE(p.options.recording.date);
    free_options(&p.options);
}

TEST(ParseCommandLine, TypePrefixes)
{
    struct {
        const char* value;
        char want;
    } const cases[] = {
        {"", 's'},  {"s", 's'},  {"scr", 's'},   {"screen", 's'},
        {"e", 'e'}, {"ev", 'e'}, {"event", 'e'}, {"events", 'e'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        argument_vector args;
        parsed p = parse(&args, {"-r", std::string("--type=") + c.value, "f"});
        EXPECT_EQ(p.status, parse_continue);
        EXPECT_EQ(p.options.capture_type, c.want);
        free_options(&p.options);
    }
    // The value may also come as the next argument.
    argument_vector args;
    parsed p = parse(&args, {"-r", "--type", "e", "f"});
    EXPECT_EQ(p.options.capture_type, 'e');
    free_options(&p.options);
}

TEST(ParseCommandLine, FramerateValues)
{
    const framerate_row* custom = &framerate_table[framerate_rows - 1];
    struct {
        std::vector<std::string> args;
        const framerate_row* row;
        std::int32_t numerator;
        std::int32_t denominator;
    } const cases[] = {
        {{"--framerate=ntsc"}, &framerate_table[0], 30000, 1001},
        {{"--framerate=pal"}, &framerate_table[1], 25, 1},
        {{"--framerate", "film"}, &framerate_table[2], 24, 1},
        {{"--framerate=30000:1001"}, custom, 30000, 1001},
        {{"--framerate=25"}, custom, 25, 1},
        {{"--framerate=10/3"}, custom, 10, 3},
        {{"--framerate=1:/:2"}, custom, 1, 2}, // any run of ':' and '/' between the numbers
        {{"--framerate=7x"}, custom, 7, 1},    // the scan stops at the first stranger
        {{"--framerate=-5/0"}, custom, -5, 0}, // no further test of the numbers
        {{"--framerate="}, custom, 0, 1},
        {{"--framerate=pal", "--framerate=film"}, &framerate_table[2], 24, 1},
        {{"--framerate=pal", "--framerate=ntsc"}, &framerate_table[0], 30000, 1001},
        {{"--framerate=12/5", "--framerate=pal"}, &framerate_table[1], 25, 1},
        // An empty value keeps the custom numerator but resets the denominator first.
        {{"--framerate=30/7", "--framerate="}, custom, 30, 1},
        {{"--framerate=30/7", "--framerate=9"}, custom, 9, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        std::vector<std::string> words{"-x"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        words.emplace_back("f");
        argument_vector args;
        parsed p = parse(&args, words);
        EXPECT_EQ(p.status, parse_continue);
        EXPECT_EQ(p.options.framerate, c.row);
        EXPECT_EQ(p.options.framerate->numerator, c.numerator);
        EXPECT_EQ(p.options.framerate->denominator, c.denominator);
        free_options(&p.options);
    }
    // The named rows are never written.
    EXPECT_EQ(framerate_table[0].numerator, 30000);
    EXPECT_EQ(framerate_table[0].denominator, 1001);
    EXPECT_EQ(framerate_table[1].numerator, 25);
    EXPECT_EQ(framerate_table[2].numerator, 24);

    // "ntsc" is the default, so naming it is accepted with every action.
    for (const char* action : {"-r", "-p"}) {
        SCOPED_TRACE(action);
        argument_vector args;
        parsed p = parse(&args, {action, "--framerate=ntsc", "f"});
        EXPECT_EQ(p.status, parse_continue);
        free_options(&p.options);
    }
}

TEST(ParseCommandLine, PauseAndCycleKeys)
{
    struct {
        std::string value;
        std::uint32_t want;
    } const cases[] = {
        {"p", 0x70},       // not hexadecimal: the character itself
        {"a", 0x0a},       // hexadecimal digit
        {"61", 0x61},      //
        {"0x1b", 0x1b},    //
        {" ff08", 0xff08}, // leading white space
        {"ffffff0d", 0xffffff0d},
        {"100000041", 0x41},  // kept to 32 bits
        {"-1", 0xffffffff},   // a sign is accepted
        {"12z", 0x12},        // reading stops at the first non-digit
        {"zz", 0x7a},         //
        {" ", 0x20},          // no digit after the white space: the first byte
        {"\x7f", 0x7f},       //
        {"\x80", 0xffffff80}, // the byte is sign-extended
        {"\xff", 0xffffffff}, //
        {"", 0},              // no key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.value));
        argument_vector args;
        parsed p = parse(&args, {"-p", "--pause=" + c.value, "--cycle", c.value, "f"});
        EXPECT_EQ(p.status, parse_continue);
        EXPECT_EQ(p.options.playing.pause_key, c.want);
        EXPECT_EQ(p.options.playing.cycle_key, c.want);
        free_options(&p.options);
    }
    argument_vector args;
    parsed p = parse(&args, {"-p", "--pause=1", "--cycle=2", "--pa=3", "--c=4", "f"});
    EXPECT_EQ(p.options.playing.pause_key, 3u);
    EXPECT_EQ(p.options.playing.cycle_key, 4u);
    free_options(&p.options);
}

// A long option given again replaces its value; the rules of which action it goes with judge
// the value it ends with.
TEST(ParseCommandLine, RepeatedLongOptionsKeepTheirLastValue)
{
    argument_vector args;
    parsed p = parse(&args, {"-x", "--speed=2", "--speed=3", "--geometry=4x5", "--geometry=6x7",
                             "--until=1", "--until=9", "--begin=5", "--video=a.mp4",
                             "--video=b.gif", "f"});
    EXPECT_EQ(p.status, parse_continue);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.options.exporting.timing.speed, 3.0);
    EXPECT_EQ(p.options.exporting.geometry_width, 6);
    EXPECT_EQ(p.options.exporting.geometry_height, 7);
    EXPECT_EQ(p.options.exporting.timing.until_ms, 9000.0);
    EXPECT_EQ(p.options.exporting.timing.begin_ms, 5000.0);
    EXPECT_STREQ(p.options.exporting.video_file, "b.gif");
    free_options(&p.options);

    p = parse(&args, {"-r", "-s", "--auth-file=a", "--auth-file=b", "f"});
    EXPECT_EQ(p.status, parse_continue);
    EXPECT_STREQ(p.options.recording.auth_file, "b");
    free_options(&p.options);

    // Ending on the default, the speed asks nothing of the recorder.
    p = parse(&args, {"-r", "--speed=2", "--speed=1", "f"});
    EXPECT_EQ(p.status, parse_continue);
    EXPECT_EQ(p.err, "");
    free_options(&p.options);

    // An option two actions share lands in the settings of both.
    p = parse(&args, {"-p", "--pixel-format=rgb565", "--all-encodings", "--speed=2", "f"});
    EXPECT_TRUE(p.options.playing.has_pixel_format);
    EXPECT_TRUE(p.options.exporting.has_pixel_format);
    EXPECT_EQ(p.options.playing.forced_format.bits_per_pixel, 16);
    EXPECT_EQ(p.options.exporting.forced_format.bits_per_pixel, 16);
    EXPECT_TRUE(p.options.playing.all_encodings && p.options.exporting.all_encodings);
    EXPECT_EQ(p.options.playing.timing.speed, 2.0);
    EXPECT_EQ(p.options.exporting.timing.speed, 2.0);
    free_options(&p.options);
}

TEST(ParseCommandLine, UnknownOptionsAreDroppedAfterTheDiagnostic)
{
    argument_vector args;
    parsed p = parse(&args, {"-h", "-x", "--nope", "f", "--pause"});
    EXPECT_EQ(p.status, parse_continue);
    EXPECT_EQ(p.err, "dorvane: invalid option -- 'h'\n"
                     "dorvane: unrecognized option '--nope'\n"
                     "dorvane: option '--pause' requires an argument\n");
    EXPECT_EQ(p.options.action, 'x');
    EXPECT_EQ(p.files, std::vector<std::string>{"f"});
    EXPECT_EQ(p.options.playing.pause_key, 0u);
    free_options(&p.options);
}

TEST(ParseCommandLine, VersionStopsReading)
{
    argument_vector args;
    parsed p = parse(&args, {"-v", "--version", "-v"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "dorvane version 1.1.1\n");
    EXPECT_EQ(p.verbosity, 1);
    free_options(&p.options);
}

TEST(ParseServerSpec, Addresses)
{
    struct {
        const char* text;
        const char* address;
        std::uint16_t port;
    } const cases[] = {
        {":3", "127.0.0.1", 5903},
        {":1", "127.0.0.1", 5901},
        {"127.0.0.2:0", "127.0.0.2", 5900},
        {"10.1.2.3:2x", "10.1.2.3", 5902}, // characters after the number are ignored
        {": 4", "127.0.0.1", 5904},        // leading white space
        {":+5", "127.0.0.1", 5905},        // and a sign
        {":59635", "127.0.0.1", 65535},
        {":59636", "127.0.0.1", 0}, // the port keeps its low 16 bits
        {":65546", "127.0.0.1", 5910},
        {":-1", "127.0.0.1", 5899},
        {"localhost:7", "127.0.0.1", 5907}, // by name, from the hosts file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const sockaddr_in a = parse_server_spec(c.text, "dorvane");
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(ntohs(a.sin_port), c.port);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address);
    }
}

TEST(DisplayPort, FiveThousandNineHundredPlusTheNumberInSixteenBits)
{
    struct {
        unsigned long display;
        std::uint16_t port;
    } const cases[] = {
        {0, 5900}, {10, 5910}, {59635, 65535}, {59636, 0}, {65536 + 10, 5910}, {~0ul, 5899},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(display_port(c.display), c.port);
    }
}
