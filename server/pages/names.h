// The name a page shows for a CPU model. Results are grouped, searched and
// linked by the model key (lower case, marks and clock removed), but people
// know their processor by the text it reports: the name shown is the text
// most of the model's results carry, in its own capitals, without the
// trailing clock that differs between otherwise equal processors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cpu_model.h"  // without_clock

// The most common of `texts` (each with its count) once their clocks are
// removed; among equally common ones the first in byte order, so the name
// does not change with the order results arrive in. "" when empty.
std::string most_common_name(const std::vector<std::pair<std::string_view, std::size_t>>& texts);

