// The leaderboard as read from the store's figures against a brute-force
// count over every stored row, SQLite and PostgreSQL, on seeded databases
// of a few sizes that then take uploads through the store's writer and a
// removal: catches a count, held count, median, 10th or 90th percentile,
// best, facet, version total or shown name that differs from what the rows
// say, a filter that takes another split or model, a percentile whose
// refresh is still due shown stale, merged cells whose stated bound does
// not hold the exact figure, a default version other than the rule's, and
// a result's standing (its ranks, its model's median, the chart's scores or
// bucket counts) that differs from its rows, and a held list that loses,
// repeats or misorders a held row across its keyset pages, and a
// comparison that offers other results than the nearest in score, and a
// model's listing that loses, repeats or misorders a row across its
// keyset pages in any of its four orders, a model page's split (counts,
// medians, the highlighted result's place) that differs from its rows, and
// a filtered listing bounded in the rows it examines that loses, repeats
// or misorders a row where a short page carries on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "charts.h"
#include "default_version.h"
#include "escape.h"
#include "hold_back.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "page_reads.h"
#include "seed.h"
#include "stats.h"
#include "store.h"
#include "test_db.h"
#include "test_result.h"
#include "views.h"

namespace {

constexpr int64_t kWindowMs = 10 * 60 * 1000;

// Every stored row, read back through the listing a page at a time.
bool every_row(const OpenStore& db, std::vector<StoredResult>* rows) {
  ListQuery q;
  q.limit = 500;
  q.include_held = true;
  for (;;) {
    std::vector<StoredResult> page;
    if (db.ops->list(db.store, q, &page, nullptr).code != StoreCode::ok) return false;
    if (page.empty()) return true;
    rows->insert(rows->end(), page.begin(), page.end());
    q.before_ms = page.back().received_ms;
    q.before_id = page.back().id;
  }
}

bool passes(const StoredResult& r, const BoardView& v) {
  return r.submission.sarvolin_version == v.version &&
         (v.os.empty() || r.submission.operating_system == v.os) &&
         (v.compiler.empty() || r.submission.compiler == v.compiler) &&
         (v.threads == 0 || r.submission.cpu_threads == v.threads);
}

struct Brute {
  std::vector<double> scores;  // counted, ascending once sorted
  int64_t held = 0;
  double best = 0;
  uint64_t best_id = 0;
  std::map<std::string, std::size_t> texts;  // counted CPU texts
};

// The most common value of `field` among the counted rows of `version`.
template <typename Field>
auto most_common(const std::vector<StoredResult>& rows, const std::string& version, Field field) {
  std::map<decltype(field(rows[0])), std::size_t> counts;
  for (const StoredResult& r : rows)
    if (!r.held && r.submission.sarvolin_version == version) counts[field(r)]++;
  return std::max_element(counts.begin(), counts.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// Returns the rows the board has.
std::size_t expect_board(const OpenStore& db, const std::vector<StoredResult>& rows,
                         BoardView view) {
  StoreBoard board;
  EXPECT_TRUE(read_board(db, view, &board, true));
  std::map<std::string, Brute> brute;
  int64_t held = 0;
  for (const StoredResult& r : rows) {
    if (!passes(r, view)) continue;
    Brute& b = brute[r.model_key];
    if (r.held) {
      ++held;
      ++b.held;
      continue;
    }
    b.scores.push_back(r.submission.score);
    b.texts[r.submission.cpu]++;
    if (b.best_id == 0 || r.submission.score > b.best ||
        (r.submission.score == b.best && r.id > b.best_id)) {
      b.best = r.submission.score;
      b.best_id = r.id;
    }
  }
  EXPECT_EQ(board.held, held);
  EXPECT_EQ(board.rows.size(), brute.size());
  const int filters = int{!view.os.empty()} + int{!view.compiler.empty()} + int{view.threads != 0};
  int64_t counted = 0;
  for (const StoreBoardRow& row : board.rows) {
    SCOPED_TRACE(row.model_key);
    auto found = brute.find(row.model_key);
    if (found == brute.end()) {
      ADD_FAILURE() << "a model no row of the view has";
      continue;
    }
    Brute& b = found->second;
    std::sort(b.scores.begin(), b.scores.end());
    counted += static_cast<int64_t>(b.scores.size());
    EXPECT_EQ(row.figures.counted, static_cast<int64_t>(b.scores.size()));
    EXPECT_EQ(row.figures.held, b.held);
    if (b.scores.empty()) continue;
    EXPECT_EQ(row.bounded, filters >= 2);
    const struct {
      double p;
      double shown;
      PercentileBound bound;
    } figures[] = {{50, row.figures.median, row.median_bound},
                   {10, row.figures.p10, row.p10_bound},
                   {90, row.figures.p90, row.p90_bound}};
    for (const auto& f : figures) {
      const double exact = percentile(b.scores, f.p);
      if (row.bounded) {
        EXPECT_LE(f.bound.low, exact) << f.p;
        EXPECT_LT(exact, f.bound.high) << f.p;
        EXPECT_DOUBLE_EQ(f.shown, f.bound.low + (f.bound.high - f.bound.low) / 2) << f.p;
      } else {
        EXPECT_DOUBLE_EQ(f.shown, exact) << f.p;
      }
    }
    EXPECT_EQ(row.figures.best, b.best);
    EXPECT_EQ(row.figures.best_id, b.best_id);
    if (filters == 0) {
      std::vector<std::pair<std::string_view, std::size_t>> texts(b.texts.begin(), b.texts.end());
      EXPECT_EQ(row.name, most_common_name(texts));
    }
  }
  EXPECT_EQ(board.counted, counted);
  return board.rows.size();
}

// The version totals and the facets of `version`, against the rows.
void expect_totals(const OpenStore& db, const std::vector<StoredResult>& rows,
                   const std::string& version) {
  StoreBoard board;
  BoardView view;
  ASSERT_TRUE(read_board(db, view, &board, true));
  std::map<std::string, std::pair<int64_t, int64_t>> versions;  // counted, held
  std::map<std::pair<int, std::string>, int64_t> facets;        // (kind, value)
  for (const StoredResult& r : rows) {
    auto& v = versions[r.submission.sarvolin_version];
    (r.held ? v.second : v.first)++;
    if (r.held || r.submission.sarvolin_version != version) continue;
    facets[{int(GroupKind::model_os), r.submission.operating_system}]++;
    facets[{int(GroupKind::model_compiler), r.submission.compiler}]++;
    facets[{int(GroupKind::model_threads), std::to_string(r.submission.cpu_threads)}]++;
  }
  ASSERT_EQ(board.versions.size(), versions.size());
  std::map<std::string, std::map<std::string, std::size_t>> per_model;  // counted
  for (const StoredResult& r : rows)
    if (!r.held) per_model[r.submission.sarvolin_version][r.model_key]++;
  std::vector<VersionTally> tallies;
  for (const auto& [v, counts] : versions) {
    VersionTally t{v, static_cast<std::size_t>(counts.first), 0};
    for (const auto& [model, n] : per_model[v]) t.established_models += n >= kEstablishedResults;
    tallies.push_back(t);
  }
  EXPECT_EQ(board.version, default_version(tallies));  // the rule's when none is asked
  for (const VersionTotals& v : board.versions) {
    EXPECT_EQ(v.counted, versions[v.version].first) << v.version;
    EXPECT_EQ(v.held, versions[v.version].second) << v.version;
  }
  view.version = version;
  ASSERT_TRUE(read_board(db, view, &board, true));
  std::map<std::pair<int, std::string>, int64_t> read;
  for (const Facet& f : board.facets) {
    const bool numbered = f.kind == GroupKind::model_threads;
    read[{int(f.kind), numbered ? std::to_string(f.split_number) : f.split_text}] = f.counted;
  }
  EXPECT_EQ(read, facets);
}

// Where `r` stands, as its page reads it, against its version's and its
// model's counted rows.
void expect_standing(const OpenStore& db, const std::vector<StoredResult>& rows,
                     const StoredResult& r) {
  SCOPED_TRACE(r.id);
  const std::string& version = r.submission.sarvolin_version;
  std::vector<double> all, model;
  std::map<std::string, std::size_t> counted_texts, every_text;
  for (const StoredResult& o : rows) {
    if (o.submission.sarvolin_version != version) continue;
    if (o.model_key == r.model_key) {
      every_text[o.submission.cpu]++;
      if (!o.held) counted_texts[o.submission.cpu]++;
    }
    if (o.held) continue;
    all.push_back(o.submission.score);
    if (o.model_key == r.model_key) model.push_back(o.submission.score);
  }
  std::sort(all.begin(), all.end());
  std::sort(model.begin(), model.end());
  ResultStanding st;
  ASSERT_TRUE(read_standing(db, r, &st));
  const auto& texts = counted_texts.empty() ? every_text : counted_texts;
  EXPECT_EQ(st.shown_name, most_common_name({texts.begin(), texts.end()}));
  const auto rank_of = [&](const std::vector<double>& sorted, const ScoreRank& read) {
    const double score = r.submission.score;
    const auto below = std::lower_bound(sorted.begin(), sorted.end(), score) - sorted.begin();
    const auto upto = std::upper_bound(sorted.begin(), sorted.end(), score) - sorted.begin();
    EXPECT_EQ(read.below, below);
    EXPECT_EQ(read.equal, upto - below);
    EXPECT_EQ(read.count, static_cast<int64_t>(sorted.size()));
  };
  rank_of(all, st.in_version);
  rank_of(model, st.in_model);
  EXPECT_EQ(st.model_counted, static_cast<int64_t>(model.size()));
  if (model.empty()) return;
  EXPECT_EQ(st.model_median, median(model));
  if (model.size() < kStripChartBelow) {
    EXPECT_EQ(st.model_scores.each, model);
    return;
  }
  int64_t total = 0;
  for (const BucketCount& b : st.model_scores.counts) {
    const auto from = std::lower_bound(model.begin(), model.end(), b.low);
    EXPECT_EQ(std::lower_bound(model.begin(), model.end(), b.high) - from, b.n) << b.low;
    total += b.n;
  }
  EXPECT_EQ(total, static_cast<int64_t>(model.size()));
}

// The held list of `view`, page after page along its "next" links, against
// the held rows the view takes, newest first; and one model's.
void expect_held(const OpenStore& db, const std::vector<StoredResult>& rows, const BoardView& view,
                 const std::string& model) {
  std::vector<std::string> brute;
  std::vector<const StoredResult*> held;
  for (const StoredResult& r : rows) {
    if (r.held && passes(r, view) && (model.empty() || r.model_key == model)) held.push_back(&r);
  }
  std::sort(held.begin(), held.end(), [](const StoredResult* a, const StoredResult* b) {
    return a->received_ms != b->received_ms ? a->received_ms > b->received_ms : a->id > b->id;
  });
  for (const StoredResult* r : held) brute.push_back(id_text(r->id));
  std::vector<std::pair<std::string, std::string>> pairs = view_pairs(view);
  if (!model.empty()) pairs = {{"version", view.version}, {"model", model}};
  std::string query = std::regex_replace(query_string(pairs).substr(1), std::regex("&amp;"), "&");
  std::vector<std::string> listed;
  const std::regex id_cell("<td class=\"id\" data-label=\"Result\"><a href=\"/results/([0-9a-z]+)\"");
  const std::regex next("<a rel=\"next\" href=\"/held\\?([^\"]*)\"");
  for (int page = 0; page < 50 && !query.empty(); ++page) {
    const PageAnswer a = held_page(db, query);
    ASSERT_EQ(a.status, 200) << query;
    if (page == 0) {
      EXPECT_NE(a.body.find("id=\"summary\">" + std::to_string(brute.size()) + " result"),
                std::string::npos);
    }
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), id_cell);
         it != std::sregex_iterator(); ++it)
      listed.push_back((*it)[1]);
    std::smatch m;
    query = std::regex_search(a.body, m, next) ? std::regex_replace(m[1].str(), std::regex("&amp;"), "&")
                                               : "";
  }
  EXPECT_EQ(listed, brute);
}

