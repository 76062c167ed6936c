// The schema: its numbered steps in each dialect, and the results' indexes.

#include <string>

#include "store_core.h"

namespace {

// Step 1 is the table; step 2 the indexes of the listing (newest first, all
// or shown only), of the replay check and of the model statistics; step 3
// the index of the address purge, which holds only the rows that still
// have a hash, so that a purge reads the rows it forgets and never again
// the ones it already has; step 4 the pages' change log: the id of every
// result inserted, removed or re-judged, in order, which the pages read to
// follow the table without reading it all again (the writer prunes it).
// Step 4 may find the log made by an older server's pages.
#define SV_SQLITE_INSERT_TRIGGER                                                    \
  "CREATE TRIGGER IF NOT EXISTS pages_note_insert AFTER INSERT ON results" \
  " BEGIN INSERT INTO pages_changes(id) VALUES (NEW.id); END"
constexpr const char* kSqliteChangeLog =
    "CREATE TABLE IF NOT EXISTS pages_changes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER NOT NULL);"
    SV_SQLITE_INSERT_TRIGGER ";"
    "CREATE TRIGGER IF NOT EXISTS pages_note_update"
    " AFTER UPDATE OF held, held_reason, score, model_key, sarvolin_version ON results"
    " BEGIN INSERT INTO pages_changes(id) VALUES (NEW.id); END;"
    "CREATE TRIGGER IF NOT EXISTS pages_note_delete AFTER DELETE ON results"
    " BEGIN INSERT INTO pages_changes(id) VALUES (OLD.id); END";
constexpr const char* kPostgresqlChangeLog =
    "CREATE TABLE IF NOT EXISTS pages_changes(seq BIGSERIAL PRIMARY KEY, id BIGINT NOT NULL);"
    "CREATE OR REPLACE FUNCTION pages_note_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF TG_OP = 'DELETE' THEN INSERT INTO pages_changes(id) VALUES (OLD.id);"
    "  ELSE INSERT INTO pages_changes(id) VALUES (NEW.id); END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE TRIGGER pages_note_change"
    " AFTER INSERT OR DELETE OR UPDATE OF held, held_reason, score, model_key, sarvolin_version"
    " ON results FOR EACH ROW EXECUTE FUNCTION pages_note_change()";


// Step 5: the figures kept beside the results (score_figures.h) and the indexes
// the pages and the API read along; the replay check's own small table of
// the last window's uploads instead of an index over every result's
// digests; the indexes nothing reads any longer dropped. Its code part
// (build_figures_step) creates the results' indexes from kResultIndexes
// and builds the figures from the rows already stored, once.
#define SV_FIGURE_TABLES(ID, TEXT, BYTES, INT, REAL, NO_ROWID)                                    \
  "DROP INDEX IF EXISTS results_replay;"                                                          \
  "DROP INDEX IF EXISTS results_model;"                                                           \
  "DROP INDEX IF EXISTS results_shown_newest;"                                                    \
  "CREATE TABLE recent_uploads (address_hash " TEXT " NOT NULL, body_digest " TEXT " NOT NULL,"   \
  " received_ms " INT " NOT NULL, result_id " INT " NOT NULL);"                                    \
  "CREATE INDEX recent_uploads_body ON recent_uploads (address_hash, body_digest, received_ms);"  \
  "CREATE INDEX recent_uploads_age ON recent_uploads (received_ms);"                              \
  "CREATE TABLE figure_groups (id " ID ", model_key " TEXT " NOT NULL, kind " INT " NOT NULL,"    \
  " version " TEXT " NOT NULL, split_text " BYTES " NOT NULL, split_number " INT " NOT NULL,"     \
  " counted " INT " NOT NULL, held " INT " NOT NULL, best " REAL " NOT NULL,"                     \
  " best_id " INT " NOT NULL, changes " INT " NOT NULL, figures_at " INT " NOT NULL DEFAULT -1,"  \
  " median " REAL " NOT NULL DEFAULT 0, p10 " REAL " NOT NULL DEFAULT 0,"                         \
  " p90 " REAL " NOT NULL DEFAULT 0);"                                                            \
  "CREATE UNIQUE INDEX figure_groups_key"                                                         \
  " ON figure_groups (kind, version, model_key, split_text, split_number);"                       \
  "CREATE TABLE group_buckets (group_id " INT " NOT NULL, bucket " INT " NOT NULL,"               \
  " n " INT " NOT NULL, PRIMARY KEY (group_id, bucket))" NO_ROWID ";"                             \
  "CREATE TABLE cells (id " ID ", version " TEXT " NOT NULL, model_key " TEXT " NOT NULL,"        \
  " operating_system " BYTES " NOT NULL, compiler " BYTES " NOT NULL,"                            \
  " cpu_threads " INT " NOT NULL, counted " INT " NOT NULL, held " INT " NOT NULL);"              \
  "CREATE UNIQUE INDEX cells_key"                                                                 \
  " ON cells (version, model_key, operating_system, compiler, cpu_threads);"                      \
  "CREATE TABLE cell_buckets (cell_id " INT " NOT NULL, coarse " INT " NOT NULL,"                 \
  " n " INT " NOT NULL, PRIMARY KEY (cell_id, coarse))" NO_ROWID ";"                              \
  "CREATE TABLE cpu_names (version " TEXT " NOT NULL, model_key " TEXT " NOT NULL,"               \
  " name " BYTES " NOT NULL, counted " INT " NOT NULL, held " INT " NOT NULL,"                    \
  " PRIMARY KEY (version, model_key, name))" NO_ROWID ";"                                         \
  "CREATE TABLE facets (version " TEXT " NOT NULL, kind " INT " NOT NULL,"                        \
  " split_text " BYTES " NOT NULL, split_number " INT " NOT NULL, counted " INT " NOT NULL,"      \
  " PRIMARY KEY (version, kind, split_text, split_number))" NO_ROWID
constexpr const char* kSqliteFigures =
    SV_FIGURE_TABLES("INTEGER PRIMARY KEY", "TEXT", "TEXT", "INTEGER", "REAL", " WITHOUT ROWID");
constexpr const char* kPostgresqlFigures = SV_FIGURE_TABLES(
    "BIGSERIAL PRIMARY KEY", "TEXT", "BYTEA", "BIGINT", "DOUBLE PRECISION", "");

bool build_figures_step(const Store* store, DbConnection* conn) {
  for (std::size_t i = 0; i < kResultIndexCount; ++i) {
    const std::string sql = create_index_sql(kResultIndexes[i]);
    if (!store->backend->exec(conn, sql.c_str())) return false;
  }
  return build_figures_from_rows(store, conn);
}

}  // namespace

