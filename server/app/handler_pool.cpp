// The handler threads: the fair queue under one mutex; a thread is woken
// only when one is waiting, and tasks leave through the owning loop's
// queue.

#include "handler_pool.h"

#include <pthread.h>

#include <system_error>

#include "task.h"

namespace {

void handler_thread(HandlerPool* pool) {
  pthread_setname_np(pthread_self(), "sv-handler");
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    AddressSlot* from = nullptr;
    Task* task = nullptr;
    ++pool->idle;
    // A job that waits for its address's room is run by the handler that
    // ends that address's running one, so only a job free to run wakes us.
    pool->work.wait(lock, [&] {
      task = fair_pop(&pool->queue, &from);
      return task != nullptr || (pool->stopping && pool->queue.waiting == 0);
    });
    --pool->idle;
    if (task == nullptr) return;  // stopping, and nothing left
    // The last job of a stop taken: the others waiting for one may end.
    if (pool->stopping && pool->queue.waiting == 0) pool->work.notify_all();
    lock.unlock();
    run_task(pool->app, task);
    lock.lock();
    fair_done(&pool->queue, from);
  }
}

}  // namespace

bool start_handler_pool(HandlerPool* pool, App* app, int threads, const FairLimits& limits,
                        std::string* error) {
  pool->app = app;
  pool->queue.limits = limits;
  for (int i = 0; i < threads; ++i) {
    try {
      pool->threads.emplace_back(handler_thread, pool);
    } catch (const std::system_error&) {
      break;  // fewer handlers than asked for still serve, only more slowly
    }
  }
  if (pool->threads.empty()) *error = "cannot start a request handler thread";
  return !pool->threads.empty();
}

Admission submit_task(HandlerPool* pool, Task* task, bool always) {
  bool wake = false;
  Admission admitted;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    admitted = fair_push(&pool->queue, task->address_group, task, always);
    wake = admitted == Admission::queued && pool->idle > 0 && !pool->queue.turns.empty();
  }
  if (wake) pool->work.notify_one();
  return admitted;
}

void stop_handler_pool(HandlerPool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stopping = true;
  }
  pool->work.notify_all();
  for (std::thread& thread : pool->threads) thread.join();
  pool->threads.clear();
}
