// Handing work out and taking it back. A whole request becomes a task; its
// route's row says where the work runs: on the loop at once, on a handler
// thread, or, for an upload, in the store's writer after a first half
// here. Whatever ran it sends it back through the loop's queue of done
// tasks, and the loop takes each back by one path (take_back).
//
// An answer in pieces (body_pieces.h) goes out a piece at a time: once a
// piece is written the connection sends a task for the next one through
// the same queue, in its address's turn, so that one client's large
// export shares the handlers as its pages would.
//
// Ownership: the loop makes every task and frees it once it is back;
// until then the worker may use everything but `connection`. The loop
// never ends while a task of its own is out (tasks_out), so a task always
// has a loop to come back to, even one whose connection the loop has
// already answered (the handling deadline) or closed.

#include <unistd.h>

#include <new>

#include "client_address.h"
#include "handler_pool.h"
#include "log.h"
#include "loop_state.h"
#include "request_note.h"
#include "task.h"

namespace {

void note_answer(EventLoop* loop, const Task& task, int status, std::size_t bytes) {
  note_request(*loop->serving->config->app,
               {task.route, &task.request, task.peer, status, bytes,
                monotonic_us() - task.started_us});
}

// An answer is noted once it is made; one in pieces once its last piece
// is, with the bytes of them all, its first task kept on the connection
// meanwhile. True when `task` was kept (it is not to be freed).
bool note_or_keep(EventLoop* loop, Connection* c, Task* task) {
  if (task->next_piece) {
    c->streamed->streamed_bytes += task->answer.size();
    if (c->pieces.next == nullptr) end_streamed(c);
    return false;
  }
  if (c->pieces.next != nullptr) {
    task->streamed_bytes = task->answer.size();
    c->streamed = task;
    return true;
  }
  note_answer(loop, *task, task->status, task->answer.size());
  return false;
}

// The task's last step, then its answer to the connection if one still
// waits for it; the task is freed unless the connection keeps it. Returns
// the connection, to be advanced by the caller, or nullptr.
Connection* take_back(EventLoop* loop, Task* task, int64_t now) {
  if (task->last_step != nullptr) task->last_step(loop->serving->config->app, task);
  Connection* c = task->connection;
  bool kept = false;
  if (c != nullptr) {
    c->task = nullptr;
    c->pieces = std::move(task->pieces);
    c->chunked = task->chunked;
    kept = note_or_keep(loop, c, task);
    start_answer(c, std::move(task->answer), true, now);
  }
  --loop->tasks_out;
  if (!kept) delete task;
  return c;
}

// The address the handlers' queue counts the request against: the one the
// limits and rules see, or, when a trusted proxy did not say it, the
// proxy's own, where such requests then wait together.
std::string queue_group(const HttpRequest& request, const std::string& peer, bool trust_proxy) {
  std::string address;
  if (!client_address(request, peer, trust_proxy, &address)) address = peer;
  return address_group(address);
}

Task* make_task(Connection* c, int64_t now) {
  Task* task = new (std::nothrow) Task;
  if (task == nullptr) return nullptr;
  task->request = std::move(c->request);
  task->request.body = c->bytes.substr(c->head_length, task->request.content_length);
  const RouteMatch match = find_route(task->request.method, task->request.path);
  task->route = match.route;
  task->subject = match.subject;
  task->peer = c->peer;
  task->address_group =
      queue_group(task->request, c->peer, c->loop->serving->config->app->trust_proxy);
  c->address_group = task->address_group;
  task->started_ms = now;
  task->started_us = monotonic_us();
  task->loop = c->loop;
  task->connection = c;
  return task;
}

}  // namespace

void set_answer(Task* task, HttpAnswer answer) {
  task->status = answer.status;
  const bool head_only = task->request.method == "HEAD";
  if (answer.pieces.next == nullptr) {
    task->answer = format_answer(answer, head_only);
    return;
  }
  task->chunked = !task->request.http_1_0;
  task->answer = format_head_of_pieces(answer, task->chunked);
  if (!head_only) task->pieces = std::move(answer.pieces);
}

