// The operator's changes to stored results, by id and without the delete
// token, made from a command beside the running servers: remove a result,
// hold it back from the figures, release it, list what one address
// uploaded, and (SQLite) copy the database while it is in use. Each change
// is one statement in a transaction of its own on a connection of the
// command's; the database's triggers note it in the pages' change log, so
// that every server on the database shows it within its next read of the
// log (a second at most).
//
// A result's `held` column: 0 shown; 1 held by the plausibility rule, which
// the writer releases again once its model's figures make it plausible; 2
// held by the operator, which only the operator releases.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

inline constexpr int kHeldByOperator = 2;
// The reason a result held by the operator shows when none is given.
inline constexpr const char* kOperatorHoldReason = "Held back by the site's operator.";

struct OperatorStore;

// Opens `target` (read_database_target's forms) for the operator's changes;
// nullptr with a one-line `error` (without the target's password) when it
// cannot be opened or its schema is not this program's.
OperatorStore* open_operator_store(const std::string& target, std::string* error);
void close_operator_store(OperatorStore* store);

// ok, or not_found when no result has `id`.
StoreStatus operator_remove(OperatorStore* store, uint64_t id);
StoreStatus operator_hold(OperatorStore* store, uint64_t id, const std::string& reason);
// ok when the result is shown now; not_found when there is none. `was_held`
// says whether it was held before.
StoreStatus operator_release(OperatorStore* store, uint64_t id, bool* was_held);

// The results whose address hash begins with `hash_prefix` (lower-case
// hex, 16 to 64 digits), oldest first. Hashes are forgotten after the kept days, so
// older uploads are not found.
StoreStatus operator_uploads_from(OperatorStore* store, const std::string& hash_prefix,
                                  std::vector<StoredResult>* out);

// Copies the SQLite database `target` whole into the new file `copy`, from
// one snapshot, while servers go on writing (WAL readers never wait for a
// writer). failed, with the cause, when `copy` exists already or cannot be
// written; `results` gets the count of results copied.
StoreStatus backup_sqlite(const std::string& target, const std::string& copy, int64_t* results);
