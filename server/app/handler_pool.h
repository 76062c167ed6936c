// Tasks of the routes that run on a handler (routes.h) wait here for one
// of a few handler threads, which run the route's function (database
// reads, page rendering) away from the event loops, so that a slow read or
// a large page never holds up the reading of other connections. The task
// goes back to the loop that made it (send_back). The queue is shared out
// by client address (fair_queue.h): one client's slow requests wait in its
// own queue, and past its bound are refused.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fair_queue.h"

struct App;
struct Task;

struct HandlerPool {
  App* app = nullptr;
  std::mutex mutex;
  std::condition_variable work;
  FairQueue queue;
  int idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Starts up to `threads` handlers sharing the queue by `limits`; false
// with `error` set when not even one could start.
bool start_handler_pool(HandlerPool* pool, App* app, int threads, const FairLimits& limits,
                        std::string* error);

// Queues `task` under its address group (Task::address_group), whose
// route runs on a handler (or whose answer's next piece is due); a handler
// makes it and sends it back. Anything but Admission::queued: the task was
// not taken and is still the caller's. Safe from any thread.
Admission submit_task(HandlerPool* pool, Task* task, bool always);

// Lets the handlers finish the tasks queued and joins them.
void stop_handler_pool(HandlerPool* pool);
