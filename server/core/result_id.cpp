/*
 * Packs a clamped arrival time above random bits in one 64-bit id, and shifts the time back out.
 */
#include "result_id.h"

namespace {

constexpr int kTimeBits = 63 - kIdRandomBits;
constexpr uint64_t kRandomMask = (uint64_t{1} << kIdRandomBits) - 1;
constexpr int64_t kLatestMs = (int64_t{1} << kTimeBits) - 1;

}  // namespace

uint64_t time_ordered_id(int64_t received_ms, uint64_t random) {
  // A negative time would otherwise set the top bit and one past kLatestMs would overflow it.
  const int64_t ms = received_ms < 0 ? 0 : received_ms > kLatestMs ? kLatestMs : received_ms;
  return static_cast<uint64_t>(ms) << kIdRandomBits | (random & kRandomMask);
}

int64_t id_arrival_ms(uint64_t id) { return static_cast<int64_t>(id >> kIdRandomBits); }
