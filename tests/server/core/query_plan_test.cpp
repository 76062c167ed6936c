// Every statement the store issues, with parameters of a seeded database,
// through SQLite's EXPLAIN QUERY PLAN and PostgreSQL's EXPLAIN (sequential
// scans and sorts off, so that either shows only where no index can
// serve): catches a statement that reads the whole results table, or one
// of the tables that grow with it (the buckets, the recent uploads, the
// change log), and one that sorts the results it finds rather than read
// them in an index's order (which reads all of them to return a few).
// A row of the table is one statement; the pages' statements join it as
// they move onto the store's reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seed.h"
#include "store_core.h"
#include "store_reads.h"
#include "test_db.h"

namespace {

// What a statement is run with: a stored row's values, and its groups'.
struct Context {
  // Borrowed, not owned: the test sets it after the reopen, and it must stay open while the cases
  // are made, since they read both the statement texts and the backend from it.
  const Store* store = nullptr;
  // A copy of one seeded row, so the parameters name a model, version and score that the database
  // holds.
  StoredResult row;
  GroupKey group;  // the row's model's
};

// The text carries the backend's own placeholders, and the parameters are bound by position, so
// their order must be that of the text. An empty text means that no statement was found, and the
// test fails on it.
struct Statement {
  std::string sql;
  DbParams params;
};

// Takes the store's own text for the slot, so the plan is that of the statement the store issues
// and not of a copy kept here.
Statement slot(const Context& c, StoreSql s, DbParams p) { return {sql_of(c.store, s), p}; }

DbParams key_params(const GroupKey& key) {
  DbParams p;
  add_group_key(&p, key);
  return p;
}

// The walk of one bucket of the row's group of `kind`.
Statement walk(const Context& c, GroupKind kind) {
  // The context's group is the row's model group with no split. The copy gets the kind and then at
  // most one split value: text for an operating system or compiler, a number for threads or
  // memory, nothing for the other kinds.
  GroupKey key = c.group;
  key.kind = kind;
  key.split_text = kind == GroupKind::model_os ? c.row.submission.operating_system
                   : kind == GroupKind::model_compiler ? c.row.submission.compiler
                                                        : "";
  key.split_number = kind == GroupKind::model_threads ? c.row.submission.cpu_threads
                     : kind == GroupKind::model_memory ? memory_gib(c.row.submission.memory_mb)
                                                       : 0;
  // A version's group spans its models, so it has no model key, and the parameter for it is left
  // out as well. The ones that remain are the version and the two score bounds.
  if (kind == GroupKind::version) key.model_key.clear();
  DbParams p;
  if (kind != GroupKind::version) p.text(key.model_key);
  p.text(key.version);
  if (kind == GroupKind::model_os || kind == GroupKind::model_compiler) p.bytes(key.split_text);
  if (kind == GroupKind::model_threads) p.integer(key.split_number);
  if (kind == GroupKind::model_memory) {
    // Memory is stored in MB but grouped by GiB, so the group becomes a range half a GiB to either
    // side. A split number of 16 gives 16384 - 512 = 15872 and 16384 + 512 = 16896.
    p.integer(key.split_number * 1024 - 512);
    p.integer(key.split_number * 1024 + 512);
  }
  // The last two parameters bound the score: the floor of the row's own bucket and the floor of
  // the next one, so the walk covers a single bucket.
  const int32_t bucket = score_bucket(c.row.submission.score);
  p.real(bucket_floor(bucket));
  p.real(bucket_floor(bucket + 1));
  // The slot is found by adding the kind's number to walk_version. The walk slots must therefore
  // follow one another in the order of GroupKind, with version as 0. Reordering either enum would
  // pair these parameters with another kind's statement.
  return slot(c, static_cast<StoreSql>(static_cast<int>(StoreSql::walk_version) +
                                       static_cast<int>(kind)),
              p);
}

// The null last argument means that the listing has no end bound; list_filtered_to_window_end is
// the case that passes one.
Statement listing(const Context& c, ListQuery q) {
  const ListSql l = list_sql(*c.store->backend, q, nullptr);
  return {l.sql, l.params};
}

Statement held_listing(const Context& c, HeldQuery q) {
  // Set here for each held case, so whatever version the caller put in the query is overwritten.
  q.version = c.row.submission.sarvolin_version;
  const ListSql l = held_sql(*c.store->backend, q);
  return {l.sql, l.params};
}

Statement near_listing(const Context& c, bool above) {
  // The search starts from the row's own score and id, and `above` picks the side. Both sides are
  // planned, because each needs the index read in its own direction.
  const NearQuery q{c.row.submission.sarvolin_version, c.row.model_key, c.row.submission.score,
                    c.row.id, above, 40};
  const ListSql l = near_sql(*c.store->backend, q);
  return {l.sql, l.params};
}

// A model's listing in `order`, from the row on (`resumes`) or its start.
Statement model_listing(const Context& c, ModelOrder order, bool descending, bool resumes) {
  ModelListQuery q;
  q.version = c.row.submission.sarvolin_version;
  q.model_key = c.row.model_key;
  q.order = order;
  q.descending = descending;
  q.resumes = resumes;
  // Only a resumed descending listing includes the row it starts from. The cases named "_at" thus
  // plan the inclusive comparison and those named "_after" the strict one.
  q.inclusive = resumes && descending;
  // Filled in even when the listing starts at the beginning; `resumes` tells whether it counts.
  q.from = c.row;
  const ListSql l = model_list_sql(*c.store->backend, q);
  return {l.sql, l.params};
}

// `set` is a plain function pointer, which a lambda converts to only if it captures nothing. That
// is why the row is handed to it as an argument.
ListQuery filtered(void (*set)(ListQuery*, const StoredResult&), const StoredResult& row) {
  ListQuery q;
  set(&q, row);
  return q;
}

// The change that one row makes to the figures, from which figure_write obtains the store's real
// write statements.
FigureDelta one_row_delta(const StoredResult& r) {
  FigureDelta d;
  add_row(&d, figure_row(r), false);
  return d;
}

// The first of the figures' writes of one row that goes `into` a table.
Statement figure_write(const Context& c, const char* into) {
  // The writes are only collected, not run. The one wanted is found by its table name, and the
  // space after the name keeps a longer name with the same beginning from matching.
  std::vector<DbWrite> writes;
  add_figure_writes(c.store, one_row_delta(c.row), &writes);
  for (const DbWrite& w : writes)
    if (w.sql.find(std::string("INSERT INTO ") + into + " ") != std::string::npos)
      return {w.sql, w.params};
  // No write went into that table. The empty statement makes the test's check of the text fail, so
  // a renamed table cannot pass unnoticed.
  return {};
}

// The table is built before any store is open, so a case holds a function that makes its statement
// later from the Context. Without an `ordered_walk`, no scan of a growing table is accepted.
struct PlanCase {
  const char* name;
  Statement (*make)(const Context& c);
  // The index a walk in order may take, which its LIMIT ends: the newest
  // results. Every other read of the results is a search.
  const char* ordered_walk = nullptr;
};

// Ids are unsigned but bound as signed 64-bit integers with the same bits: an id of 2^63 is bound
// as -2^63.
int64_t id_of(const Context& c) { return static_cast<int64_t>(c.row.id); }

DbParams ints(std::initializer_list<int64_t> values) {
  DbParams p;
  for (int64_t v : values) p.integer(v);
  return p;
}

// Shared by `peers` and `held`, which take the same three parameters in the same order.
DbParams model_and_limit(const Context& c) {
  DbParams p;
  p.text(c.row.model_key);
  p.text(c.row.submission.sarvolin_version);
  p.integer(100);
  return p;
}

// Parameters such as "token" or 1 need not match a stored row, because the statements are planned
// and not run. Nothing here compares the table with StoreSql, so a new statement is covered only
// once it has a row of its own.
const PlanCase kCases[] = {
    {"get", [](const Context& c) { return slot(c, StoreSql::get, ints({id_of(c)})); }},
    {"healthy", [](const Context& c) { return slot(c, StoreSql::healthy, {}); }},
    {"remove_read", [](const Context& c) {
       DbParams p = ints({id_of(c)});
       p.text("token");
       return slot(c, StoreSql::remove_read, p);
     }},
    {"operator_read", [](const Context& c) { return slot(c, StoreSql::operator_read, ints({id_of(c)})); }},
    {"tombstone_write", [](const Context& c) {
       DbParams p = ints({id_of(c)});
       p.text("token");
       p.integer(1);
       return slot(c, StoreSql::tombstone_write, p);
     }},
    {"tombstone_find", [](const Context& c) {
       DbParams p = ints({id_of(c)});
       p.text("token");
       return slot(c, StoreSql::tombstone_find, p);
     }},
    {"tombstone_prune", [](const Context& c) { return slot(c, StoreSql::tombstone_prune, ints({1})); }},
    {"remove_row", [](const Context& c) { return slot(c, StoreSql::remove_row, ints({id_of(c)})); }},
    {"remove_recent", [](const Context& c) {
       DbParams p;
       p.text("address");
       p.text("body");
       p.integer(id_of(c));
       return slot(c, StoreSql::remove_recent, p);
     }},
    {"forget_recent", [](const Context& c) {
       return slot(c, StoreSql::forget_recent, ints({c.row.received_ms}));
     }},
    {"purge_chunk", [](const Context& c) {
       // Bound with the store's own chunk size, so the plan is asked for with the limit that
       // constant sets.
       return slot(c, StoreSql::purge_chunk, ints({c.row.received_ms, kPurgeChunkRows}));
     }},
    {"peers", [](const Context& c) { return slot(c, StoreSql::peers, model_and_limit(c)); }},
    {"held", [](const Context& c) { return slot(c, StoreSql::held, model_and_limit(c)); }},
    {"prune_changes", [](const Context& c) { return slot(c, StoreSql::prune_changes, ints({50000})); }},
    {"group_row", [](const Context& c) { return slot(c, StoreSql::group_row, key_params(c.group)); }},
    {"group_buckets", [](const Context& c) { return slot(c, StoreSql::group_buckets, ints({1})); }},
    {"top_bucket", [](const Context& c) { return slot(c, StoreSql::top_bucket, ints({1})); }},
    {"set_best", [](const Context& c) {
       DbParams p;
       p.real(c.row.submission.score);
       p.integer(id_of(c));
       p.integer(1);
       return slot(c, StoreSql::set_best, p);
     }},
    {"set_figures", [](const Context& c) {
       DbParams p;
       for (int i = 0; i < 3; ++i) p.real(1);
       // The integers follow the three reals. Each is written as int64_t because a loop over a
       // braced list needs all its values to have one type.
       for (int64_t v : {int64_t{2}, int64_t{1}, int64_t{2}}) p.integer(v);
       return slot(c, StoreSql::set_figures, p);
     }},
    {"stale_groups", [](const Context& c) { return slot(c, StoreSql::stale_groups, {}); }},
    {"walk_version", [](const Context& c) { return walk(c, GroupKind::version); }},
    {"walk_model", [](const Context& c) { return walk(c, GroupKind::model); }},
    {"walk_model_os", [](const Context& c) { return walk(c, GroupKind::model_os); }},
    {"walk_model_compiler", [](const Context& c) { return walk(c, GroupKind::model_compiler); }},
    {"walk_model_threads", [](const Context& c) { return walk(c, GroupKind::model_threads); }},
    {"walk_model_memory", [](const Context& c) { return walk(c, GroupKind::model_memory); }},
    {"groups_of_kind", [](const Context& c) {
       DbParams p = ints({static_cast<int64_t>(GroupKind::model)});
       p.text(c.row.submission.sarvolin_version);
       return slot(c, StoreSql::groups_of_kind, p);
     }},
    {"model_groups", [](const Context& c) {
       // Here the model key comes before the kind, while groups_of_kind and split_groups start
       // with the kind. Exchanging them would bind a text where a number belongs.
       DbParams p;
       p.text(c.row.model_key);
       p.integer(static_cast<int64_t>(GroupKind::model_os));
       p.text(c.row.submission.sarvolin_version);
       return slot(c, StoreSql::model_groups, p);
     }},
    {"split_groups", [](const Context& c) {
       DbParams p = ints({static_cast<int64_t>(GroupKind::model_os)});
       p.text(c.row.submission.sarvolin_version);
       p.bytes(c.row.submission.operating_system);
       // An operating system's group is split by text, so its split number is 0, as in walk().
       p.integer(0);
       return slot(c, StoreSql::split_groups, p);
     }},
    {"versions", [](const Context& c) { return slot(c, StoreSql::versions, ints({0})); }},
    {"ceilings", [](const Context& c) {
       return slot(c, StoreSql::ceilings, ints({static_cast<int64_t>(GroupKind::model_threads), 10}));
     }},
    {"facets", [](const Context& c) {
       DbParams p;
       p.text(c.row.submission.sarvolin_version);
       return slot(c, StoreSql::facets, p);
     }},
    {"names", [](const Context& c) {
       DbParams p;
       p.text(c.row.submission.sarvolin_version);
       p.text(c.row.model_key);
       return slot(c, StoreSql::names, p);
     }},
    {"version_names", [](const Context& c) {
       DbParams p;
       p.text(c.row.submission.sarvolin_version);
       return slot(c, StoreSql::version_names, p);
     }},
    {"change_mark", [](const Context& c) { return slot(c, StoreSql::change_mark, {}); }},
    {"newest_arrival", [](const Context& c) { return slot(c, StoreSql::newest_arrival, {}); },
     "results_newest"},
    {"recent_from_rows", [](const Context& c) {
       return slot(c, StoreSql::recent_from_rows, ints({c.row.received_ms}));
     }},
    {"rows_from", [](const Context& c) { return slot(c, StoreSql::rows_from, ints({id_of(c), 10000})); }},
    {"insert_rows", [](const Context& c) {
       // Two rows, so that the text is the one with several rows of values. Both have id 1, which
       // matters to the plan not at all, since nothing is inserted.
       NewResult r;
       r.id = 1;
       r.submission = c.row.submission;
       DbParams p;
       add_insert_params(&p, r, {});
       add_insert_params(&p, r, {});
       return Statement{with_placeholders(*c.store->backend, insert_rows_text(2)), p};
     }},
    {"recent_rows", [](const Context& c) {
       // Five parameters for each row, bound row after row, to match a text made for two rows.
       DbParams p;
       for (int i = 0; i < 2; ++i) {
         p.text("address");
         p.text("body");
         p.integer(c.row.received_ms);
         p.integer(id_of(c));
         p.text("sealed");
       }
       return Statement{with_placeholders(*c.store->backend, rows_text(StoreSql::recent_one, 2)), p};
     }},
    {"figures_groups", [](const Context& c) { return figure_write(c, "figure_groups"); }},
    {"figures_buckets", [](const Context& c) { return figure_write(c, "group_buckets"); }},
    {"figures_cells", [](const Context& c) { return figure_write(c, "cells"); }},
    {"figures_cell_buckets", [](const Context& c) { return figure_write(c, "cell_buckets"); }},
    {"figures_names", [](const Context& c) { return figure_write(c, "cpu_names"); }},
    {"figures_facets", [](const Context& c) { return figure_write(c, "facets"); }},
    {"replay_check", [](const Context& c) {
       // Two pairs that share a body but not an address, so the statement planned is the one for
       // several uploads at once.
       const DbWrite w = replay_check(*c.store->backend, {{"address", "body"}, {"other", "body"}});
       return Statement{w.sql, w.params};
     }},
    {"release", [](const Context& c) {
       // The second id, 7, need not exist; it is there to make the list longer than one.
       const DbWrite w = release_write(*c.store->backend, {id_of(c), 7});
       return Statement{w.sql, w.params};
     }},
    {"ids_in_results", [](const Context& c) {
       const DbWrite w = ids_in_results(*c.store->backend, "count(*)", {id_of(c), 7});
       return Statement{w.sql, w.params};
     }},
    {"cells_counts", [](const Context& c) {
       // The fields are the version, model key, operating system, compiler and thread count, and
       // an empty one does not filter. This case leaves out the model and compiler, the next one
       // the operating system and threads, so between them each field is used.
       CellFilter f{c.row.submission.sarvolin_version, {}, c.row.submission.operating_system, {},
                    c.row.submission.cpu_threads};
       const CellsSql q = cells_sql(*c.store->backend, f);
       return Statement{q.counts, q.params};
     }},
    {"cells_buckets", [](const Context& c) {
       CellFilter f{c.row.submission.sarvolin_version, c.row.model_key, {},
                    c.row.submission.compiler, {}};
       const CellsSql q = cells_sql(*c.store->backend, f);
       return Statement{q.buckets, q.params};
     }},
    {"list_newest", [](const Context& c) { return listing(c, ListQuery{}); }, "results_newest"},
    {"list_with_held_after_cursor", [](const Context& c) {
       ListQuery q;
       q.include_held = true;
       q.before_ms = c.row.received_ms;
       q.before_id = c.row.id;
       return listing(c, q);
     }, "results_newest"},
    {"list_filtered", [](const Context& c) {
       // All the filters at once. A scan is still accepted only as a walk of results_newest, so
       // the filters must not lead to a sort or to a scan of another kind.
       return listing(c, filtered([](ListQuery* q, const StoredResult& r) {
                        q->cpu = "ryzen";
                        q->os = r.submission.operating_system;
                        q->compiler = r.submission.compiler;
                        q->version = r.submission.sarvolin_version;
                        q->threads = r.submission.cpu_threads;
                      }, c.row));
     }, "results_newest"},
    {"cells_best", [](const Context& c) {
       CellFilter f;
       f.version = c.row.submission.sarvolin_version;
       f.model_key = c.row.model_key;
       f.operating_system = c.row.submission.operating_system;
       f.cpu_threads = c.row.submission.cpu_threads;
       const BestSql q = cells_best_sql(*c.store->backend, f, c.row.submission.score / 2);
       return Statement{q.sql, q.params};
     }},
    {"held_of_version", [](const Context& c) { return held_listing(c, HeldQuery{}); },
     "results_version_held"},
    {"held_of_model_after_cursor", [](const Context& c) {
       HeldQuery q;
       q.model_key = c.row.model_key;
       q.before_ms = c.row.received_ms;
       q.before_id = c.row.id;
       return held_listing(c, q);
     }, "results_version_held"},
    {"held_filtered", [](const Context& c) {
       HeldQuery q;
       q.os = c.row.submission.operating_system;
       q.compiler = c.row.submission.compiler;
       q.threads = c.row.submission.cpu_threads;
       return held_listing(c, q);
     }, "results_version_held"},
    {"near_below", [](const Context& c) { return near_listing(c, false); }, "results_model_score"},
    {"near_above", [](const Context& c) { return near_listing(c, true); }, "results_model_score"},
    {"model_by_score", [](const Context& c) {
       // The two flags are `descending` and `resumes`. This is the listing from its start; the
       // cases after it resume from the row, in both directions and in the other orders.
       return model_listing(c, ModelOrder::score, true, false);
     }, "results_model_score"},
    {"model_by_score_after", [](const Context& c) {
       return model_listing(c, ModelOrder::score, false, true);
     }, "results_model_score"},
    {"model_by_arrival_at", [](const Context& c) {
       return model_listing(c, ModelOrder::received, true, true);
     }, "results_model_arrival"},
    {"model_by_threads_after", [](const Context& c) {
       return model_listing(c, ModelOrder::threads, false, true);
     }, "results_model_threads"},
    {"model_by_memory_at", [](const Context& c) {
       return model_listing(c, ModelOrder::memory, true, true);
     }, "results_model_memory"},
    {"list_window_end", [](const Context& c) {
       ListQuery q;
       q.version = c.row.submission.sarvolin_version;
       q.before_ms = c.row.received_ms;
       q.before_id = c.row.id;
       const ListSql l = list_window_sql(*c.store->backend, q);
       return Statement{l.sql, l.params};
     }, "results_newest"},
    {"list_filtered_to_window_end", [](const Context& c) {
       ListQuery q;
       q.os = c.row.submission.operating_system;
       q.include_held = true;
       // Bounds the listing at its older end too: half the row's arrival time lies before the row,
       // so the range is not empty. It needs to live only until list_sql returns.
       const ListEnd bound{true, c.row.received_ms / 2, c.row.id};
       const ListSql l = list_sql(*c.store->backend, q, &bound);
       return Statement{l.sql, l.params};
     }, "results_newest"},
    {"list_cells_count", [](const Context& c) {
       ListQuery q;
       q.cpu = "ryzen";
       q.version = c.row.submission.sarvolin_version;
       const ListSql l = list_sql(*c.store->backend, q, nullptr);
       // list_sql also gives a count over the cells, with parameters of its own. They are separate
       // from those of the listing and must not be exchanged with them.
       return Statement{l.cells_count, l.cells_params};
     }},
};

// The tables whose full reads would grow with the results stored. The
// figures' groups, cells, names and facets hold a row per group, not per
// result, and may be read whole.
const char* const kGrowingTables[] = {"results", "group_buckets", "cell_buckets", "recent_uploads",
                                      "pages_changes"};

bool reads_results(const std::vector<std::string>& plan, bool sqlite) {
  // SQLite names the table after SCAN or SEARCH, PostgreSQL after "on". The space behind the
  // PostgreSQL name keeps out an index such as results_newest, which a bitmap scan also puts after
  // "on".
  for (const std::string& line : plan)
    if (line.find(sqlite ? " results" : " on results ") != std::string::npos) return true;
  return false;
}

// The plan's lines that read a growing table whole, but for a walk of
// `ordered_walk` in order, or that sort what they read of the results.
std::vector<std::string> full_reads(const std::vector<std::string>& plan, bool sqlite,
                                    const char* ordered_walk) {
  std::vector<std::string> bad;
  // Asked of the plan as a whole, because the line that tells of a sort does not name the table it
  // sorts. A plan that sorts only rows of the figures' tables is accepted.
  const bool results = reads_results(plan, sqlite);
  for (const std::string& line : plan) {
    // The whole SQLite line is compared, so a temporary tree for GROUP BY or DISTINCT does not
    // count. For PostgreSQL the two spaces and the parenthesis match the sort's own line and not
    // the "Sort Key:" line below it.
    const bool sorts = sqlite ? line == "USE TEMP B-TREE FOR ORDER BY"
                              : line.find("Sort  (") != std::string::npos;
    if (results && sorts) bad.push_back(line);
    for (const char* table : kGrowingTables) {
      const std::string name = table;
      if (sqlite) {
        const std::string scan = "SCAN " + name;
        // The name must end where the match ends. "SCAN results" and "SCAN results USING INDEX
        // results_newest" both count as scans of results, while a table whose name merely begins
        // with "results" does not.
        if (line.rfind(scan, 0) != 0 ||
            (line.size() > scan.size() && line[scan.size()] != ' '))
          continue;
        // The walk is accepted with or without the table's rows being read, which SQLite words
        // differently, but only through the index the case names. PostgreSQL needs no such
        // exception, as it shows an ordered walk as an index scan and not as a Seq Scan.
        const bool walk = ordered_walk != nullptr &&
                          (line == scan + " USING INDEX " + ordered_walk ||
                           line == scan + " USING COVERING INDEX " + ordered_walk);
        if (!walk) {
          bad.push_back(line);
        }
      } else if (line.find("Seq Scan on " + name + " ") != std::string::npos) {
        // An alias or the cost follows the name.
        bad.push_back(line);
      }
    }
  }
  return bad;
}

class QueryPlanTest : public ::testing::TestWithParam<Backend> {};

// Seeds a new database, then has each case make its statement, asks the backend for the plan and
// passes the plan's lines to full_reads, which must return none.
TEST_P(QueryPlanTest, NoStatementReadsAGrowingTableWhole) {
  std::string why_not;
  const std::string target = fresh_database(GetParam(), &why_not);
  // A backend that cannot be had on this machine skips the test with its reason instead of failing
  // it.
  if (target.empty()) GTEST_SKIP() << why_not;
  std::string error;
  OpenStore opened = open_store(target, &error);
  ASSERT_NE(opened.store, nullptr) << error;
  opened.ops->close(opened.store);
  std::vector<StoredResult> rows = generate_results(2000, 3);
  ASSERT_TRUE(insert_results(target, rows, &error)) << error;
  // No store is open while the rows are written. The one used from here on was opened with the
  // results already in place.
  opened = open_store(target, &error);
  ASSERT_NE(opened.store, nullptr) << error;
  Store* st = opened.store;
  const StoreBackend& b = *st->backend;
  const bool sqlite = GetParam() == Backend::sqlite;
  Context context;
  context.store = st;
  context.row = rows[rows.size() / 2];
  // The plain model group, with no split; walk() derives the other kinds from it.
  context.group = {context.row.submission.sarvolin_version, context.row.model_key,
                   GroupKind::model, "", 0};
  // One connection serves all the cases, because PostgreSQL's SET below holds only for the session
  // it is run in.
  DbConnection* conn = take_connection(st, &error);
  ASSERT_NE(conn, nullptr) << error;
  if (!sqlite) {
    // On a table of 2000 rows the planner may well prefer a sequential scan even where an index
    // fits. Turning scans and sorts off does not forbid them but makes them look very costly, so
    // one that still appears had no alternative.
    ASSERT_TRUE(b.exec(conn, "SET enable_seqscan = off; SET enable_sort = off"));
  }
  for (const PlanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Statement s = c.make(context);
    ASSERT_FALSE(s.sql.empty());
    std::vector<std::string> plan;
    // EXPLAIN in these forms plans the statement without running it, so the deletes and inserts
    // among the cases leave the data as it was for the next. SQLite gives four columns with the
    // description in the last, column 3; PostgreSQL gives one column of text.
    const bool explained =
        query_rows(b, conn, StoreSql::count, (sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + s.sql,
                   s.params, [&](const DbCursor& cur) { plan.push_back(b.bytes(cur, sqlite ? 3 : 0)); });
    ASSERT_TRUE(explained) << conn->cause << "\n" << s.sql;
    std::string text;
    for (const std::string& line : plan) text += line + "\n";
    // An expectation and not an assertion, so that one run reports every statement with a bad
    // plan, along with its text and full plan.
    EXPECT_EQ(full_reads(plan, sqlite, c.ordered_walk), std::vector<std::string>{})
        << s.sql << "\n" << text;
  }
  // The connection belongs to the store, so it goes back before the store is closed.
  give_back(st, conn);
  opened.ops->close(opened.store);
}

INSTANTIATE_TEST_SUITE_P(Backends, QueryPlanTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                           // Becomes part of the test's name, where GoogleTest accepts only
                           // letters, digits and underscores.
                           return std::string(backend_name(param.param));
                         });

}  // namespace
