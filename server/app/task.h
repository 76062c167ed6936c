// One request's work and its way back. The event loop makes a task once a
// request has arrived whole, the route's function does the work where the
// route's row says (on the loop, a handler thread, the store's writer), and
// whoever finishes it calls send_back. The loop takes every task back the
// same way, whatever ran it: the task's last step if it has one, then its
// answer to the connection, or nowhere if the loop has already answered
// without it (its handling deadline passed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "handlers.h"
#include "http.h"
#include "routes.h"
#include "store.h"

struct Connection;
struct EventLoop;

struct Task {
  // Set by the loop before the task leaves it, and read-only from then on.
  const Route* route = nullptr;  // nullptr for a task of next_piece (below)
  HttpRequest request;       // the body included
  std::string_view subject;  // in request.path: what the route's hole took
  std::string peer;
  // What the handlers' queue shares out by (fair_queue.h): the client's
  // address group.
  std::string address_group;
  int64_t started_ms = 0;     // monotonic: when the request was whole
  int64_t started_us = 0;     // the same in microseconds, for the request's time
  EventLoop* loop = nullptr;  // where send_back takes it

  // The loop's alone: the connection waiting for the answer, nullptr once
  // the loop answered it without the task. No other thread touches it.
  Connection* connection = nullptr;

  // Set by whoever does the work, before send_back.
  // Run by the loop when the task is back, before the answer is written and
  // also when it is dropped, so that what it does besides answering (noting
  // an upload's outcome) always happens. nullptr: the answer is made.
  void (*last_step)(App* app, Task* task) = nullptr;
  int status = 0;      // of the answer
  std::string answer;  // the answer's bytes, or those of its next piece

  // An answer in pieces (body_pieces.h): the pieces still to make, empty
  // once the last is made; framed as chunks, or ended by the close. A task
  // with `next_piece` makes the next piece of an answer under way instead
  // of running the route (the connection is writing its answer already).
  BodyPieces pieces;
  bool chunked = false;
  bool next_piece = false;
  std::size_t streamed_bytes = 0;  // of an answer in pieces, so far

  // A writer route's room while the store has its row (see store_upload):
  // the row stays here, unmoved, until the store's word comes back.
  UploadStart upload;
  StoreStatus stored;
};

// The route function's view of the task.
inline RouteCall route_call(const Task& task) { return {task.request, task.subject, task.peer}; }

// Makes `answer` the task's: its status and its bytes, the head alone for a
// HEAD request. An answer in pieces gives its head here, and its pieces to
// the task, to be made by make_piece.
void set_answer(Task* task, HttpAnswer answer);

// Makes the next piece of the task's answer, appended to `task->answer`,
// with the body's end when it was the last. On a handler thread.
void make_piece(Task* task);

// A handler's work on a task: the route's answer (and its first piece), or
// the next piece of an answer under way; then the task goes back.
void run_task(App* app, Task* task);

// Hands a finished task back to the loop that made it, which takes it over.
// Safe from any thread.
void send_back(Task* task);
