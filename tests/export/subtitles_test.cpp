// The typed keys of an input log as subtitle lines.
#include "export/pointer.h"
#include "export/subtitles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

logged_key press(double ms, std::uint32_t key)
{
    return {ms, key, true, true};
}
logged_key down(double ms, std::uint32_t key)
{
    return {ms, key, true, false};
}
logged_key up(double ms, std::uint32_t key)
{
    return {ms, key, false, true};
}

std::vector<std::string> texts(const std::vector<subtitle_cue>& cues)
{
    std::vector<std::string> t;
    for (const subtitle_cue& c : cues)
        t.push_back(c.text);
    return t;
}

} // namespace

TEST(TypedSubtitles, KeysBecomeGrowingLinesWithNamedKeysAndModifiers)
{
    struct cue_case {
        const char* name;
        std::vector<logged_key> keys;
        std::vector<std::string> want;
    } const cases[] = {
        {"a word and a space",
         {press(100, 'l'), press(200, 's'), press(300, 0x20), press(400, '-')},
         {"l", "ls", "ls", "ls -"}},
        {"Return ends the line",
         {press(100, 'o'), press(200, 'k'), press(300, 0xff0d), press(400, 'n')},
         {"o", "ok", "ok [Return]", "n"}},
        {"modifiers go with their key; Shift is in the symbol",
         {down(100, 0xffe3), press(150, 'c'), up(200, 0xffe3), down(300, 0xffe1), press(350, 'A'),
          press(360, 0xff09), up(400, 0xffe1)},
         {"[Ctrl+C]", "[Ctrl+C] A", "[Ctrl+C] A [Shift+Tab]"}},
        {"named keys, the line broken before the one that makes it too long",
         {press(100, 0xff08), press(200, 0xff1b), press(300, 0xff51), press(400, 0xff52),
          press(500, 0xff53), press(600, 0xff54)},
         {"[BackSpace]", "[BackSpace] [Escape]", "[BackSpace] [Escape] [Left]",
          "[BackSpace] [Escape] [Left] [Up]", "[BackSpace] [Escape] [Left] [Up] [Right]",
          "[Down]"}},
        {"a pause starts a new line; a key-down counts, its up does not",
         {down(100, 'x'), up(150, 'x'), press(5000, 'y')},
         {"x", "y"}},
        {"Latin-1 and Unicode symbols type their characters",
         {press(100, 0xe9), press(200, 0x010020ac)},
         {"\xc3\xa9", "\xc3\xa9\xe2\x82\xac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(typed_cues(c.keys)), c.want);
    }

    // Each cue lasts to the next key, the last a while after it; a long line breaks before
    // its last word.
    const std::vector<subtitle_cue> cues = typed_cues({press(100, 'a'), press(250, 'b')});
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].end_ms, 250);
    EXPECT_GT(cues[1].end_ms, 250);
    std::vector<logged_key> many;
    for (int i = 0; i < 50; ++i)
        many.push_back(press(100 + i * 10, i % 8 == 7 ? 0x20 : 'w'));
    const std::vector<subtitle_cue> wrapped = typed_cues(many);
    for (const subtitle_cue& c : wrapped)
        EXPECT_LE(c.text.size(), 43u) << c.text;
    // 50 keys: words of seven letters; the sixth word begins the second line.
    EXPECT_EQ(wrapped.back().text, "wwwwwww ww");
}
