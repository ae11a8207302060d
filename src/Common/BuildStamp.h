// Build number, date ("Jul  4 2024") and time ("10:00:40") of the executable,
// shown in the start and stop banners, and the product's version (--version). Defined per executable by
// orvex_add_build_stamp() in cmake/BuildStamp.cmake.
#pragma once

namespace BuildStamp {
extern const char* const Number;
extern const char* const Date;
extern const char* const Time;
extern const char* const Version; // "2.2.0.6258"
} // namespace BuildStamp
