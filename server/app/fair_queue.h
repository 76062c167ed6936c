// The handlers' queue, shared out by client address group (address_group:
// an IPv6 client's /64; behind --trust-proxy the forwarded address's), so
// that no client takes more than its share of the handler threads, nor of
// the store's read connections they hold, whatever it asks for: at most
// `running_per_address` jobs of one address run at once, the rest wait in
// that address's own queue, and the addresses with a job to run take turns
// (one job each per turn), so a client with one request waits behind one
// job of each other waiting client, not behind all of another's. An
// address's queue and the whole queue are bounded; a job past either
// bound is refused at once (its request is answered 503), so a flood of
// one address costs that address, not the site.
//
// A plain record and pure functions: the handler pool (handler_pool.h)
// calls them under its mutex. Not safe from several threads by itself.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

struct Task;

struct FairLimits {
  int running_per_address = 4;
  std::size_t queued_per_address = 8;
  std::size_t queued_total = 1024;
};

struct AddressJobs {
  std::deque<Task*> waiting;
  int running = 0;
  bool has_turn = false;  // in FairQueue::turns
};

using AddressSlot = std::pair<const std::string, AddressJobs>;

struct FairQueue {
  FairLimits limits;
  // Only addresses with a job waiting or running have an entry.
  std::unordered_map<std::string, AddressJobs> addresses;
  // The addresses with a job waiting and room to run it, in turn order.
  std::deque<AddressSlot*> turns;
  std::size_t waiting = 0;  // jobs of every address
};

enum class Admission {
  queued,
  address_full,  // the address's own queue is full
  queue_full,    // the whole queue is full
};

// Queues `job` under `address`. With `always` the bounds are not applied:
// for the next piece of an answer already under way, which one connection
// asks for one at a time, so that its number is bounded by the
// connections; it still runs only in its address's turn.
Admission fair_push(FairQueue* queue, const std::string& address, Task* job, bool always);

// The next job to run, or nullptr when no address with a job waiting has
// room to run one. The job counts as running under `*from` until
// fair_done(from).
Task* fair_pop(FairQueue* queue, AddressSlot** from);

// A job fair_pop gave has ended.
void fair_done(FairQueue* queue, AddressSlot* from);