// The comparison's offer for one result: its model's ten counted results
// nearest in score, ties by the lower id, against the rows.
void expect_offered(const OpenStore& db, const std::vector<StoredResult>& rows,
                    const StoredResult& mine) {
  std::vector<const StoredResult*> others;
  for (const StoredResult& r : rows) {
    if (!r.held && r.id != mine.id && r.model_key == mine.model_key &&
        r.submission.sarvolin_version == mine.submission.sarvolin_version)
      others.push_back(&r);
  }
  const auto distance = [&](const StoredResult* r) {
    return std::fabs(r->submission.score - mine.submission.score);
  };
  std::sort(others.begin(), others.end(), [&](const StoredResult* a, const StoredResult* b) {
    return distance(a) != distance(b) ? distance(a) < distance(b) : a->id < b->id;
  });
  std::vector<std::string> brute;
  for (std::size_t i = 0; i < others.size() && i < 10; ++i) brute.push_back(id_text(others[i]->id));
  const PageAnswer a = compare_page(db, "ids=" + id_text(mine.id));
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> offered;
  const std::regex box("type=\"checkbox\" name=\"ids\" value=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), box);
       it != std::sregex_iterator(); ++it)
    offered.push_back((*it)[1]);
  EXPECT_EQ(offered, brute) << id_text(mine.id);
}

