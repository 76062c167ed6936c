// The SVG charts of the pages.
#include "charts.h"

#include <algorithm>
#include <cmath>

#include "escape.h"
#include "html.h"

namespace {

constexpr double kBarWidth = 160;  // px of the leaderboard's spread bar
constexpr double kBarHeight = 14;
constexpr double kCompareRow = 38;  // a line of text and a bar under it

// The score chart is laid out in units of a chart kChartWidth wide, then
// written with its x places in percent of the chart's width and nothing
// else scaled: a phone's narrow chart keeps its text at the size written
// (12 px and up) and its marks round, where a scaled drawing would shrink
// both with the width. Its height is fixed in px.
constexpr double kChartWidth = 480;
// Marks are stacked so that they stay apart on a chart this narrow: a
// 320 px phone's, less the page's margins.
constexpr double kNarrowestChart = 280;
// With this margin on both sides the axis runs from x 18 to x 462, so scores spread over 444
// units.
constexpr double kChartSide = 18;  // room left and right for the end labels
constexpr double kChartTop = 22;   // room above for the median's label
constexpr double kAxisRoom = 26;   // below the axis: ticks and their labels
constexpr double kMarkRadius = 5;
constexpr double kMineRadius = 7;
// The same 11 units as the sideways test in strip_svg, 2 * kMarkRadius + 1, so ordinary marks keep
// a one-unit gap in both directions. A larger kMarkRadius needs a larger step here.
constexpr double kStackStep = 11;  // one row of stacked marks
constexpr double kHistogramHeight = 120;
constexpr int kAxisSteps = 5;
constexpr double kHistogramBins = 20;  // about this many bins

constexpr const char* kOtherColour = "#7aa6d8";
constexpr const char* kMineColour = "#d9480f";
constexpr const char* kMedianColour = "#1d3f6e";

// Coordinates are written with one decimal, enough for the half-unit inset of the histogram's
// bars.
std::string px(double value) { return format_number(value, 1); }

// A place along the score chart, from its units to percent of its width.
std::string at_x(double units) { return format_number(units / kChartWidth * 100, 3) + "%"; }

// The length of `value` on a scale from 0 to `scale_max`, cut to between 0 and `width`. The
// negated comparison also catches a NaN scale, and a zero scale returns before the division.
double scaled(double value, double scale_max, double width) {
  if (!(scale_max > 0)) return 0;
  return std::clamp(value / scale_max, 0.0, 1.0) * width;
}

// The round number nearest `raw`: 1, 2, 2.5, 5 or 10 times a power of ten.
double round_step(double raw) {
  // Splits `raw` into a power of ten and a fraction from 1 to 10: 4400 is 4.4 times 1000, 4.4 lies
  // below 7.5, so the step is 5000. The logarithm needs `raw` above zero, which the padding in
  // round_axis provides.
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double fraction = raw / magnitude;
  double nice = fraction < 1.5    ? 1
                : fraction < 2.25 ? 2
                : fraction < 3.5  ? 2.5
                : fraction < 7.5  ? 5
                                  : 10;
  return nice * magnitude;
}

// Both ends of the axis get a tick, hence the 1 added. The quotient has to be rounded, not
// truncated: 0.3 / 0.1 is 2.9999999999999996 in doubles, and truncation would lose the last tick.
std::size_t tick_count(const Axis& axis) {
  return static_cast<std::size_t>(std::lround((axis.high - axis.low) / axis.step)) + 1;
}

// Multiplying from the low end keeps rounding errors from piling up, as repeated adding of the
// step would.
double tick_at(const Axis& axis, std::size_t i) {
  return axis.low + axis.step * static_cast<double>(i);
}

// Maps scores on `axis` to x in the chart.
struct Scale {
  Axis axis;
  double x(double score) const {
    double span = axis.high - axis.low;
    // An axis of no length puts its scores in the middle instead of dividing by zero. The clamp
    // below holds scores beyond the axis at its ends, inside the drawing.
    double fraction = span > 0 ? (score - axis.low) / span : 0.5;
    return kChartSide + std::clamp(fraction, 0.0, 1.0) * (kChartWidth - 2 * kChartSide);
  }
};

// Text at `x` that stays inside the chart near its edges, however narrow:
// in the outer quarters it runs inwards from its place.
std::string text_at(double x, double y, std::string_view css_class, std::string_view text) {
  const double quarter = kChartWidth / 4;
  const char* anchor = x < quarter ? "start" : x > kChartWidth - quarter ? "end" : "middle";
  double at = x < quarter                 ? std::max(x - 6, 0.0)
              : x > kChartWidth - quarter ? std::min(x + 6, kChartWidth)
                                          : x;
  return "<text class=\"" + std::string(css_class) + "\" x=\"" + at_x(at) + "\" y=\"" + px(y) +
         "\" font-size=\"13\" text-anchor=\"" + anchor + "\">" + html_text(text) + "</text>";
}

// Labels every `n`-th tick, so that the labels do not run into each other
// on the narrowest chart: a digit of the 13 px text is about 8 px wide.
constexpr double kLabelCharPx = 8;
constexpr double kLabelGapPx = 6;

std::size_t label_every(const Scale& scale) {
  const std::size_t ticks = tick_count(scale.axis);
  if (ticks < 2) return 1;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < ticks; ++i)
    longest = std::max(longest, tick_label(tick_at(scale.axis, i), scale.axis.step).size());
  const double plot_px = kNarrowestChart * (kChartWidth - 2 * kChartSide) / kChartWidth;
  const double step_px = plot_px / static_cast<double>(ticks - 1);
  const double label_px = static_cast<double>(longest) * kLabelCharPx + kLabelGapPx;
  return static_cast<std::size_t>(std::ceil(label_px / step_px));
}

