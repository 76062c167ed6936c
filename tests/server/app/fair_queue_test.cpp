// The handlers' fair queue: addresses take turns, one address never runs
// more than its share at once, an address's own queue and the whole queue
// are bounded, and an address with nothing left is forgotten.

#include "fair_queue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

// Jobs are told apart by their place in `jobs`; the queue only keeps
// their pointers.
struct Handlers {
  FairQueue queue;
  std::vector<std::max_align_t> jobs = std::vector<std::max_align_t>(64);
  std::map<Task*, AddressSlot*> running;
  int pushed = 0;

  Admission push(const std::string& address, bool always = false) {
    Task* job = reinterpret_cast<Task*>(&jobs[static_cast<std::size_t>(pushed++)]);
    return fair_push(&queue, address, job, always);
  }
  // The address of the next job run, "" when none may run.
  std::string pop() {
    AddressSlot* from = nullptr;
    Task* job = fair_pop(&queue, &from);
    if (job == nullptr) return "";
    running[job] = from;
    return from->first;
  }
  // Ends every running job of `address`.
  void end_all(const std::string& address) {
    for (auto at = running.begin(); at != running.end();) {
      if (at->second->first != address) {
        ++at;
        continue;
      }
      fair_done(&queue, at->second);
      at = running.erase(at);
    }
  }
};

FairLimits limits(int running, std::size_t queued, std::size_t total) {
  FairLimits l;
  l.running_per_address = running;
  l.queued_per_address = queued;
  l.queued_total = total;
  return l;
}

TEST(FairQueue, AddressesTakeTurnsAndNoneRunsMoreThanItsShare) {
  Handlers run;
  run.queue.limits = limits(2, 16, 64);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(run.push("a"), Admission::queued);
  ASSERT_EQ(run.push("b"), Admission::queued);
  ASSERT_EQ(run.push("c"), Admission::queued);
  // b and c wait behind one job of a, not behind all six; a runs two at
  // most, however many handlers are free.
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.pop(), "b");
  EXPECT_EQ(run.pop(), "c");
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.pop(), "");
  // A job of a ends: one more of a runs, and a new address still gets its
  // turn before a's next.
  run.end_all("a");
  ASSERT_EQ(run.push("d"), Admission::queued);
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.pop(), "d");
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.pop(), "");
}

TEST(FairQueue, AFullQueueRefusesAtOnceAndAPieceIsAlwaysTaken) {
  struct Case {
    const char* what;
    FairLimits limits;
    std::vector<std::string> addresses;  // pushed in turn; the last is refused
    Admission refusal;
  } cases[] = {
      // Two may run, three more wait: the sixth is refused.
      {"one address", limits(2, 3, 64), {"a", "a", "a", "a", "a", "a"}, Admission::address_full},
      {"every address", limits(2, 8, 4), {"a", "b", "c", "d", "e"}, Admission::queue_full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Handlers run;
    run.queue.limits = c.limits;
    for (std::size_t i = 0; i + 1 < c.addresses.size(); ++i)
      ASSERT_EQ(run.push(c.addresses[i]), Admission::queued) << i;
    EXPECT_EQ(run.push(c.addresses.back()), c.refusal);
    EXPECT_EQ(run.push(c.addresses.back(), true), Admission::queued);
  }
  // Running jobs free their address's room to wait: two run, three wait,
  // and a sixth fits only once one of them has ended.
  Handlers run;
  run.queue.limits = limits(2, 3, 64);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(run.push("a"), Admission::queued);
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.push("a"), Admission::address_full);
  run.end_all("a");
  EXPECT_EQ(run.push("a"), Admission::queued);
}

TEST(FairQueue, AnAddressWithNothingLeftIsForgotten) {
  Handlers run;
  run.queue.limits = limits(1, 1, 64);
  ASSERT_EQ(run.push("a"), Admission::queued);
  ASSERT_EQ(run.push("a"), Admission::queued);
  ASSERT_EQ(run.push("a"), Admission::address_full);
  EXPECT_EQ(run.pop(), "a");
  EXPECT_EQ(run.pop(), "");
  EXPECT_EQ(run.queue.addresses.size(), 1u);
  run.end_all("a");
  EXPECT_EQ(run.pop(), "a");
  run.end_all("a");
  EXPECT_TRUE(run.queue.addresses.empty());
  EXPECT_TRUE(run.queue.turns.empty());
  EXPECT_EQ(run.queue.waiting, 0u);
  // A refused job is not counted: once the running one ends, nothing is
  // left of the address.
  run.queue.limits = limits(1, 0, 64);
  ASSERT_EQ(run.push("b"), Admission::queued);
  EXPECT_EQ(run.pop(), "b");
  EXPECT_EQ(run.push("b"), Admission::address_full);
  run.end_all("b");
  EXPECT_TRUE(run.queue.addresses.empty());
}

}  // namespace
