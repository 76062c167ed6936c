// Inline SVG charts. Every text in them goes through html_text; they use
// presentation attributes and classes only, because the pages' security
// policy allows no inline style. Each scales to the width of its box (the
// style sheet), so a chart fits a phone as well as a desktop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stats.h"
#include "store.h"

// A score axis: from `low` to `high` in steps of `step`, all three round
// numbers (1, 2, 2.5 or 5 times a power of ten), so the ticks read as
// people write numbers.
struct Axis {
  double low = 0;
  double high = 1;
  double step = 1;
};
// An axis over [from, to] and a little beyond, with about `ticks` steps; a
// single value (from == to) gets an axis around it, so one result still
// sits on a real scale. Never below zero for values that are not.
Axis round_axis(double from, double to, int ticks);
// A tick's label: as few decimals as the step needs ("45000", "2.5").
std::string tick_label(double value, double step);

// Below this many results a model's scores are drawn as one mark each; from
// it on as a histogram, where single marks would pile into a smear.
inline constexpr std::size_t kStripChartBelow = 20;

// Where the scores of one model lie, with its median and, when `mine` is
// not null, one result's own score marked. `sorted` is ascending and not
// empty. Marks carry data-score, the median line data-value, the ticks
// data-value, so their places can be checked against their numbers.
std::string score_chart_svg(const std::vector<double>& sorted, double median, const double* mine,
                            std::string_view label);
// The same chart drawn as a histogram from counts of scores by range, as
// the store keeps them (ascending, not empty; a range may be one score):
// each count lies in the bin where its range starts, so a bin's bar may
// hold scores up to one range's width past its edge (the store's finest
// ranges: 0.07 %). For kStripChartBelow results or more.
std::string score_chart_svg(const std::vector<BucketCount>& counts, double median,
                            const double* mine, std::string_view label);
// The legend under score_chart_svg, as HTML that wraps on narrow screens;
// `mine_held` says the marked result is not among the counted ones.
std::string score_chart_legend(std::size_t results, double median, const double* mine,
                               bool mine_held);

// A small bar from the 10th to the 90th percentile with the median marked,
// on a scale from 0 to `scale_max`.
std::string spread_bar_svg(const Spread& spread, double scale_max);

// One horizontal bar per score on one scale from 0 to the largest.
std::string score_bars_svg(const std::vector<std::string>& labels,
                           const std::vector<double>& scores);
