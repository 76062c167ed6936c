// Connection deadlines and the token buckets.

#include "connection_limits.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int64_t kMsPerSecond = 1000;

// Each elapsed millisecond adds rate_per_minute units, so no fraction is lost: at 10 a minute the
// capacity is 600000 units and a token returns every 6000 ms.
void refill(Bucket* bucket, int64_t rate_per_minute, int64_t now_ms) {
  const int64_t capacity = rate_per_minute * kUnitsPerToken;
  if (!bucket->touched) {
    bucket->units = capacity;
    bucket->touched = true;
    bucket->updated_ms = now_ms;
  } else if (now_ms > bucket->updated_ms) {
    const int64_t elapsed = now_ms - bucket->updated_ms;
    // Past a full minute the bucket is full whatever it held.
    bucket->units = elapsed >= kUnitsPerToken
                        ? capacity
                        : std::min(capacity, bucket->units + elapsed * rate_per_minute);
  }
  // A reading older than the last one adds nothing and never moves updated_ms back, so the same
  // time is not credited twice.
  bucket->updated_ms = std::max(bucket->updated_ms, now_ms);
}

}  // namespace

int64_t connections_within(int64_t wanted, uint64_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors) return 1;
  const uint64_t room = descriptor_limit - kReservedDescriptors;
  // A wanted of zero or less falls through and gets all the room: a limit of 1024 leaves 768.
  if (wanted > 0 && static_cast<uint64_t>(wanted) <= room) return wanted;
  // Capped before the cast, since an unlimited descriptor count would otherwise turn negative.
  return static_cast<int64_t>(std::min<uint64_t>(room, static_cast<uint64_t>(INT64_MAX)));
}

int wait_budget_ms(const ConnectionLimits& limits, int64_t accepted_ms, int64_t last_progress_ms,
                   int64_t now_ms) {
  const int64_t request_end = accepted_ms + limits.request_ms;
  const int64_t idle_end = last_progress_ms + limits.idle_ms;
  const int64_t left = std::min(request_end, idle_end) - now_ms;
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, limits.request_ms));
}

// A refusal takes no units, so retrying early does not postpone the next token. The rate must be
// above zero, as it divides below.
RateDecision take_token(Bucket* bucket, int64_t rate_per_minute, int64_t now_ms) {
  refill(bucket, rate_per_minute, now_ms);
  if (bucket->units >= kUnitsPerToken) {
    bucket->units -= kUnitsPerToken;
    return {true, 0};
  }
  const int64_t missing = kUnitsPerToken - bucket->units;
  // Both divisions round up, so the client is not told to return too soon: 60000 missing at 7 a
  // minute is 8572 ms, hence 9 s.
  const int64_t wait_ms = (missing + rate_per_minute - 1) / rate_per_minute;
  const int64_t seconds = (wait_ms + kMsPerSecond - 1) / kMsPerSecond;
  return {false, static_cast<int>(std::max<int64_t>(1, seconds))};
}

bool bucket_is_full(const Bucket& bucket, int64_t rate_per_minute, int64_t now_ms) {
  // Refilled on a copy, so that asking leaves the real bucket as it was.
  Bucket copy = bucket;
  refill(&copy, rate_per_minute, now_ms);
  return copy.units >= rate_per_minute * kUnitsPerToken;
}

namespace {

// The caller holds the mutex, which is not recursive.
void forget_full_locked(RateLimiter* limiter, int64_t now_ms) {
  std::erase_if(limiter->buckets, [&](const auto& entry) {
    return bucket_is_full(entry.second, limiter->rate_per_minute, now_ms);
  });
  limiter->last_sweep_ms = now_ms;
}

}  // namespace

RateDecision rate_check(RateLimiter* limiter, const std::string& address_hash, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(limiter->mutex);
  if (limiter->buckets.size() > kSweepAboveBuckets && now_ms - limiter->last_sweep_ms >= kMsPerSecond)
    forget_full_locked(limiter, now_ms);
  // An unknown address gets a new, untouched bucket here, which refill then fills.
  return take_token(&limiter->buckets[address_hash], limiter->rate_per_minute, now_ms);
}

void rate_forget_full(RateLimiter* limiter, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(limiter->mutex);
  forget_full_locked(limiter, now_ms);
}
