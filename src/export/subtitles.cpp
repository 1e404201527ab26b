// What was typed, as a subtitle track of the video: the keys of the input logs, in words and
// lines, timed as the video shows them.
#include "export/subtitles.h"

#include "export/export.h"
#include "export/pointer.h"
#include "io/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

enum : unsigned { mod_shift = 1, mod_ctrl = 2, mod_alt = 4, mod_super = 8 };

unsigned modifier_of(std::uint32_t key)
{
    switch (key) {
    case 0xffe1: // Shift_L, Shift_R
    case 0xffe2:
        return mod_shift;
    case 0xffe3: // Control_L, Control_R
    case 0xffe4:
        return mod_ctrl;
    case 0xffe7: // Meta_L, Meta_R, Alt_L, Alt_R
    case 0xffe8:
    case 0xffe9:
    case 0xffea:
        return mod_alt;
    case 0xffeb: // Super_L, Super_R
    case 0xffec:
        return mod_super;
    default:
        return 0;
    }
}

bool is_lock_or_level(std::uint32_t key)
{
    // Caps, Num and Scroll Lock, Shift Lock, AltGr and the other level shifts type nothing.
    return key == 0xffe5 || key == 0xffe6 || key == 0xff7f || key == 0xff14 ||
           (key >= 0xfe01 && key <= 0xfe0f) || key == 0xff7e;
}

const char* key_name(std::uint32_t key)
{
    switch (key) {
    case 0xff0d:
    case 0xff8d: // KP_Enter
        return "Return";
    case 0xff09:
        return "Tab";
    case 0xfe20: // ISO_Left_Tab, Shift+Tab as X sends it
        return "Tab";
    case 0xff08:
        return "BackSpace";
    case 0xff1b:
        return "Escape";
    case 0xff51:
        return "Left";
    case 0xff52:
        return "Up";
    case 0xff53:
        return "Right";
    case 0xff54:
        return "Down";
    case 0xffff:
        return "Delete";
    case 0xff50:
        return "Home";
    case 0xff57:
        return "End";
    case 0xff55:
        return "Page_Up";
    case 0xff56:
        return "Page_Down";
    case 0xff63:
        return "Insert";
    default:
        return nullptr;
    }
}

// The character a key symbol types, as UTF-8: ASCII and Latin-1 have their code point as
// symbol; Unicode symbols carry it below 0x01000000. Empty when it types none.
std::string typed_character(std::uint32_t key)
{
    std::uint32_t c = 0;
    if ((key >= 0x20 && key <= 0x7e) || (key >= 0xa0 && key <= 0xff))
        c = key;
    else if (key >= 0x01000100 && key <= 0x0110ffff)
        c = key - 0x01000000;
    else if (key >= 0xffb0 && key <= 0xffb9) // the keypad's digits
        c = '0' + (key - 0xffb0);
    if (c == 0)
        return {};
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xc0 | c >> 6);
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xe0 | c >> 12);
        s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | c >> 18);
        s += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        s += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        s += static_cast<char>(0x80 | (c & 0x3f));
    }
    return s;
}

// A key that does not type a plain character: its name, with the modifiers held, in brackets.
std::string key_label(std::uint32_t key, unsigned held)
{
    std::string name;
    if (const char* n = key_name(key)) {
        name = n;
    } else if (key >= 0xffbe && key <= 0xffc9) {
        // Appended, not concatenated: GCC 12's -Wrestrict misreads "F" + to_string at -O3.
        name = "F";
        name += std::to_string(key - 0xffbe + 1);
    } else {
        name = typed_character(key);
        if (name.empty())
            return {};
        if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z')
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
        else if (name == " ")
            name = "Space";
        // The symbol of a typed character already says whether Shift was held.
        held &= ~unsigned{mod_shift};
    }
    std::string label = "[";
    if (held & mod_ctrl)
        label += "Ctrl+";
    if (held & mod_alt)
        label += "Alt+";
    if (held & mod_super)
        label += "Super+";
    if (held & mod_shift)
        label += "Shift+";
    return label + name + "]";
}

void format_time(char* out, std::size_t size, double ms)
{
    const auto t = static_cast<long long>(ms < 0 ? 0 : ms + 0.5);
    std::snprintf(out, size, "%02lld:%02lld:%02lld,%03lld", t / 3600000, t / 60000 % 60,
                  t / 1000 % 60, t % 1000);
}

