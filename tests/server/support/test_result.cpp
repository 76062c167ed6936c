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
  r.body_digest = sha256_hex("body " + number);
  r.token_hash = sha256_hex("token " + number);
  r.received_ms = received_ms;
  return r;
}