// A model's listing read a keyset page at a time in each order, both ways,
// against its counted rows sorted by the order's key and then the id (as
// the database compares ids: signed); and a page that opens at a row.
void expect_model_listing(const OpenStore& db, const std::vector<StoredResult>& rows,
                          const std::string& version, const std::string& model) {
  using Key = std::pair<double, int64_t>;
  const struct {
    ModelOrder order;
    Key (*key)(const StoredResult& r);
  } orders[] = {
      {ModelOrder::score,
       [](const StoredResult& r) { return Key{r.submission.score, int64_t(r.id)}; }},
      {ModelOrder::received,
       [](const StoredResult& r) { return Key{double(r.received_ms), int64_t(r.id)}; }},
      {ModelOrder::threads,
       [](const StoredResult& r) { return Key{double(r.submission.cpu_threads), int64_t(r.id)}; }},
      {ModelOrder::memory,
       [](const StoredResult& r) { return Key{double(r.submission.memory_mb), int64_t(r.id)}; }},
  };
  for (const auto& o : orders) {
    for (const bool descending : {false, true}) {
      SCOPED_TRACE(int(o.order) * 2 + descending);
      std::vector<const StoredResult*> brute;
      for (const StoredResult& r : rows) {
        if (!r.held && r.model_key == model && r.submission.sarvolin_version == version)
          brute.push_back(&r);
      }
      std::sort(brute.begin(), brute.end(), [&](const StoredResult* a, const StoredResult* b) {
        return descending ? o.key(*b) < o.key(*a) : o.key(*a) < o.key(*b);
      });
      ModelListQuery q{version, model, o.order, descending, false, false, {}, 7};
      std::vector<uint64_t> read;
      for (int page = 0; page < 1000; ++page) {
        std::vector<StoredResult> got;
        ASSERT_EQ(db.ops->model_list(db.store, q, &got).code, StoreCode::ok);
        for (const StoredResult& r : got) read.push_back(r.id);
        if (got.size() < 7) break;
        q.resumes = true;
        q.from = got.back();
      }
      std::vector<uint64_t> expected;
      for (const StoredResult* r : brute) expected.push_back(r->id);
      EXPECT_EQ(read, expected);
      if (brute.size() < 3) continue;
      q.resumes = true;
      q.inclusive = true;
      q.from = *brute[brute.size() / 2];
      std::vector<StoredResult> at;
      ASSERT_EQ(db.ops->model_list(db.store, q, &at).code, StoreCode::ok);
      ASSERT_FALSE(at.empty());
      EXPECT_EQ(at[0].id, brute[brute.size() / 2]->id);
    }
  }
}

