// The connection deadlines and the token bucket, on clock readings given
// by the test.

#include "connection_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Deadlines, TheNearerOfTheRequestAndIdleLimitsBounds) {
  // The first value is the request limit, counted from acceptance; the idle limit of 5000 counts
  // from the last progress.
  const ConnectionLimits limits{8000, 5000, 5000};
  struct Case {
    int64_t accepted, last_progress, now;
    int budget;
    const char* what;
  };
  // The budget is the smaller of the two times left, and never below 0. Accepted at 1000 with
  // progress at 5000, at 6000 there are 9000 - 6000 = 3000 ms left for the request and 4000 for
  // idling, so 3000.
  const Case cases[] = {
      {1000, 1000, 1000, 5000, "just accepted: the idle limit is nearer"},
      {1000, 1000, 5999, 1, "one millisecond of idling left"},
      {1000, 1000, 6000, 0, "silent for the idle limit: cut off"},
      {1000, 5000, 6000, 3000, "bytes keep coming: the request limit is nearer"},
      {1000, 8999, 9000, 0, "a byte just now, yet at the request limit"},
      {1000, 8500, 8990, 10, "10 ms before the request limit"},
      {1000, 9500, 9600, 0, "past the request limit even though active"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wait_budget_ms(limits, c.accepted, c.last_progress, c.now), c.budget) << c.what;
}

// A client that sends one byte a second refreshes the idle limit each time
// and is still cut off at the request limit.
TEST(Deadlines, ATricklingClientIsCutOffAtTheRequestLimit) {
  const ConnectionLimits limits{8000, 5000, 5000};
  int64_t now = 0;
  int64_t last = 0;
  // Each round resets the idle time, so only the request limit can end the loop: at 7000 there are
  // 1000 ms left, at 8000 none.
  while (wait_budget_ms(limits, 0, last, now) > 0) {
    now += 1000;
    last = now;
  }
  EXPECT_EQ(now, limits.request_ms);
}

TEST(FileLimit, TheConnectionCapFitsIt) {
  struct Case {
    int64_t wanted;
    uint64_t limit;
    int64_t cap;
  };
  // The cap is the wanted count or the limit less the reserved descriptors, whichever is smaller,
  // but at least 1. Even a limit of 16 leaves one connection.
  const Case cases[] = {
      {10000, 1048576, 10000},
      {10000, 10000 + kReservedDescriptors, 10000},
      {10000, 4096, 4096 - static_cast<int64_t>(kReservedDescriptors)},
      {100, kReservedDescriptors + 1, 1},
      {100, 16, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connections_within(c.wanted, c.limit), c.cap) << c.wanted << " in " << c.limit;
}

TEST(RateLimit, ABucketRefusesExactlyWhenEmpty) {
  Bucket bucket;
  // Rate 3 per minute: three at once, then one every 20 s.
  struct Step {
    int64_t at_ms;
    bool allowed;
    int retry_after;
  };
  // One token returns every 60 / 3 = 20 s, and the wait is rounded up, so 1 ms short at 20999
  // still says 1. Refused calls do not delay the refill. The 120 s up to 141000 would earn six
  // tokens, but the bucket holds only three.
  const Step steps[] = {
      {1000, true, 0},   {1000, true, 0},   {1000, true, 0},
      {1000, false, 20}, {11000, false, 10}, {20999, false, 1},
      {21000, true, 0},  {21000, false, 20}, {141000, true, 0},
      {141000, true, 0}, {141000, true, 0},  {141000, false, 20},
  };
  for (const Step& s : steps) {
    const RateDecision d = take_token(&bucket, 3, s.at_ms);
    EXPECT_EQ(d.allowed, s.allowed) << "at " << s.at_ms;
    EXPECT_EQ(d.retry_after_s, s.retry_after) << "at " << s.at_ms;
  }
}

TEST(RateLimit, AddressesHaveTheirOwnBucketsAndFullOnesAreForgotten) {
  RateLimiter limiter;
  limiter.rate_per_minute = 1;
  EXPECT_TRUE(rate_check(&limiter, "a", 0).allowed);
  EXPECT_FALSE(rate_check(&limiter, "a", 100).allowed);
  EXPECT_TRUE(rate_check(&limiter, "b", 100).allowed);
  rate_forget_full(&limiter, 30000);
  EXPECT_EQ(limiter.buckets.size(), 2u);  // both still refilling
  // At one token a minute, "a" is full again at 60000 and "b", emptied at 100, at 60100. Dropping
  // a full bucket loses nothing, because a new one starts full.
  rate_forget_full(&limiter, 60100);
  EXPECT_EQ(limiter.buckets.size(), 0u);
  EXPECT_TRUE(rate_check(&limiter, "a", 60100).allowed);
}

}  // namespace
