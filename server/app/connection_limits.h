// The time limits on one connection and the per-address rate limit, as
// pure functions of the clock readings they are given, so that their rules
// are checked without waiting.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// Every connection lives under two limits while the server waits for the
// client: the whole request (TLS handshake, head and body) must have arrived
// within `request_ms` of the accept, however the bytes trickle, and the
// client may never be silent for longer than `idle_ms`. Once it is whole,
// the client has its answer within `handling_ms`, whatever the handler or
// the store does meanwhile: past it the server answers 503 itself (the
// benchmark client gives up on an upload after 15 s). Writing the answer
// has `answer_ms` of its own.
struct ConnectionLimits {
  int64_t request_ms = 8000;
  int64_t idle_ms = 5000;
  int64_t handling_ms = 10000;
  int64_t answer_ms = 5000;
};

// Descriptors the server keeps for itself besides its connections: the
// listener, the loops' own, database files and connections, the pages'
// readers, the key file.
inline constexpr uint64_t kReservedDescriptors = 256;

// The connection cap that fits a process allowed `descriptor_limit` open
// files: `wanted` when it fits beside the reserve, else what the limit
// leaves (at least 1).
int64_t connections_within(int64_t wanted, uint64_t descriptor_limit);

// How long the next wait for the client's bytes may last: the nearer of
// the request deadline and the idle deadline, 0 once either has passed.
// `last_progress_ms` is when a byte last arrived (the accept at first).
int wait_budget_ms(const ConnectionLimits& limits, int64_t accepted_ms, int64_t last_progress_ms,
                   int64_t now_ms);

// A token bucket: `rate_per_minute` tokens at most, refilled continuously.
// Counted in whole units (one token is kUnitsPerToken of them, and each
// millisecond adds rate_per_minute units) so that refills add up exactly.
inline constexpr int64_t kUnitsPerToken = 60000;
struct Bucket {
  int64_t units = 0;
  int64_t updated_ms = 0;
  bool touched = false;  // a new bucket starts full
};

struct RateDecision {
  bool allowed = false;
  int retry_after_s = 0;  // whole seconds until a token is back, when refused
};

// Takes one token from `bucket` at `now_ms` if there is one.
RateDecision take_token(Bucket* bucket, int64_t rate_per_minute, int64_t now_ms);

// True when a bucket last touched at `updated_ms` would be full again, so
// forgetting it changes nothing.
bool bucket_is_full(const Bucket& bucket, int64_t rate_per_minute, int64_t now_ms);

// One bucket per client address (kept only as the keyed hash).
// Many addresses in a short time (a flood from changing addresses) make
// the check forget the full buckets itself, at most once a second, rather
// than wait for the next periodic sweep.
inline constexpr std::size_t kSweepAboveBuckets = 65536;

struct RateLimiter {
  int64_t rate_per_minute = 10;
  std::mutex mutex;
  std::unordered_map<std::string, Bucket> buckets;
  int64_t last_sweep_ms = 0;
};

RateDecision rate_check(RateLimiter* limiter, const std::string& address_hash, int64_t now_ms);
// Drops the buckets that have filled up again; run now and then.
void rate_forget_full(RateLimiter* limiter, int64_t now_ms);
