// The viewer's input read back from the event log that -r --input-log wrote beside a recording.
#include "export/pointer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Takes a trailing " delay %dms" off the line; 0 when it has none.
long take_delay(std::string* line)
{
    const std::size_t at = line->rfind(" delay ");
    if (at == std::string::npos || line->size() < at + 9 ||
        line->compare(line->size() - 2, 2, "ms"))
        return 0;
    char* end = nullptr;
    const long d = std::strtol(line->c_str() + at + 7, &end, 10);
    if (end != line->c_str() + line->size() - 2)
        return 0;
    line->resize(at);
    return d;
}

// The key symbol of a key text: its one character, or "%#x" of it.
bool key_symbol(const std::string& text, std::uint32_t* key)
{
    if (text.size() == 1) {
        *key = static_cast<unsigned char>(text[0]);
        return true;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (text.compare(0, 2, "0x") != 0 || *end != '\0')
        return text == "0" ? (*key = 0, true) : false;
    *key = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

bool read_input_track(const char* path, input_track* track)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "--input-log=%s: ", path);
        std::perror(nullptr);
        return false;
    }
    *track = input_track{};
    char buffer[4096];
    int number = 0;
    bool lined_up = false;
    double written = 0; // the time of the last line write, from the delays
    double marked = 0;  // the last "# At" time
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        ++number;
        if (number == 1 && line != "RFM 001.000")
            break;
        if (number <= 2)
            continue;
        int ms = 0;
        if (std::sscanf(line.c_str(), "# At %dms from start", &ms) == 1) {
            marked = ms;
            continue;
        }
        const char screen_prefix[] = "# Screen recording began ";
        if (line.compare(0, sizeof screen_prefix - 1, screen_prefix) == 0) {
            const std::size_t colon = line.find("ms before: ");
            if (colon != std::string::npos &&
                std::sscanf(line.c_str(), "# Screen recording began %d", &ms) == 1) {
                track->offset_ms = ms;
                track->screen_name = line.substr(colon + 11);
                lined_up = true;
            }
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        // A line is written, with the time since the last write, when the viewer's next
        // message arrives, which is mostly soon after its own event: a pointer's line by the
        // next move or click. Its write is the closest time the log keeps of the event.
        written += static_cast<double>(take_delay(&line));
        const double at = std::max(written, marked);
        unsigned x = 0;
        unsigned y = 0;
        char text[32] = {};
        char state[8] = {};
        if (std::sscanf(line.c_str(), "pointer %u %u", &x, &y) == 2) {
            track->moves.push_back({at, static_cast<int>(x), static_cast<int>(y)});
        } else if (std::sscanf(line.c_str(), "press %31s", text) == 1) {
            logged_key k;
            if (key_symbol(text, &k.key)) {
                k.ms = at;
                k.down = k.up = true;
                track->keys.push_back(k);
            }
        } else if (std::sscanf(line.c_str(), "key %31s %7s", text, state) == 2) {
            logged_key k;
            if (key_symbol(text, &k.key)) {
                k.ms = at;
                k.down = std::strcmp(state, "down") == 0;
                k.up = !k.down;
                track->keys.push_back(k);
            }
        }
    }
    std::fclose(f);
    if (number == 0 || !lined_up) {
        std::fprintf(stderr,
                     "--input-log=%s: no line ties this log to a screen recording; only a log "
                     "that -r --input-log wrote can be lined up with one\n",
                     path);
        return false;
    }
    for (logged_pointer& m : track->moves)
        m.ms += track->offset_ms;
    for (logged_key& k : track->keys)
        k.ms += track->offset_ms;
    return true;
}
