// What the server counts for its operator, and /metrics, which shows it
// in the Prometheus text format: uploads by what became of them, requests
// by route and status with a histogram of their times, the store's batch
// sizes and commit times, the connections open and those the caps kept
// out, the results shown and held, and how far the pages lag behind the
// store. Each count is an atomic add where it happens (figures.h).
//
// /metrics answers a client on the loopback address or on an address
// --metrics-from names, and never a request that came through a proxy
// (one carrying X-Forwarded-For or Forwarded): behind a proxy that would
// be anyone on the internet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "figures.h"
#include "http.h"

struct App;
struct Route;
struct RouteCall;

// What became of an upload that reached its route.
enum class UploadOutcome { stored, duplicate, failed, unknown, rate_limited, refused, count };

// Why a connection was not served at once.
enum class HeldBack { per_address, connection_cap, descriptors, count };

struct ServerFigures {
  // By route slot (route_slot) and status slot, and by route slot.
  std::unique_ptr<std::atomic<uint64_t>[]> requests;
  std::unique_ptr<Histogram[]> durations;
  std::atomic<uint64_t> uploads[static_cast<int>(UploadOutcome::count)] = {};
  std::atomic<int64_t> connections_open{0};
  std::atomic<int64_t> connections_limit{0};
  std::atomic<uint64_t> held_back[static_cast<int>(HeldBack::count)] = {};
};
ServerFigures& server_figures();

// A request answered: its route (nullptr for a request refused before it
// was read whole), status and time.
void count_request(const Route* route, int status, int64_t duration_us);
void count_upload(UploadOutcome outcome);
void count_held_back(HeldBack why);

// Whether /metrics answers a client at `peer` (canonical) whose request
// carries `request`'s headers: loopback, or one of `allowed`.
bool may_see_metrics(std::string_view peer, const HttpRequest& request,
                     const std::vector<std::string>& allowed);

// The whole text of /metrics for `app`.
std::string metrics_text(const App& app);

// The route's function.
HttpAnswer metrics_answer(App* app, const RouteCall& call);
