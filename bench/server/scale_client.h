// The scale benchmark's own HTTP client, for what loadgen cannot do: many
// clients that each come from an address of their own (the server shares
// its handlers out per address, so sixteen clients from one address would
// be one client to it), answers kept whole (the pages captured for nginx, a
// new upload's id), an uploader held to a steady rate, and one address
// keeping many requests in flight at once. Plain HTTP on loopback, one
// request per connection, every exchange bounded by a socket time-out and
// every load by its duration.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// One exchange on a new connection: the status (0 when no status line
// came: refused, cut, timed out), the milliseconds from before connect()
// to the server's close, and the bytes that came.
struct Exchange {
  int status = 0;
  double ms = 0;
  std::size_t bytes = 0;
};

// Sends `request` from the loopback address `source` ("127.0.1.7") to
// 127.0.0.1:port and reads until the server closes, giving up after
// `timeout_s` without progress. With `answer` the whole answer is kept.
Exchange exchange_once(int port, const std::string& source, const std::string& request,
                       double timeout_s, std::string* answer = nullptr);

// "GET path HTTP/1.1" with Connection: close.
std::string get_request(const std::string& path);
// A JSON upload of `body`.
std::string post_request(const std::string& body);

// The body of a whole answer ("" when it has none), undoing a chunked
// transfer coding.
std::string answer_body(const std::string& answer);

struct LoadPlan {
  int port = 0;
  std::vector<std::string> requests;  // sent in turn
  int clients = 16;
  double seconds = 5;
  double timeout_s = 30;
  // Client i sends from source_prefix + (first_host + i): 127.0.1.1, ...
  std::string source_prefix = "127.0.1.";
  int first_host = 1;
};

struct LoadResult {
  double seconds = 0;              // from the start to the last answer
  long ok = 0;                     // 2xx answers
  long other = 0;                  // answers of another status
  long failed = 0;                 // no answer at all
  long refused_busy = 0;           // 503 answers among `other`
  std::vector<double> latency_ms;  // of every answered exchange, ascending
};

// Each client sends until the duration is over, one exchange at a time;
// an exchange under way when it ends is waited for (its time-out bounds it).
LoadResult run_load(const LoadPlan& plan);

double ok_per_second(const LoadResult& result);
// 0 when nothing was answered.
double p99_ms(const LoadResult& result);

// A client held to `per_second` requests a second on a schedule (a late
// one is sent at once, not skipped), from one address, until stopped.
// `make` gives the request for each sequence number.
struct Pacer {
  std::atomic<bool> stopping{false};
  std::atomic<long> sent{0};
  std::atomic<long> ok{0};
  std::thread thread;
};
void start_pacer(Pacer* pacer, int port, const std::string& source, double per_second,
                 std::function<std::string(uint64_t)> make);
void stop_pacer(Pacer* pacer);
