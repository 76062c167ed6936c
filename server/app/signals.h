// The signals the server takes and the stop's bound. Every one below is
// blocked in every thread and read from a signalfd, so none ever ends the
// process by itself:
//   SIGTERM, SIGINT  stop: no new connections, the ones held are answered,
//                    the database is closed;
//   SIGHUP, SIGUSR1  reopen the request log file (after log rotation) and
//                    say in one line what was done; nothing else is read
//                    again (options, certificate and database are read at
//                    start only), and the line says so.
// A stop ends the process within kStopBoundMs of its signal whatever holds
// it up (a database that stopped answering, a lock held elsewhere): every
// connection is answered by then, within the handling deadline or earlier
// (kStopAnswerMs), and what still waits on the database is left, with a
// line saying what it was. Another stop signal during the stop changes
// nothing.
#pragma once

#include <signal.h>

#include <cstdint>

// From a stop signal to the answers to every connection still waiting for
// its handling: a request's late answer at most this long after the signal,
// whatever the handling deadline, so that it has kStopBoundMs minus this
// to be written out.
inline constexpr int64_t kStopAnswerMs = 8000;
inline constexpr int64_t kStopBoundMs = 14000;

sigset_t stop_signals();    // SIGTERM, SIGINT
sigset_t server_signals();  // those and SIGHUP, SIGUSR1

// "SIGTERM" and so on.
const char* signal_name(uint32_t number);

// Waits on `signal_fd` (of server_signals) while the server serves: SIGHUP
// and SIGUSR1 reopen the log, and once a second the log's repeat counts are
// written out. Returns the stop signal's number, or 0 when the descriptor
// failed (the reason logged).
uint32_t wait_for_stop(int signal_fd);

// The stop's guard: from here on the process ends within kStopBoundMs. It
// takes `signal_fd` over (and closes it), reading the signals that come
// during the stop. `step` says what the stop does; the guard's last line
// names the step it waited on.
void begin_stop_guard(int signal_fd);
void stop_step(const char* step);
// The stop ended in time: the guard goes, without a word.
void end_stop_guard();