// The model page's splits (by system, compiler and memory) with the
// highlighted result's place in each, against the model's counted rows.
void expect_model_splits(const OpenStore& db, const std::vector<StoredResult>& rows,
                         const StoredResult& mine) {
  const std::string& version = mine.submission.sarvolin_version;
  const struct {
    const char* table;
    std::string (*label)(const StoredResult& r);
  } splits[] = {
      {"os", [](const StoredResult& r) { return r.submission.operating_system; }},
      {"compiler", [](const StoredResult& r) { return r.submission.compiler; }},
      {"memory", [](const StoredResult& r) {
         const int64_t gib = memory_gib(r.submission.memory_mb);
         return gib < 1 ? std::string("under 1 GiB") : std::to_string(gib) + " GiB";
       }},
  };
  const PageAnswer page =
      model_page(db, url_component(mine.model_key), "version=" + version + "&highlight=" + id_text(mine.id));
  ASSERT_EQ(page.status, 200);
  for (const auto& split : splits) {
    SCOPED_TRACE(split.table);
    std::map<std::string, std::vector<double>> by_label;
    for (const StoredResult& r : rows) {
      if (!r.held && r.model_key == mine.model_key && r.submission.sarvolin_version == version)
        by_label[html_text(split.label(r))].push_back(r.submission.score);
    }
    const std::size_t from = page.body.find("id=\"split-" + std::string(split.table) + "\"");
    ASSERT_NE(from, std::string::npos);
    const std::string table = page.body.substr(from, page.body.find("</table>", from) - from);
    std::map<std::string, std::pair<std::string, std::string>> shown;  // label: count, median
    const std::regex row("<td class=\"lead\">([^<]*)</td><td class=\"num\" data-label=\"Results\">"
                         "([^<]*)</td><td class=\"num\" data-label=\"Median\">([^<]*)</td>");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row);
         it != std::sregex_iterator(); ++it)
      shown[(*it)[1]] = {(*it)[2], (*it)[3]};
    std::map<std::string, std::pair<std::string, std::string>> brute;
    for (auto& [label, scores] : by_label) {
      std::sort(scores.begin(), scores.end());
      brute[label] = {format_count(scores.size()), format_score(median(scores))};
    }
    EXPECT_EQ(shown, brute);
    const std::vector<double>& own = by_label[html_text(split.label(mine))];
    const std::string place =
        own.size() < kMinResultsForRank
            ? "fewer than " + std::to_string(kMinResultsForRank) + " results: no percentile"
            : ordinal_percentile(percentile_rank(own, mine.submission.score)) + " percentile";
    EXPECT_NE(table.find("<td class=\"place\" data-label=\"This result\">" + place + "</td>"),
              std::string::npos)
        << place;
  }
}