std::string axis_svg(const Scale& scale, double y) {
  std::string svg = "<g class=\"axis\"><line x1=\"" + at_x(kChartSide) + "\" y1=\"" + px(y) +
                    "\" x2=\"" + at_x(kChartWidth - kChartSide) + "\" y2=\"" + px(y) +
                    "\" stroke=\"#888\" stroke-width=\"1\"/>";
  const std::size_t every = label_every(scale);
  for (std::size_t i = 0; i < tick_count(scale.axis); ++i) {
    double value = tick_at(scale.axis, i);
    double x = scale.x(value);
    std::string label = tick_label(value, scale.axis.step);
    svg += "<g class=\"tick\" data-value=\"" + html_attr(label) + "\"><line x1=\"" + at_x(x) +
           "\" y1=\"" + px(y) + "\" x2=\"" + at_x(x) + "\" y2=\"" + px(y + 5) +
           "\" stroke=\"#888\" stroke-width=\"1\"/>" +
           (i % every == 0 ? text_at(x, y + 18, "tick-label", label) : "") + "</g>";
  }
  return svg + "</g>";
}

std::string median_svg(const Scale& scale, double median, double bottom) {
  double x = scale.x(median);
  return "<line class=\"median\" data-value=\"" + format_score(median) + "\" x1=\"" + at_x(x) +
         "\" y1=\"" + px(kChartTop - 4) + "\" x2=\"" + at_x(x) + "\" y2=\"" + px(bottom) +
         "\" stroke=\"" + kMedianColour + "\" stroke-width=\"2\" stroke-dasharray=\"4 3\"/>" +
         text_at(x, kChartTop - 8, "median-label", "median " + format_score(median));
}

std::string chart_open(std::string_view kind, double height, std::string_view label) {
  return "<svg class=\"chart " + std::string(kind) + "\" width=\"100%\" height=\"" + px(height) +
         "\" role=\"img\" aria-label=\"" + html_attr(label) + "\"><title>" + html_text(label) +
         "</title>";
}

struct Mark {
  double score;
  bool mine;
};

