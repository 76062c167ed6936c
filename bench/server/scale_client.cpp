// The scale benchmark's client: blocking sockets, a thread per client.

#include "scale_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "stats.h"

namespace {

// Enough of an answer to read its status line.
constexpr std::size_t kStatusBytes = 16;
constexpr std::size_t kReadBytes = 65536;

// Whole seconds go into tv_sec and the remainder into tv_usec: 2.5 becomes 2 and 500000. The limit
// holds for each socket call by itself, not for the exchange as a whole.
void set_timeout(int fd, double seconds) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A connected socket from `source`, or -1. The local port is chosen at
// connect (IP_BIND_ADDRESS_NO_PORT), so that a source address is not
// limited to one connection per free port while old ones linger.
int connect_from_source(int port, const std::string& source, double timeout_s) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  set_timeout(fd, timeout_s);
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The source port stays 0, so the kernel picks it. A source that is no dotted IPv4 address fails
  // here too, and ends as -1 like a refused connection.
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a connection the
// server has closed an error return here instead of a SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// In "HTTP/1.1 200" the code starts at offset 9 and the text is 12 long. Anything shorter or with
// another start gives 0, the value Exchange uses for no answer.
int status_of(const char* head, std::size_t size) {
  if (size < 12 || std::strncmp(head, "HTTP/1.", 7) != 0) return 0;
  return std::atoi(head + 9);
}

}  // namespace

// The end of the answer is known only by the server's close, so `request` must ask for Connection:
// close. The status stays 0 unless connecting, sending and reading up to that close all succeed;
// `bytes` and `answer` still hold what came before a cut.
Exchange exchange_once(int port, const std::string& source, const std::string& request,
                       double timeout_s, std::string* answer) {
  Exchange exchange;
  const double start = now_ms();
  const int fd = connect_from_source(port, source, timeout_s);
  if (fd >= 0 && send_all(fd, request)) {
    char head[kStatusBytes];
    std::size_t head_size = 0;
    // One buffer per thread, since the clients of a load run this at the same time.
    static thread_local char buffer[kReadBytes];
    bool clean_end = false;
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        clean_end = n == 0;
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      // Only the first 16 bytes are kept for the status line: after a first receive of 10 there is
      // room for 6 more, and from then on `take` is 0.
      const std::size_t take = std::min(got, kStatusBytes - head_size);
      std::memcpy(head + head_size, buffer, take);
      head_size += take;
      exchange.bytes += got;
      if (answer != nullptr) answer->append(buffer, got);
    }
    // An answer cut short by the time-out is not an answer.
    if (clean_end) exchange.status = status_of(head, head_size);
  }
  if (fd >= 0) close(fd);
  exchange.ms = now_ms() - start;
  return exchange;
}

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

std::string post_request(const std::string& body) {
  return "POST /api/v1/submissions HTTP/1.1\r\nHost: localhost\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Header names may come in either case, so the search for the chunked coding runs on a lower-case
// copy of the head. A chunked body that ends early gives the chunks that came whole.
std::string answer_body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  const std::string head = answer.substr(0, end);
  std::string body = answer.substr(end + 4);
  std::string lower;
  for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower.find("\r\ntransfer-encoding: chunked") == std::string::npos) return body;
  std::string joined;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    // The size line is hexadecimal ("1a" is 26), and strtoul stops at the first character that is
    // no digit. Size 0 marks the last chunk.
    const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
    if (size == 0 || line_end + 2 + size > body.size()) break;
    joined.append(body, line_end + 2, size);
    // Past the size line, the data and the CRLF after the data: in "5\r\nhello\r\n" line_end is 1,
    // the data starts at 3 and the next size line at 1 + 2 + 5 + 2 = 10.
    at = line_end + 2 + size + 2;
  }
  return joined;
}

LoadResult run_load(const LoadPlan& plan) {
  struct Mine {
    LoadResult result;
  };
  // Sized before the first thread starts, so the slots never move. Each thread writes to its own
  // slot alone, and they are added up after the joins, so no lock is needed.
  std::vector<Mine> each(static_cast<std::size_t>(plan.clients));
  std::vector<std::thread> threads;
  const double start = now_ms();
  const double end = start + plan.seconds * 1e3;
  for (int c = 0; c < plan.clients; ++c) {
    threads.emplace_back([&, c] {
      LoadResult& mine = each[static_cast<std::size_t>(c)].result;
      const std::string source = plan.source_prefix + std::to_string(plan.first_host + c);
      // Client c begins at request c and goes round the list, so the clients don't all ask for the
      // same one at once: of 3 requests, client 4 starts with number 1. `requests` must not be
      // empty.
      for (std::size_t n = static_cast<std::size_t>(c); now_ms() < end; n += 1) {
        const std::string& request = plan.requests[n % plan.requests.size()];
        const Exchange e = exchange_once(plan.port, source, request, plan.timeout_s);
        if (e.status == 0) {
          ++mine.failed;
          sleep_ms(1);  // a refused connection is not retried in a tight loop
          continue;
        }
        mine.latency_ms.push_back(e.ms);
        if (e.status >= 200 && e.status < 300) {
          ++mine.ok;
        } else {
          ++mine.other;
          if (e.status == 503) ++mine.refused_busy;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  LoadResult all;
  // Taken after the joins, so the rate counts the time of the last answers too: 1000 answers in a
  // 5 s load that ends at 5.4 s are 185 a second, not 200.
  all.seconds = (now_ms() - start) / 1e3;
  for (const Mine& m : each) {
    all.ok += m.result.ok;
    all.other += m.result.other;
    all.failed += m.result.failed;
    all.refused_busy += m.result.refused_busy;
    all.latency_ms.insert(all.latency_ms.end(), m.result.latency_ms.begin(),
                          m.result.latency_ms.end());
  }
  std::sort(all.latency_ms.begin(), all.latency_ms.end());
  return all;
}

// At zero elapsed time (a load that did not run) the rate is 0, not NaN.
double ok_per_second(const LoadResult& result) {
  return result.seconds > 0 ? static_cast<double>(result.ok) / result.seconds : 0;
}

double p99_ms(const LoadResult& result) {
  return result.latency_ms.empty() ? 0 : percentile(result.latency_ms, 99);
}

// The thread keeps the pointer, so the Pacer must live until stop_pacer has returned.
void start_pacer(Pacer* pacer, int port, const std::string& source, double per_second,
                 std::function<std::string(uint64_t)> make) {
  pacer->thread = std::thread([pacer, port, source, per_second, make = std::move(make)] {
    const double every_ms = 1e3 / per_second;
    const double start = now_ms();
    for (uint64_t n = 0; !pacer->stopping.load(); ++n) {
      // Due times count from the start, not from the last request, so delays don't add up: at 20 a
      // second number 3 is due at 150 ms, however late number 2 went out.
      sleep_ms(start + static_cast<double>(n) * every_ms - now_ms());
      // The stop may have come during the sleep; without this look one more request would go out.
      if (pacer->stopping.load()) break;
      const Exchange e = exchange_once(port, source, make(n), 10);
      ++pacer->sent;
      if (e.status >= 200 && e.status < 300) ++pacer->ok;
    }
  });
}

// The join waits for an exchange under way, so `sent` and `ok` are final afterwards. A pacer that
// was never started, or is already stopped, is left as it is.
void stop_pacer(Pacer* pacer) {
  pacer->stopping = true;
  if (pacer->thread.joinable()) pacer->thread.join();
}
