// The server's figures and their text. The requests are counted by route
// slot: each row of the route table, then the not-found answer, then the
// requests refused before they were read whole.

#include "metrics.h"

#include <cinttypes>
#include <cstdio>
#include <functional>

#include "handlers.h"
#include "health.h"
#include "routes.h"

namespace {

// The statuses the server answers with; any other counts as "other".
constexpr int kStatuses[] = {200, 201, 400, 403, 404, 405, 408, 409, 411,
                             413, 415, 422, 429, 431, 500, 503};
// One slot more than the table: 17 for its 16 statuses, the last for any status not listed. It is
// also the width of a route's row in the flat requests array, so a status added to the table
// widens every row without another change.
constexpr std::size_t kStatusSlots = std::size(kStatuses) + 1;
constexpr double kMicroseconds = 1e6;

// Printed by the number of the enum value, so the order here must be the order of UploadOutcome.
// The asserts below compare only the lengths: two values swapped in the enum would still compile
// and would exchange their labels.
const char* const kUploadOutcomes[] = {"stored",       "duplicate", "failed", "unknown",
                                       "rate_limited", "refused"};
const char* const kHeldBackCaps[] = {"per_address", "connection_cap", "descriptors"};
static_assert(std::size(kUploadOutcomes) == static_cast<std::size_t>(UploadOutcome::count));
static_assert(std::size(kHeldBackCaps) == static_cast<std::size_t>(HeldBack::count));

std::size_t route_slots() { return route_table().size() + 2; }

// With a table of ten rows, a route in it gets its index 0 to 9, a route object outside it gets 10
// and nullptr gets 11. route_name must give the last two the same meaning.
std::size_t route_slot(const Route* route) {
  const std::span<const Route> table = route_table();
  if (route == nullptr) return table.size() + 1;
  // std::less orders pointers even when they belong to different arrays, where a plain < promises
  // nothing; a route from outside the table is exactly that case.
  const std::less<const Route*> before;
  if (!before(route, table.data()) && before(route, table.data() + table.size()))
    return static_cast<std::size_t>(route - table.data());
  return table.size();
}

const char* route_name(std::size_t slot) {
  const std::span<const Route> table = route_table();
  if (slot < table.size()) return table[slot].name;
  return slot == table.size() ? "none" : "unread";
}

// 404 gives slot 4, its place in the table; a status that is not listed falls through to slot 16.
std::size_t status_slot(int status) {
  for (std::size_t i = 0; i < std::size(kStatuses); ++i)
    if (kStatuses[i] == status) return i;
  return std::size(kStatuses);
}

// make_unique sets the elements of an array to zero, so every count starts at 0. The bounds are
// set before the pointer is returned, so no request can be observed in a histogram that has none
// yet.
ServerFigures* make_server_figures() {
  auto* f = new ServerFigures;
  const std::size_t routes = route_slots();
  f->requests = std::make_unique<std::atomic<uint64_t>[]>(routes * kStatusSlots);
  f->durations = std::make_unique<Histogram[]>(routes);
  for (std::size_t i = 0; i < routes; ++i)
    set_bounds(&f->durations[i], kSecondsBounds, std::size(kSecondsBounds), kMicroseconds);
  return f;
}

bool is_loopback(std::string_view peer) { return peer.starts_with("127.") || peer == "::1"; }

// The text format's pieces.
struct Text {
  std::string out;
  // The format allows one HELP and one TYPE line for a metric name, ahead of its samples, so
  // callers write the head once, outside their loops over labels.
  void head(const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  // Nine significant digits do for times and sums, but not for counts: 1234567891 would come out
  // as 1.23456789e+09. Whole numbers go through count, which keeps every digit.
  void sample(const char* name, const std::string& labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.9g", value);
    sample_text(name, labels, number);
  }
  void count(const char* name, const std::string& labels, uint64_t value) {
    sample_text(name, labels, std::to_string(value));
  }
  void sample_text(const char* name, const std::string& labels, const std::string& value) {
    out += name;
    // The braces are added here, so callers pass bare pairs such as cap="descriptors"; without
    // labels the line is just the name and the value.
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
  }
  // Names and labels are this program's own words, never a client's.
  void histogram(const char* name, const std::string& labels, const Histogram& h) {
    // Every line below comes from this one reading, so the +Inf bucket and _count show the same
    // number, as the format demands, even while requests are being observed.
    const HistogramReading r = read_histogram(h);
    // The bound joins the caller's labels: route="x" becomes route="x",le="0.5", and with no
    // labels le stands alone without a leading comma.
    const std::string before = labels.empty() ? "" : labels + ",";
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < h.bound_count; ++i) {
      char bound[32];
      std::snprintf(bound, sizeof bound, "%g", h.bounds[i]);
      count(bucket.c_str(), before + "le=\"" + bound + "\"", r.at_most[i]);
    }
    count(bucket.c_str(), before + "le=\"+Inf\"", r.count);
    sample((std::string(name) + "_sum").c_str(), labels, r.sum);
    count((std::string(name) + "_count").c_str(), labels, r.count);
  }
};

// The value is put between the quotes as it is, with no escaping, so it must hold no quote,
// backslash or line break.
std::string label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + value + "\"";
}

