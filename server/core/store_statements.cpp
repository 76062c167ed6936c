// Every statement the store prepares, one text each, `?` marking its
// parameters; and the statements that carry many rows, built from one
// shape for any number of them. The comment above each says which index
// serves it (the query-plan test holds the texts to that).

#include <algorithm>
#include <bit>
#include <string>

#include "store_core.h"

namespace {

// The columns read_figure_row reads, in its order.
constexpr const char* kFigureColumns =
    "id, sarvolin_version, model_key, cpu, operating_system, compiler, cpu_threads, memory_mb,"
    " score, held";
// A figure group's key columns, as add_group_key gives them. Its unique
// index leads with the kind and the version, so that its prefixes serve
// the versions, a version's models and a model's splits too.
constexpr const char* kGroupKeyColumns = "model_key, kind, version, split_text, split_number";
constexpr const char* kGroupKeyIs =
    " WHERE model_key = ? AND kind = ? AND version = ? AND split_text = ? AND split_number = ?";
constexpr const char* kGroupSummaryColumns =
    "id, counted, held, best, best_id, changes, figures_at, median, p10, p90";

// A counted score range of one group's rows: the version's along its
// partial index by score, a model's along the model's index by score, a
// split's along the model's with the split's column as a filter.
std::string walk_text(const char* within) {
  return std::string("SELECT score, id FROM results WHERE ") + within +
         " AND held = 0 AND score >= ? AND score < ?";
}
constexpr const char* kModelRows = "model_key = ? AND sarvolin_version = ?";

std::string group_key_select(const char* where) {
  return std::string("SELECT ") + kGroupKeyColumns + ", " + kGroupSummaryColumns +
         " FROM figure_groups" + where;
}

// A summary row's counts grow by the new row's (negative for removals).
std::string add_counts(const std::string& table) {
  return " DO UPDATE SET counted = " + table + ".counted + excluded.counted, held = " + table +
         ".held + excluded.held";
}

// A group's best (score, id) moves to the new rows' when they beat it, or
// when the group had no counted row.
constexpr const char* kBeats =
    "excluded.best_id <> 0 AND (figure_groups.counted <= 0 OR excluded.best > figure_groups.best"
    " OR (excluded.best = figure_groups.best AND excluded.best_id > figure_groups.best_id))";

// A bucket table's rows from the values `v`, each row's owner id looked up
// by `owner_id` along the owner's unique key. As a join, PostgreSQL hashed
// the whole owners' table for a batch of a few hundred rows once it held
// some thousands. The owners' rows are written first in the same
// transaction: one missing fails the batch on the NOT NULL id.
std::string rows_with_owner(const char* owner_id, const char* bucket) {
  return std::string(" SELECT ") + owner_id + ", " + bucket + ", v.n FROM v WHERE true";
}

struct RowShape {
  const char* head;  // up to the first row's marks
  int columns;       // marks per row
  std::string tail;  // after the last row's
};

RowShape row_shape(StoreSql slot) {
  switch (slot) {
    case StoreSql::recent_one:
      return {"INSERT INTO recent_uploads (address_hash, body_digest, received_ms, result_id,"
              " sealed_token) VALUES ",
              5, ""};
    case StoreSql::group_one:
      return {"INSERT INTO figure_groups (model_key, kind, version, split_text, split_number,"
              " counted, held, best, best_id, changes) VALUES ",
              9,
              " ON CONFLICT (model_key, kind, version, split_text, split_number) DO UPDATE SET"
              " counted = figure_groups.counted + excluded.counted,"
              " held = figure_groups.held + excluded.held,"
              " best = CASE WHEN " + std::string(kBeats) +
                  " THEN excluded.best ELSE figure_groups.best END,"
                  " best_id = CASE WHEN " + kBeats +
                  " THEN excluded.best_id ELSE figure_groups.best_id END,"
                  " changes = figure_groups.changes + 1"};
    case StoreSql::bucket_one:
      return {"WITH v(model_key, kind, version, split_text, split_number, bucket, n) AS (VALUES ",
              7,
              ") INSERT INTO group_buckets (group_id, bucket, n)" +
                  rows_with_owner("(SELECT g.id FROM figure_groups AS g WHERE g.model_key = v.model_key"
                               " AND g.kind = v.kind AND g.version = v.version"
                               " AND g.split_text = v.split_text"
                               " AND g.split_number = v.split_number)",
                               "v.bucket") +
                  " ON CONFLICT (group_id, bucket) DO UPDATE SET n = group_buckets.n + excluded.n"};
    case StoreSql::cell_one:
      return {"INSERT INTO cells (version, model_key, operating_system, compiler, cpu_threads,"
              " counted, held) VALUES ",
              7,
              " ON CONFLICT (version, model_key, operating_system, compiler, cpu_threads)" +
                  add_counts("cells")};
    case StoreSql::cell_bucket_one:
      return {"WITH v(version, model_key, operating_system, compiler, cpu_threads, coarse, n) AS"
              " (VALUES ",
              7,
              ") INSERT INTO cell_buckets (cell_id, coarse, n)" +
                  rows_with_owner("(SELECT c.id FROM cells AS c WHERE c.version = v.version"
                               " AND c.model_key = v.model_key"
                               " AND c.operating_system = v.operating_system"
                               " AND c.compiler = v.compiler AND c.cpu_threads = v.cpu_threads)",
                               "v.coarse") +
                  " ON CONFLICT (cell_id, coarse) DO UPDATE SET n = cell_buckets.n + excluded.n"};
    case StoreSql::name_one:
      return {"INSERT INTO cpu_names (version, model_key, name, counted, held) VALUES ", 5,
              " ON CONFLICT (version, model_key, name)" + add_counts("cpu_names")};
    case StoreSql::facet_one:
      return {"INSERT INTO facets (version, kind, split_text, split_number, counted) VALUES ", 5,
              " ON CONFLICT (version, kind, split_text, split_number)"
              " DO UPDATE SET counted = facets.counted + excluded.counted"};
    default:
      break;
  }
  return {"", 0, ""};
}

}  // namespace

