// The pages rendered from a fixture database: catches a wrong leaderboard
// order or figure, a held result that is counted, an older version that
// leaks in, a percentile from too few results, a missing mark, a hostile
// name that reaches the page as markup, a bad parameter that is not named,
// and a path that the pages answer although it is not theirs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "charts.h"
#include "escape.h"
#include "fixture.h"
#include "hold_back.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "seed.h"
#include "test_db.h"
#include "views.h"

namespace {

// A small SQLite database holding `rows`, written as the seed tool writes,
// and the store open on it: the pages that read the store's figures.
struct RowsDb {
  // The open store and its table of operations. A null store pointer means that setup failed, and
  // the destructor then has nothing to close.
  OpenStore db;
  // The target is opened and closed once before insert_results writes the rows, then opened again,
  // so the store a test reads is one that was opened with the rows already in place. A failed
  // insert skips the second open and leaves the store null, which the expectation at the end
  // reports with both messages.
  explicit RowsDb(const std::vector<StoredResult>& rows) {
    std::string why_not, error;
    const std::string target = fresh_database(Backend::sqlite, &why_not);
    db = open_store(target, &error);
    if (db.store == nullptr) return;
    db.ops->close(db.store);
    // Forgets the handle just closed. If the insert below fails, a stale pointer here would pass
    // the null check and be closed a second time by the destructor.
    db = {};
    if (insert_results(target, rows, &error)) db = open_store(target, &error);
    EXPECT_NE(db.store, nullptr) << why_not << error;
  }
  ~RowsDb() {
    if (db.store != nullptr) db.ops->close(db.store);
  }
  // A copy would hold the same store pointer, and both destructors would close it.
  RowsDb(const RowsDb&) = delete;
  RowsDb& operator=(const RowsDb&) = delete;
};

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and the fixture is written once for all the tests that use it. Those tests share one store and
// must only read from it; a test that needs other rows makes its own RowsDb.
const OpenStore& shared_db() {
  static const RowsDb db(fixture_results());
  return db.db;
}

// The leaderboard over a database of `rows`.
PageAnswer board_over(const std::vector<StoredResult>& rows, std::string_view query) {
  // The database lives only for this call: the answer is returned after the store has been closed,
  // so it has to carry its whole text itself.
  const RowsDb db(rows);
  return leaderboard_page(db.db, query);
}

// The pages over the shared fixture, each given what its route would give.
PageAnswer show_board(std::string_view query = "") { return leaderboard_page(shared_db(), query); }
PageAnswer show_compare(std::string_view query = "") {
  return compare_page(shared_db(), query);
}
PageAnswer show_held(std::string_view query = "") { return held_page(shared_db(), query); }
// The id is the raw piece of the path, passed on unchecked, so a test can also hand in text that
// is no id at all.
PageAnswer show_result(std::string_view id, std::string_view query = "") {
  return result_page(shared_db(), id, query);
}
// The key is given as it stands in a link, still percent-encoded: "alpha%20x1" reaches the model
// whose key is "alpha x1".
PageAnswer show_model(std::string_view key, std::string_view query = "") {
  return model_page(shared_db(), key, query);
}

// One of the pages above by the route's subject (the id, the model key;
// ignored by the others) and the query, for tables of cases.
using Shown = PageAnswer (*)(std::string_view subject, std::string_view query);
// These two drop the subject so that pages without one fit the Shown signature. show_result and
// show_model fit it as they are, since default arguments are not part of a function's type.
PageAnswer board_of(std::string_view, std::string_view query) { return show_board(query); }
PageAnswer compare_of(std::string_view, std::string_view query) { return show_compare(query); }

// The texts of every match of `pattern`'s first group, in order.
std::vector<std::string> all(const std::string& body, const std::string& pattern) {
  // The result has one entry per match, so tests also use its size as a count. For that the
  // pattern still needs a group, as in "(<circle)"; without one each entry would be an empty
  // string.
  std::vector<std::string> found;
  // Kept in a named variable because the iterators point to the regex and would dangle if it were
  // a temporary.
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// A plain search for the exact text. Parentheses, dots and question marks in the expected markup
// need no escaping here, unlike in the patterns given to all().
bool has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

// The fixture has a CPU named as a script element, so a page that wrote names unescaped would fail
// the first check; escaped, the name reads "&lt;script" and does not match. The policy flag starts
// false, so an answer without the header fails too. Header names are compared with exact case.
void expect_safe(const PageAnswer& a) {
  EXPECT_FALSE(has(a.body, "<script")) << a.body;
  EXPECT_FALSE(has(a.body, "<img")) << a.body;
  bool csp = false;
  for (const auto& [name, value] : a.headers) {
    if (name == "Content-Security-Policy") {
      csp = has(value, "default-src 'none'") && !has(value, "unsafe-inline");
    }
  }
  EXPECT_TRUE(csp);
}

// Every x in the chart for `pattern` (groups: value, x) lies where the axis
// ticks put that value.
void expect_on_the_axis(const std::string& svg, const std::string& pattern) {
  // Both lists come from the same tick elements in the same order, so the first and last entries
  // of each belong together and give two known points of the scale. If ticks at 44000 and 46000
  // stood at x 40 and 440, a mark for 45000 would have to stand at 240.
  std::vector<std::string> tick_values = all(svg, "<g class=\"tick\" data-value=\"([^\"]*)\"");
  std::vector<std::string> tick_xs =
      all(svg, "<g class=\"tick\" data-value=\"[^\"]*\"><line x1=\"([^\"]*)\"");
  // Two ticks are the least that define a scale; with one, the division below would be by zero. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_GE(tick_values.size(), 2u) << svg;
  double v0 = std::stod(tick_values.front());
  double v1 = std::stod(tick_values.back());
  double x0 = std::stod(tick_xs.front());
  double x1 = std::stod(tick_xs.back());
  std::regex re(pattern);
  std::size_t seen = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), re); it != std::sregex_iterator();
       ++it, ++seen) {
    double value = std::stod((*it)[1]);
    double x = std::stod((*it)[2]);
    EXPECT_NEAR(x, x0 + (value - v0) / (v1 - v0) * (x1 - x0), 0.2) << (*it)[0];
  }
  // Without this a pattern that matches nothing would check nothing and pass.
  EXPECT_GT(seen, 0u) << pattern;
}

TEST(Charts, RoundAxes) {
  const struct {
    // The range of the data, then the axis expected for it when about five steps are asked for.
    // 100 to 1100 gives steps of 200 from 0 to 1200. In the last case 24000 and 27000 would
    // already enclose the data, yet the axis goes one step of 500 further at each end.
    double from, to, low, high, step;
  } cases[] = {
      {100, 1100, 0, 1200, 200},
      {45657.67, 45657.67, 43000, 48000, 1000},  // one result: a scale around it
      {0.52, 0.9, 0.5, 1.0, 0.1},
      {1, 1, 0, 2, 0.5},
      {24113, 26950.5, 23500, 27500, 500},  // room beyond both ends
  };
  for (const auto& c : cases) {
    Axis axis = round_axis(c.from, c.to, 5);
    EXPECT_DOUBLE_EQ(axis.step, c.step) << c.from << ".." << c.to;
    EXPECT_NEAR(axis.low, c.low, 1e-9) << c.from << ".." << c.to;
    EXPECT_NEAR(axis.high, c.high, 1e-9) << c.from << ".." << c.to;
  }
  EXPECT_EQ(tick_label(45000, 1000), "45000");
  EXPECT_EQ(tick_label(2.5, 2.5), "2.5");
  EXPECT_EQ(tick_label(5, 2.5), "5");
  EXPECT_EQ(tick_label(0.25, 0.25), "0.25");
  // Negative zero prints as "-0" unless its sign is dropped, so an axis that crosses zero could
  // otherwise show it.
  EXPECT_EQ(tick_label(-0.0, 0.5), "0");
}