void write_requests(Text* t) {
  const ServerFigures& f = server_figures();
  t->head("sarvolin_http_requests_total", "counter",
          "Requests answered, by route and status (route unread: refused before it was read "
          "whole).");
  for (std::size_t route = 0; route < route_slots(); ++route) {
    for (std::size_t status = 0; status < kStatusSlots; ++status) {
      // The same index as in count_request: with 17 status slots, route slot 2 and status 404
      // (slot 4) meet at 2 * 17 + 4 = 38.
      const uint64_t n = f.requests[route * kStatusSlots + status].load();
      // A pair appears in the text only from its first request on; a reader must take a missing
      // one as zero.
      if (n == 0) continue;
      const std::string code =
          status < std::size(kStatuses) ? std::to_string(kStatuses[status]) : "other";
      t->count("sarvolin_http_requests_total",
               label("route", route_name(route)) + "," + label("status", code), n);
    }
  }
  t->head("sarvolin_http_request_duration_seconds", "histogram",
          "From a request read whole to its answer, by route.");
  for (std::size_t route = 0; route < route_slots(); ++route) {
    // This reading only decides whether the route is shown. The histogram is read again for
    // printing and may by then hold a few more requests.
    if (read_histogram(f.durations[route]).count == 0) continue;
    t->histogram("sarvolin_http_request_duration_seconds", label("route", route_name(route)),
                 f.durations[route]);
  }
}

void write_uploads_and_store(Text* t) {
  const ServerFigures& f = server_figures();
  t->head("sarvolin_uploads_total", "counter",
          "Uploads by what became of them: stored, a duplicate, failed in the database, "
          "refused by the rate limit, or refused as not valid.");
  // Unlike the requests, outcomes still at zero are printed too, so each of these series exists
  // from the start.
  for (std::size_t i = 0; i < std::size(kUploadOutcomes); ++i)
    t->count("sarvolin_uploads_total", label("outcome", kUploadOutcomes[i]), f.uploads[i].load());
  StoreFigures& store = store_figures();
  t->head("sarvolin_store_batch_rows", "histogram", "Uploads committed together per batch.");
  t->histogram("sarvolin_store_batch_rows", "", store.batch_rows);
  t->head("sarvolin_store_commit_seconds", "histogram",
          "A batch's transaction, from its replay check to its durable commit.");
  t->histogram("sarvolin_store_commit_seconds", "", store.commit_seconds);
}

void write_connections(Text* t) {
  const ServerFigures& f = server_figures();
  t->head("sarvolin_connections_open", "gauge", "Connections held now.");
  // The gauge is signed where it is kept and unsigned here: adds and subtracts must balance, since
  // -1 would print as 18446744073709551615.
  t->count("sarvolin_connections_open", "", static_cast<uint64_t>(f.connections_open.load()));
  t->head("sarvolin_connections_limit", "gauge", "The connection cap in force.");
  t->count("sarvolin_connections_limit", "", static_cast<uint64_t>(f.connections_limit.load()));
  t->head("sarvolin_connections_held_back_total", "counter",
          "Connections kept out by a cap: closed at once past the per-address cap, or new "
          "ones left waiting in the kernel's queue at the connection cap or without "
          "descriptors (counted each time an event loop paused accepting).");
  for (std::size_t i = 0; i < std::size(kHeldBackCaps); ++i)
    t->count("sarvolin_connections_held_back_total", label("cap", kHeldBackCaps[i]),
             f.held_back[i].load());
}