std::string rows_text(StoreSql slot, int rows) {
  if (slot == StoreSql::insert_one) return insert_rows_text(rows);
  const RowShape shape = row_shape(slot);
  std::string marks = "(";
  for (int i = 0; i < shape.columns; ++i) marks += i == 0 ? "?" : ", ?";
  // The figure groups' last column is the change count, one per statement.
  marks += slot == StoreSql::group_one ? ", 1)" : ")";
  std::string sql = shape.head;
  for (int i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += marks;
  }
  return sql + shape.tail;
}

std::size_t next_write_rows(std::size_t left, std::size_t per) {
  const std::size_t most = std::min({left, per, static_cast<std::size_t>(kMaxWriteRows)});
  return most == 0 ? 0 : std::bit_floor(most);
}

DbWrite rows_write(const Store* st, StoreSql one, std::size_t rows) {
  DbWrite w;
  w.slot = one;
  w.rows = static_cast<int>(rows);
  w.sql = rows == 1 ? sql_of(st, one) : with_placeholders(*st->backend, rows_text(one, w.rows));
  return w;
}

std::string statement_text(StoreSql slot) {
  switch (slot) {
    // The key.
    case StoreSql::get:
      return select_results(ColumnSet::read_back) + " WHERE id = ?";
    case StoreSql::healthy:
      return "SELECT count(*) FROM results WHERE id = 0";
    case StoreSql::remove_read:
      return std::string("SELECT ") + kFigureColumns +
             ", address_hash, body_digest, token_hash FROM results WHERE id = ? AND token_hash = ?";
    case StoreSql::operator_read:
      return std::string("SELECT ") + kFigureColumns +
             ", address_hash, body_digest, token_hash FROM results WHERE id = ?";
    // removed_results' key: one removal per id, the latest.
    case StoreSql::tombstone_write:
      return "INSERT INTO removed_results (id, token_hash, removed_ms) VALUES (?, ?, ?)"
             " ON CONFLICT (id) DO UPDATE SET token_hash = excluded.token_hash,"
             " removed_ms = excluded.removed_ms";
    case StoreSql::tombstone_find:
      return "SELECT count(*) FROM removed_results WHERE id = ? AND token_hash = ?";
    // removed_results_age.
    case StoreSql::tombstone_prune:
      return "DELETE FROM removed_results WHERE removed_ms < ?";
    case StoreSql::remove_row:
      return "DELETE FROM results WHERE id = ?";
    // recent_uploads_body; recent_uploads_age.
    case StoreSql::remove_recent:
      return "DELETE FROM recent_uploads WHERE address_hash = ? AND body_digest = ?"
             " AND result_id = ?";
    case StoreSql::forget_recent:
      return "DELETE FROM recent_uploads WHERE received_ms < ?";
    // results_address_due.
    case StoreSql::purge_chunk:
      return "UPDATE results SET address_hash = NULL WHERE id IN (SELECT id FROM results"
             " WHERE received_ms < ? AND address_hash IS NOT NULL ORDER BY received_ms LIMIT ?)";
    // results_model_arrival.
    case StoreSql::peers:
      return "SELECT received_ms, id, score FROM results WHERE model_key = ?"
             " AND sarvolin_version = ? AND held = 0 ORDER BY received_ms DESC LIMIT ?";
    case StoreSql::held:
      return "SELECT id, received_ms, cpu_cores, cpu_threads, score, cpu, operating_system,"
             " compiler, memory_mb FROM results"
             " WHERE model_key = ? AND sarvolin_version = ? AND held = 1"
             " ORDER BY received_ms DESC LIMIT ?";
    case StoreSql::insert_one:
    case StoreSql::recent_one:
    case StoreSql::group_one:
    case StoreSql::bucket_one:
    case StoreSql::cell_one:
    case StoreSql::cell_bucket_one:
    case StoreSql::name_one:
    case StoreSql::facet_one:
      return rows_text(slot, 1);
    // The change log's key.
    case StoreSql::prune_changes:
      return "DELETE FROM pages_changes WHERE seq <= (SELECT max(seq) FROM pages_changes) - ?";
    // figure_groups_key; the buckets' key.
    case StoreSql::group_row:
      return std::string("SELECT ") + kGroupSummaryColumns + " FROM figure_groups" + kGroupKeyIs;
    case StoreSql::group_buckets:
      return "SELECT bucket, n FROM group_buckets WHERE group_id = ? AND n <> 0 ORDER BY bucket";
    case StoreSql::top_bucket:
      return "SELECT bucket FROM group_buckets WHERE group_id = ? AND n <> 0"
             " ORDER BY bucket DESC LIMIT 1";
    case StoreSql::set_best:
      return "UPDATE figure_groups SET best = ?, best_id = ? WHERE id = ?";
    case StoreSql::set_figures:
      // Figures move forward only: a refresh that read an older snapshot
      // than one already written leaves that one.
      return "UPDATE figure_groups SET median = ?, p10 = ?, p90 = ?, figures_at = ?"
             " WHERE id = ? AND figures_at < ?";
    // A walk of the groups' table, which holds a row per group, not per result.
    case StoreSql::stale_groups:
      return std::string("SELECT ") + kGroupKeyColumns +
             " FROM figure_groups WHERE figures_at <> changes";
    // results_version_score; results_model_score (the splits filter it).
    case StoreSql::walk_version:
      return walk_text("sarvolin_version = ?");
    case StoreSql::walk_model:
      return walk_text(kModelRows);
    case StoreSql::walk_model_os:
      return walk_text("model_key = ? AND sarvolin_version = ? AND operating_system = ?");
    case StoreSql::walk_model_compiler:
      return walk_text("model_key = ? AND sarvolin_version = ? AND compiler = ?");
    case StoreSql::walk_model_threads:
      return walk_text("model_key = ? AND sarvolin_version = ? AND cpu_threads = ?");
    case StoreSql::walk_model_memory:
      return walk_text(
          "model_key = ? AND sarvolin_version = ? AND memory_mb >= ? AND memory_mb < ?");
    // figure_groups_key's prefixes.
    case StoreSql::groups_of_kind:
      return group_key_select(" WHERE kind = ? AND version = ?");
    case StoreSql::model_groups:
      return group_key_select(" WHERE model_key = ? AND kind = ? AND version = ?");
    case StoreSql::split_groups:
      return group_key_select(
          " WHERE kind = ? AND version = ? AND split_text = ? AND split_number = ?");
    case StoreSql::versions:
      return "SELECT version, counted, held FROM figure_groups WHERE kind = ?";
    case StoreSql::ceilings:
      return "SELECT version, model_key, split_number, median FROM figure_groups"
             " WHERE kind = ? AND counted >= ?";
    // The facets' and names' keys.
    case StoreSql::facets:
      return "SELECT kind, split_text, split_number, counted FROM facets"
             " WHERE version = ? AND counted > 0 ORDER BY kind, split_text, split_number";
    case StoreSql::names:
      return "SELECT name, counted, held FROM cpu_names WHERE version = ? AND model_key = ?";
    case StoreSql::version_names:
      return "SELECT model_key, name, counted, held FROM cpu_names WHERE version = ?";
    // results_newest; the key.
    case StoreSql::newest_arrival:
      return "SELECT received_ms FROM results ORDER BY received_ms DESC LIMIT 1";
    // pages_changes' key.
    case StoreSql::change_mark:
      return "SELECT coalesce(max(seq), 0) FROM pages_changes";
    case StoreSql::recent_from_rows:
      return "INSERT INTO recent_uploads (address_hash, body_digest, received_ms, result_id)"
             " SELECT address_hash, body_digest, received_ms, id FROM results"
             " WHERE received_ms >= ? AND address_hash IS NOT NULL";
    case StoreSql::rows_from:
      return std::string("SELECT ") + kFigureColumns +
             " FROM results WHERE id >= ? ORDER BY id LIMIT ?";
    case StoreSql::count:
      break;
  }
  return "";
}