TEST(Charts, MarksBelowTwentyResultsAHistogramFromThere) {
  // A score that the loop below never generates (those are whole hundreds), so it can be told
  // apart from the other marks.
  const double mine = 45657.67;
  // 19 and 20 lie on either side of the change from single marks to a histogram; 1 is the case
  // where the chart has no spread to scale by.
  for (std::size_t n : {1u, 2u, 5u, 19u, 20u, 300u}) {
    std::vector<double> scores;
    for (std::size_t i = 0; i < n; ++i)
      scores.push_back(45000 + 100.0 * static_cast<double>(i % 13));
    // With one result the only score is the marked one itself. In the larger cases the marked
    // score is not in the list, which is why the count of circles below is n for one result and n
    // + 1 otherwise.
    if (n == 1) scores = {mine};
    // The range loop further down compares each score only with the last range, so equal scores
    // must lie next to each other. The generated order repeats after thirteen scores and would not
    // give that.
    std::sort(scores.begin(), scores.end());
    std::string svg = score_chart_svg(scores, median(scores), &mine, "scores");
    expect_on_the_axis(svg, "<line class=\"median\" data-value=\"([^\"]*)\" x1=\"([^\"]*)\"");
    expect_on_the_axis(svg, n < kStripChartBelow
                                ? "<circle class=\"mine\" data-score=\"([^\"]*)\" cx=\"([^\"]*)\""
                                : "<line class=\"mine\" data-score=\"([^\"]*)\" x1=\"([^\"]*)\"");
    std::vector<std::string> ticks = all(svg, "<g class=\"tick\" data-value=\"([^\"]*)\"");
    EXPECT_GE(ticks.size(), 3u) << n;  // ticks between the ends, not just the ends
    if (n < kStripChartBelow) {
      // One mark per result (the result's own one counted in), each on the axis.
      EXPECT_EQ(all(svg, "<circle class=\"(mark|mine)\"").size(), n + (n == 1 ? 0 : 1)) << n;
      if (n > 1) {
        expect_on_the_axis(svg, "<circle class=\"mark\" data-score=\"([^\"]*)\" cx=\"([^\"]*)\"");
      }
      EXPECT_TRUE(all(svg, "(<rect class=\"bin)").empty()) << n;
    } else {
      // The bars must add up to n exactly: the marked score only flags the bar it falls in and is
      // not counted as one more result.
      std::size_t total = 0;
      for (const std::string& count : all(svg, "data-count=\"([0-9]+)\""))
        total += std::stoul(count);
      EXPECT_EQ(total, n);
      EXPECT_EQ(all(svg, "(data-marked=\"true\")").size(), 1u);
      EXPECT_TRUE(all(svg, "(<circle)").empty()) << n;
      // The same scores as the store counts them, by ranges: the same bars.
      std::vector<BucketCount> ranges;
      // Opens a range with a count of zero whenever the score changes, then counts the score into
      // the last range. For n = 20 that makes 13 ranges, the first seven holding two results each.
      // A range from 45000 ends at 45031.5, well below the next score of 45100, so none overlap.
      for (double s : scores) {
        if (ranges.empty() || ranges.back().low != s) ranges.push_back({s, s * 1.0007, 0});
        ++ranges.back().n;
      }
      EXPECT_EQ(all(score_chart_svg(ranges, median(scores), &mine, "scores"),
                    "data-count=\"([0-9]+)\""),
                all(svg, "data-count=\"([0-9]+)\""));
    }
  }
}

// Only an '@' followed by a number and a frequency unit at the end of the text is cut, in upper or
// lower case and with or without spaces. "@ home" stays because no number follows, and "a@b 3GHz"
// because other text stands between the '@' and the number.
TEST(Names, TheMostCommonTextWithoutItsClock) {
  const struct {
    const char* cpu;
    const char* shown;
  } clocks[] = {
      {"Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz", "Intel(R) Core(TM) i7-8700K CPU"},
      {"AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen 7 5800X 8-Core Processor"},
      {"Celeron N4000 @1.1ghz", "Celeron N4000"},
      {"Old One @ 800 MHz  ", "Old One"},
      {"@ 3.60GHz", "@ 3.60GHz"},  // nothing would remain
      {"Fast @ home", "Fast @ home"},
      {"a@b 3GHz", "a@b 3GHz"},
  };
  for (const auto& c : clocks) EXPECT_EQ(without_clock(c.cpu), c.shown) << c.cpu;
  // Counts are added up after the clock is cut: "Intel X" gets 2 + 2 = 4 and beats "INTEL X" with
  // 3, although each of its two spellings alone has fewer. Capitals are not folded together.
  EXPECT_EQ(most_common_name({{"Intel X @ 3.60GHz", 2}, {"Intel X @ 3.70GHz", 2}, {"INTEL X", 3}}),
            "Intel X");
  // On equal counts the name first in text order wins, not the one given first, so the shown name
  // does not depend on the order of the rows.
  EXPECT_EQ(most_common_name({{"b", 1}, {"a", 1}}), "a");
  EXPECT_EQ(most_common_name({}), "");
  // Shown in the machine's capitals wherever the model is named; the key
  // still makes the links.
  EXPECT_TRUE(
      has(show_board().body, "<a href=\"/cpus/alpha%20x1?version=1.10.0\">Alpha(R) X1 CPU</a>"));
  EXPECT_TRUE(has(show_model("alpha%20x1").body, "<h1>Alpha(R) X1 CPU</h1>"));
  EXPECT_TRUE(has(show_result(id_text(3)).body, "\">Alpha(R) X1 CPU</a>"));
}