// One mark per result; marks closer than a mark's width on the narrowest
// chart stack upwards, so that equal scores stay countable.
std::string strip_svg(const Scale& scale, std::vector<Mark> marks, double median,
                      std::string_view label) {
  const double apart = (2 * kMarkRadius + 1) * kChartWidth / kNarrowestChart;  // in chart units
  std::vector<double> row_ends;  // the x of the last mark in each row
  std::vector<std::size_t> rows;
  for (const Mark& mark : marks) {
    double x = scale.x(mark.score);
    std::size_t row = 0;
    while (row < row_ends.size() && x - row_ends[row] < apart) ++row;
    if (row == row_ends.size()) row_ends.push_back(x);
    row_ends[row] = x;
    rows.push_back(row);
  }
  double plot = static_cast<double>(row_ends.size()) * kStackStep + 2 * kMineRadius;
  double axis_y = kChartTop + plot;
  std::string svg = chart_open("strip", axis_y + kAxisRoom, label);
  svg += median_svg(scale, median, axis_y);
  std::string mine_svg;  // drawn last, above the others
  for (std::size_t i = 0; i < marks.size(); ++i) {
    double x = scale.x(marks[i].score);
    double y = axis_y - kMineRadius - 1 - static_cast<double>(rows[i]) * kStackStep;
    std::string tip = format_score(marks[i].score) + (marks[i].mine ? " (this result)" : "");
    std::string circle =
        "<circle class=\"" + std::string(marks[i].mine ? "mine" : "mark") + "\" data-score=\"" +
        format_score(marks[i].score) + "\" cx=\"" + at_x(x) + "\" cy=\"" + px(y) + "\" r=\"" +
        px(marks[i].mine ? kMineRadius : kMarkRadius) + "\" fill=\"" +
        (marks[i].mine ? kMineColour : kOtherColour) +
        "\" stroke=\"#fff\" stroke-width=\"1\"><title>" + html_text(tip) + "</title></circle>";
    (marks[i].mine ? mine_svg : svg) += circle;
  }
  return svg + mine_svg + axis_svg(scale, axis_y) + "</svg>";
}

// Bins on round boundaries: the axis step cut into 1, 2, 4, 5 or 10.
double bin_width(const Axis& axis) {
  // The number of axis steps, the starting point for choosing how finely to cut each one.
  double steps = (axis.high - axis.low) / axis.step;
  double best = 1;
  // Picks the cut whose bin count comes nearest to 20, the smaller cut on a tie. An axis of 6
  // steps would give 6, 12, 24, 30 or 60 bins; 24 is nearest, so a step of 5000 becomes bins of
  // 1250.
  for (double parts : {1.0, 2.0, 4.0, 5.0, 10.0}) {
    if (std::fabs(steps * parts - kHistogramBins) < std::fabs(steps * best - kHistogramBins)) {
      best = parts;
    }
  }
  return axis.step / best;
}

// Each of `counts` in the bin of its low end: a count whose range spans a
// bin's edge is drawn whole in the bin where it starts.
std::string histogram_svg(const Scale& scale, const std::vector<BucketCount>& counted,
                          double median, const double* mine, std::string_view label) {
  double width = bin_width(scale.axis);
  auto bins = static_cast<std::size_t>(std::lround((scale.axis.high - scale.axis.low) / width));
  auto bin_of = [&](double score) {
    auto at = static_cast<std::ptrdiff_t>(std::floor((score - scale.axis.low) / width));
    return static_cast<std::size_t>(
        std::clamp<std::ptrdiff_t>(at, 0, static_cast<std::ptrdiff_t>(bins) - 1));
  };
  std::vector<std::size_t> counts(bins, 0);
  for (const BucketCount& b : counted) counts[bin_of(b.low)] += static_cast<std::size_t>(b.n);
  std::size_t tallest = *std::max_element(counts.begin(), counts.end());
  double axis_y = kChartTop + kHistogramHeight;
  std::string svg = chart_open("histogram", axis_y + kAxisRoom, label);
  for (std::size_t i = 0; i < bins; ++i) {
    double from = scale.axis.low + width * static_cast<double>(i);
    double height =
        kHistogramHeight * static_cast<double>(counts[i]) / static_cast<double>(tallest);
    bool marked = mine != nullptr && bin_of(*mine) == i;
    double x = scale.x(from);
    double w = scale.x(from + width) - x;
    std::string tip = tick_label(from, width) + " to " + tick_label(from + width, width) + ": " +
                      count_of(counts[i], "result", "results") +
                      (marked ? ", this result among them" : "");
    svg += "<rect class=\"bin" + std::string(marked ? " marked" : "") + "\" data-count=\"" +
           std::to_string(counts[i]) + "\"" + (marked ? " data-marked=\"true\"" : "") + " x=\"" +
           at_x(x + 0.5) + "\" y=\"" + px(axis_y - height) + "\" width=\"" +
           at_x(std::max(w - 1, 0.5)) + "\" height=\"" + px(height) + "\" fill=\"" +
           (marked ? "#f4a37c" : kOtherColour) + "\"><title>" + html_text(tip) + "</title></rect>";
  }
  svg += median_svg(scale, median, axis_y);
  if (mine != nullptr) {
    double x = scale.x(*mine);
    svg += "<line class=\"mine\" data-score=\"" + format_score(*mine) + "\" x1=\"" + at_x(x) +
           "\" y1=\"" + px(kChartTop) + "\" x2=\"" + at_x(x) + "\" y2=\"" + px(axis_y) +
           "\" stroke=\"" + kMineColour + "\" stroke-width=\"3\"><title>" +
           html_text(format_score(*mine) + " (this result)") + "</title></line>";
  }
  return svg + axis_svg(scale, axis_y) + "</svg>";
}

}  // namespace