const char* const kSqliteInsertTrigger = SV_SQLITE_INSERT_TRIGGER;

const SchemaStep kSchemaSteps[] = {
    {1,
     "CREATE TABLE results ("
     " id INTEGER PRIMARY KEY,"
     " cpu TEXT NOT NULL,"
     " model_key TEXT NOT NULL,"
     " cpu_cores INTEGER NOT NULL,"
     " cpu_threads INTEGER NOT NULL,"
     " memory_mb INTEGER NOT NULL,"
     " operating_system TEXT NOT NULL,"
     " compiler TEXT NOT NULL,"
     " sarvolin_version TEXT NOT NULL,"
     " score REAL NOT NULL,"
     " duration_ms INTEGER NOT NULL,"
     " received_ms INTEGER NOT NULL,"
     " held INTEGER NOT NULL DEFAULT 0,"
     " held_reason TEXT NOT NULL DEFAULT '',"
     " address_hash TEXT,"
     " body_digest TEXT NOT NULL,"
     " token_hash TEXT NOT NULL)",
     "CREATE TABLE results ("
     " id BIGINT PRIMARY KEY,"
     " cpu BYTEA NOT NULL,"
     " model_key TEXT NOT NULL,"
     " cpu_cores BIGINT NOT NULL,"
     " cpu_threads BIGINT NOT NULL,"
     " memory_mb BIGINT NOT NULL,"
     " operating_system BYTEA NOT NULL,"
     " compiler BYTEA NOT NULL,"
     " sarvolin_version TEXT NOT NULL,"
     " score DOUBLE PRECISION NOT NULL,"
     " duration_ms BIGINT NOT NULL,"
     " received_ms BIGINT NOT NULL,"
     " held SMALLINT NOT NULL DEFAULT 0,"
     " held_reason TEXT NOT NULL DEFAULT '',"
     " address_hash TEXT,"
     " body_digest TEXT NOT NULL,"
     " token_hash TEXT NOT NULL)"},
    {2,
     "CREATE INDEX results_newest ON results (received_ms, id);"
     "CREATE INDEX results_shown_newest ON results (held, received_ms, id);"
     "CREATE INDEX results_replay ON results (address_hash, body_digest, received_ms);"
     "CREATE INDEX results_model ON results (model_key, sarvolin_version, held, received_ms, "
     "score);",
     "CREATE INDEX results_newest ON results (received_ms, id);"
     "CREATE INDEX results_shown_newest ON results (held, received_ms, id);"
     "CREATE INDEX results_replay ON results (address_hash, body_digest, received_ms);"
     "CREATE INDEX results_model ON results (model_key, sarvolin_version, held, received_ms, "
     "score);"},
    {3, "CREATE INDEX results_address_due ON results (received_ms) WHERE address_hash IS NOT NULL",
     "CREATE INDEX results_address_due ON results (received_ms) WHERE address_hash IS NOT NULL"},
    {4, kSqliteChangeLog, kPostgresqlChangeLog},
    {5, kSqliteFigures, kPostgresqlFigures, build_figures_step},
    // Step 6: the removals of the last day, which a removal whose reply was
    // lost finds when it is sent again; and each recent upload's removal
    // token, sealed (upload_seal.h), for a replay of its body.
    {6,
     "CREATE TABLE removed_results (id INTEGER PRIMARY KEY, token_hash TEXT NOT NULL,"
     " removed_ms INTEGER NOT NULL);"
     "CREATE INDEX removed_results_age ON removed_results (removed_ms);"
     "ALTER TABLE recent_uploads ADD COLUMN sealed_token TEXT NOT NULL DEFAULT '';",
     "CREATE TABLE removed_results (id BIGINT PRIMARY KEY, token_hash TEXT NOT NULL,"
     " removed_ms BIGINT NOT NULL);"
     "CREATE INDEX removed_results_age ON removed_results (removed_ms);"
     "ALTER TABLE recent_uploads ADD COLUMN sealed_token TEXT NOT NULL DEFAULT '';"},
#ifdef SARVOLIN_MADE_UP_COLUMN
    // The column test's build only: its made-up column (result_columns.cpp).
    {7, "ALTER TABLE results ADD COLUMN made_up TEXT NOT NULL DEFAULT ''",
     "ALTER TABLE results ADD COLUMN made_up TEXT NOT NULL DEFAULT ''"},
#endif
};
const int kSchemaStepCount = sizeof kSchemaSteps / sizeof kSchemaSteps[0];