// A line stays on screen this long after its last key, and a pause this long starts a new
// one; a line longer than this breaks before its last word.
constexpr double line_linger_ms = 2000;
constexpr double line_pause_ms = 3000;
constexpr std::size_t line_width = 42;

} // namespace

std::vector<subtitle_cue> typed_cues(const std::vector<logged_key>& keys)
{
    std::vector<subtitle_cue> cues;
    std::string line;
    unsigned held = 0;
    double last = 0;
    bool line_ended = false; // by Return: the next key starts a new line
    auto close_last = [&](double end) {
        if (!cues.empty() && cues.back().end_ms < 0)
            cues.back().end_ms = end;
    };
    for (const logged_key& k : keys) {
        if (const unsigned m = modifier_of(k.key)) {
            if (k.down && !k.up)
                held |= m;
            else if (k.up && !k.down)
                held &= ~m;
            continue;
        }
        if (!k.down || is_lock_or_level(k.key))
            continue;
        std::string token;
        const bool plain = (held & (mod_ctrl | mod_alt | mod_super)) == 0;
        if (plain && key_name(k.key) == nullptr)
            token = typed_character(k.key);
        if (token.empty())
            token = key_label(k.key, held);
        if (token.empty())
            continue;
        if (!cues.empty() && (line_ended || k.ms - last > line_pause_ms)) {
            close_last(std::min(k.ms, last + line_linger_ms));
            line.clear();
        }
        line_ended = false;
        close_last(k.ms);
        if (token.front() == '[') {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
            line += token;
            line += ' ';
            line_ended = k.key == 0xff0d || k.key == 0xff8d;
        } else {
            line += token;
        }
        if (line.size() > line_width) {
            // The word being typed moves to a line of its own.
            const std::size_t space = line.find_last_of(' ', line.size() - 2);
            line = space == std::string::npos ? token : line.substr(space + 1);
        }
        std::string shown = line;
        while (!shown.empty() && shown.back() == ' ')
            shown.pop_back();
        cues.push_back({k.ms, -1, shown});
        last = k.ms;
    }
    close_last(last + line_linger_ms);
    return cues;
}

bool write_subrip(int fd, const std::vector<subtitle_cue>& cues)
{
    std::FILE* f = fdopen(fd, "w");
    if (f == nullptr)
        return false;
    int n = 0;
    for (const subtitle_cue& c : cues) {
        if (c.text.empty() || !(c.end_ms > c.start_ms))
            continue;
        char from[32];
        char to[32];
        format_time(from, sizeof from, c.start_ms);
        format_time(to, sizeof to, c.end_ms);
        std::fprintf(f, "%d\n%s --> %s\n%s\n\n", ++n, from, to, c.text.c_str());
    }
    return std::fclose(f) == 0;
}

bool make_subtitle_file(const char* const* files, int count, const export_settings& settings,
                        double frame_ms, std::string* path)
{
    path->clear();
    std::vector<logged_key> keys;
    double video_start = 0; // where each file's frames begin in the video
    for (int i = 0; i < count && i < static_cast<int>(settings.input_logs.size()); ++i) {
        input_track track;
        if (!read_input_track(settings.input_logs[i], &track))
            return false;
        fbs_mapping mapping;
        fbs_reader reader;
        if (fbs_map(files[i], &mapping, true) &&
            fbs_start(files[i], mapping, &reader, false) == 0) {
            time_map times;
            time_map_start(&times, settings.timing, reader);
            const time_settings& t = settings.timing;
            for (logged_key k : track.keys) {
                if (k.ms < t.begin_ms || (t.until_ms >= 0 && k.ms > t.until_ms))
                    continue;
                k.ms = video_start + time_map_shown_at(&times, k.ms);
                keys.push_back(k);
            }
        }
        video_start +=
            frames_foreseen(files[i], settings.timing, frame_ms, whole_session(settings)) *
            frame_ms;
    }
    const std::vector<subtitle_cue> cues = typed_cues(keys);
    if (cues.empty())
        return true;
    const char* dir = std::getenv("TMPDIR");
    std::string name =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dorvane-typed-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::fprintf(stderr, "--input-log: cannot make a file for the typed keys in %s: %s\n",
                     dir != nullptr && *dir != '\0' ? dir : "/tmp", std::strerror(errno));
        return false;
    }
    if (!write_subrip(fd, cues)) {
        std::fprintf(stderr, "--input-log: cannot write the typed keys to %s: %s\n", name.c_str(),
                     std::strerror(errno));
        unlink(name.c_str());
        return false;
    }
    *path = name;
    return true;
}
