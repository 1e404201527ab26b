// The input event log, driven message by message with an injected clock.
#include "record/record.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

const std::string header = "RFM 001.000\nshared\n";

// ---- client messages, byte by byte --------------------------------------------------------

std::string set_pixel_format()
{
    return std::string("\x00\x00\x00\x00", 4) + format_rgb888_le();
}

std::string set_encodings(const std::vector<std::uint32_t>& encodings)
{
    std::string m = std::string("\x02\x00", 2) + be16(static_cast<std::uint32_t>(encodings.size()));
    for (std::uint32_t e : encodings)
        m += be32(e);
    return m;
}

std::string fix_colour_map(std::uint32_t colours)
{
    return std::string("\x01\x00", 2) + be16(0) + be16(colours) + std::string(6 * colours, '\x07');
}

std::string update_request()
{
    return std::string("\x03\x01", 2) + be16(0) + be16(0) + be16(640) + be16(480);
}

std::string key(bool down, std::uint32_t sym)
{
    return std::string("\x04", 1) + static_cast<char>(down ? 1 : 0) + std::string(2, '\0') +
           be32(sym);
}

std::string pointer(unsigned buttons, std::uint32_t x, std::uint32_t y)
{
    return std::string("\x05", 1) + static_cast<char>(buttons) + be16(x) + be16(y);
}

std::string cut_text(const std::string& text)
{
    return std::string("\x06\x00\x00\x00", 4) + be32(static_cast<std::uint32_t>(text.size())) +
           text;
}

// ---- the log under test ---------------------------------------------------------------------

constexpr std::int64_t ms = 1000; // microseconds
constexpr std::int64_t base_seconds = 1700000000;

timeval at(std::int64_t us)
{
    std::int64_t s = us / 1000000;
    std::int64_t u = us % 1000000;
    if (u < 0) {
        u += 1000000;
        --s;
    }
    timeval t{};
    t.tv_sec = static_cast<time_t>(base_seconds + s);
    t.tv_usec = static_cast<suseconds_t>(u);
    return t;
}

struct log_run {
    event_log log;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* file = nullptr;

    log_run() : file(open_memstream(&buf, &size)) {}
    log_run(const log_run&) = delete;
    log_run& operator=(const log_run&) = delete;
    ~log_run()
    {
        if (file != nullptr)
            std::fclose(file);
        std::free(buf);
    }

    std::string text()
    {
        std::fflush(file);
        return std::string(buf, size);
    }
};

// Feeds the bytes in chunks of at most 20, as the relay loop reads them, all at one moment.
void feed(log_run* run, std::int64_t us, const std::string& bytes, std::size_t chunk = 20)
{
    for (std::size_t i = 0; i < bytes.size(); i += chunk) {
        const std::string piece = bytes.substr(i, chunk);
        log_client_chunk_at(&run->log,
                            {reinterpret_cast<const unsigned char*>(piece.data()), piece.size()},
                            run->file, at(us));
    }
}

struct step {
    std::int64_t us;
    std::string bytes;
};

struct script_case {
    const char* name;
    std::vector<step> steps;
    std::string want; // after the header
};

void run_cases(const std::vector<script_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_run run;
        for (const auto& s : c.steps)
            feed(&run, s.us, s.bytes);
        EXPECT_EQ(run.text(), header + c.want);
    }
}

// ---- tests ------------------------------------------------------------------------------------

TEST(EventLog, WorkedExampleByteForByte)
{
    log_run run;
    feed(&run, 0, set_encodings({0, 1, 5}));
    EXPECT_EQ(run.text(), header);
    feed(&run, 2000 * ms, pointer(0, 100, 50));
    EXPECT_EQ(run.text(), header);
    feed(&run, 2100 * ms, pointer(1, 100, 50));
    feed(&run, 2300 * ms, key(true, 0x61));
    feed(&run, 2350 * ms, update_request());
    feed(&run, 2400 * ms, key(false, 0x61));
    EXPECT_STREQ(run.log.pending_line, "press a");
    feed(&run, 3000 * ms, key(true, 0xff0d));
    feed(&run, 3500 * ms, key(false, 0xff0d));
    EXPECT_EQ(run.text(), header + "pointer 100 50 delay 2100ms\n"
                                   "button 0 down delay 200ms\n"
                                   "# At 2350ms from start\n"
                                   "press a delay 700ms\n"
                                   "key 0xff0d down delay 500ms\n");
    EXPECT_STREQ(run.log.pending_line, "key 0xff0d up");

    // The session ends 250 ms later: the last event is not lost.
    finish_event_log(&run.log, run.file, at(3750 * ms));
    EXPECT_EQ(run.text(), header + "pointer 100 50 delay 2100ms\n"
                                   "button 0 down delay 200ms\n"
                                   "# At 2350ms from start\n"
                                   "press a delay 700ms\n"
                                   "key 0xff0d down delay 500ms\n"
                                   "key 0xff0d up delay 250ms\n");
}

