// The results server at scale: for one database backend and size, the real
// sarvolin-server over plain HTTP on loopback (what it does besides TLS;
// the other benchmarks measure the handshakes), measured in interleaved
// rounds beside Debian's nginx serving the same bytes, captured from the
// server's own answers, one file per page.
//
//   sarvolin-server-scale-bench [--backend sqlite|postgresql] [--count N]
//       [--database TARGET] [--server BINARY] [--seeder BINARY]
//       [--seconds S] [--rounds N] [--clients N] [--upload-clients N]
//       [--timeout S] [--loadgen BINARY] [--nginx BINARY] [--work DIR]
//       [--keep] [--parts start,pages,fresh,beside,attack,compressed,shared,uploads]
//       [--pages NAME,...] [--against BINARY]
//
// The database: seeded with --count results by --seeder (this build's
// sarvolin-seed) into a new SQLite file in the work folder or a new
// database of a PostgreSQL server the tests' support starts in a
// temporary folder; or, with --database, the one given, as it is. --keep
// leaves a seeded SQLite file (its path is printed) for the next run's
// --database. Point --server and --seeder at another build to measure it
// (the server must take --listen, --plain-http, --database, --rate,
// --max-per-address and --secret-file).
//
// The parts, in this order:
//   start    the time from the server's start to its first page, and its
//            resident size (VmRSS, VmHWM) then;
//   pages    each page kind at --clients clients, each from an address of
//            its own (127.0.1.x): answers/s and p99, the server's and
//            nginx's in turn within each round, and the server's resident
//            size after each kind's load;
//   fresh    how long after its 201 a new upload shows on its result page
//            and on its model's page;
//   beside   each page kind's rate while 20 uploads a second arrive from
//            another address, against its rate without them, in turn;
//   attack   "/"'s rate and p99 while one address (127.0.2.1) keeps 32
//            listings for a CPU no row holds in flight, against without;
//   compressed  bytes and processor time per answer asked plainly, with
//            gzip and with br, beside nginx serving the same bytes with
//            gzip on, and the older build (--against) asked plainly
//            (scale_compressed.cpp); not among the default parts;
//   shared   PostgreSQL only: a second server on the same database, both
//            under every page kind's load at once, and each one's
//            resident size;
//   uploads  accepted uploads/s at --upload-clients clients, by loadgen
//            (build it into /tmp as its README says; --loadgen), last
//            since it adds far more rows than the others.
// --pages keeps only the page kinds named (leaderboard, board-os,
// board-threads, board-two, model-big, model-small, result, compare, held,
// api-list, model-csv, board-csv, api-nosuchcpu). --against puts another
// server program (an older build) in nginx's place in the pages part, on
// the same database, loaded in turn with the measured one.
// Between two loads the benchmark waits until the server is idle, so that
// the end of a slow load is not counted against the next. Every load is
// bounded by --seconds, and each exchange by --timeout.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bench_options.h"
#include "bench_support.h"
#include "escape.h"
#include "scale_client.h"
#include "scale_parts.h"
#include "scale_site.h"
#include "test_db.h"

namespace {

constexpr int64_t kMaxCount = 1'000'000'000;
constexpr int64_t kMaxClients = 1024;
constexpr const char* kAllParts = "start,pages,fresh,beside,attack,shared,uploads";
const std::vector<std::string> kParts = {"start",  "pages",      "fresh",  "beside",
                                         "attack", "compressed", "shared", "uploads"};
// As page_kinds names them.
const std::vector<std::string> kPageNames = {
    "leaderboard", "board-os", "board-threads", "board-two", "model-big",
    "model-small", "result",   "compare",       "held",      "api-list",
    "model-csv",   "board-csv", "api-nosuchcpu"};

// The names of a comma-separated list, each one of `known`; false with
// `error` set otherwise.
bool read_names(const char* option, const std::string& list, const std::vector<std::string>& known,
                std::set<std::string>* names, std::string* error) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    const std::string name = list.substr(at, comma - at);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string all;
      for (const std::string& k : known) all += (all.empty() ? "" : ",") + k;
      *error = std::string(option) + ": no '" + name + "' (the choices: " + all + ")";
      return false;
    }
    names->insert(name);
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

std::string make_work_dir(const std::string& asked) {
  if (!asked.empty()) {
    std::filesystem::create_directories(asked);
    return asked;
  }
  char pattern[] = "/tmp/sv_scale_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {};
  return pattern;
}

