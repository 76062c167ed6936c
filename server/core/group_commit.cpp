// The writer thread of group commit and the inserters' side of it.

#include "group_commit.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "figures.h"

namespace {

// One transaction holds at most this many inserts, so that one batch never
// holds the write lock for long and its waiters hear back promptly.
constexpr std::size_t kMaxBatch = 512;
constexpr auto kHousekeepingInterval = std::chrono::seconds(5);

// Callbacks run on the writer thread with no lock held and before the waiting inserters wake, so a
// slow `done` delays them and the next batch.
void finish(InsertBatch* batch) {
  for (const PendingInsert& p : batch->items)
    if (p.done != nullptr) p.done(p.context, p.status);
  {
    // Set under the mutex, so that a waiter which just found it false cannot miss the notice, and
    // sees the statuses written before it.
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->done = true;
  }
  batch->finished.notify_all();
}

void writer_loop(GroupCommit* gc) {
  // Named so that the writer's time shows apart in top -H and /proc.
  pthread_setname_np(pthread_self(), "sv-writer");
  auto last_chores = std::chrono::steady_clock::now();
  for (;;) {
    std::shared_ptr<InsertBatch> batch;
    {
      std::unique_lock<std::mutex> lock(gc->mutex);
      // Wakes for work, for a stop, or after five quiet seconds without a batch, when only the
      // chores can be due.
      gc->queued.wait_for(lock, kHousekeepingInterval,
                          [gc] { return gc->stopping || !gc->open.empty(); });
      // Leaves only once the queue is empty, so inserts queued before the stop are still run and
      // their inserters told.
      if (gc->open.empty() && gc->stopping) return;
      if (!gc->open.empty()) {
        // Inserters join only batches still in `open`, so taking this one out under the lock
        // freezes its items; the pointers collected below would dangle if the vector could still
        // grow.
        batch = gc->open.front();
        gc->open.pop_front();
      }
    }
    if (batch != nullptr) {
      std::vector<PendingInsert*> items;
      items.reserve(batch->items.size());
      for (PendingInsert& p : batch->items) items.push_back(&p);
      const auto began = std::chrono::steady_clock::now();
      gc->write_batch(gc->store, items);
      StoreFigures& figures = store_figures();
      observe(&figures.batch_rows, static_cast<double>(items.size()));
      observe(&figures.commit_seconds,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      finish(batch.get());
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after batches as well as after quiet waits, so steady load cannot starve the chores.
    if (now - last_chores >= kHousekeepingInterval) {
      gc->housekeep(gc->store);
      last_chores = now;
    }
  }
}

// The batch `item` joined, or nullptr when the writer takes no more.
std::shared_ptr<InsertBatch> queue_insert(GroupCommit* gc, const PendingInsert& item,
                                          std::size_t* index) {
  std::shared_ptr<InsertBatch> batch;
  {
    std::lock_guard<std::mutex> lock(gc->mutex);
    if (gc->stopping || !gc->running) return nullptr;
    // Only the last batch takes items: with 512 waiting in it, the next insert opens another.
    if (gc->open.empty() || gc->open.back()->items.size() >= kMaxBatch)
      gc->open.push_back(std::make_shared<InsertBatch>());
    batch = gc->open.back();
    *index = batch->items.size();
    batch->items.push_back(item);
  }
  gc->queued.notify_one();
  return batch;
}

// The outcome of an insert the writer does not take.
StoreStatus not_taken() { return {StoreCode::failed, "the store takes no more inserts"}; }

}  // namespace

bool start_group_commit(GroupCommit* gc, Store* store, WriteBatch write_batch,
                        Housekeep housekeep) {
  gc->store = store;
  gc->write_batch = write_batch;
  gc->housekeep = housekeep;
  try {
    // The thread may read the store and both functions at once, so they are set before it starts.
    gc->writer = std::thread(writer_loop, gc);
  } catch (const std::system_error&) {
    return false;
  }
  gc->running = true;
  return true;
}

// `result` is kept as a pointer, so it must outlive the call until `done` runs: on the writer
// thread, or on the caller's own when the insert is refused.
void insert_in_group_later(GroupCommit* gc, const NewResult* result, int64_t replay_window_ms,
                           InsertDone done, void* context) {
  PendingInsert item;
  item.result = result;
  item.replay_window_ms = replay_window_ms;
  item.done = done;
  item.context = context;
  std::size_t index = 0;
  if (queue_insert(gc, item, &index) == nullptr) done(context, not_taken());
}

// Must not be called on the writer thread, for instance from a `done`: it would wait for a batch
// only that thread can finish.
StoreStatus insert_in_group(GroupCommit* gc, const NewResult& result, int64_t replay_window_ms) {
  PendingInsert item;
  item.result = &result;
  item.replay_window_ms = replay_window_ms;
  // An index rather than a pointer, since later inserts may move the vector's items.
  std::size_t index = 0;
  const std::shared_ptr<InsertBatch> batch = queue_insert(gc, item, &index);
  if (batch == nullptr) return not_taken();
  std::unique_lock<std::mutex> lock(batch->mutex);
  batch->finished.wait(lock, [&batch] { return batch->done; });
  return batch->items[index].status;
}

void stop_group_commit(GroupCommit* gc) {
  if (!gc->running) return;
  {
    std::lock_guard<std::mutex> lock(gc->mutex);
    gc->stopping = true;
  }
  gc->queued.notify_one();
  gc->writer.join();
  gc->running = false;
}