TEST(EventLog, MarksOnceASecondWhileUpdateRequestsArrive)
{
    log_run run;
    feed(&run, 0, set_pixel_format() + set_encodings({0}));
    for (std::int64_t t = 10; t <= 5000; t += 10)
        feed(&run, t * ms, update_request());
    EXPECT_EQ(run.text(), header + "# At 1010ms from start\n"
                                   "# At 2010ms from start\n"
                                   "# At 3010ms from start\n"
                                   "# At 4010ms from start\n");
}

TEST(EventLog, MarksComeFromEveryKeyIndependentMessage)
{
    run_cases({
        {"each of types 0 to 3 marks once the next second has passed",
         {{0, update_request()},
          {1001 * ms, set_pixel_format()},
          {2500 * ms, fix_colour_map(2)},
          {3001 * ms, set_encodings({})},
          {4001 * ms, update_request()}},
         "# At 1001ms from start\n# At 2500ms from start\n# At 3001ms from start\n"
         "# At 4001ms from start\n"},
        {"exactly one second later is not past it",
         {{0, update_request()},
          {1000 * ms, update_request()},
          {1000 * ms + 999, update_request()}},
         ""},
        {"after a silence the next mark is due past the next whole second",
         {{0, update_request()},
          {7300 * ms, update_request()},
          {7900 * ms, update_request()},
          {8001 * ms, update_request()}},
         "# At 7300ms from start\n# At 8001ms from start\n"},
        {"near the end of the 32-bit range the next mark is still a second away",
         {{0, update_request()},
          {2147483001 * ms, update_request()},
          {2147483647 * ms, update_request()}},
         "# At 2147483001ms from start\n"},
        {"key, pointer and cut-text messages never mark",
         {{0, update_request()},
          {1500 * ms, key(true, 0x62)},
          {2500 * ms, pointer(0, 1, 1)},
          {3500 * ms, cut_text("")}},
         "key b down delay 2500ms\npointer 1 1 delay 1000ms\n"
         "# ClientCutText not supported yet\n"},
        {"a mark goes out at once, ahead of the key-down still pending",
         {{0, update_request()},
          {1200 * ms, key(true, 0x63)},
          {1300 * ms, update_request()},
          {1500 * ms, pointer(0, 2, 2)}},
         "# At 1300ms from start\nkey c down delay 1500ms\n"},
    });
}

