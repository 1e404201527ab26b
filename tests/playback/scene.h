// Recordings with a known picture for the tests of real viewers: each rectangle is written
// and painted at once, so that what a viewer shows can be compared with what was sent.
#pragma once

#include "playback_peer.h"
#include "support/xpeers.h"

#include <array>
#include <string>
#include <vector>

inline constexpr int screen_w = 320;
inline constexpr int screen_h = 240;

using rgb = std::array<int, 3>;

// Paints the picture while it writes the updates that paint it, in a 32-bit (rgb888) or a
// 16-bit (rgb565) recording. Colours are cut to what the recording's format holds.
struct scene {
    bool sixteen = false;
    char unused_byte = '\0'; // of a 32-bit pixel value, which a viewer must ignore
    std::string picture = std::string(screen_w * screen_h * 3, '\0'); // R G B, top to bottom
    std::string rects;
    int count = 0;
    std::vector<timed_block> blocks;
};

struct subrect {
    int x, y, w, h;
    rgb c;
};

rgb fit(const scene& s, rgb c);
// One pixel value in the recording's format.
std::string pixel(const scene& s, rgb c);
void paint(scene* s, int x, int y, int w, int h, rgb c);
rgb gradient(int x, int y);

// A Raw rectangle of the gradient.
void add_raw(scene* s, int x, int y, int w, int h);
// RRE, or CoRRE with its one-byte positions.
void add_rre(scene* s, bool compact, int x, int y, int w, int h, rgb bg,
             const std::vector<subrect>& subs);
void add_copyrect(scene* s, int x, int y, int w, int h, int sx, int sy);
// The update written so far becomes a block at the given moment.
void end_update(scene* s, std::uint32_t ms);

ppm_image picture_of(const scene& s);
