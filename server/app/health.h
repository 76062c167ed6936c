// /healthz and the probe behind it. One thread asks the database a trivial
// question once a second; /healthz answers from what it last learnt, on the
// event loop and at once, so that a monitor's check never waits for the
// database nor holds a connection of the pool while it stalls, however many
// monitors ask. A probe still unanswered after kProbeLateMs says the
// database does not answer: a stall is unhealthy within two seconds of its
// start, not "ok" once it ends. The same thread brings the pages up to
// date between probes, so that they and their figures follow the store on
// a site nobody is looking at.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "http.h"

struct App;
struct RouteCall;

inline constexpr int64_t kProbeEveryMs = 1000;
inline constexpr int64_t kProbeLateMs = 1500;

struct HealthProbe {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
  // Monotonic milliseconds: when the probe under way began (0: none is),
  // and when the last one that was answered ended.
  std::atomic<int64_t> began_ms{0};
  std::atomic<int64_t> ended_ms{0};
  std::atomic<bool> answered{true};  // the last probe's query succeeded
};

// Starts the probe thread for `app`'s store; false if it could not start.
bool start_health_probe(App* app);
// Stops it, after the probe under way (if any) ends.
void stop_health_probe(App* app);

// What the probe last learnt, as of `now_ms` (monotonic): the database
// answered the last probe, and none has waited past kProbeLateMs since.
bool database_answers(const App& app, int64_t now_ms);
bool database_answers(const App& app);

// The route's function: 200 "ok", or 503 saying what fails.
HttpAnswer health(App* app, const RouteCall& call);
