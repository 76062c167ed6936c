// The scale benchmark's "compressed" part: what an answer costs in bytes on
// the wire and in processor time, asked plainly, with gzip and with br,
// from the server, from nginx serving the same bytes as files with gzip
// on (at zlib's default level, 6, as the server's), and, with --against,
// from the older build asked plainly. Each figure is the median over the
// rounds of (the peer's processor time during one load) / (its answers),
// the peers loaded in turn within each round.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "bench_support.h"
#include "scale_client.h"
#include "scale_parts.h"

namespace {

constexpr double kQuietLimitS = 30;
// nginx compresses what the server does: HTML, CSV and JSON, above 1 KiB.
constexpr const char* kNginxGzip =
    "  gzip on;\n  gzip_comp_level 6;\n  gzip_min_length 1024;\n"
    "  gzip_types text/csv application/json;\n  gzip_vary on;\n";

struct Asked {
  const char* name;
  const char* accept;  // "" asks plainly
};
constexpr Asked kAsked[] = {{"plain", ""}, {"gzip", "gzip"}, {"br", "br, gzip"}};

std::string asking(const std::string& path, const char* accept) {
  std::string r = get_request(path);
  if (*accept != '\0') r.insert(r.find("\r\n") + 2, std::string("Accept-Encoding: ") + accept + "\r\n");
  return r;
}

struct Peer {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  bool with_children = false;  // nginx: its workers
  bool plain_only = false;     // the older build: asked plainly alone
};

double cpu_of(const Peer& p) {
  return p.with_children ? process_and_children_cpu_ms(p.pid) : process_cpu_ms(p.pid);
}

struct Figure {
  std::size_t bytes = 0;          // one whole answer, head included
  std::vector<double> cpu_ms;     // per answer, by round
  double rate = 0;                // answers/s of the last round
};

// One load of `path` on `peer` as `asked`: its processor time per answer.
double cpu_per_answer(const BenchConfig& c, const Peer& peer, const std::string& request,
                      double* rate) {
  LoadPlan plan;
  plan.port = peer.port;
  plan.requests = {request};
  plan.clients = static_cast<int>(c.clients);
  plan.seconds = c.seconds;
  plan.timeout_s = c.timeout_s;
  const double before = cpu_of(peer);
  const LoadResult r = run_load(plan);
  wait_until_quiet(peer.pid, kQuietLimitS);
  const double used = cpu_of(peer) - before;
  *rate = ok_per_second(r);
  return r.ok > 0 ? used / static_cast<double>(r.ok) : 0;
}

}  // namespace

void part_compressed(const BenchConfig& c, const ServerProcess& server,
                     const std::vector<PageKind>& pages) {
  const std::string root = c.work + "/compressed-root";
  const std::string dir = c.work + "/nginx-gzip";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dir);
  for (const PageKind& page : pages) {
    std::string answer;
    exchange_once(server.port, "127.0.0.1", get_request(page.path), kQuietLimitS, &answer);
    std::ofstream(root + "/" + page.name + "." + page.extension, std::ios::binary)
        << answer_body(answer);
  }
  std::filesystem::permissions(root, std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::vector<Peer> peers = {{"server", server.pid, server.port, false, false}};
  Nginx nginx;
  std::string error;
  if (start_nginx(c.nginx, dir, root, &nginx, &error, kNginxGzip)) {
    peers.push_back({"nginx", nginx.pid, nginx.port, true, false});
  } else {
    std::printf("compressed: no nginx (%s)\n", error.c_str());
  }
  ServerProcess older;
  if (!c.against.empty()) {
    const std::vector<std::string> args = {"--database", c.database, "--rate", "1000000000",
                                           "--max-per-address", "100000", "--secret-file",
                                           c.work + "/secret-older"};
    if (start_server(c.against, args, c.work + "/older.log", &older, &error))
      peers.push_back({"older", older.pid, older.port, false, true});
    else
      std::printf("compressed: no older build (%s)\n", error.c_str());
  }
  std::map<std::string, Figure> figures;  // "page peer asked"
  for (int64_t round = 0; round < c.rounds; ++round) {
    for (const PageKind& page : pages) {
      for (const Peer& peer : peers) {
        const std::string path =
            peer.name == "nginx" ? "/" + page.name + "." + page.extension : page.path;
        for (const Asked& asked : kAsked) {
          if (peer.plain_only && *asked.accept != '\0') continue;
          if (peer.name == "nginx" && std::string(asked.name) == "br") continue;
          Figure& f = figures[page.name + " " + peer.name + " " + asked.name];
          const std::string request = asking(path, asked.accept);
          std::string answer;
          exchange_once(peer.port, "127.0.0.1", request, c.timeout_s, &answer);
          f.bytes = answer.size();
          f.cpu_ms.push_back(cpu_per_answer(c, peer, request, &f.rate));
        }
      }
    }
  }
  std::printf("\ncompressed: bytes and processor time per answer (medians of %lld rounds; "
              "nginx with gzip on, level 6)\n%-12s %-7s %-6s %10s %12s %10s\n",
              static_cast<long long>(c.rounds), "page", "peer", "asked", "bytes", "cpu us/ans",
              "answers/s");
  for (const PageKind& page : pages)
    for (const Peer& peer : peers)
      for (const Asked& asked : kAsked) {
        auto at = figures.find(page.name + " " + peer.name + " " + asked.name);
        if (at == figures.end()) continue;
        std::printf("%-12s %-7s %-6s %10zu %12.1f %10.1f\n", page.name.c_str(),
                    peer.name.c_str(), asked.name, at->second.bytes,
                    1000 * median_of(at->second.cpu_ms), at->second.rate);
      }
  stop_child(nginx.pid);
  stop_child(older.pid);
}