void write_results(Text* t, const App& app) {
  // Taken once, so that the results shown and held and the age of the read come from the same
  // call.
  const PagesFigures pages = pages_figures(app.pages);
  t->head("sarvolin_results", "gauge", "Stored results as the store's figures counted them at the pages' last read.");
  t->count("sarvolin_results", label("state", "shown"), static_cast<uint64_t>(pages.shown));
  t->count("sarvolin_results", label("state", "held"), static_cast<uint64_t>(pages.held));
  t->head("sarvolin_pages_read_age_seconds", "gauge",
          "Since the pages last read the store's change log.");
  t->sample("sarvolin_pages_read_age_seconds", "", pages.read_age_seconds);
  t->head("sarvolin_pages_reads_failing", "gauge", "1 while the pages cannot read the store.");
  t->count("sarvolin_pages_reads_failing", "", pages.reads_failing ? 1 : 0);
  t->head("sarvolin_database_healthy", "gauge",
          "1 while the health probe's last query was answered in time, as /healthz says.");
  t->count("sarvolin_database_healthy", "", database_answers(app) ? 1 : 0);
}

}  // namespace

ServerFigures& server_figures() {
  // Kept for the process's life: loops may still count while it exits.
  static ServerFigures* figures = make_server_figures();
  return *figures;
}

// The route's slot picks both the counter and the histogram. The time arrives in microseconds and
// is observed in seconds, the unit of the bounds: 2500 becomes 0.0025. Relaxed adds are enough,
// since no other data is published through these counts.
void count_request(const Route* route, int status, int64_t duration_us) {
  ServerFigures& f = server_figures();
  const std::size_t slot = route_slot(route);
  f.requests[slot * kStatusSlots + status_slot(status)].fetch_add(1, std::memory_order_relaxed);
  observe(&f.durations[slot], static_cast<double>(duration_us) / kMicroseconds);
}

// The outcome is the index itself, so the closing value `count` must not be passed: it lies one
// past the end. The same holds for count_held_back.
void count_upload(UploadOutcome outcome) {
  server_figures().uploads[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void count_held_back(HeldBack why) {
  server_figures().held_back[static_cast<int>(why)].fetch_add(1, std::memory_order_relaxed);
}

bool may_see_metrics(std::string_view peer, const HttpRequest& request,
                     const std::vector<std::string>& allowed) {
  // Looked at before the address, so a forwarded request is refused even from loopback, where a
  // proxy on the same machine would connect from. The names are compared exactly, which needs the
  // headers' names in lower case.
  for (const auto& [name, value] : request.headers)
    if (name == "x-forwarded-for" || name == "forwarded") return false;
  if (is_loopback(peer)) return true;
  // Compared as text: this works because the option's addresses were made canonical when they were
  // read, and the peer must be in the same form.
  for (const std::string& address : allowed)
    if (address == peer) return true;
  return false;
}

// No lock is held while the parts are written and counting goes on meanwhile, so figures from
// different parts may differ by the requests of that moment.
std::string metrics_text(const App& app) {
  Text t;
  write_uploads_and_store(&t);
  write_requests(&t);
  write_connections(&t);
  write_results(&t, app);
  return t.out;
}

HttpAnswer metrics_answer(App* app, const RouteCall& call) {
  if (!may_see_metrics(call.peer, call.request, app->metrics_from))
    return error_answer(403, "client",
                        "the metrics are answered on the loopback address and to the "
                        "addresses --metrics-from names, never through a proxy");
  HttpAnswer answer;
  answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
  answer.body = metrics_text(*app);
  // The figures change with each request and are meant only for the clients admitted above, so no
  // cache may keep a copy.
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}
