// The order of sarvolin versions ("D.D.D"), which the pages show newest
// first and the plausibility rule reads to find the newest established one.
#pragma once

#include <string_view>

// True for "D.D.D" (three runs of digits joined by dots).
bool is_version(std::string_view text);
// "D.D.D" compared part by part as numbers; a text not of that form sorts
// before every version, and such texts among themselves by their bytes.
bool version_less(std::string_view a, std::string_view b);
