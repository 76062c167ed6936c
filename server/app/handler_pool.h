// Tasks of the routes that run on a handler (routes.h) wait here for one
// of a few handler threads, which run the route's function (database
// reads, page rendering) away from the event loops, so that a slow read or
// a large page never holds up the reading of other connections. The task
// goes back to the loop that made it (send_back).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct App;
struct Task;

struct HandlerPool {
  App* app = nullptr;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Task*> queue;
  int idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Starts up to `threads` handlers; false with `error` set when not even
// one could start.
bool start_handler_pool(HandlerPool* pool, App* app, int threads, std::string* error);

// Queues `task`, whose route runs on a handler; a handler makes its answer
// and sends it back. Safe from any thread.
void submit_task(HandlerPool* pool, Task* task);

// Lets the handlers finish the tasks queued and joins them.
void stop_handler_pool(HandlerPool* pool);
