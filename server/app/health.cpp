// The health probe's thread and /healthz.

#include "health.h"

#include <pthread.h>

#include <chrono>
#include <string>
#include <system_error>

#include "handlers.h"
#include "log.h"
#include "serve.h"

namespace {

HttpAnswer status_answer(int status, const char* text) {
  HttpAnswer answer;
  answer.status = status;
  answer.content_type = "application/json";
  answer.body = std::string("{\"status\":\"") + text + "\"}";
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

// The first failure of a run is logged with its cause, and the probe that
// is answered again; the probes between them are not.
void probe_once(App* app) {
  HealthProbe& probe = app->health;
  probe.began_ms = monotonic_ms();
  const StoreStatus status = app->db.ops->healthy(app->db.store);
  const bool answered = status.code == StoreCode::ok;
  probe.ended_ms = monotonic_ms();
  probe.began_ms = 0;
  if (!answered && probe.answered.load())
    log_line(LogLevel::warning, "the health check's query failed: " + status.cause);
  if (answered && !probe.answered.load())
    log_line(LogLevel::notice, "the health check's query is answered again");
  probe.answered = answered;
}

// The pages follow the change log at their own pace, a quarter of a
// second, as page requests would, so that their figures stay current on a
// site nobody is looking at.
constexpr int64_t kPagesEveryMs = 250;
constexpr int kPagesPerProbe = static_cast<int>(kProbeEveryMs / kPagesEveryMs);

void probe_loop(App* app) {
  pthread_setname_np(pthread_self(), "sv-health");
  HealthProbe& probe = app->health;
  std::unique_lock<std::mutex> lock(probe.mutex);
  for (int tick = 0; !probe.stopping; ++tick) {
    lock.unlock();
    if (tick % kPagesPerProbe == 0) probe_once(app);
    // The pages' read waits on the database too: one that stalls there is
    // a probe that waits.
    probe.began_ms = monotonic_ms();
    pages_keep_current(app->pages);
    probe.began_ms = 0;
    lock.lock();
    probe.wake.wait_for(lock, std::chrono::milliseconds(kPagesEveryMs),
                        [&] { return probe.stopping; });
  }
}

}  // namespace

bool start_health_probe(App* app) {
  HealthProbe& probe = app->health;
  // The store was opened (and so answered) just before serving began.
  probe.ended_ms = monotonic_ms();
  probe.answered = true;
  try {
    probe.thread = std::thread(probe_loop, app);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void stop_health_probe(App* app) {
  HealthProbe& probe = app->health;
  if (!probe.thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.stopping = true;
  }
  probe.wake.notify_all();
  probe.thread.join();
}

bool database_answers(const App& app, int64_t now_ms) {
  const HealthProbe& probe = app.health;
  const int64_t began = probe.began_ms.load();
  if (began != 0 && now_ms - began > kProbeLateMs) return false;
  // A probe thread that stopped probing (it never should) is no answer.
  if (now_ms - probe.ended_ms.load() > kProbeEveryMs + kProbeLateMs && began == 0) return false;
  return probe.answered.load();
}

bool database_answers(const App& app) { return database_answers(app, monotonic_ms()); }

// The latest upload's write outcome first, then what the probe learnt.
HttpAnswer health(App* app, const RouteCall&) {
  if (app->writes_failing.load()) return status_answer(503, "storing results fails");
  const int64_t now = monotonic_ms();
  const int64_t began = app->health.began_ms.load();
  if (began != 0 && now - began > kProbeLateMs) return status_answer(503, "database not answering");
  if (!database_answers(*app, now)) return status_answer(503, "database unavailable");
  return status_answer(200, "ok");
}