// A filtered listing followed page after page, as the API follows it (the
// last row of a full page, else where the examined rows ended): every row
// the filters take once, newest first, no page longer than asked. Returns
// how many pages stopped short.
int expect_listing(const OpenStore& db, const std::vector<StoredResult>& rows, ListQuery q) {
  std::vector<const StoredResult*> brute;
  for (const StoredResult& r : rows) {
    if ((q.include_held || !r.held) && (q.os.empty() || r.submission.operating_system == q.os) &&
        (q.version.empty() || r.submission.sarvolin_version == q.version) &&
        (q.threads == 0 || r.submission.cpu_threads == q.threads))
      brute.push_back(&r);
  }
  std::sort(brute.begin(), brute.end(), [](const StoredResult* a, const StoredResult* b) {
    return std::make_pair(a->received_ms, int64_t(a->id)) > std::make_pair(b->received_ms, int64_t(b->id));
  });
  std::vector<uint64_t> expected, read;
  for (const StoredResult* r : brute) expected.push_back(r->id);
  int stops = 0;
  for (int page = 0; page < 10000; ++page) {
    std::vector<StoredResult> got;
    ListEnd end;
    EXPECT_EQ(db.ops->list(db.store, q, &got, &end).code, StoreCode::ok);
    EXPECT_LE(got.size(), static_cast<std::size_t>(q.limit));
    for (const StoredResult& r : got) read.push_back(r.id);
    if (end.stopped) {
      ++stops;
      q.before_ms = end.before_ms;
      q.before_id = end.before_id;
    } else if (got.size() == static_cast<std::size_t>(q.limit)) {
      q.before_ms = got.back().received_ms;
      q.before_id = got.back().id;
    } else {
      break;
    }
  }
  EXPECT_EQ(read, expected);
  return stops;
}

class BoardReads : public ::testing::TestWithParam<Backend> {};

