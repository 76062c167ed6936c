// Group commit: many request threads insert at once, one writer thread runs
// all the inserts queued meanwhile in one transaction, and each inserter
// wakes with its own outcome once that transaction's commit returned. A
// durable commit costs milliseconds (an fsync), so sharing it among every
// insert that arrived during the previous one is what lets the rate grow
// with the number of clients. Both database backends use it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "store.h"

struct PendingInsert {
  const NewResult* result = nullptr;
  int64_t replay_window_ms = 0;
  InsertStatus status = InsertStatus::failed;
  bool done = false;
  std::condition_variable wake;  // only this inserter waits on it
};

// Runs `batch` in one transaction and sets each item's status (stored,
// duplicate, or failed for an item whose own statements failed). Returns
// false when the transaction did not commit: then every item failed, and
// the caller sets them so.
using WriteBatch = bool (*)(void* backend, const std::vector<PendingInsert*>& batch);

struct GroupCommit {
  std::mutex mutex;
  std::condition_variable queued;  // the writer waits for work
  std::vector<PendingInsert*> queue;
  bool stopping = false;
  bool running = false;
  WriteBatch write_batch = nullptr;
  void* backend = nullptr;
  std::thread writer;
};

// Starts the writer thread; false if it could not be started.
bool start_group_commit(GroupCommit* gc, WriteBatch write_batch, void* backend);
// Queues one insert and waits for the commit that holds it.
InsertStatus insert_in_group(GroupCommit* gc, const NewResult& result, int64_t replay_window_ms);
// Runs what is queued, then stops the writer thread.
void stop_group_commit(GroupCommit* gc);
