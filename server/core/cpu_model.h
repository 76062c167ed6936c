// The model key that groups results of one processor model: the CPU text
// folded to lower case, with "(R)", "(TM)", the word "CPU", a trailing
// "@ x.xxGHz" and the like removed and runs of blanks made one. The exact
// text is kept beside it; grouping, search and statistics use the key.
#pragma once

#include <string>
#include <string_view>

std::string model_key(std::string_view cpu);

// `cpu` without a trailing "@ 3.60GHz", "@3.6ghz" or "@ 800 MHz" and the
// blanks before it; unchanged when it has none or when nothing would remain.
// What the pages' display names are made of (the store counts them).
std::string without_clock(std::string_view cpu);
