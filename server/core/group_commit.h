// Group commit: inserts queue from many threads at once, one writer thread
// runs all the inserts queued meanwhile in one transaction, and each hears
// its own outcome once that transaction's commit returned. The server's
// event loops hand their uploads over with insert_later and go on, told
// the outcome through its callback; a caller of insert waits for it. A
// durable commit costs milliseconds (an fsync), so sharing it among every
// insert that arrived during the previous one is what lets the rate grow
// with the number of clients. Both database backends use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store.h"

struct PendingInsert {
  const NewResult* result = nullptr;
  int64_t replay_window_ms = 0;
  StoreStatus status = {StoreCode::failed, {}};  // the writer sets it
  InsertDone done = nullptr;  // set: nobody waits, `done` hears the outcome
  void* context = nullptr;
};

// The inserts of one transaction, in arrival order. Its waiting inserters
// wait on its own signal, so that one notice per batch wakes exactly them
// and none of those already queued for the next; the others hear through
// their `done`.
struct InsertBatch {
  std::vector<PendingInsert> items;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// Runs `batch` in one transaction (or, after a fault, as the store sees
// fit) and sets each item's status.
using WriteBatch = void (*)(Store* store, const std::vector<PendingInsert*>& batch);
// The writer's chores between batches, at most every few seconds.
using Housekeep = void (*)(Store* store);

struct GroupCommit {
  std::mutex mutex;
  std::condition_variable queued;  // the writer waits for work
  std::deque<std::shared_ptr<InsertBatch>> open;
  bool stopping = false;
  bool running = false;
  Store* store = nullptr;
  WriteBatch write_batch = nullptr;
  Housekeep housekeep = nullptr;
  std::thread writer;
};

// Starts the writer thread; false if it could not be started.
bool start_group_commit(GroupCommit* gc, Store* store, WriteBatch write_batch, Housekeep housekeep);
// Queues one insert and waits for the commit that holds it.
StoreStatus insert_in_group(GroupCommit* gc, const NewResult& result, int64_t replay_window_ms);
// Queues one insert and returns; `done` is called with its outcome once the
// commit that holds it returned (at once, failed, when the writer stops
// or never started).
void insert_in_group_later(GroupCommit* gc, const NewResult* result, int64_t replay_window_ms,
                           InsertDone done, void* context);
// Runs what is queued, then stops the writer thread.
void stop_group_commit(GroupCommit* gc);
