// The handler threads: a queue under one mutex; a thread is woken only when
// one is waiting, and tasks leave through the owning loop's queue.

#include "handler_pool.h"

#include <pthread.h>

#include <system_error>

#include "task.h"

namespace {

void run_task(App* app, Task* task) {
  set_answer(task, task->route->function.answer(app, route_call(*task)));
  send_back(task);
}

void handler_thread(HandlerPool* pool) {
  pthread_setname_np(pthread_self(), "sv-handler");
  std::unique_lock<std::mutex> lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->work.wait(lock, [&] { return !pool->queue.empty() || pool->stopping; });
    --pool->idle;
    if (pool->queue.empty()) return;  // stopping, and nothing left
    Task* task = pool->queue.front();
    pool->queue.pop_front();
    lock.unlock();
    run_task(pool->app, task);
    lock.lock();
  }
}

}  // namespace

bool start_handler_pool(HandlerPool* pool, App* app, int threads, std::string* error) {
  pool->app = app;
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

void submit_task(HandlerPool* pool, Task* task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->queue.push_back(task);
    wake = pool->idle > 0;
  }
  if (wake) pool->work.notify_one();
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