TEST_P(BoardReads, EveryFigureEqualsTheRowsOrItsStatedBound) {
  for (const uint64_t size : {uint64_t{300}, uint64_t{3000}}) {
    SCOPED_TRACE(size);
    std::string why_not;
    const std::string target = fresh_database(GetParam(), &why_not);
    if (target.empty()) GTEST_SKIP() << why_not;
    std::string error;
    OpenStore db = open_store(target, &error);
    ASSERT_NE(db.store, nullptr) << error;
    db.ops->close(db.store);
    std::vector<StoredResult> seeded = generate_results(size, size);
    ASSERT_TRUE(insert_results(target, seeded, &error)) << error;
    db = open_store(target, &error);
    ASSERT_NE(db.store, nullptr) << error;
    // Uploads through the writer onto the busiest model, ties and the
    // hold-back rule included, and a removal: figures the writer keeps,
    // some not refreshed yet when read.
    const std::string version = most_common(
        seeded, seeded[0].submission.sarvolin_version,
        [](const StoredResult& r) { return r.submission.sarvolin_version; });
    const std::string cpu = most_common(seeded, version,
                                        [](const StoredResult& r) { return r.submission.cpu; });
    for (uint64_t i = 1; i <= 12; ++i) {
      NewResult r = test_result(0, kTestStartMs + static_cast<int64_t>(i),
                                i % 3 == 0 ? 2000.0 : 1000.0 * static_cast<double>(i), cpu);
      r.submission.sarvolin_version = version;
      r.body_digest += std::to_string(i);
      const StoreStatus stored = db.ops->insert(db.store, r, kWindowMs);
      ASSERT_EQ(stored.code, StoreCode::ok) << stored.cause;
      if (i == 5) {
        ASSERT_EQ(db.ops->remove(db.store, stored.id, r.token_hash).code, StoreCode::ok);
      }
    }
    std::vector<StoredResult> rows;
    ASSERT_TRUE(every_row(db, &rows));
    ASSERT_GE(rows.size(), size);
    const auto os = most_common(rows, version,
                                [](const StoredResult& r) { return r.submission.operating_system; });
    const auto compiler =
        most_common(rows, version, [](const StoredResult& r) { return r.submission.compiler; });
    const auto threads =
        most_common(rows, version, [](const StoredResult& r) { return r.submission.cpu_threads; });
    std::string older;
    for (const StoredResult& r : rows)
      if (r.submission.sarvolin_version != version) older = r.submission.sarvolin_version;
    const BoardView views[] = {
        {version, "", "", 0, ""},
        {version, os, "", 0, ""},
        {version, "", compiler, 0, ""},
        {version, "", "", threads, ""},
        {version, os, "", threads, ""},
        {version, os, compiler, threads, ""},
        {version, "no such system", "", 0, ""},
        {older, "", "", 0, ""},
    };
    std::size_t shown[std::size(views)] = {};
    for (std::size_t i = 0; i < std::size(views); ++i) {
      const BoardView& view = views[i];
      SCOPED_TRACE(view.version + " os=" + view.os + " compiler=" + view.compiler +
                   " threads=" + std::to_string(view.threads));
      shown[i] = expect_board(db, rows, view);
    }
    // The cases hold models: the most common choices of the version, and
    // two of them combined, merged from the cells.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GT(shown[i], 0u) << i;
    EXPECT_EQ(shown[6], 0u);
    expect_totals(db, rows, version);
    for (std::size_t i = 0; i < 6; ++i) expect_held(db, rows, views[i], "");
    for (const StoredResult& r : rows)
      if (r.held && r.submission.sarvolin_version == version) {
        expect_held(db, rows, {version, "", "", 0, ""}, r.model_key);
        break;
      }
    for (const StoredResult& r : rows) {
      if (!r.held && r.submission.cpu == cpu && r.submission.sarvolin_version == version) {
        expect_model_listing(db, rows, version, r.model_key);
        expect_model_splits(db, rows, r);
        break;
      }
    }
    int stops = 0;
    for (const ListQuery& q : {ListQuery{0, 0, 20, "", os, "", "", threads, false, 50},
                               ListQuery{0, 0, 7, "", "", "", version, threads, true, 50},
                               ListQuery{0, 0, 20, "", os, "", older, 0, false, 50}})
      stops += expect_listing(db, rows, q);
    EXPECT_GT(stops, 0);  // the cases are sparse enough to stop short
    // Results of small and big models, held ones and the uploads' ties.
    for (std::size_t i = 0; i < rows.size(); i += rows.size() / 23) {
      expect_standing(db, rows, rows[i]);
      expect_offered(db, rows, rows[i]);
    }
    for (const StoredResult& r : rows) {
      if (!r.held && r.submission.cpu != cpu) continue;
      expect_standing(db, rows, r);
      expect_offered(db, rows, r);
    }
    db.ops->close(db.store);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BoardReads,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           return std::string(backend_name(param.param));
                         });

}  // namespace