// For 40000 to 60000 and 5 ticks the padding is 1000, the raw step 22000 / 5 = 4400, the rounded
// step 5000, and the axis runs from 35000 to 65000. That is 6 steps: `ticks` is a wish, not a
// limit.
Axis round_axis(double from, double to, int ticks) {
  // A little room at both ends, so that no mark sits on the axis's end.
  double pad = to > from ? (to - from) * 0.05 : std::max(std::fabs(from) * 0.05, 1.0);
  // Has to be read before the padding is taken off, which can push a small positive `from` below
  // zero.
  bool positive = from >= 0;
  from -= pad;
  to += pad;
  if (positive) from = std::max(from, 0.0);
  Axis axis;
  axis.step = round_step((to - from) / std::max(ticks, 1));
  // Both ends move outwards to whole multiples of the step, so the ticks themselves fall on round
  // numbers and the padded range stays covered.
  axis.low = std::floor(from / axis.step) * axis.step;
  axis.high = std::ceil(to / axis.step) * axis.step;
  // Guarantees at least one step, on which tick_count and the histogram's bin count rely.
  if (!(axis.high > axis.low)) axis.high = axis.low + axis.step;
  return axis;
}

// Looks for the fewest decimals, up to 6, that make the step a whole number: 2.5 needs one, since
// 25 is whole. The tolerance absorbs the error of decimal fractions in binary.
std::string tick_label(double value, double step) {
  int decimals = 0;
  while (decimals < 6 && std::fabs(step * std::pow(10.0, decimals) -
                                   std::round(step * std::pow(10.0, decimals))) > 1e-6) {
    ++decimals;
  }
  std::string text = format_number(value, decimals);
  // Zeros are stripped just behind a decimal point; without this test "100" would shrink to "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A tiny negative value can round to a zero that keeps its sign.
  if (text == "-0") text = "0";
  return text;
}

std::string score_chart_svg(const std::vector<double>& sorted, double median, const double* mine,
                            std::string_view label) {
  if (sorted.size() >= kStripChartBelow) {
    std::vector<BucketCount> counts;
    for (double score : sorted) {
      if (counts.empty() || counts.back().low != score) counts.push_back({score, score, 0});
      ++counts.back().n;
    }
    return score_chart_svg(counts, median, mine, label);
  }
  double low = sorted.front();
  double high = sorted.back();
  if (mine != nullptr) {
    low = std::min(low, *mine);
    high = std::max(high, *mine);
  }
  Scale scale{round_axis(low, high, kAxisSteps)};
  std::vector<Mark> marks;
  bool mine_placed = mine == nullptr;
  for (double score : sorted) {
    bool is_mine = !mine_placed && score == *mine;
    mine_placed = mine_placed || is_mine;
    marks.push_back({score, is_mine});
  }
  if (!mine_placed) {  // a held result: not among the counted scores
    marks.push_back({*mine, true});
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark& a, const Mark& b) { return a.score < b.score; });
  }
  return strip_svg(scale, std::move(marks), median, label);
}

std::string score_chart_svg(const std::vector<BucketCount>& counts, double median,
                            const double* mine, std::string_view label) {
  double low = counts.front().low;
  double high = counts.back().high;
  if (mine != nullptr) {
    low = std::min(low, *mine);
    high = std::max(high, *mine);
  }
  Scale scale{round_axis(low, high, kAxisSteps)};
  return histogram_svg(scale, counts, median, mine, label);
}

