// The model key that groups results of one processor model: the CPU text
// folded to lower case, with "(R)", "(TM)", the word "CPU", a trailing
// "@ x.xxGHz" and the like removed and runs of blanks made one. The exact
// text is kept beside it; grouping, search and statistics use the key.
#pragma once

#include <string>
#include <string_view>

std::string model_key(std::string_view cpu);
