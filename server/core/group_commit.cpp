// The writer thread of group commit and the inserters' side of it.

#include "group_commit.h"

#include <system_error>

namespace {

// One transaction holds at most this many inserts, so that one batch never
// holds the write lock for long and its waiters hear back promptly.
constexpr std::size_t kMaxBatch = 512;

void writer_loop(GroupCommit* gc) {
  std::vector<PendingInsert*> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(gc->mutex);
      gc->queued.wait(lock, [gc] { return gc->stopping || !gc->queue.empty(); });
      if (gc->queue.empty()) return;  // stopping, and nothing is left
      const std::size_t count = std::min(gc->queue.size(), kMaxBatch);
      batch.assign(gc->queue.begin(), gc->queue.begin() + static_cast<std::ptrdiff_t>(count));
      gc->queue.erase(gc->queue.begin(), gc->queue.begin() + static_cast<std::ptrdiff_t>(count));
    }
    const bool committed = gc->write_batch(gc->backend, batch);
    // Each inserter is woken alone: one broadcast would also wake those
    // still queued for the next batch. The notice is sent under the lock,
    // because an inserter that sees `done` returns and its record is gone.
    std::lock_guard<std::mutex> lock(gc->mutex);
    for (PendingInsert* p : batch) {
      if (!committed) p->status = InsertStatus::failed;
      p->done = true;
      p->wake.notify_one();
    }
  }
}

}  // namespace

bool start_group_commit(GroupCommit* gc, WriteBatch write_batch, void* backend) {
  gc->write_batch = write_batch;
  gc->backend = backend;
  try {
    gc->writer = std::thread(writer_loop, gc);
  } catch (const std::system_error&) {
    return false;
  }
  gc->running = true;
  return true;
}

InsertStatus insert_in_group(GroupCommit* gc, const NewResult& result, int64_t replay_window_ms) {
  PendingInsert pending;
  pending.result = &result;
  pending.replay_window_ms = replay_window_ms;
  std::unique_lock<std::mutex> lock(gc->mutex);
  if (gc->stopping || !gc->running) return InsertStatus::failed;
  gc->queue.push_back(&pending);
  gc->queued.notify_one();
  pending.wake.wait(lock, [&pending] { return pending.done; });
  return pending.status;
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
