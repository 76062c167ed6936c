// Inline SVG charts. Every text in them goes through html_text; they use
// presentation attributes and classes only, because the pages' security
// policy allows no inline style.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "stats.h"

// A small bar from the 10th to the 90th percentile with the median marked,
// on a scale from 0 to `scale_max`.
std::string spread_bar_svg(const Spread& spread, double scale_max);

// Columns of a histogram; the bin `marked` (when `has_mark`) is drawn in
// the mark colour and carries data-marked="true".
std::string histogram_svg(const Histogram& histogram, bool has_mark, std::size_t marked,
                          std::string_view label);

// One horizontal bar per score on one scale from 0 to the largest.
std::string score_bars_svg(const std::vector<std::string>& labels,
                           const std::vector<double>& scores);