// The pages the benchmark loads, with what the site holds filled in.
std::vector<PageKind> page_kinds(const SiteFacts& f) {
  const std::string version = "version=" + url_component(f.version);
  const std::string os = "os=" + url_component(f.os);
  const std::string threads = "threads=" + std::to_string(f.threads);
  const std::string big = "/cpus/" + url_component(f.big_model) + "?" + version;
  return {
      {"leaderboard", "/", "html"},
      {"board-os", "/?" + os, "html"},
      {"board-threads", "/?" + threads, "html"},
      {"board-two", "/?" + os + "&" + threads, "html"},
      {"model-big", big, "html"},
      {"model-small", "/cpus/" + url_component(f.small_model) + "?" + version, "html"},
      {"result", "/results/" + f.first.id, "html"},
      {"compare", "/compare?ids=" + f.first.id + "," + f.second.id, "html"},
      {"held", "/held", "html"},
      {"api-list", "/api/v1/submissions", "json"},
      {"model-csv", big + "&format=csv", "csv"},
      {"board-csv", "/?format=csv", "csv"},
      // Last in each round: on a server that scans for it, its load is the
      // longest to end.
      {"api-nosuchcpu", "/api/v1/submissions?cpu=nosuchcpu", "json"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  BenchConfig c;
  c.server = SV_SERVER_BINARY;
  c.seeder = SV_SEED_BINARY;
  std::string parts_text = kAllParts;
  std::string pages_text;
  std::string work_asked;
  bool keep = false;
  const BenchOption options[] = {
      backend_option("--backend", &c.backend, "the database (default sqlite)"),
      integer_option("--count", &c.count, 1, kMaxCount, "N",
                     "results to seed (default 100000)"),
      text_option("--database", &c.database, "TARGET",
                  "measure this database as it is instead of seeding one"),
      text_option("--server", &c.server, "BINARY", "the server measured (default this build's)"),
      text_option("--seeder", &c.seeder, "BINARY", "the seeder (default this build's)"),
      decimal_option("--seconds", &c.seconds, 0.5, 600, "S", "seconds per load (default 5)"),
      integer_option("--rounds", &c.rounds, 1, 100, "N", "rounds of each comparison (default 3)"),
      integer_option("--clients", &c.clients, 1, kMaxClients, "N",
                     "page clients, one address each (default 16)"),
      integer_option("--upload-clients", &c.upload_clients, 1, kMaxClients, "N",
                     "loadgen's upload clients (default 64)"),
      decimal_option("--timeout", &c.timeout_s, 1, 600, "S",
                     "give up on an exchange after this (default 30)"),
      text_option("--loadgen", &c.loadgen, "BINARY", "loadgen (default /tmp/loadgen)"),
      text_option("--nginx", &c.nginx, "BINARY", "nginx (default /usr/sbin/nginx)"),
      text_option("--work", &work_asked, "DIR",
                  "where the database and nginx's files go (default a new /tmp folder)"),
      flag_option("--keep", &keep, "keep the work folder and the seeded database"),
      text_option("--parts", &parts_text, "LIST",
                  "what to measure (default start,pages,fresh,beside,attack,shared,uploads)"),
      text_option("--pages", &pages_text, "LIST", "only these page kinds (default all)"),
      text_option("--against", &c.against, "BINARY",
                  "another server in nginx's place, on the same database"),
  };
  read_bench_options_or_exit(argc, argv, "sarvolin-server-scale-bench",
                             "The results server at scale, beside nginx serving its answers.",
                             options);
  std::string error;
  std::set<std::string> page_names;
  if (!read_names("--parts", parts_text, kParts, &c.parts, &error) ||
      (!pages_text.empty() &&
       !read_names("--pages", pages_text, kPageNames, &page_names, &error))) {
    std::fprintf(stderr, "sarvolin-server-scale-bench: %s\n", error.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  c.work = make_work_dir(work_asked);
  if (c.work.empty()) {
    std::fprintf(stderr, "sarvolin-server-scale-bench: cannot make a work folder\n");
    return 1;
  }
  // nginx's workers run as another user: they must reach the files.
  chmod(c.work.c_str(), 0755);

  if (c.database.empty() && !seed_database(&c, &error)) {
    std::fprintf(stderr, "sarvolin-server-scale-bench: %s\n", error.c_str());
    return 1;
  }
  SiteFacts facts;
  if (!read_site_facts(c.database, &facts, &error)) {
    std::fprintf(stderr, "sarvolin-server-scale-bench: reading the database: %s\n",
                 error.c_str());
    return 1;
  }
  std::vector<PageKind> pages = page_kinds(facts);
  if (!page_names.empty())
    std::erase_if(pages, [&](const PageKind& p) { return page_names.count(p.name) == 0; });
  const bool measured = run_parts(c, facts, pages);
  if (keep) {
    std::printf("kept: %s (database %s)\n", c.work.c_str(), c.database.c_str());
  } else {
    std::filesystem::remove_all(c.work);
  }
  return measured ? 0 : 1;
}