TEST(EventLog, PressFoldsOnlyWithin400MsOfTheLastWrite)
{
    run_cases({
        {"up at 400 ms folds",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {400 * ms, key(false, 0x61)},
          {1400 * ms, cut_text("")}},
         "press a delay 1400ms\n# ClientCutText not supported yet\n"},
        {"up at 400.999 ms still counts as 400 and folds",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {400 * ms + 999, key(false, 0x61)},
          {1400 * ms, cut_text("")}},
         "press a delay 1400ms\n# ClientCutText not supported yet\n"},
        {"up at 401 ms is a key-down line and a key-up line",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {401 * ms, key(false, 0x61)},
          {1401 * ms, cut_text("")}},
         "key a down delay 401ms\nkey a up delay 1000ms\n# ClientCutText not supported yet\n"},
        {"up at 500 ms",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {500 * ms, key(false, 0x61)},
          {1500 * ms, cut_text("")}},
         "key a down delay 500ms\nkey a up delay 1000ms\n# ClientCutText not supported yet\n"},
        {"the 400 ms run from the last write, not from the key's down",
         {{0, set_encodings({})}, {300 * ms, key(true, 0x61)}, {450 * ms, key(false, 0x61)}},
         "key a down delay 450ms\n"},
        {"update requests between down and up do not stop the fold",
         {{0, set_encodings({})},
          {10 * ms, key(true, 0x61)},
          {20 * ms, update_request() + update_request()},
          {30 * ms, set_encodings({1}) + set_pixel_format() + fix_colour_map(1)},
          {40 * ms, key(false, 0x61)},
          {50 * ms, pointer(0, 9, 9)}},
         "press a delay 50ms\n"},
        {"the up of another key does not fold",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {200 * ms, key(false, 0x62)},
          {300 * ms, cut_text("")}},
         "key a down delay 200ms\nkey b up delay 100ms\n# ClientCutText not supported yet\n"},
        {"a second down writes the first; the second still folds",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {200 * ms, key(true, 0x62)},
          {300 * ms, key(false, 0x62)},
          {400 * ms, cut_text("")}},
         "key a down delay 200ms\npress b delay 200ms\n# ClientCutText not supported yet\n"},
        {"key symbol 0 never folds",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0)},
          {200 * ms, key(false, 0)},
          {300 * ms, cut_text("")}},
         "key 0 down delay 200ms\nkey 0 up delay 100ms\n# ClientCutText not supported yet\n"},
        {"a pointer line between down and up is never folded",
         {{0, set_encodings({})},
          {100 * ms, key(true, 0x61)},
          {200 * ms, pointer(0, 5, 5)},
          {300 * ms, key(false, 0x61)},
          {400 * ms, cut_text("")}},
         "key a down delay 200ms\npointer 5 5 delay 100ms\nkey a up delay 100ms\n"
         "# ClientCutText not supported yet\n"},
    });
}

TEST(EventLog, KeyTexts)
{
    struct {
        std::uint32_t sym;
        const char* text;
    } const cases[] = {
        {0x20, "0x20"}, // space is blank, not graphic
        {0x21, "!"},    // first graphic character
        {0x41, "A"},
        {0x7e, "~"},                // last graphic character
        {0x7f, "0x7f"},             // DEL
        {0xe9, "0xe9"},             // e-acute in Latin-1: not graphic in the "C" locale
        {0x121, "0x121"},           // low byte graphic, the symbol is not
        {0xff0d, "0xff0d"},         // Return
        {0x80000041, "0x80000041"}, // top bit
        {0xffffffff, "0xffffffff"},
        {0x1, "0x1"},
        {0x0, "0"}, // the alternate form has no prefix for zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sym);
        log_run run;
        feed(&run, 0, set_encodings({}));
        feed(&run, 5 * ms, key(false, c.sym));
        feed(&run, 10 * ms, key(true, c.sym));
        feed(&run, 700 * ms, pointer(0, 1, 0));
        EXPECT_EQ(run.text(), header + "key " + c.text + " up delay 10ms\n" + "key " + c.text +
                                  " down delay 690ms\n");
    }
}

