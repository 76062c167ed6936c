// A TCP proxy on loopback in front of the tests' PostgreSQL, for the
// network faults a store must survive: a connection cut right after it
// passed on the COMMIT of a transaction that stored or removed results (so the commit
// is applied but its reply never arrives), or cut just before (so it is
// never applied); every connection
// cut at once, as a server restart does; new connections refused for a
// while, as a server that is down does; every connection silent for a
// while, as a server that hangs or a link that drops every packet is.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ProxyLink;

enum class CommitFault {
  cut_after,  // the COMMIT reaches the server, then the connection is cut
  swallow,    // the connection is cut with the COMMIT, which never arrives
};

struct FaultProxy {
  int listen_fd = -1;
  int port = 0;
  int upstream_port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<ProxyLink*> links;
  std::atomic<int> commits_seen{0};  // of transactions that stored or removed results
  std::atomic<int> fault_at{0};  // the commits_seen count that meets the fault; 0 for none
  std::atomic<CommitFault> fault{CommitFault::cut_after};
  std::atomic<int> faults_done{0};
  std::atomic<bool> refusing{false};
  std::atomic<bool> silent{false};
  std::atomic<bool> stopping{false};
};

// Listens on a free loopback port and forwards to 127.0.0.1:upstream_port.
bool start_fault_proxy(FaultProxy* proxy, int upstream_port);
void stop_fault_proxy(FaultProxy* proxy);

// The `nth` COMMIT from now (1: the next) of a transaction that inserted
// or deleted results, sent through the proxy, meets `fault`; faults_done counts those
// that did. Other COMMITs (the figures' refresher's) pass.
void fault_at_commit(FaultProxy* proxy, CommitFault fault, int nth);
// Cuts every open connection at once.
void cut_all_connections(FaultProxy* proxy);
// While on, each new connection is closed as soon as it is accepted.
void refuse_connections(FaultProxy* proxy, bool refuse);
// While on, nothing passes either way on any connection, open or new; the
// bytes sent meanwhile wait, and pass once it is off again.
void go_silent(FaultProxy* proxy, bool silent);

// The port of a postgresql://user@127.0.0.1:PORT/db target (0 if none),
// and the same target with another port.
int target_port(const std::string& target);
std::string with_port(const std::string& target, int port);

// A fresh PostgreSQL database (test_db.h) with a fault proxy in front:
// `direct` reaches it as the test's own look at what is stored, `proxied`
// through the proxy, for the store or server under test.
struct ProxiedDatabase {
  std::string direct;
  std::string proxied;
  FaultProxy proxy;
};
// False with `why_not` set when PostgreSQL is not installed (for
// GTEST_SKIP) or the proxy could not start. The proxy is stopped by
// stop_proxied_database, once whatever used it is closed.
bool start_proxied_database(ProxiedDatabase* db, std::string* why_not);
void stop_proxied_database(ProxiedDatabase* db);
