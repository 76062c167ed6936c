// The SVG charts of the pages.
#include "charts.h"

#include <algorithm>

#include "escape.h"
#include "html.h"

namespace {

constexpr double kBarWidth = 160;  // px of the leaderboard's spread bar
constexpr double kBarHeight = 14;
constexpr double kHistWidth = 600;  // px of a histogram
constexpr double kHistHeight = 160;
constexpr double kHistAxis = 20;       // room below for the range labels
constexpr double kCompareWidth = 480;  // px of the longest comparison bar
constexpr double kCompareRow = 24;

std::string px(double value) { return format_number(value, 1); }

double scaled(double value, double scale_max, double width) {
  if (!(scale_max > 0)) return 0;
  return std::clamp(value / scale_max, 0.0, 1.0) * width;
}

}  // namespace

std::string spread_bar_svg(const Spread& spread, double scale_max) {
  double left = scaled(spread.p10, scale_max, kBarWidth);
  double right = scaled(spread.p90, scale_max, kBarWidth);
  double middle = scaled(spread.median, scale_max, kBarWidth);
  std::string title = "10th percentile " + format_score(spread.p10) + ", median " +
                      format_score(spread.median) + ", 90th percentile " + format_score(spread.p90);
  std::string svg = "<svg class=\"spread\" width=\"" + px(kBarWidth) + "\" height=\"" +
                    px(kBarHeight) + "\" viewBox=\"0 0 " + px(kBarWidth) + " " + px(kBarHeight) +
                    "\" role=\"img\" aria-label=\"" + html_attr(title) + "\"><title>" +
                    html_text(title) + "</title>";
  svg += "<rect class=\"track\" x=\"0\" y=\"6\" width=\"" + px(kBarWidth) +
         "\" height=\"2\" fill=\"#ddd\"/>";
  svg += "<rect class=\"range\" x=\"" + px(left) + "\" y=\"3\" width=\"" +
         px(std::max(right - left, 1.0)) + "\" height=\"8\" fill=\"#7aa6d8\"/>";
  svg += "<rect class=\"median\" x=\"" + px(std::max(middle - 1, 0.0)) +
         "\" y=\"0\" width=\"2\" height=\"" + px(kBarHeight) + "\" fill=\"#1d3f6e\"/>";
  svg += "</svg>";
  return svg;
}

std::string histogram_svg(const Histogram& histogram, bool has_mark, std::size_t marked,
                          std::string_view label) {
  std::size_t bins = histogram.counts.size();
  uint64_t tallest = 0;
  for (uint64_t count : histogram.counts) tallest = std::max(tallest, count);
  double column = bins == 0 ? 0 : kHistWidth / static_cast<double>(bins);
  double plot = kHistHeight - kHistAxis;
  std::string svg = "<svg class=\"histogram\" width=\"" + px(kHistWidth) + "\" height=\"" +
                    px(kHistHeight) + "\" viewBox=\"0 0 " + px(kHistWidth) + " " + px(kHistHeight) +
                    "\" role=\"img\" aria-label=\"" + html_attr(label) + "\"><title>" +
                    html_text(label) + "</title>";
  for (std::size_t i = 0; i < bins; ++i) {
    uint64_t count = histogram.counts[i];
    double height =
        tallest == 0 ? 0 : plot * static_cast<double>(count) / static_cast<double>(tallest);
    double from = histogram.low + histogram.width * static_cast<double>(i);
    double to = histogram.low + histogram.width * static_cast<double>(i + 1);
    bool mark = has_mark && i == marked;
    std::string tip = format_score(from) + (histogram.width > 0 ? " to " + format_score(to) : "") +
                      ": " + count_of(count, "result", "results") + (mark ? " (this result)" : "");
    svg += "<rect class=\"bin" + std::string(mark ? " marked" : "") + "\" data-count=\"" +
           std::to_string(count) + "\"" + (mark ? " data-marked=\"true\"" : "") + " x=\"" +
           px(column * static_cast<double>(i) + 1) + "\" y=\"" + px(plot - height) + "\" width=\"" +
           px(std::max(column - 2, 1.0)) + "\" height=\"" + px(height) + "\" fill=\"" +
           (mark ? "#d9480f" : "#7aa6d8") + "\"><title>" + html_text(tip) + "</title></rect>";
  }
  if (bins > 0) {
    double high = histogram.low + histogram.width * static_cast<double>(bins);
    svg += "<text x=\"0\" y=\"" + px(kHistHeight - 4) + "\" font-size=\"12\">" +
           html_text(format_score(histogram.low)) + "</text>";
    svg += "<text x=\"" + px(kHistWidth) + "\" y=\"" + px(kHistHeight - 4) +
           "\" font-size=\"12\" text-anchor=\"end\">" + html_text(format_score(high)) + "</text>";
  }
  svg += "</svg>";
  return svg;
}

std::string score_bars_svg(const std::vector<std::string>& labels,
                           const std::vector<double>& scores) {
  double largest = 0;
  for (double score : scores) largest = std::max(largest, score);
  double label_room = 120;
  double height = kCompareRow * static_cast<double>(scores.size());
  double width = label_room + kCompareWidth + 80;
  std::string svg = "<svg class=\"bars\" width=\"" + px(width) + "\" height=\"" + px(height) +
                    "\" viewBox=\"0 0 " + px(width) + " " + px(height) +
                    "\" role=\"img\" aria-label=\"scores on one scale\">";
  for (std::size_t i = 0; i < scores.size(); ++i) {
    double y = kCompareRow * static_cast<double>(i);
    double length = scaled(scores[i], largest, kCompareWidth);
    svg += "<text x=\"0\" y=\"" + px(y + 16) + "\" font-size=\"12\">" + html_text(labels[i]) +
           "</text>";
    svg += "<rect class=\"bar\" data-score=\"" + format_score(scores[i]) + "\" x=\"" +
           px(label_room) + "\" y=\"" + px(y + 4) + "\" width=\"" + px(std::max(length, 1.0)) +
           "\" height=\"16\" fill=\"" + (i == 0 ? "#1d3f6e" : "#7aa6d8") + "\"/>";
    svg += "<text x=\"" + px(label_room + length + 6) + "\" y=\"" + px(y + 16) +
           "\" font-size=\"12\">" + html_text(format_score(scores[i])) + "</text>";
  }
  svg += "</svg>";
  return svg;
}