// In the fixture the results 1 to 11 of alpha x1 score 100 to 1100 in steps of 100, which makes
// its median 600. Three more models have one result each, with 5000, 50 and 10, and result 15 of
// alpha x1 is held.
TEST(Leaderboard, OrderFiguresAndHeldCount) {
  PageAnswer a = show_board();
  ASSERT_EQ(a.status, 200);
  expect_safe(a);
  // Models of fewer than five results come after alpha x1's eleven,
  // unranked and named as such; the view of all ranks them by median too.
  EXPECT_EQ(all(a.body, "class=\"num median\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"600.00", "5000.00", "50.00", "10.00"}));
  EXPECT_EQ(all(a.body, "class=\"num count[^\"]*\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"11", "1 result", "1 result", "1 result"}));
  EXPECT_EQ(all(a.body, "<td class=\"num rank([^\"]*)\">"),
            (std::vector<std::string>{"", " few", " few", " few"}));
  EXPECT_TRUE(has(a.body, "3 models have fewer than 5 results"));
  EXPECT_TRUE(has(a.body, "href=\"/?version=1.10.0&amp;models=all&amp;sort=median&amp;order=desc\""));
  // Asking for all models removes the split by number of results, so the single 5000 moves above
  // the 600 and each row gets a plain rank.
  PageAnswer every = show_board("models=all");
  EXPECT_EQ(all(every.body, "class=\"num median\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"5000.00", "600.00", "50.00", "10.00"}));
  EXPECT_EQ(all(every.body, "<td class=\"num rank\">([^<]*)<"),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  // No per-thread figure: people read it as a single-core score.
  EXPECT_FALSE(has(a.body, "per thread"));
  EXPECT_FALSE(has(show_model("alpha%20x1").body, "per thread"));
  // 14 is 11 + 1 + 1 + 1. The held result is left out here and reported on its own in the next
  // check.
  EXPECT_TRUE(has(a.body, "summarises 14 results of sarvolin 1.10.0 in 4 CPU models"));
  EXPECT_TRUE(has(a.body, "1 result held back."));
  EXPECT_TRUE(has(a.body, "href=\"/?version=1.9.0\""));
  EXPECT_TRUE(has(a.body, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  // The best result of alpha x1 is id 11, not the held one.
  EXPECT_TRUE(has(a.body, "href=\"/results/" + id_text(11) + "\">1100.00<"));
}

TEST(Leaderboard, SortsFiltersAndVersions) {
  const struct {
    const char* query;
    // The medians expected from top to bottom; an empty list means a page with no rows. On Linux A
    // alpha x1 keeps 100 to 600, so its median is (300 + 400) / 2 = 350, and on Linux B it keeps
    // 700 to 1100, with 900 in the middle.
    std::vector<std::string> medians;
  } cases[] = {
      // alpha x1 alone has five results or more: first, whatever the sort.
      {"sort=median&order=asc", {"600.00", "10.00", "50.00", "5000.00"}},
      {"sort=count&order=desc", {"600.00", "50.00", "10.00", "5000.00"}},  // ties by model key
      {"sort=model&order=asc", {"600.00", "50.00", "10.00", "5000.00"}},   // '<' '=' 'b'
      {"sort=spread&order=desc", {"600.00", "50.00", "10.00", "5000.00"}},
      {"sort=best&order=desc", {"600.00", "5000.00", "50.00", "10.00"}},
      {"models=all&sort=median&order=asc", {"10.00", "50.00", "600.00", "5000.00"}},
      {"models=all&sort=model&order=asc", {"50.00", "10.00", "600.00", "5000.00"}},
      {"models=all&sort=best&order=desc", {"5000.00", "600.00", "50.00", "10.00"}},
      {"os=Linux+A", {"350.00", "5000.00", "10.00"}},
      {"os=Linux%20B&compiler=GCC+12.2.0", {"900.00"}},
      {"threads=16", {"5000.00"}},
      {"q=ALPHA", {"600.00"}},
      // The name as a page shows it, and the CPU text as the machine wrote it.
      {"q=Alpha%28R%29+X1+CPU", {"600.00"}},
      {"q=Alpha(R)+X1+CPU+@+3.00GHz", {"600.00"}},
      {"q=alpha+x1+cpu", {"600.00"}},
      {"q=Alpha(R)+X2", {}},
      {"q=&os=&threads=", {"600.00", "5000.00", "50.00", "10.00"}},  // blank form fields
      {"version=1.9.0", {"1.00"}},
      {"version=2.0.0", {}},
      {"os=Windows", {}},
  };
  for (const auto& c : cases) {
    PageAnswer a = show_board(c.query);
    // A filter or version that matches nothing still gives a normal page with status 200. Only
    // malformed values are refused, as BadParametersAreNamed shows.
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(all(a.body, "class=\"num median\"[^>]*>([^<]*)<"), c.medians) << c.query;
  }
  // The held count follows the filters like the other figures do: the fixture's held result ran on
  // Linux A, so it is reported there and not on Linux B.
  EXPECT_TRUE(has(show_board("os=Linux+A").body, "1 result held back."));
  EXPECT_FALSE(has(show_board("os=Linux+B").body, "held back"));
  EXPECT_TRUE(has(show_board("os=Windows").body, "No results match these filters"));
  // Two filters: the figures come from merged counts, and the page says how
  // near they are; one filter gives exact ones and says nothing.
  const std::string two = show_board("os=Linux%20B&compiler=GCC+12.2.0").body;
  // Exactly one match means that the bound is stated once and carries a number.
  EXPECT_EQ(all(two, "it lies within ([0-9.]+) % of the figure shown").size(), 1u) << two;
  EXPECT_TRUE(has(two, "href=\"/results/" + id_text(11) + "\">1100.00<")) << two;  // exact
  EXPECT_FALSE(has(show_board("os=Linux%20B").body, "id=\"bound\""));
}

// One ranked model far above the rest (its results all alike, so no rule
// of the pages' own holds it): the others' bars keep a scale of their own,
// and its bar runs off the end, marked so.
TEST(Leaderboard, OneExtremeModelDoesNotSquashTheOthersBars) {
  std::vector<StoredResult> rows;
  uint64_t id = 1;
  for (int model = 0; model < 7; ++model) {
    for (int i = 0; i < 5; ++i) {
      StoredResult r;
      r.id = id++;
      r.model_key = "model " + std::to_string(model);
      r.submission.cpu = r.model_key;
      r.submission.cpu_threads = 8;
      r.submission.sarvolin_version = "1.0.0";
      // Five results per model are just enough to be ranked. Models 0 to 5 start at 1000 to 6000
      // and rise by 100 per result; model 6 has the same huge score five times, so its 10th and
      // 90th percentiles are both 1e9. On a scale that reached that far, a range of 320 would be
      // drawn with almost no width.
      r.submission.score = model == 6 ? 1e9 : 1000.0 * (model + 1) + 100.0 * i;
      rows.push_back(r);
    }
  }
  PageAnswer a = board_over(rows, "");
  // Bars in the leaderboard's order: the extreme model first, then 6000 down.
  const std::vector<std::string> widths = all(a.body, "<rect class=\"range\" x=\"[^\"]*\" y=\"3\" width=\"([^\"]*)\"");
  ASSERT_EQ(widths.size(), 7u);
  // model 5's 6000..6400 spans 10th..90th 6040..6360 of a scale up to 6360.
  EXPECT_GT(std::stod(widths[1]), 7.0);
  // One marker only: the bars that fit the scale must not carry it.
  EXPECT_EQ(all(a.body, "(<path class=\"beyond\")").size(), 1u);
  EXPECT_TRUE(has(a.body, "90th percentile 1000000000.00, beyond the scale"));
}

TEST(Pages, CountsHaveThousandsSeparatorsAndEveryPageKindADescription) {
  const struct {
    std::size_t n;
    const char* text;
  } counts[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {100016, "100,016"},
                {1234567, "1,234,567"}};
  for (const auto& c : counts) EXPECT_EQ(format_count(c.n), c.text);
  EXPECT_EQ(count_of(696941, "result", "results"), "696,941 results");
  // A set drops repeats, so six entries at the end prove that the six pages have six different
  // descriptions.
  std::set<std::string> descriptions;
  // With two ids the compare page shows a comparison, without ids it asks for a choice. Both count
  // as page kinds and need their own description.
  const std::string pair = "ids=" + id_text(1) + "," + id_text(2);
  for (const PageAnswer& a : {show_board(), show_held(), show_model("alpha%20x1"),
                              show_result(id_text(1)), show_compare(), show_compare(pair)}) {
    const std::vector<std::string> found = all(a.body, "<meta name=\"description\" content=\"([^\"]+)\">");
    ASSERT_EQ(found.size(), 1u) << a.body.substr(0, 200);
    descriptions.insert(found[0]);
  }
  EXPECT_EQ(descriptions.size(), 6u);
}

TEST(Leaderboard, PagesOfFiftyModels) {
  std::vector<StoredResult> rows;
  for (uint64_t i = 1; i <= 120; ++i) {
    StoredResult r;
    r.id = i;
    r.model_key = "model " + std::to_string(1000 + i);
    r.submission.cpu = r.model_key;
    r.submission.cpu_threads = 4;
    r.submission.sarvolin_version = "1.0.0";
    // Each model has a single result, so the median is the model's number. The board runs from 120
    // down, and the pages begin at 120, 70 and 20.
    r.submission.score = static_cast<double>(i);
    rows.push_back(r);
  }
  const RowsDb db(rows);
  const struct {
    const char* query;
    std::size_t rows;
    const char* first;
    bool prev;
    bool next;
  } cases[] = {
      {"", 50, "120.00", false, true},
      {"page=2", 50, "70.00", true, true},
      {"page=3", 20, "20.00", true, false},
  };
  for (const auto& c : cases) {
    PageAnswer a = leaderboard_page(db.db, c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    std::vector<std::string> medians = all(a.body, "class=\"num median\"[^>]*>([^<]*)<");
    ASSERT_EQ(medians.size(), c.rows) << c.query;
    EXPECT_EQ(medians[0], c.first) << c.query;
    EXPECT_EQ(has(a.body, "rel=\"prev\""), c.prev) << c.query;
    EXPECT_EQ(has(a.body, "rel=\"next\""), c.next) << c.query;
    EXPECT_TRUE(has(a.body, "summarises 120 results")) << c.query;
  }
  // 120 models fill three pages, and a page past the end is refused rather than shown empty.
  EXPECT_EQ(leaderboard_page(db.db, "page=4").status, 400);
  // The CSV holds every row, not one page.
  PageAnswer csv = leaderboard_page(db.db, "format=csv&page=2");
  // One header line and 120 rows. The page parameter in the query is accepted but does not cut the
  // export.
  EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 121);
}

TEST(ModelPage, OpensOnThePageOfTheHighlightedResult) {
  std::vector<StoredResult> rows;
  for (uint64_t i = 1; i <= 120; ++i) {
    StoredResult r;
    r.id = i;
    r.model_key = "one model";
    r.submission.cpu = "One Model";
    r.submission.cpu_threads = 4;
    r.submission.cpu_cores = 4;
    r.submission.sarvolin_version = "1.0.0";
    r.submission.score = static_cast<double>(i);
    rows.push_back(r);
  }
  const RowsDb db(rows);
  const struct {
    std::string query;
    uint64_t first;  // the first row listed
    std::size_t listed;
    // Whether links to the start of the listing and to the rows after this page are expected. A
    // page opened by a highlight or a cursor has the first link even where it happens to begin at
    // the top, as the case of the unknown id 999 shows.
    bool first_link;
    bool next_link;
  } cases[] = {
      {"highlight=" + id_text(1), 1, 1, true, false},  // the lowest score is last
      {"highlight=" + id_text(116), 116, 50, true, true},
      {"", 120, 50, false, true},
      {"after=" + id_text(71), 70, 50, true, true},
      {"after=" + id_text(21), 20, 20, true, false},
      {"sort=score&order=asc&after=" + id_text(50), 51, 50, true, true},
      {"after=" + id_text(999), 120, 50, true, true},  // a row since removed: from the top
  };
  // A highlighted row is the first one listed, while a row named by "after" is left out: highlight
  // 116 lists 116 down to 67, after 71 lists 70 down to 21. In ascending order the same cursor
  // goes upwards, so after 50 begins at 51.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    PageAnswer a = model_page(db.db, "one%20model", c.query);
    ASSERT_EQ(a.status, 200);
    const std::vector<std::string> ids =
        all(a.body, "<td class=\"id\"><a href=\"/results/([0-9a-z]+)\"");
    ASSERT_EQ(ids.size(), c.listed);
    EXPECT_EQ(ids[0], id_text(c.first));
    EXPECT_EQ(has(a.body, "rel=\"first\""), c.first_link);
    EXPECT_EQ(has(a.body, "rel=\"next\""), c.next_link);
  }
  // Text that is no id is an error, unlike the well-formed id 999 above, which merely has no row
  // any more.
  EXPECT_EQ(model_page(db.db, "one%20model", "after=xyz").status, 400);
}

TEST(ModelPage, AKeyThatFoldedToNothing) {
  // The model key is left empty on purpose. It is still a key like others: the board links to
  // "/cpus/" with nothing behind the slash, and that address must find the model.
  StoredResult r;
  r.id = 5;
  r.submission.cpu = "CPU";
  r.submission.cpu_threads = 1;
  r.submission.cpu_cores = 1;
  r.submission.sarvolin_version = "1.0.0";
  r.submission.score = 10;
  PageAnswer board = board_over({r}, "");
  EXPECT_TRUE(has(board.body, "<a href=\"/cpus/?version=1.0.0\">CPU</a>"));  // as the machine said
  const RowsDb one({r});
  PageAnswer model = model_page(one.db, "", "");
  EXPECT_EQ(model.status, 200);
  EXPECT_TRUE(has(model.body, "summarises 1 result of this model"));
  // With no rows the empty key is simply unknown, so the answer is 404 as for other models that do
  // not exist.
  const RowsDb none({});
  EXPECT_EQ(model_page(none.db, "", "").status, 404);
  r.submission.cpu.clear();
  EXPECT_TRUE(has(board_over({r}, "").body, "<em>(no model name)</em>"));
}

TEST(Leaderboard, FilterChoicesAreBoundedButKeepTheChosenOne) {
  std::vector<StoredResult> rows;
  for (uint64_t i = 1; i <= 150; ++i) {
    StoredResult r;
    r.id = i;
    r.model_key = "m";
    r.submission.cpu_threads = 4;
    r.submission.sarvolin_version = "1.0.0";
    r.submission.operating_system = "os " + std::to_string(i);
    r.submission.score = 1;
    rows.push_back(r);
    // The row is added a second time under an id from 1001 up, clear of the ids 1 to 150. Systems
    // 1 to 100 thus count two results each and 101 to 150 one, which decides which of them are
    // offered.
    if (i <= 100) {  // the first hundred are more common
      r.id = 1000 + i;
      rows.push_back(r);
    }
  }
  const RowsDb db(rows);
  // Cuts the page down to the one select element for the operating system before matching, since
  // options of other selects would be counted too.
  auto os_options = [&](std::string_view query) {
    std::string body = leaderboard_page(db.db, query).body;
    std::size_t from = body.find("<select name=\"os\">");
    std::size_t to = body.find("</select>", from);
    return all(body.substr(from, to - from), "<option value=\"([^\"]*)\"");
  };
  std::vector<std::string> plain = os_options("");
  EXPECT_EQ(plain.size(), 101u);  // "any" and a hundred
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "os 150"), 0);
  std::vector<std::string> chosen = os_options("os=os+150");
  // The chosen system is among the rare ones and would not be offered by its count. It takes a
  // place within the hundred, so the list does not grow: still 101 entries with "any".
  EXPECT_EQ(chosen.size(), 101u);
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), "os 150"), 1);
}

TEST(Leaderboard, EmptyDatabaseSaysWhatToDo) {
  PageAnswer a = board_over({}, "");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "No results yet: run <code>sarvolin</code> and answer y"));
  EXPECT_TRUE(has(a.body, "summarises 0 results"));
}

// A parameter is refused for its form, its range, an unknown name or being given twice. Page 2
// fails because the fixture's four models fill only one page, and nine ids fail because eight is
// the most that can be compared. Highlighting a result that exists but belongs to another model
// counts as a bad parameter as well.
TEST(Pages, BadParametersAreNamed) {
  const struct {
    Shown page;
    const char* subject;
    const char* query;
    const char* name;
  } cases[] = {
      {board_of, "", "threads=0", "threads"},
      {board_of, "", "threads=65537", "threads"},
      {board_of, "", "threads=8x", "threads"},
      {board_of, "", "sort=score", "sort"},
      {board_of, "", "sort=per_thread", "sort"},
      {board_of, "", "order=up", "order"},
      {board_of, "", "page=0", "page"},
      {board_of, "", "page=2", "page"},
      {board_of, "", "version=1.2", "version"},
      {board_of, "", "nonsense=1", "nonsense"},
      {board_of, "", "threads=1&threads=2", "threads"},
      {board_of, "", "q=%zz", "q"},
      {board_of, "", "format=xml", "format"},
      {compare_of, "", "ids=0000000000001,0000000000001", "ids"},
      {compare_of, "", "ids=0000000000001,nope", "ids"},
      {compare_of, "",
       "ids=0000000000001,0000000000002,0000000000003,0000000000004,0000000000005,"
       "0000000000006,0000000000007,0000000000008,0000000000009",
       "ids"},
      {show_model, "alpha%20x1", "highlight=xyz", "highlight"},
      {show_model, "alpha%20x1", "highlight=000000000000c", "highlight"},  // beta's result
      {show_model, "alpha%20x1", "sort=best", "sort"},
      {show_result, "0000000000001", "x=1", "x"},
  };
  for (const auto& c : cases) {
    PageAnswer a = c.page(c.subject, c.query);
    EXPECT_EQ(a.status, 400) << c.subject << "?" << c.query;
    // The name has to stand in its own code element, so a page that only repeats the query
    // somewhere does not pass.
    EXPECT_TRUE(has(a.body, "<code>" + std::string(c.name) + "</code>")) << c.query;
    expect_safe(a);
  }
}

TEST(Pages, UnknownThingsAreNotFound) {
  // These values are well formed but name nothing, hence 404 instead of 400. The exception is the
  // id in a result's path: a malformed one is also 404, because there it is the address that does
  // not exist, while in "ids" or "highlight" a malformed one is a bad parameter.
  const struct {
    Shown page;
    const char* subject;
    const char* query;
  } cases[] = {
      {show_result, "zzzzzzzzzzzzz", ""},  // not an id: the first digit is at most f
      {show_result, "0000000000099", ""},  // an id no result has
      {show_result, "%3Cscript%3E", ""},
      {compare_of, "", "ids=0000000000001,0000000000099"},
      {show_model, "no%20such%20cpu", ""},
      {show_model, "alpha%20x1", "version=3.0.0"},
      {show_model, "alpha%20x1", "highlight=0000000000099"},
  };
  for (const auto& c : cases) {
    PageAnswer a = c.page(c.subject, c.query);
    EXPECT_EQ(a.status, 404) << c.subject << "?" << c.query;
    expect_safe(a);
  }
}

TEST(HeldPage, ListsWhatTheCountCountedWithReasonsAndTheRule) {
  PageAnswer board = show_board();
  ASSERT_TRUE(
      has(board.body, "<a id=\"held-link\" href=\"/held?version=1.10.0\">1 result held back.</a>"));
  PageAnswer a = show_held("version=1.10.0");
  ASSERT_EQ(a.status, 200);
  expect_safe(a);
  EXPECT_TRUE(has(a.body, "1 result of sarvolin 1.10.0 held back."));
  EXPECT_EQ(all(a.body, "<td class=\"id\" data-label=\"Result\"><a href=\"/results/([0-9a-z]+)\""),
            std::vector<std::string>{id_text(15)});
  EXPECT_TRUE(has(
      a.body, "<td class=\"reason\">Its score is far above the other results of this model.</td>"));
  // The model's median beside it.
  EXPECT_TRUE(has(a.body, "<td class=\"num\" data-label=\"Model median\">600.00</td>"));
  EXPECT_TRUE(has(a.body, "more than 6 spreads away from their median"));
  EXPECT_TRUE(has(a.body, "more cores than threads"));
  EXPECT_TRUE(has(a.body, "more than 4 times the highest per-thread median"));

  PageAnswer model = show_model("alpha%20x1");
  ASSERT_TRUE(
      has(model.body, "href=\"/held?version=1.10.0&amp;model=alpha%20x1\">1 result held back."));
  // The link from the model page narrows the list to that model. The summary then names the model,
  // and the way back leads to its page instead of the leaderboard.
  PageAnswer of_model = show_held("version=1.10.0&model=alpha%20x1");
  EXPECT_TRUE(has(of_model.body, "1 result of Alpha(R) X1 CPU with sarvolin 1.10.0 held back."));
  EXPECT_TRUE(has(of_model.body, "href=\"/cpus/alpha%20x1?version=1.10.0\">&larr; back"));
  EXPECT_TRUE(has(show_held("os=Linux+B").body, "No result here is held back."));
  // A known model without held results gives an empty list with a count of 0, whereas the unknown
  // model two lines below gives 404. The encoded bytes are two U+FFFD characters, which are part
  // of this model's key.
  EXPECT_TRUE(has(show_held("model=beta%20y2%20%EF%BF%BD%EF%BF%BD").body, "0 results of"));
  // A model and a leaderboard filter cannot be combined. Page numbers are refused too, since this
  // listing goes on from a cursor made of an id and a time.
  EXPECT_EQ(show_held("model=alpha+x1&os=Linux+A").status, 400);
  EXPECT_EQ(show_held("model=nothing+like+it").status, 404);
  EXPECT_EQ(show_held("page=2").status, 400);
  // Both halves of the cursor are needed and each must be valid: the cases are a time alone, an id
  // alone, a malformed id and a negative time.
  for (const char* cursor : {"before_ms=5", "before=" "0000000000001", "before=nonsense&before_ms=5",
                             "before=0000000000001&before_ms=-1"})
    EXPECT_EQ(show_held(cursor).status, 400) << cursor;
}

// The rule in words must be the rule the store applies: at its edges, the
// numbers the page states decide as judge_result does.
TEST(HeldPage, TheRuleInWordsIsTheRuleApplied) {
  std::string rule = show_held().body;
  // The words are pinned first. If a number on the page changes, the test stops here instead of
  // going on to check edges that the page no longer states.
  ASSERT_TRUE(has(rule, "at least 10 earlier results"));
  ASSERT_TRUE(has(rule, "more than 6 spreads"));
  ASSERT_TRUE(has(rule, "1.4826 times the median"));
  ASSERT_TRUE(has(rule, "at least 5 % of the median"));
  // Fewer cores than threads, so that the rule on cores cannot hold the result and the score alone
  // decides the first cases.
  Submission s;
  s.cpu_cores = 4;
  s.cpu_threads = 8;
  const std::vector<double> ten(10, 1000.0);  // no spread: 5 % of 1000 stands in, 50
  const struct {
    double score;
    std::size_t peers;
    bool held;
  } cases[] = {
      {1000 + 6 * 50 + 1, 10, true},
      {1000 + 6 * 50 - 1, 10, false},
      {1000 - 6 * 50 - 1, 10, true},
      {1000 + 6 * 50 + 1, 9, false},
  };
  for (const auto& c : cases) {
    s.score = c.score;
    std::vector<double> peers(ten.begin(), ten.begin() + static_cast<std::ptrdiff_t>(c.peers));
    EXPECT_EQ(judge_result(s, peers).held, c.held) << c.score << " among " << c.peers;
  }
  // An ordinary score, no earlier results and no ceiling: only the nine cores on eight threads can
  // be the reason for the hold below.
  s.score = 1000;
  s.cpu_cores = 9;
  EXPECT_TRUE(judge_result(s, {}).held);  // more cores than threads
  // The ceiling as the page words it: 4 times the highest per-thread median
  // of at least 3 models of 10 results or more.
  ASSERT_TRUE(has(rule, "more than 4 times the highest per-thread median"));
  ASSERT_TRUE(has(rule, "at least 10 results each (at least 3 such models"));
  // Three models with 8 threads, a median of 800 and 10 results each, which just meets both
  // minimums of the ceiling rule.
  std::vector<ThreadGroupMedian> sample;
  for (int model = 0; model < 3; ++model)
    sample.push_back({"1.0.0", "m" + std::to_string(model), 8, 800, 10});
  const VersionCeiling ceiling = version_ceilings(sample).at("1.0.0");  // 100 per thread
  s.cpu_cores = 4;
  // 3200 is the limit itself and still passes, since the rule says "more than"; one point more is
  // held. No earlier results are passed in and the cores are back at 4, so nothing but the ceiling
  // can decide.
  s.score = 4 * 100 * 8;
  EXPECT_FALSE(judge_result(s, {}, ceiling).held);
  s.score += 1;
  EXPECT_TRUE(judge_result(s, {}, ceiling).held);
  sample.resize(2);  // two models are too few to judge by
  // at() would throw if the version were missing, so the version keeps an entry even with too few
  // models; that entry just sets no limit.
  EXPECT_FALSE(judge_result(s, {}, version_ceilings(sample).at("1.0.0")).held);
}

TEST(HeldPage, CountsAgreeWithTheLeaderboardAndModelPages) {
  const std::vector<StoredResult> rows = generate_results(20000, 7);
  const RowsDb db(rows);
  // A page with nothing held back has no such link, so no match is read as a count of zero and not
  // as a failure.
  auto count_in = [](const std::string& body, const std::string& pattern) -> std::size_t {
    std::vector<std::string> found = all(body, pattern);
    return found.empty() ? 0 : std::stoul(found[0]);
  };
  std::size_t total = 0;
  for (const char* query : {"", "os=Arch+Linux", "q=ryzen&threads=16", "compiler=GCC+14.2.0"}) {
    std::string board = leaderboard_page(db.db, query).body;
    std::string held = held_page(db.db, query).body;
    std::size_t counted = count_in(board, ">([0-9]+) results? held back\\.</a>");
    EXPECT_EQ(count_in(held, "id=\"summary\">([0-9]+) results? of"), counted) << query;
    // Only the query without filters sets the total, which is then the held count of the board's
    // default version.
    if (std::string(query).empty()) total = counted;
  }
  EXPECT_GT(total, 50u);  // about one in two hundred of the newest version's
  // The model with the most held results: its own count, across pages.
  std::map<std::pair<std::string, std::string>, std::size_t> held_of;  // (version, model)
  for (const StoredResult& r : rows)
    if (r.held) ++held_of[{r.submission.sarvolin_version, r.model_key}];
  const auto most = std::max_element(held_of.begin(), held_of.end(), [](const auto& a, const auto& b) {
    return a.second < b.second;
  });
  // The key goes into a path and into queries below, so its spaces and signs must be encoded
  // first.
  std::string key = url_component(most->first.second);
  std::string version = most->first.first;
  PageAnswer big = model_page(db.db, key, "version=" + version);
  std::size_t held = count_in(big.body, ">([0-9]+) results? held back\\.</a>");
  // Page after page along the "next" links: each held result once, newest
  // first, the same on a page with the leaderboard's search.
  EXPECT_GT(held, 0u);
  for (const std::string& first : {"version=" + version + "&model=" + key,
                                   "version=" + version + "&q=" + key, "version=" + version}) {
    SCOPED_TRACE(first);
    std::vector<std::string> listed;
    std::string query = first;
    const std::size_t expected =
        count_in(held_page(db.db, first).body, "id=\"summary\">([0-9]+) results? of");
    // Only the model filter must agree with the model page exactly. The search goes by text and
    // may also find other models whose names contain this key.
    if (first.find("model=") != std::string::npos) {
      EXPECT_EQ(expected, held);
    }
    // The query for the whole version has no '&'. Its list must be longer than one page, otherwise
    // the walk below would never follow a "next" link.
    if (first.find('&') == std::string::npos) {
      EXPECT_GT(expected, std::size_t{kRowsPerPage});
    }
    // Follows the links until a page has none. The limit of 100 pages ends the loop if the links
    // ever run in a circle, and the checks on count and repeats then fail.
    for (int page = 0; page < 100 && !query.empty(); ++page) {
      const std::string body = held_page(db.db, query).body;
      for (const std::string& id :
           all(body, "<td class=\"id\" data-label=\"Result\"><a href=\"/results/([0-9a-z]+)\""))
        listed.push_back(id);
      const std::vector<std::string> next = all(body, "<a rel=\"next\" href=\"/held\\?([^\"]*)\"");
      // The link is read from HTML, where '&' is written as "&amp;". It must be turned back, or
      // the next query would contain parameters named "amp;...".
      query = next.empty() ? "" : std::regex_replace(next[0], std::regex("&amp;"), "&");
    }
    // Equal counts and no repeats together show that no result is skipped or listed twice where
    // one page ends and the next begins.
    EXPECT_EQ(listed.size(), expected);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
    for (std::size_t i = 1; i < listed.size(); ++i) {
      uint64_t a = 0, b = 0;
      ASSERT_TRUE(parse_id_text(listed[i - 1], &a) && parse_id_text(listed[i], &b));
      const StoredResult* ra = nullptr;
      const StoredResult* rb = nullptr;
      // The page lists only ids, so the time of receipt is looked up in the generated rows.
      for (const StoredResult& r : rows) {
        if (r.id == a) ra = &r;
        if (r.id == b) rb = &r;
      }
      ASSERT_TRUE(ra != nullptr && rb != nullptr);
      // Not strictly greater, as two results may have been received in the same millisecond.
      EXPECT_GE(ra->received_ms, rb->received_ms);
    }
  }
}

TEST(ResultPage, FieldsStandingAndMark) {
  // Result 6 scores 600. Among all models 10, 50 and 100 to 500 lie below it, so (7 + 0.5) / 14
  // gives 53.6, shown as the 53rd percentile: the figure is cut, not rounded. Within its model it
  // is (5 + 0.5) / 11 = 50.
  PageAnswer a = show_result(id_text(6));
  ASSERT_EQ(a.status, 200);
  expect_safe(a);
  // 600 among 14 counted scores of 1.10.0: 7 below, itself half.
  EXPECT_TRUE(has(a.body, "53rd percentile of 14 results of sarvolin 1.10.0 (every model)"));
  EXPECT_TRUE(has(a.body, "50th percentile of 11 results of this model"));
  EXPECT_TRUE(has(a.body, "Equal to this model&#39;s median (600.00)."));
  // Eleven results: one mark each, this one drawn as the result's own.
  EXPECT_EQ(all(a.body, "<circle class=\"(mark|mine)\"").size(), 11u);
  EXPECT_EQ(all(a.body, "<circle class=\"mine\" data-score=\"([^\"]*)\"").at(0), "600.00");
  EXPECT_TRUE(has(a.body, "this result (600.00)"));
  EXPECT_TRUE(has(a.body, "Alpha(R) X1 CPU @ 3.00GHz"));
  EXPECT_TRUE(has(a.body, "href=\"/results/" + id_text(6) + "\""));
}

// The difference is relative to the median and shown as a whole percentage: 700 against 600 is
// 16.7, shown as 17, and 100 against 600 is 83.3, shown as 83.
TEST(ResultPage, AgainstTheModelMedian) {
  const struct {
    uint64_t id;
    const char* text;
  } cases[] = {
      {7, "17 % above this model&#39;s median (600.00)."},
      {1, "83 % below this model&#39;s median (600.00)."},
      {6, "Equal to this model&#39;s median (600.00)."},
      {12, "The only counted result of this model with sarvolin 1.10.0: no median"},
      {15, "% above this model&#39;s median (600.00)."},  // held: shown, not counted
  };
  for (const auto& c : cases) {
    PageAnswer a = show_result(id_text(c.id));
    EXPECT_TRUE(has(a.body, c.text)) << c.id;
  }
  std::vector<StoredResult> near;
  for (uint64_t i = 1; i <= 3; ++i) {
    StoredResult r = fixture_results()[0];
    r.id = i;
    // The scores 1000, 1000 and 1000.4 have the median 1000. The third lies 0.04 % above it, which
    // as a whole number would read 0 %, so the page has its own wording for it and does not call
    // it equal.
    r.submission.score = i == 3 ? 1000.4 : 1000;
    near.push_back(r);
  }
  const RowsDb db(near);
  EXPECT_TRUE(has(result_page(db.db, id_text(3), "").body,
                  "Less than 1 % above this model&#39;s median (1000.00)."));
}

TEST(ResultPage, FewResultsHeldAndBadBytes) {
  PageAnswer one = show_result(id_text(12));
  ASSERT_EQ(one.status, 200);
  EXPECT_TRUE(has(one.body, "only 1 result of this model: a percentile needs at least 10"));
  // The six bytes are two U+FFFD replacement characters in UTF-8, standing where the name had
  // bytes that cannot be shown.
  EXPECT_TRUE(has(one.body, "Beta Y2 \xEF\xBF\xBD\xEF\xBF\xBD"));
  PageAnswer held = show_result(id_text(15));
  ASSERT_EQ(held.status, 200);
  EXPECT_TRUE(has(held.body, "This result is held back: Its score is far above"));
  EXPECT_TRUE(has(held.body, "not ranked"));
  // The held result is marked beside the eleven counted ones, not among them.
  EXPECT_EQ(all(held.body, "<circle class=\"mark\"").size(), 11u);
  EXPECT_EQ(all(held.body, "<circle class=\"mine\" data-score=\"([^\"]*)\"").at(0), "99999.00");
  EXPECT_TRUE(has(held.body, "this result (99999.00, held back and not counted)"));
  expect_safe(show_result(id_text(13)));
}

TEST(ComparePage, DifferencesRatiosAndBars) {
  PageAnswer a = show_compare("ids=" + id_text(6) + "," + id_text(12) + "," + id_text(13));
  ASSERT_EQ(a.status, 200);
  expect_safe(a);
  // Ratios are taken against the first id in the query: 600 / 600, 5000 / 600 and 50 / 600.
  EXPECT_EQ(all(a.body, "class=\"ratio\"[^>]*>([^&]*)&times;"),
            (std::vector<std::string>{"1.00", "8.33", "0.08"}));
  EXPECT_TRUE(has(a.body, "<tr data-field=\"cpu_threads\" class=\"differs\">"));
  EXPECT_TRUE(has(a.body, "<tr data-field=\"sarvolin_version\"><th class=\"lead\">"));  // all 1.10.0
  EXPECT_EQ(all(a.body, "<rect class=\"bar\" data-score=\"([^\"]*)\"").size(), 3u);
  EXPECT_TRUE(has(a.body, "summarises 3 results"));
  // A browser may send the comma encoded, so the value has to be decoded before it is split into
  // ids.
  PageAnswer same = show_compare("ids=" + id_text(1) + "%2C" + id_text(2));
  EXPECT_EQ(same.status, 200);
}

TEST(ComparePage, ChoosingResultsInsteadOfTypingIds) {
  // The model page's table is a form whose ticked rows go to /compare.
  PageAnswer model = show_model("alpha%20x1", "highlight=" + id_text(7));
  EXPECT_TRUE(
      has(model.body, "<form class=\"choose\" id=\"choose\" method=\"get\" action=\"/compare\">"));
  EXPECT_TRUE(has(model.body, "name=\"ids\" value=\"" + id_text(7) + "\" aria-label=\"compare " +
                                  id_text(7) + "\" checked>"));
  // The listing starts at the highlighted result: 700 and the six below it.
  EXPECT_EQ(all(model.body, "(name=\"ids\")").size(), 7u);
  // A form sends one "ids" parameter for each ticked row. Here repeating the parameter is allowed,
  // and an empty one is ignored; the ratio is 5000 / 700 = 7.14.
  PageAnswer ticked = show_compare("ids=" + id_text(7) + "&ids=" + id_text(12) + "&ids=");
  ASSERT_EQ(ticked.status, 200);
  EXPECT_EQ(all(ticked.body, "class=\"ratio\"[^>]*>([^&]*)&times;"),
            (std::vector<std::string>{"1.00", "7.14"}));

  // One id: a form to pick the others, nearest in score first (600 and 800
  // are as near as each other; the lower id goes first).
  PageAnswer one = show_compare("ids=" + id_text(7));
  ASSERT_EQ(one.status, 200);
  expect_safe(one);
  EXPECT_TRUE(has(one.body, "<input type=\"hidden\" name=\"ids\" value=\"" + id_text(7) + "\">"));
  std::vector<std::string> offered =
      all(one.body, "type=\"checkbox\" name=\"ids\" value=\"([^\"]*)\"");
  // The model's eleven counted results without the chosen one; the held result is not offered.
  // Sorted by distance from 700, the last is result 1 with 100, which is 600 away, while 1100 is
  // only 400 away.
  ASSERT_EQ(offered.size(), 10u);
  EXPECT_EQ(offered[0], id_text(6));
  EXPECT_EQ(offered[1], id_text(8));
  EXPECT_EQ(offered[9], id_text(1));
  EXPECT_TRUE(has(one.body, "needs at least one more result"));
  EXPECT_TRUE(has(one.body, "highlight=" + id_text(7)));
  PageAnswer none = show_compare();
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(has(none.body, "Choose 2 to 8 results"));
  EXPECT_EQ(show_compare("ids=" + id_text(7) + "&ids=" + id_text(7)).status, 400);
  // The export needs a finished comparison, so a single id is refused here although the page
  // itself accepts it and offers a choice.
  EXPECT_EQ(show_compare("ids=" + id_text(7) + "&format=csv").status, 400);
  EXPECT_EQ(show_compare("ids=" + id_text(99)).status, 404);
}

TEST(RemovalPages, NameTheResultAndOfferAWayBack) {
  RemovalSubject subject;
  for (const StoredResult& r : fixture_results())
    if (r.id == 7) subject.row = r;
  // The shown name gets markup that the stored CPU text lacks, so the checks can tell which of the
  // two was printed and that the name was escaped.
  subject.shown_name = "Alpha(R) X1 <CPU>";
  const StoredResult& row = subject.row;
  // The quote in the token would end the value attribute of the hidden field if it were not
  // escaped, and the form would then send back a different token.
  PageAnswer confirm = removal_confirm(&subject, id_text(7), "t0k\"<x>");
  ASSERT_EQ(confirm.status, 200);
  expect_safe(confirm);
  EXPECT_TRUE(has(confirm.body, "<h1>Remove this result?</h1>"));
  EXPECT_TRUE(has(confirm.body, "<strong>700.00</strong>"));
  EXPECT_TRUE(has(confirm.body, "<td>Alpha(R) X1 CPU @ 3.00GHz</td>"));
  EXPECT_TRUE(has(confirm.body, "Alpha(R) X1 &lt;CPU&gt;"));
  EXPECT_TRUE(has(confirm.body, "<td>" + format_time_utc(row.received_ms) + "</td>"));
  EXPECT_TRUE(has(confirm.body, "action=\"/results/" + id_text(7) + "/remove\""));
  EXPECT_TRUE(has(confirm.body, "type=\"hidden\" name=\"token\" value=\"t0k&quot;&lt;x&gt;\""));
  EXPECT_TRUE(has(confirm.body, "<a id=\"keep\" href=\"/results/" + id_text(7) + "\">"));
  EXPECT_TRUE(has(confirm.body, "<header><a class=\"home\" href=\"/\">"));  // the site's frame
  // Exactly one such header with exactly this value: a missing one and a doubled one both fail.
  auto no_store = [](const PageAnswer& a) {
    return std::count(a.headers.begin(), a.headers.end(),
                      std::pair<std::string, std::string>{"Cache-Control", "no-store"}) == 1;
  };
  EXPECT_TRUE(no_store(confirm));
  // A missing token is refused even though the result exists. A null subject means that no result
  // was found for the id, which may be any text from the address.
  const struct {
    const RemovalSubject* subject;
    std::string id;
    std::string token;
    int status;
  } refusals[] = {
      {&subject, id_text(7), "", 400},
      {nullptr, id_text(99), "t", 404},
      {nullptr, "%3Cscript%3E", "t", 404},
  };
  for (const auto& c : refusals) {
    PageAnswer a = removal_confirm(c.subject, c.id, c.token);
    EXPECT_EQ(a.status, c.status) << c.id;
    EXPECT_TRUE(no_store(a));
    expect_safe(a);
  }
  PageAnswer gone = removal_outcome(id_text(7), true);
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(has(gone.body, "is gone for good"));
  // The id is echoed on the page for a result that was not there to remove, so it must be escaped
  // like other foreign text.
  EXPECT_EQ(removal_outcome("<b>", false).status, 404);
  EXPECT_TRUE(has(removal_outcome("<b>", false).body, "&lt;b&gt;"));
}

TEST(ModelPage, SpreadBySubgroupWithHighlight) {
  // Highlighting result 7 marks the subgroup it belongs to in each split and makes the listing
  // start at its row.
  PageAnswer a = show_model("alpha%20x1", "highlight=" + id_text(7));
  ASSERT_EQ(a.status, 200);
  expect_safe(a);
  EXPECT_TRUE(has(a.body, "summarises 11 results of this model with sarvolin 1.10.0"));
  EXPECT_TRUE(has(a.body, "1 result held back."));
  EXPECT_TRUE(has(a.body, "<dd id=\"median\">600.00</dd>"));
  // Linux B holds 700..1100: five results, too few for a percentile.
  EXPECT_TRUE(has(a.body, "<tr class=\"mine\"><td class=\"lead\">Linux B</td><td class=\"num\" data-label=\"Results\">5</td>"));
  EXPECT_TRUE(has(a.body, "fewer than 10 results: no percentile"));
  // gcc holds all eleven: 700 is 6 below + half of itself.
  EXPECT_TRUE(has(a.body, "59th percentile"));
  EXPECT_TRUE(has(a.body, "<tr class=\"mine\"><td class=\"lead\">16 GiB</td><td class=\"num\" data-label=\"Results\">6</td>"));
  EXPECT_EQ(all(a.body, "<circle class=\"mine\" data-score=\"([^\"]*)\"").at(0), "700.00");
  // The listing starts at the highlighted result (700), the six below after it.
  EXPECT_EQ(all(a.body, "<tr( class=\"mine\")?><td class=\"pick\"><input type=\"checkbox\" name=\"ids\"").size(),
            7u);
  EXPECT_EQ(all(a.body, "<td class=\"id\"><a href=\"/results/([0-9a-z]+)\"").at(0), id_text(7));
  PageAnswer old = show_model("alpha%20x1", "version=1.9.0");
  EXPECT_TRUE(has(old.body, "summarises 1 result of this model with sarvolin 1.9.0"));
  // The encoded key decodes to the script element that the fixture uses as a CPU name, so the
  // model exists and its name is printed on the page.
  PageAnswer hostile = show_model("%3Cscript%3Ealert%281%29%3C%2Fscript%3E");
  ASSERT_EQ(hostile.status, 200);
  expect_safe(hostile);
}

TEST(CsvExports, QuotingAndFormulaDefence) {
  PageAnswer board = show_board("format=csv");
  ASSERT_EQ(board.status, 200);
  EXPECT_EQ(board.content_type, "text/csv; charset=utf-8");
  EXPECT_EQ(board.body.substr(0, board.body.find("\r\n")),
            "model_key,results,median,p10,p90,best,best_id,median_per_thread");
  // The leading apostrophe keeps a spreadsheet from running the text as a formula. The cell is
  // then quoted because it contains commas and quotes, and each inner quote is doubled.
  EXPECT_TRUE(has(board.body, "\r\n\"'=hyperlink(\"\"http://x\"\",\"\"y\"\")\",1,10.00,"));
  // The last column is 600 / 8 threads = 75. The export keeps this figure although the HTML page
  // leaves it out.
  EXPECT_TRUE(has(board.body,
                  "\r\nalpha x1,11,600.00,200.00,1000.00,1100.00," + id_text(11) + ",75.00\r\n"));
  // Holds the position of the export between the calls below, so the same object must be passed to
  // each of them.
  ModelExport ex;
  PageAnswer refusal;
  // For an export the request only prepares the state and says so in its return value; the text is
  // then fetched piece by piece. A refused request would be answered through the last argument.
  ASSERT_EQ(model_request(shared_db(), "alpha%20x1", "format=csv&sort=score&order=asc", &ex,
                          &refusal),
            PageAsk::export_csv);
  std::string model;
  // Pieces of a row or two: the keyset batches go on where each ended.
  PieceStep step = PieceStep::more;
  for (int piece = 0; piece < 100 && step == PieceStep::more; ++piece)
    step = model_export_piece(shared_db(), &ex, 100, &model);
  // Shows that the export ended by itself and not because the loop ran out of tries.
  EXPECT_EQ(step, PieceStep::last);
  // One header and the eleven counted results: the held one is not exported, and the header
  // appears once however many pieces there are.
  EXPECT_EQ(std::count(model.begin(), model.end(), '\n'), 12);
  EXPECT_TRUE(has(model, "\r\n" + id_text(1) + ",Alpha(R) X1 CPU @ 3.00GHz,alpha x1,4,8,"));
  // This export has one line per field and one column per result, in the order of the ids asked
  // for. Markup is written as it is, since CSV is not HTML, and this text has no comma or quote
  // that would need quoting.
  PageAnswer compare = show_compare("ids=" + id_text(14) + "," + id_text(13) + "&format=csv");
  EXPECT_TRUE(has(compare.body,
                  "\r\ncpu,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","
                  "<script>alert(1)</script>\r\n"));
}

}  // namespace