void make_piece(Task* task) {
  std::string piece;
  const PieceStep step = task->pieces.next(task->pieces.state.get(), &piece);
  append_piece(&task->answer, piece, task->chunked, step == PieceStep::last);
  if (step == PieceStep::more) return;
  // Without its last chunk the client can tell the answer was cut.
  if (step == PieceStep::failed)
    log_line(LogLevel::error, "an answer made in pieces failed part-way and was cut short");
  task->pieces = {};
}

void run_task(App* app, Task* task) {
  if (!task->next_piece) set_answer(task, route_answer(app, *task->route, route_call(*task)));
  if (task->pieces.next != nullptr) make_piece(task);
  send_back(task);
}

bool hand_off(Connection* c, int64_t now) {
  EventLoop* loop = c->loop;
  Task* task = make_task(c, now);
  if (task == nullptr) {
    finish(c);
    return false;
  }
  ++loop->tasks_out;
  c->task = task;
  c->bytes_after = c->bytes.size() > c->request_end;
  std::string().swap(c->bytes);
  c->phase = Phase::handling;
  c->deadline_ms = now + loop->serving->config->limits.handling_ms;
  App* app = loop->serving->config->app;
  const Route& route = *task->route;
  switch (route.runs) {
    case RunsOn::loop:
      set_answer(task, route_answer(app, route, route_call(*task)));
      break;
    case RunsOn::handler: {
      // Once queued, the task is the handlers' until it is sent back.
      const Admission admitted = submit_task(loop->serving->handlers, task, false);
      if (admitted == Admission::queued) return false;
      set_answer(task, busy_answer(route, admitted == Admission::queue_full));
      break;
    }
    case RunsOn::writer:
      if (route.function.write(app, task)) return false;
      break;
  }
  take_back(loop, task, now);
  return true;
}

void answer_late(Connection* c, int64_t now) {
  Task* task = c->task;
  task->connection = nullptr;
  c->task = nullptr;
  // The route and the request are read-only while the task is out.
  const HttpAnswer late = late_answer(*task->route);
  std::string bytes = format_answer(late, task->request.method == "HEAD");
  note_answer(c->loop, *task, late.status, bytes.size());
  start_answer(c, std::move(bytes), true, now);
}

bool ask_next_piece(Connection* c, int64_t now) {
  EventLoop* loop = c->loop;
  Task* task = new (std::nothrow) Task;
  if (task == nullptr) {
    finish(c);
    return false;
  }
  task->next_piece = true;
  task->pieces = std::move(c->pieces);
  task->chunked = c->chunked;
  task->address_group = c->address_group;
  task->started_ms = now;
  task->loop = loop;
  task->connection = c;
  ++loop->tasks_out;
  c->task = task;
  // The written piece's memory goes now, not when the next one comes.
  std::string().swap(c->bytes);
  c->sent = 0;
  c->phase = Phase::producing;
  c->deadline_ms = now + loop->serving->config->limits.handling_ms;
  submit_task(loop->serving->handlers, task, true);
  return false;
}

void end_streamed(Connection* c) {
  Task* origin = c->streamed;
  if (origin == nullptr) return;
  note_answer(c->loop, *origin, origin->status, origin->streamed_bytes);
  c->streamed = nullptr;
  delete origin;
}

void take_completions(EventLoop* loop, int64_t now) {
  uint64_t count = 0;
  // Emptied before the queue is taken: a task sent back after this read
  // writes the counter again and is seen on the next wake-up.
  if (read(loop->wake_fd, &count, sizeof count) < 0) {
    // Nothing to take: a stop's wake-up was read with the last tasks.
  }
  std::vector<Task*> tasks;
  {
    std::lock_guard<std::mutex> lock(loop->done_mutex);
    tasks.swap(loop->done);
  }
  for (Task* task : tasks)
    if (Connection* c = take_back(loop, task, now)) advance(c, now);
}

// The poke is made under the lock: once the loop can take the task, it may
// be the last one the loop waits for, and a loop that ends frees itself,
// its wake-up descriptor included.
void send_back(Task* task) {
  EventLoop* loop = task->loop;
  std::lock_guard<std::mutex> lock(loop->done_mutex);
  if (loop->done.empty()) poke(loop->wake_fd);
  loop->done.push_back(task);
}

void poke(int wake_fd) {
  const uint64_t one = 1;
  if (write(wake_fd, &one, sizeof one) < 0) {
    // The counter is far from overflowing; a failed poke leaves it non-zero
    // anyway, so the loop still wakes.
  }
}
