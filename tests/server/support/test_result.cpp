// The one builder of stored results for tests and benchmarks.
#include "test_result.h"

#include <string>

#include "cpu_model.h"
#include "digest.h"

namespace {

// The address is hashed as the server hashes it, under a key of the tests'.
constexpr const char* kAddressKey = "test key";
constexpr const char* kAddress = "192.0.2.1";

}  // namespace

NewResult test_result(uint64_t id, int64_t received_ms, double score, std::string_view cpu) {
  const std::string number = std::to_string(id);
  NewResult r;
  r.id = id;
  r.submission = {std::string(cpu), 4, 8, 16000, "Debian GNU/Linux 12 (bookworm)", "GCC 12.2.0",
                  "0.1.2", score, 61234};
  r.model_key = model_key(cpu);
  r.address_hash = hmac_sha256_hex(kAddressKey, kAddress);
  // The prefixes keep the body digest and the token hash of one id different from each other.
  r.body_digest = sha256_hex("body " + number);
  r.token_hash = sha256_hex("token " + number);
  r.received_ms = received_ms;
  return r;
}

std::string seed_rows_sql(Backend backend, int64_t first_id, int64_t count, int64_t first_ms,
                          const std::string& hash_prefix) {
  const bool sqlite = backend == Backend::sqlite;
  // PostgreSQL needs the cast to turn these text literals into bytea; SQLite has no such cast
  // syntax.
  const std::string bytes = sqlite ? "" : "::bytea";
  // `i` counts from 0 in each call, not from `first_id`, so two calls with the same prefix repeat
  // the same hashes.
  const std::string hash = hash_prefix.empty() ? "NULL" : "'" + hash_prefix + "' || i";
  // The values must stay in the order of the column list below. With first_id 100, the row i = 2
  // gets id 102 and digest102.
  const std::string select =
      " SELECT " + std::to_string(first_id) + " + i, 'Chip'" + bytes + ", 'chip', 4, 8, 16000, 'Linux'" +
      bytes + ", 'GCC'" + bytes + ", '0.1.2', 1000, 61234, " + std::to_string(first_ms) +
      " + i, 0, '', " + hash + ", 'digest' || (" + std::to_string(first_id) + " + i), 'token'";
  const std::string insert =
      "INSERT INTO results (id, cpu, model_key, cpu_cores, cpu_threads, memory_mb,"
      " operating_system, compiler, sarvolin_version, score, duration_ms, received_ms,"
      " held, held_reason, address_hash, body_digest, token_hash)";
  // The recursion's first SELECT gives row 0 unconditionally, so without this a count of 0 would
  // still insert one row into SQLite.
  if (count <= 0) return "SELECT 1";
  if (sqlite)
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count - 1) + ") " + insert + select + " FROM n";
  // Both ends are inclusive, so a count of 3 runs i over 0, 1, 2.
  return insert + select + " FROM generate_series(0::bigint, " + std::to_string(count - 1) + ") AS i";
}