TEST(EventLog, ButtonAndPointerLines)
{
    run_cases({
        {"buttons 0 to 5: button 0 at once without delay, button 2 pending",
         {{0, set_encodings({})}, {100 * ms, pointer(5, 0, 0)}, {300 * ms, cut_text("")}},
         "button 0 down\nbutton 2 down delay 300ms\n# ClientCutText not supported yet\n"},
        {"a first pointer event at 0,0 without buttons writes nothing",
         {{0, set_encodings({})}, {100 * ms, pointer(0, 0, 0)}, {200 * ms, cut_text("")}},
         "# ClientCutText not supported yet\n"},
        {"a pointer event as the first message",
         {{0, pointer(0, 3, 4)}, {50 * ms, cut_text("")}},
         "pointer 3 4 delay 50ms\n# ClientCutText not supported yet\n"},
        {"buttons and position change together: buttons first, position pending",
         {{0, set_encodings({})},
          {100 * ms, pointer(5, 10, 20)},
          {150 * ms, pointer(0, 7, 8)},
          {400 * ms, cut_text("")}},
         "button 0 down\nbutton 2 down\npointer 10 20 delay 150ms\nbutton 0 up\nbutton 2 up\n"
         "pointer 7 8 delay 250ms\n# ClientCutText not supported yet\n"},
        {"every bit, the top one last",
         {{0, set_encodings({})},
          {100 * ms, pointer(0xff, 0, 0)},
          {200 * ms, pointer(0x7f, 0, 0)},
          {300 * ms, cut_text("")}},
         "button 0 down\nbutton 1 down\nbutton 2 down\nbutton 3 down\nbutton 4 down\n"
         "button 5 down\nbutton 6 down\nbutton 7 down delay 200ms\n"
         "button 7 up delay 100ms\n# ClientCutText not supported yet\n"},
        {"an unchanged pointer event writes the pending line and nothing else",
         {{0, set_encodings({})},
          {100 * ms, pointer(1, 4, 4)},
          {200 * ms, pointer(1, 4, 4)},
          {300 * ms, pointer(1, 4, 4)}},
         "button 0 down\npointer 4 4 delay 200ms\n"},
        {"only one coordinate moves; the largest coordinates",
         {{0, set_encodings({})},
          {100 * ms, pointer(0, 0, 9)},
          {200 * ms, pointer(0, 65535, 9)},
          {300 * ms, pointer(0, 65535, 65535)},
          {400 * ms, cut_text("")}},
         "pointer 0 9 delay 200ms\npointer 65535 9 delay 100ms\npointer 65535 65535 delay 100ms\n"
         "# ClientCutText not supported yet\n"},
    });
}

TEST(EventLog, ClientCutTextComment)
{
    run_cases({
        {"the pending line first, then the comment, for every cut text",
         {{0, set_encodings({})},
          {100 * ms, pointer(0, 1, 2)},
          {250 * ms, cut_text("hello")},
          {260 * ms, cut_text("")}},
         "pointer 1 2 delay 250ms\n# ClientCutText not supported yet\n"
         "# ClientCutText not supported yet\n"},
        {"text that looks like messages is passed over",
         {{0, set_encodings({})},
          {100 * ms, cut_text(key(true, 0x61) + pointer(1, 2, 3) + std::string(30, '\xff'))},
          {200 * ms, key(true, 0x7a)},
          {300 * ms, cut_text("")}},
         "# ClientCutText not supported yet\nkey z down delay 300ms\n"
         "# ClientCutText not supported yet\n"},
    });
}

TEST(EventLog, DelaySuffixes)
{
    run_cases({
        {"less than a millisecond: no suffix",
         {{0, set_encodings({})}, {500, pointer(0, 1, 2)}, {999, cut_text("")}},
         "pointer 1 2\n# ClientCutText not supported yet\n"},
        {"exactly one millisecond",
         {{0, set_encodings({})}, {500, pointer(0, 1, 2)}, {1000, cut_text("")}},
         "pointer 1 2 delay 1ms\n# ClientCutText not supported yet\n"},
        // Seconds and microseconds apart, each truncated: 1000 - 999 = 1.
        {"microseconds truncate toward zero on their own",
         {{999999, set_encodings({})}, {999999, pointer(0, 1, 2)}, {1000000, cut_text("")}},
         "pointer 1 2 delay 1ms\n# ClientCutText not supported yet\n"},
        {"a clock set back: no suffix, and the next delay counts from then",
         {{0, set_encodings({})},
          {100 * ms, pointer(0, 1, 2)},
          {-5000 * ms, pointer(0, 3, 4)},
          {-4000 * ms, cut_text("")}},
         "pointer 1 2\npointer 3 4 delay 1000ms\n# ClientCutText not supported yet\n"},
        {"the longest line: the largest positive delay",
         {{0, set_encodings({})},
          {100 * ms, pointer(0, 65535, 65535)},
          {2147483647 * ms, cut_text("")}},
         "pointer 65535 65535 delay 2147483647ms\n# ClientCutText not supported yet\n"},
        {"one more millisecond wraps negative: no suffix",
         {{0, set_encodings({})},
          {100 * ms, pointer(0, 65535, 65535)},
          {2147483648 * ms, cut_text("")}},
         "pointer 65535 65535\n# ClientCutText not supported yet\n"},
        {"messages are timed by the arrival of their last byte",
         {{0, set_encodings({})},
          {100 * ms, pointer(0, 1, 1)},
          {200 * ms, pointer(0, 2, 2).substr(0, 3)},
          {350 * ms, pointer(0, 2, 2).substr(3)},
          {400 * ms, cut_text("")}},
         "pointer 1 1 delay 350ms\npointer 2 2 delay 50ms\n# ClientCutText not supported yet\n"},
    });
}