// The results' indexes besides the key, as the pages, the API and the
// writer read them. Every index that ends in the id serves keyset pages
// (a cursor of the last row's key and id), and new rows, whose ids and
// arrival times grow, append to those ordered by arrival.
const ResultIndex kResultIndexes[] = {
    // The newest results, all or shown: the listing.
    {"results_newest", "(received_ms, id)"},
    // The address purge: only the rows that still have a hash, so that a
    // purge reads the rows it forgets and never again the ones it already has.
    {"results_address_due", "(received_ms) WHERE address_hash IS NOT NULL"},
    // A model's results by score, arrival, threads and memory: the model
    // page's orders, the writer's peers and held rows, and the walks of one
    // bucket's rows that a model's exact figures take. The split columns
    // after the id (which orders nothing more: it is unique) let the walks
    // of a model's splits read the index alone, not a table row each.
    {"results_model_score",
     "(model_key, sarvolin_version, held, score, id, operating_system, compiler, cpu_threads,"
     " memory_mb)"},
    // The score after the id lets the writer read a model's newest peers
    // from the index alone.
    {"results_model_arrival", "(model_key, sarvolin_version, held, received_ms, id, score)"},
    {"results_model_threads", "(model_key, sarvolin_version, held, cpu_threads, id)"},
    {"results_model_memory", "(model_key, sarvolin_version, held, memory_mb, id)"},
    // A version's counted scores: its exact figures and every result's
    // place among all.
    {"results_version_score", "(sarvolin_version, score, id) WHERE held = 0"},
    // A version's held results, newest first: the held page, which shows
    // the operator's (held 2) beside the rule's; a read takes it with the
    // same `held <> 0`.
    {"results_version_held", "(sarvolin_version, received_ms, id) WHERE held <> 0"},
};
const std::size_t kResultIndexCount = sizeof kResultIndexes / sizeof kResultIndexes[0];

std::string create_index_sql(const ResultIndex& index) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON results " + index.columns;
}
