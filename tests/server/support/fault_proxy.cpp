#include "fault_proxy.h"

#include "test_db.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <cstdlib>
#include <cstring>

struct ProxyLink {
  int client = -1;
  int server = -1;
  std::thread pump;
  bool inserts_results = false;  // since its last COMMIT
  // The names of statements prepared on the link that change results: a
  // statement is prepared once per connection and then only named.
  std::set<std::string> changing_statements;
};

namespace {

// A COMMIT's text as the protocol carries it, with its terminating zero:
// in a simple Query message (PQexec) or a Parse message (parameters,
// pipelines).
constexpr char kCommitMessage[] = {'C', 'O', 'M', 'M', 'I', 'T', 0};
// What an upload batch's transaction sends before it, and a removal's.
constexpr std::string_view kChangesResults[] = {"INSERT INTO results ", "DELETE FROM results "};

bool has(const char* bytes, std::size_t length, const char* text, std::size_t text_length) {
  const char* end = bytes + length;
  return std::search(bytes, end, text, text + text_length) != end;
}

uint32_t big_endian_at(const char* p, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(p[i]);
  return value;
}

// The name of the statement a Parse message prepares with the text at
// `query`, or "" when the bytes around it are no Parse message. The
// message: 'P', its length (4 bytes, itself counted), the name and the
// text each ended by a zero, a 2-byte count of types, 4 bytes a type.
std::string parsed_name(const char* bytes, const char* end, const char* query) {
  const char* query_end = std::find(query, end, '\0');
  if (query_end == end || end - query_end < 3 || query - bytes < 6 || query[-1] != '\0')
    return "";
  const uint32_t types = big_endian_at(query_end + 1, 2);
  for (const char* name = query - 1; name - bytes >= 5; --name) {
    if (name < query - 1 && std::isalnum(static_cast<unsigned char>(*name)) == 0) break;
    const auto length = static_cast<uint32_t>(query_end + 1 - (name - 4)) + 2 + 4 * types;
    if (name[-5] == 'P' && big_endian_at(name - 4, 4) == length)
      return std::string(name, static_cast<std::size_t>(query - 1 - name));
  }
  return "";
}

// Notes whether the bytes change results: a statement's text, or the name
// of one prepared with such a text.
void note_changes(ProxyLink* link, const char* bytes, std::size_t length) {
  const char* end = bytes + length;
  for (std::string_view text : kChangesResults) {
    for (const char* at = std::search(bytes, end, text.begin(), text.end()); at != end;
         at = std::search(at + 1, end, text.begin(), text.end())) {
      link->inserts_results = true;
      const std::string name = parsed_name(bytes, end, at);
      if (!name.empty()) link->changing_statements.insert(name);
    }
  }
  for (const std::string& name : link->changing_statements) {
    const std::string bound = std::string(1, '\0') + name + std::string(1, '\0');
    if (has(bytes, length, bound.data(), bound.size())) link->inserts_results = true;
  }
}

// True when the bytes end a transaction that stored or removed results:
// the COMMITs the faults meet, and no other (the figures' refresher
// commits too).
bool commits_results(ProxyLink* link, const char* bytes, std::size_t length) {
  note_changes(link, bytes, length);
  if (!has(bytes, length, kCommitMessage, sizeof kCommitMessage)) return false;
  const bool counts = link->inserts_results;
  link->inserts_results = false;
  return counts;
}

bool send_all(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Uses shutdown, not close: it wakes a pump waiting in poll, yet the descriptor numbers stay
// reserved, so cutting a link twice cannot hit an unrelated socket.
void cut(ProxyLink* link) {
  shutdown(link->client, SHUT_RDWR);
  shutdown(link->server, SHUT_RDWR);
}

// How often a silent link looks whether it may speak again.
constexpr int kSilentPollMs = 10;

// Copies bytes both ways until either side ends or a fault cuts the link.
void pump(FaultProxy* proxy, ProxyLink* link) {
  char buffer[65536];
  pollfd fds[2] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}};
  while (!proxy->stopping.load()) {
    if (proxy->silent.load()) {
      poll(nullptr, 0, kSilentPollMs);
      continue;
    }
    if (poll(fds, 2, 100) < 0) break;
    if (proxy->silent.load()) continue;  // it fell silent during the wait
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) break;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = recv(link->client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      const std::size_t length = static_cast<std::size_t>(got);
      if (commits_results(link, buffer, length) &&
          ++proxy->commits_seen == proxy->fault_at.load()) {
        if (proxy->fault.load() == CommitFault::cut_after) send_all(link->server, buffer, length);
        ++proxy->faults_done;
        break;
      }
      if (!send_all(link->server, buffer, length)) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = recv(link->server, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(link->client, buffer, static_cast<std::size_t>(got))) break;
    }
  }
  cut(link);
}