TEST(EventLog, HeaderWaitsForTheFirstCompleteMessage)
{
    log_run run;
    const std::string half = key(true, 0x61).substr(0, 7);
    feed(&run, 0, half.substr(0, 3));
    feed(&run, 900 * ms, half.substr(3));
    finish_event_log(&run.log, run.file, at(1000 * ms));
    EXPECT_EQ(run.text(), "");

    // The time base is the completion of that first message, not its first byte.
    feed(&run, 1000 * ms, key(true, 0x61).substr(7) + update_request());
    feed(&run, 1900 * ms, update_request());
    feed(&run, 2001 * ms, update_request());
    EXPECT_EQ(run.text(), header + "# At 1001ms from start\n");
}

TEST(EventLog, FinishWritesThePendingLineWithItsDelay)
{
    struct {
        const char* name;
        std::vector<step> steps;
        std::int64_t end_us;
        std::string want;
    } const cases[] = {
        {"pending pointer",
         {{0, set_encodings({})}, {100 * ms, pointer(0, 1, 2)}},
         1500 * ms,
         header + "pointer 1 2 delay 1500ms\n"},
        {"pending key down",
         {{0, set_encodings({})}, {100 * ms, key(true, 0xff1b)}},
         100 * ms,
         header + "key 0xff1b down delay 100ms\n"},
        {"pending press",
         {{0, key(true, 0x71)}, {20 * ms, key(false, 0x71)}},
         20 * ms + 1,
         header + "press q delay 20ms\n"},
        {"ending at once: no suffix", {{0, pointer(0, 1, 2)}}, 0, header + "pointer 1 2\n"},
        {"nothing pending",
         {{0, set_encodings({})}, {100 * ms, cut_text("x")}},
         900 * ms,
         header + "# ClientCutText not supported yet\n"},
        {"no message at all", {}, 900 * ms, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_run run;
        for (const auto& s : c.steps)
            feed(&run, s.us, s.bytes);
        finish_event_log(&run.log, run.file, at(c.end_us));
        EXPECT_EQ(run.text(), c.want);
        EXPECT_STREQ(run.log.pending_line, "");
    }
}

TEST(EventLog, ChunkBoundariesDoNotChangeTheLog)
{
    const std::string session = set_pixel_format() + set_encodings({0, 1, 0xffffff21}) +
                                fix_colour_map(3) + key(true, 0x61) + update_request() +
                                key(false, 0x61) + pointer(1, 300, 200) + cut_text("abc") +
                                pointer(0, 301, 200);
    std::string want;
    for (std::size_t chunk : {1, 3, 7, 20}) {
        SCOPED_TRACE(chunk);
        log_run run;
        feed(&run, 0, session, chunk);
        finish_event_log(&run.log, run.file, at(0));
        if (want.empty())
            want = run.text();
        EXPECT_EQ(run.text(), want);
    }
    EXPECT_EQ(want, header + "press a\nbutton 0 down\npointer 300 200\n"
                             "# ClientCutText not supported yet\nbutton 0 up\npointer 301 200\n");
}

TEST(EventLogDeathTest, ProtocolErrorEndsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"type 7", std::string("\x07", 1) + std::string(19, '\0')},
        {"type 200", std::string("\xc8", 1)},
        {"type 255 after a whole message in the same chunk", key(true, 0x61) + "\xff"},
        {"type 7 after a cut text's tail", cut_text("\x07\x07") + "\x07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A stream the C library keeps track of, so that the leak check at exit stays quiet.
        EXPECT_EXIT(
            {
                event_log log;
                std::FILE* file = std::tmpfile();
                log_client_chunk_at(
                    &log, {reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()},
                    file, at(0));
            },
            testing::ExitedWithCode(1), "^Protocol error\n$");
    }
}

} // namespace
