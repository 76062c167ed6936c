// Complete requests wait here for one of a few handler threads, which run
// the endpoint (database reads, page rendering) away from the event loops,
// so that a slow read or a large page never holds up the reading of other
// connections. The answer goes back to the loop that owns the connection.
// Uploads do not come here: their commit is awaited by no thread at all.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handlers.h"
#include "http.h"

struct Connection;
struct EventLoop;

// One request on its way to a handler and its answer on the way back.
struct HandlerJob {
  EventLoop* loop = nullptr;        // where the answer goes
  Connection* connection = nullptr;  // the loop's; a handler never touches it
  HttpRequest request;
  std::string peer;
  std::string answer;  // the whole answer's bytes, filled by the handler
  // An upload skips the handlers (see start_storing in event_loop.cpp): its
  // first half, and with `storing` the store's outcome, wait here for the
  // loop to make the answer.
  UploadStart upload;
  bool storing = false;
  StoreStatus stored;
};

struct HandlerPool {
  App* app = nullptr;
  std::mutex mutex;
  std::condition_variable work;
  std::deque<HandlerJob*> queue;
  int idle = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// Starts up to `threads` handlers; false with `error` set when not even
// one could start.
bool start_handler_pool(HandlerPool* pool, App* app, int threads, std::string* error);

// Takes `job` over; a handler answers it and passes it on with answer_ready
// (event_loop.h). Safe from any thread.
void submit_job(HandlerPool* pool, HandlerJob* job);

// Lets the handlers finish the jobs queued and joins them.
void stop_handler_pool(HandlerPool* pool);