int connect_upstream(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

void accept_loop(FaultProxy* proxy) {
  pollfd listening = {proxy->listen_fd, POLLIN, 0};
  while (!proxy->stopping.load()) {
    if (poll(&listening, 1, 100) <= 0) continue;
    const int client = accept4(proxy->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = proxy->refusing.load() ? -1 : connect_upstream(proxy->upstream_port);
    if (server < 0) {
      close(client);
      continue;
    }
    auto* link = new ProxyLink{client, server, {}, false, {}};
    std::lock_guard<std::mutex> lock(proxy->mutex);
    proxy->links.push_back(link);
    link->pump = std::thread(pump, proxy, link);
  }
}

}  // namespace

bool start_fault_proxy(FaultProxy* proxy, int upstream_port) {
  proxy->upstream_port = upstream_port;
  proxy->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  // The port stays zero, so the system picks a free one, which getsockname then reports.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (proxy->listen_fd < 0 ||
      bind(proxy->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(proxy->listen_fd, 64) != 0 ||
      getsockname(proxy->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // No acceptor runs, so the stop must find nothing to join.
    if (proxy->listen_fd >= 0) close(proxy->listen_fd);
    proxy->listen_fd = -1;
    return false;
  }
  proxy->port = ntohs(address.sin_port);
  proxy->acceptor = std::thread(accept_loop, proxy);
  return true;
}

void stop_fault_proxy(FaultProxy* proxy) {
  if (proxy->listen_fd < 0) return;
  proxy->stopping = true;
  // Joined first: after this no link can be added, so the list is walked without the mutex. Each
  // pump is likewise joined before its descriptors are closed.
  proxy->acceptor.join();
  for (ProxyLink* link : proxy->links) {
    link->pump.join();
    close(link->client);
    close(link->server);
    delete link;
  }
  proxy->links.clear();
  close(proxy->listen_fd);
  proxy->listen_fd = -1;
}

void fault_at_commit(FaultProxy* proxy, CommitFault fault, int nth) {
  proxy->fault = fault;
  // With 3 COMMITs seen and nth 1, fault_at becomes 4, which the next COMMIT reaches. The kind of
  // fault is stored first, so a pump that meets the new count also sees the new kind.
  proxy->fault_at = proxy->commits_seen.load() + nth;
}

void cut_all_connections(FaultProxy* proxy) {
  std::lock_guard<std::mutex> lock(proxy->mutex);
  for (ProxyLink* link : proxy->links) cut(link);
}

void refuse_connections(FaultProxy* proxy, bool refuse) { proxy->refusing = refuse; }

void go_silent(FaultProxy* proxy, bool silent) { proxy->silent = silent; }

namespace {

constexpr const char kLoopbackHost[] = "@127.0.0.1:";

}  // namespace

int target_port(const std::string& target) {
  const std::size_t at = target.find(kLoopbackHost);
  if (at == std::string::npos) return 0;
  // atoi stops at the slash, so "5432/db" gives 5432.
  return std::atoi(target.c_str() + at + std::strlen(kLoopbackHost));
}

// A target ending in ":5432/db" with port 6000 ends in ":6000/db"; one without the loopback host
// comes back unchanged.
std::string with_port(const std::string& target, int port) {
  const std::size_t at = target.find(kLoopbackHost);
  if (at == std::string::npos) return target;
  const std::size_t start = at + std::strlen(kLoopbackHost);
  const std::size_t end = target.find('/', start);
  return target.substr(0, start) + std::to_string(port) +
         (end == std::string::npos ? "" : target.substr(end));
}

bool start_proxied_database(ProxiedDatabase* db, std::string* why_not) {
  db->direct = fresh_database(Backend::postgresql, why_not);
  if (db->direct.empty()) return false;
  if (!start_fault_proxy(&db->proxy, target_port(db->direct))) {
    *why_not = "the fault proxy could not start";
    return false;
  }
  db->proxied = with_port(db->direct, db->proxy.port);
  return true;
}

void stop_proxied_database(ProxiedDatabase* db) {
  go_silent(&db->proxy, false);
  refuse_connections(&db->proxy, false);
  stop_fault_proxy(&db->proxy);
}