std::string score_chart_legend(std::size_t results, double median, const double* mine,
                               bool mine_held) {
  std::string html = "<ul class=\"legend\" id=\"legend\">";
  if (mine != nullptr) {
    html += "<li><span class=\"key key-mine\"></span>this result (" + format_score(*mine) +
            (mine_held ? ", held back and not counted" : "") + ")</li>";
  }
  html += "<li><span class=\"key key-median\"></span>this model's median (" + format_score(median) +
          ")</li>";
  // With a single counted result that is also the marked one, the strip has no ordinary mark to
  // explain. A held result leaves that one counted mark standing, so the entry stays.
  bool only_mine = results == 1 && mine != nullptr && !mine_held;
  if (results >= kStripChartBelow) {
    html += "<li><span class=\"key key-other\"></span>results in each range (bar height)</li>";
  } else if (!only_mine) {
    html += "<li><span class=\"key key-other round\"></span>one result each</li>";
  }
  return html + "</ul>";
}

std::string spread_bar_svg(const Spread& spread, double scale_max) {
  double left = scaled(spread.p10, scale_max, kBarWidth);
  double right = scaled(spread.p90, scale_max, kBarWidth);
  double middle = scaled(spread.median, scale_max, kBarWidth);
  std::string title = "10th percentile " + format_score(spread.p10) + ", median " +
                      format_score(spread.median) + ", 90th percentile " + format_score(spread.p90) +
                      (spread.p90 > scale_max ? ", beyond the scale" : "");
  std::string svg = "<svg class=\"spread\" width=\"" + px(kBarWidth) + "\" height=\"" +
                    px(kBarHeight) + "\" viewBox=\"0 0 " + px(kBarWidth) + " " + px(kBarHeight) +
                    "\" role=\"img\" aria-label=\"" + html_attr(title) + "\"><title>" +
                    html_text(title) + "</title>";
  svg += "<rect class=\"track\" x=\"0\" y=\"6\" width=\"" + px(kBarWidth) +
         "\" height=\"2\" fill=\"#ddd\"/>";
  svg += "<rect class=\"range\" x=\"" + px(left) + "\" y=\"3\" width=\"" +
         px(std::max(right - left, 1.0)) + "\" height=\"8\" fill=\"" + kOtherColour + "\"/>";
  svg += "<rect class=\"median\" x=\"" + px(std::max(middle - 1, 0.0)) +
         "\" y=\"0\" width=\"2\" height=\"" + px(kBarHeight) + "\" fill=\"" + kMedianColour +
         "\"/>";
  // A bar that runs past the scale ends in an arrow, so that it does not
  // read as ending at the scale's end.
  if (spread.p90 > scale_max) {
    svg += "<path class=\"beyond\" d=\"M" + px(kBarWidth - 7) + " 1 L" + px(kBarWidth) + " 7 L" +
           px(kBarWidth - 7) + " 13 Z\" fill=\"" + kMineColour + "\"/>";
  }
  svg += "</svg>";
  return svg;
}

// One row per score: its label and score as text, the bar under them, so
// that the text keeps its size on a narrow screen and the bars take the
// whole width.
std::string score_bars_svg(const std::vector<std::string>& labels,
                           const std::vector<double>& scores) {
  double largest = 0;
  for (double score : scores) largest = std::max(largest, score);
  double height = kCompareRow * static_cast<double>(scores.size());
  std::string svg = "<svg class=\"bars\" width=\"100%\" height=\"" + px(height) +
                    "\" role=\"img\" aria-label=\"scores on one scale\">";
  for (std::size_t i = 0; i < scores.size(); ++i) {
    double y = kCompareRow * static_cast<double>(i);
    double length = scaled(scores[i], largest, 100);
    svg += "<text x=\"0\" y=\"" + px(y + 14) + "\" font-size=\"13\">" +
           html_text(labels[i] + ": " + format_score(scores[i])) + "</text>";
    svg += "<rect class=\"bar\" data-score=\"" + format_score(scores[i]) + "\" x=\"0\" y=\"" +
           px(y + 19) + "\" width=\"" + format_number(std::max(length, 0.5), 3) +
           "%\" height=\"12\" fill=\"" + (i == 0 ? kMedianColour : kOtherColour) + "\"/>";
  }
  svg += "</svg>";
  return svg;
}
