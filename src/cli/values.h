// The syntax of the long options' values. Apart from cli.h, which takes in every action's
// header, so that a user of these needs none of them.
#pragma once

#include "rfb/rfb.h"

#include <cstdint>

// Values of the long options. Each returns false for a value it cannot take; the caller names
// the option and the value in its message.
[[nodiscard]] bool parse_time_value(const char* text, double* ms);
[[nodiscard]] bool parse_speed_value(const char* text, double* speed);
[[nodiscard]] bool parse_geometry_value(const char* text, std::uint16_t* width,
                                        std::uint16_t* height);
[[nodiscard]] bool parse_pixel_format_value(const char* text, pixel_format* format);
