// The read side of the database: each backend fills a SourceOps row, like
// the store's table. A source opens its own connection to the target the
// store migrated (its schema has the pages' change log: a table
// pages_changes of (seq, id) that triggers on results fill with the id of
// every inserted, removed or re-judged result, and that the store prunes),
// reads every result once and then only the results named by new
// change-log entries.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "submission.h"

struct Source;

struct Change {
  int64_t seq = 0;
  uint64_t id = 0;
};

struct SourceOps {
  const char* name;
  // True when change-log entries become visible in seq order (one writer at
  // a time); false when a later seq may commit before an earlier one.
  bool ordered_commits;
  Source* (*open)(const std::string& target, std::string* error);
  void (*close)(Source* source);
  // Each read below returns false when the database failed, with its
  // cause in the database's own words, one line, in `error`.
  //
  // Every result into `cache` (cache_append_bulk), from one snapshot that
  // also gives the change log's last seq it includes and, where commits
  // may come out of order, the seqs in (last_seq - window, last_seq] it
  // includes: the entries a reader need not apply again.
  bool (*load_all)(Source* source, Cache* cache, int64_t window, int64_t* last_seq,
                   std::vector<int64_t>* recent, std::string* error);
  // Change-log entries with seq > `after`, ascending, at most `limit`.
  bool (*changes)(Source* source, int64_t after, std::size_t limit, std::vector<Change>* out,
                  std::string* error);
  // One result, read from the columns the pages show; `found` false when
  // it is gone.
  bool (*fetch)(Source* source, uint64_t id, StoredResult* out, bool* found, std::string* error);
  // After a call failed: true when the connection cannot serve the next
  // call as it stands (its link to the database is gone, or it was left
  // inside a transaction), so that `reconnect` is worth a try; false when
  // only the statement failed.
  bool (*lost)(const Source* source);
  // Replaces the connection with a new one to the same target, waiting no
  // longer than the connect timeout the store uses; false when the
  // database cannot be reached yet (the source stays usable: the next
  // call fails at once and may try again).
  bool (*reconnect)(Source* source);
};

extern const SourceOps kSqliteSource;
extern const SourceOps kPostgresSource;

// The backend for `target`: PostgreSQL for postgresql:// and postgres://.
const SourceOps* source_for(const std::string& target);

