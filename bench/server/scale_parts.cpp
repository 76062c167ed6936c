// The scale benchmark's parts. Each load is bounded by the configured
// seconds; the figures of a comparison are the medians of its rounds.

#include "scale_parts.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_support.h"
#include "escape.h"
#include "scale_client.h"
#include "stats.h"
#include "text.h"

namespace {

// A slow load's last exchanges (a scan per request on the old code) may
// keep the server busy for minutes after the load has given up on them.
constexpr double kQuietLimitS = 300;
// One upload every 50 ms. The heading part_beside prints spells the 20 out, so the two must change
// together.
constexpr double kUploadsPerSecondBeside = 20;
// Also written out as 32 in part_attack's heading.
constexpr int kAttackInFlight = 32;
constexpr int kFreshUploads = 5;
constexpr double kFreshPollMs = 5;
// The limit for each of the two pages part_fresh waits for, and the figure it enters for an upload
// that did not show in time.
constexpr double kFreshLimitMs = 30000;
constexpr double kKib = 1024;
// Distinct loopback addresses for the clients that are not the load.
constexpr const char* kAttacker = "127.0.2.1";
constexpr const char* kUploader = "127.0.3.1";
constexpr const char* kPoller = "127.0.4.1";

// At zero (a peer that answered nothing) the ratio is 0, not inf or NaN.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

double mib(long kib) { return static_cast<double>(kib) / kKib; }

// The uploads the benchmark makes: a result like a stored one of the
// biggest model, made distinct by `n` and by this run's process id, so
// that none is a replay, even of an earlier run on the same database.
std::string upload_like(const SiteFacts& f, uint64_t n) {
  // Each run has 100000 durations of its own, chosen by the process id modulo 1000: process 4321
  // with n = 7 gives 36000 + 321 * 100000 + 7 = 32136007. `n` wraps within its range, so it can't
  // reach into the range of the next process id.
  constexpr uint64_t kRunSpacing = 100000;
  constexpr uint64_t kRuns = 1000;
  const uint64_t duration =
      36000 + (static_cast<uint64_t>(getpid()) % kRuns) * kRunSpacing + n % kRunSpacing;
  // The CPU, system and version texts come from the database and go through append_json_string;
  // the numbers are written as they are.
  std::string body = "{\"cpu\":";
  append_json_string(&body, f.first.cpu);
  body += ",\"cpu_cores\":" + std::to_string(f.first.cores) +
          ",\"cpu_threads\":" + std::to_string(f.first.threads) +
          ",\"memory_mb\":" + std::to_string(f.first.memory_mb) + ",\"operating_system\":";
  append_json_string(&body, f.os);
  body += ",\"compiler\":\"gcc 14.2.0\",\"sarvolin_version\":";
  append_json_string(&body, f.version);
  char score[64];
  std::snprintf(score, sizeof score, "%.2f", f.first.score);
  body += std::string(",\"score\":") + score + ",\"duration_ms\":" + std::to_string(duration) + "}";
  return post_request(body);
}

// What the parts share during one run. `config` and `facts` point at run_parts's arguments and are
// not owned. `against.pid` below 0 means that nginx is the peer. `uploads` numbers the uploads of
// part_fresh and part_beside in one sequence, so that neither repeats a body of the other; it is
// atomic because the pacer's thread draws from it too.
struct Site {
  const BenchConfig* config = nullptr;
  const SiteFacts* facts = nullptr;
  ServerProcess server;
  Nginx nginx;
  std::string root;  // nginx's files
  ServerProcess against;  // with --against, nginx's place
  std::atomic<uint64_t> uploads{0};
};

LoadResult load(const Site& site, int port, const std::string& path) {
  LoadPlan plan;
  plan.port = port;
  plan.requests = {get_request(path)};
  plan.clients = static_cast<int>(site.config->clients);
  plan.seconds = site.config->seconds;
  plan.timeout_s = site.config->timeout_s;
  return run_load(plan);
}

// Called after a load and before the next figure is taken. When the limit passes, the run goes on
// and only this line tells that the next figures may include leftover work.
void settle(const Site& site) {
  if (!wait_until_quiet(site.server.pid, kQuietLimitS))
    std::printf("  (the server was still busy after %.0f s)\n", kQuietLimitS);
}

// Both the name capture_pages writes and the path load_peer asks for, such as "/leaderboard.html",
// so the two can't drift apart.
std::string nginx_path(const PageKind& page) { return "/" + page.name + "." + page.extension; }

// Each page's answer from the server, written for nginx; false when one
// could not be had at all.
bool capture_pages(Site* site, const std::vector<PageKind>& pages) {
  site->root = site->config->work + "/nginx-root";
  std::filesystem::create_directories(site->root);
  std::printf("\npages (as captured from the server)\n%-14s %6s %10s %9s  %s\n", "page",
              "status", "bytes", "ms", "path");
  for (const PageKind& page : pages) {
    std::string answer;
    // A single capture may wait as long as kQuietLimitS rather than --timeout, so that a page too
    // slow for the loads is still had once.
    const Exchange e = exchange_once(site->server.port, "127.0.0.1", get_request(page.path),
                                     kQuietLimitS, &answer);
    const std::string body = answer_body(answer);
    // Only the body is stored, with any chunk framing undone, as nginx sends a head of its own.
    // The stream is a temporary, so the file is closed and complete before nginx starts.
    std::ofstream(site->root + nginx_path(page), std::ios::binary) << body;
    std::printf("%-14s %6d %10zu %9.1f  %s\n", page.name.c_str(), e.status, body.size(), e.ms,
                page.path.c_str());
    // Only a missing answer ends the part. An error page is stored like any other and shows by its
    // status in the table above.
    if (e.status == 0) return false;
  }
  std::filesystem::permissions(site->root, std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  return true;
}

// run_parts calls this before any load, while the peak still covers no more than the start and the
// first page.
void report_start(const Site& site) {
  std::printf("\nstart: first page %.0f ms after the start; resident %.1f MiB (VmRSS), peak %.1f "
              "MiB (VmHWM)\n",
              site.server.first_page_ms, mib(status_kib(site.server.pid, "VmRSS:")),
              mib(status_kib(site.server.pid, "VmHWM:")));
}

struct Paired {
  std::vector<double> rate;
  std::vector<double> p99;
  std::vector<double> peer_rate;
  std::vector<double> peer_p99;
  long unanswered = 0;  // the server's: not 2xx, or no answer
  long rss_kib = 0;     // the largest after a load of this kind
  long peak_kib = 0;    // the server's peak so far, after the last such load
};

// Pushed together, so that the same index in both vectors is the same round.
void add(std::vector<double>* rate, std::vector<double>* p99, const LoadResult& r) {
  rate->push_back(ok_per_second(r));
  p99->push_back(p99_ms(r));
}

// `figures[i]` belongs to `pages[i]`, so both must have the same length. Each column's median is
// taken by itself and the ratios are formed from the medians, not round by round: 900 against 1200
// answers/s prints 0.750, and a p99 of 30 ms against 20 prints 1.50. A higher ratio is thus better
// for the rate and worse for the p99.
void print_pairs(const char* title, const char* peer, const std::vector<PageKind>& pages,
                 const std::vector<Paired>& figures, bool with_rss) {
  std::printf("\n%s (medians of the rounds)\n%-14s %10s %10s %7s %9s %9s %7s %7s", title, "page",
              "server/s", peer, "ratio", "p99 ms", "peer p99", "ratio", "not 2xx");
  if (with_rss) std::printf(" %9s %9s", "RSS MiB", "peak MiB");
  std::printf("\n");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Paired& f = figures[i];
    const double rate = median_of(f.rate);
    const double peer_rate = median_of(f.peer_rate);
    const double p99 = median_of(f.p99);
    const double peer_p99 = median_of(f.peer_p99);
    std::printf("%-14s %10.1f %10.1f %7.3f %9.2f %9.2f %7.2f %7ld", pages[i].name.c_str(), rate,
                peer_rate, ratio(rate, peer_rate), p99, peer_p99, ratio(p99, peer_p99),
                f.unanswered);
    if (with_rss) std::printf(" %9.1f %9.1f", mib(f.rss_kib), mib(f.peak_kib));
    std::printf("\n");
  }
}

// The page's load on the peer: nginx's file of its answer, or the same
// page of the other server, which is then let finish like the first.
LoadResult load_peer(const Site& site, const PageKind& page) {
  // Nginx is asked for the stored file, the other server for the page's own path.
  if (site.against.pid < 0) return load(site, site.nginx.port, nginx_path(page));
  const LoadResult peer = load(site, site.against.port, page.path);
  if (!wait_until_quiet(site.against.pid, kQuietLimitS))
    std::printf("  (the other server was still busy after %.0f s)\n", kQuietLimitS);
  return peer;
}

void part_pages(const Site& site, const std::vector<PageKind>& pages) {
  std::vector<Paired> figures(pages.size());
  std::string by_round;
  for (int64_t round = 0; round < site.config->rounds; ++round) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      // The server and its peer are loaded one after the other for each page, in every round, so
      // that a slow drift of the machine falls on both and not on one.
      const LoadResult server = load(site, site.server.port, pages[i].path);
      settle(site);
      // The resident size can fall again between loads, so the largest is kept. The kernel's peak
      // does not fall by itself, so the last reading is enough; it also covers the page kinds
      // loaded before this one.
      figures[i].rss_kib = std::max(figures[i].rss_kib, status_kib(site.server.pid, "VmRSS:"));
      figures[i].peak_kib = status_kib(site.server.pid, "VmHWM:");
      const LoadResult peer = load_peer(site, pages[i]);
      add(&figures[i].rate, &figures[i].p99, server);
      add(&figures[i].peer_rate, &figures[i].peer_p99, peer);
      figures[i].unanswered += server.other + server.failed;
    }
    char after[64];
    // Builds a list such as "41.2, 43.0, 43.1", one size per round, in which steady growth over
    // the rounds can be seen.
    std::snprintf(after, sizeof after, "%s%.1f", round > 0 ? ", " : "",
                  mib(status_kib(site.server.pid, "VmRSS:")));
    by_round += after;
  }
  if (site.against.pid < 0) {
    print_pairs("pages: the server beside nginx serving the same bytes", "nginx/s", pages,
                figures, true);
  } else {
    // The joined title is a temporary that lives until print_pairs returns, so its c_str() may be
    // passed on.
    print_pairs(("pages: the server beside " + site.config->against + " on the same database")
                    .c_str(),
                "other/s", pages, figures, true);
    std::printf("the other server after the page loads: resident %.1f MiB (VmRSS), peak %.1f "
                "MiB (VmHWM)\n",
                mib(status_kib(site.against.pid, "VmRSS:")),
                mib(status_kib(site.against.pid, "VmHWM:")));
  }
  std::printf("server resident after each round of every page kind: %s MiB\n", by_round.c_str());
  std::printf("server resident after the page loads: %.1f MiB (VmRSS), peak %.1f MiB (VmHWM)\n",
              mib(status_kib(site.server.pid, "VmRSS:")),
              mib(status_kib(site.server.pid, "VmHWM:")));
}

// "key=VALUE" in loadgen's one line of figures, 0 when missing.
double loadgen_figure(const std::string& line, const std::string& key) {
  // The space before the key keeps "ok_per_s" from matching the tail of a longer key; a key at the
  // very start of the line is therefore not found. The 2 skips that space and the "=": in "
  // p99_ms=3.25" the value starts at 0 + 6 + 2 = 8.
  const std::size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? 0 : std::atof(line.c_str() + at + key.size() + 2);
}

void part_uploads(const Site& site) {
  const BenchConfig& c = *site.config;
  // Skipping is not a failure: the part returns nothing, so the benchmark's exit status stays as
  // it was.
  if (access(c.loadgen.c_str(), X_OK) != 0) {
    std::printf("\nuploads: skipped, no loadgen at %s (build it as its README says)\n",
                c.loadgen.c_str());
    return;
  }
  std::vector<double> rates;
  std::vector<double> p99s;
  std::string statuses;
  for (int64_t round = 0; round < c.rounds; ++round) {
    const std::string out = c.work + "/loadgen.out";
    run_program({c.loadgen, "post", "-c", std::to_string(c.upload_clients), "-d",
                 std::to_string(c.seconds), "-t", "127.0.0.1:" + std::to_string(site.server.port),
                 "--plain"},
                out);
    const std::string line = file_text(out);
    // A round without the figure enters as 0 and counts in the median, rather than dropping out of
    // it.
    rates.push_back(loadgen_figure(line, "ok_per_s"));
    p99s.push_back(loadgen_figure(line, "p99_ms"));
    // "statuses=" is 9 characters long, and the value runs to the end of the line. Without a line
    // break the length is larger than the text, which substr cuts to what is there. A round
    // without the key shows as "?".
    const std::size_t at = line.find("statuses=");
    statuses += (round > 0 ? " " : "") +
                (at == std::string::npos ? std::string("?") : line.substr(at + 9, line.find('\n', at) - at - 9));
    settle(site);
  }
  std::printf("\nuploads by loadgen at %lld clients: %.1f accepted/s, p99 %.2f ms (medians; "
              "statuses per round: %s)\n",
              static_cast<long long>(c.upload_clients), median_of(rates), median_of(p99s),
              statuses.c_str());
}

// Polls `path` until its answer is 200 and holds `text`; the milliseconds
// that took, or -1 past the limit.
double until_shown(const Site& site, const std::string& path, const std::string& text) {
  // The result is no finer than one exchange plus the 5 ms pause. The limit is looked at only
  // between exchanges, so one begun in time may still succeed after it.
  const double start = now_ms();
  while (now_ms() - start < kFreshLimitMs) {
    std::string answer;
    const Exchange e =
        exchange_once(site.server.port, kPoller, get_request(path), site.config->timeout_s, &answer);
    if (e.status == 200 && answer.find(text) != std::string::npos) return now_ms() - start;
    sleep_ms(kFreshPollMs);
  }
  return -1;
}

void part_fresh(Site* site) {
  const SiteFacts& f = *site->facts;
  std::vector<double> shown;
  std::vector<double> posts;
  for (int i = 0; i < kFreshUploads; ++i) {
    std::string answer;
    const Exchange e = exchange_once(site->server.port, kUploader, upload_like(f, site->uploads++),
                                     site->config->timeout_s, &answer);
    // The match is 21 characters long, and the id is what follows up to the next CRLF. The search
    // for that starts at `at + 2`, since the match itself begins with a CRLF.
    const std::size_t at = answer.find("\r\nLocation: /results/");
    if (e.status != 201 || at == std::string::npos) {
      std::printf("\nfresh: the upload was refused (%d): %s\n", e.status, answer.c_str());
      return;
    }
    const std::string id = answer.substr(at + 21, answer.find("\r\n", at + 2) - at - 21);
    // The two pages are polled one after the other, the model's page only once the result page is
    // done with.
    const double result = until_shown(*site, "/results/" + id, id);
    const double model = until_shown(
        *site, "/cpus/" + url_component(f.big_model) + "?version=" + url_component(f.version) +
                   "&highlight=" + id, id);
    posts.push_back(e.ms);
    // The model's clock starts when the result page's ends, so the sum is the time until both were
    // seen: 12 ms and 8 ms give 20. If either returned -1, the upload enters as 30000 ms and so
    // shows up as the slowest.
    shown.push_back(result < 0 || model < 0 ? kFreshLimitMs : result + model);
    sleep_ms(100);
  }
  // max_element needs at least one value: a refused upload has already returned above, so all
  // kFreshUploads are in `shown` here.
  std::printf("\nfresh: a new upload answered in %.1f ms, then on its result page and its "
              "model's page %.1f ms later (medians of %d; the slowest %.1f ms)\n",
              median_of(posts), median_of(shown), kFreshUploads,
              *std::max_element(shown.begin(), shown.end()));
}

// Each page is loaded twice per round, first alone and then with the uploads, and the server is
// left to settle after both.
void part_beside(Site* site, const std::vector<PageKind>& pages) {
  std::vector<Paired> figures(pages.size());
  long sent = 0;
  long stored = 0;
  for (int64_t round = 0; round < site->config->rounds; ++round) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const LoadResult alone = load(*site, site->server.port, pages[i].path);
      settle(*site);
      // A new Pacer for each load, because stop_pacer leaves `stopping` set and a thread started
      // on it again would end at once.
      Pacer pacer;
      // The pacer's own number is ignored: it starts from 0 at each load and would repeat earlier
      // bodies. `site->uploads` runs on through the whole benchmark.
      start_pacer(&pacer, site->server.port, kUploader, kUploadsPerSecondBeside,
                  [site](uint64_t) { return upload_like(*site->facts, site->uploads++); });
      const LoadResult beside = load(*site, site->server.port, pages[i].path);
      // Stopped before settle, as the server would not come to rest while uploads still arrive.
      stop_pacer(&pacer);
      settle(*site);
      // Read only after stop_pacer has joined the thread, when the counts no longer change.
      sent += pacer.sent;
      stored += pacer.ok;
      add(&figures[i].rate, &figures[i].p99, beside);
      add(&figures[i].peer_rate, &figures[i].peer_p99, alone);
      figures[i].unanswered += beside.other + beside.failed;
    }
  }
  print_pairs("beside: each page while 20 uploads a second arrive, against without them",
              "without/s", pages, figures, false);
  std::printf("uploads sent beside the loads: %ld, stored %ld\n", sent, stored);
}

// The threads count into this object through a pointer, so it must live until stop_attack has
// joined them.
struct Attack {
  std::atomic<bool> stopping{false};
  std::atomic<long> ok{0};
  std::atomic<long> busy{0};   // 503
  std::atomic<long> other{0};  // another status, or no answer
  std::vector<std::thread> threads;
};

// Each of the 32 threads has one exchange open at a time, all from the same address, and sends the
// next when the last is over. Together they keep up to 32 requests in flight until stop_attack.
void start_attack(Attack* attack, int port, double timeout_s) {
  for (int i = 0; i < kAttackInFlight; ++i)
    attack->threads.emplace_back([attack, port, timeout_s] {
      while (!attack->stopping.load()) {
        const Exchange e = exchange_once(
            port, kAttacker, get_request("/api/v1/submissions?cpu=nosuchcpu"), timeout_s);
        if (e.status >= 200 && e.status < 300) ++attack->ok;
        else if (e.status == 503) ++attack->busy;
        else ++attack->other;
        // A 200 is followed by the next request at once; after anything else a short pause keeps
        // quick refusals from becoming a tight loop.
        if (e.status != 200) sleep_ms(1);
      }
    });
}

// Waits for the requests still in flight, so the counts are final when it returns.
void stop_attack(Attack* attack) {
  attack->stopping = true;
  for (std::thread& t : attack->threads) t.join();
}

void part_attack(const Site& site) {
  std::vector<Paired> figures(1);
  // Only adds up the counts of the rounds and never has threads. The attack itself is a new `one`
  // in each round, since `stopping` stays set once it has been stopped.
  Attack attack;
  for (int64_t round = 0; round < site.config->rounds; ++round) {
    const LoadResult alone = load(site, site.server.port, "/");
    settle(site);
    Attack one;
    start_attack(&one, site.server.port, site.config->timeout_s);
    const LoadResult beside = load(site, site.server.port, "/");
    // Ended before settle, which waits for the server to become idle.
    stop_attack(&one);
    settle(site);
    attack.ok += one.ok;
    attack.busy += one.busy;
    attack.other += one.other;
    add(&figures[0].rate, &figures[0].p99, beside);
    add(&figures[0].peer_rate, &figures[0].peer_p99, alone);
    figures[0].unanswered += beside.other + beside.failed;
  }
  // A page list of one, to match the single entry in `figures`.
  print_pairs("attack: \"/\" for everyone else while one address keeps 32 listings for a CPU no "
              "row holds in flight, against without",
              "without/s", {{"leaderboard", "/", "html"}}, figures, false);
  std::printf("the attacker's answers: %ld 2xx, %ld 503, %ld other or none\n", attack.ok.load(),
              attack.busy.load(), attack.other.load());
}

// `args` are those of the first server, so both use the same database and the same secret file.
// The rates of the loads are dropped: the part reports the second server's first page and both
// servers' memory.
void part_shared(const Site& site, const std::vector<PageKind>& pages,
                 const std::vector<std::string>& args) {
  ServerProcess second;
  std::string error;
  if (!start_server(site.config->server, args, site.config->work + "/server-2.log", &second,
                    &error)) {
    // Printed and passed over: run_parts goes on, and its result does not change.
    std::printf("\nshared: the second server did not start: %s\n", error.c_str());
    return;
  }
  std::printf("\nshared: a second server on the same database: first page after %.0f ms, "
              "resident %.1f MiB\n",
              second.first_page_ms, mib(status_kib(second.pid, "VmRSS:")));
  for (const PageKind& page : pages) {
    // The second server's load runs on a thread of its own while this one loads the first, so the
    // clients are twice --clients in all. The join comes before `page` goes out of scope, which
    // the capture by reference needs.
    std::thread other([&] { load(site, second.port, page.path); });
    load(site, site.server.port, page.path);
    other.join();
    settle(site);
  }
  for (const auto& [name, pid] : {std::pair{"first", site.server.pid}, {"second", second.pid}})
    std::printf("shared: the %s server after every page kind on both at once: resident %.1f "
                "MiB (VmRSS), peak %.1f MiB (VmHWM)\n",
                name, mib(status_kib(pid, "VmRSS:")), mib(status_kib(pid, "VmHWM:")));
  stop_child(second.pid);
}

bool wanted(const BenchConfig& c, const char* part) { return c.parts.count(part) != 0; }

}  // namespace

// Takes a copy, so that sorting leaves the caller's values in the order of the rounds. No values
// give 0.
double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return median(values);
}

// Sets `database` to the new target, which main then reads the site's facts from and run_parts
// hands to the servers. The SQLite file lies in the work folder and goes with it unless --keep is
// given.
bool seed_database(BenchConfig* c, std::string* error) {
  if (c->backend == Backend::sqlite) {
    c->database = c->work + "/results.db";
  } else {
    c->database = fresh_database(Backend::postgresql, error);
    if (c->database.empty()) return false;
  }
  const SeedRun seeded = run_seed(c->seeder, c->database, static_cast<long>(c->count));
  if (!seeded.ok) {
    *error = "seeding with " + c->seeder + " failed";
    return false;
  }
  std::printf("seeded %lld results in %.1f s (%.0f rows/s), seeder's peak RSS %.1f MiB\n",
              static_cast<long long>(c->count), seeded.seconds,
              ratio(static_cast<double>(c->count), seeded.seconds), mib(seeded.peak_kib));
  return true;
}

// Starts the server once and runs the wanted parts on it in a fixed order. False when the server
// does not start, or when the pages part lacks its captures or its peer; the later parts are then
// skipped, but the server is still stopped. Trouble inside the other parts is only printed.
bool run_parts(const BenchConfig& c, const SiteFacts& facts, const std::vector<PageKind>& pages) {
  Site site;
  site.config = &c;
  site.facts = &facts;
  std::printf("%s, %ld results in %s\nserver %s, plain HTTP on loopback; %lld clients, %lld "
              "rounds of %.1f s\n",
              backend_name(c.backend), stored_results(c.database), c.database.c_str(),
              c.server.c_str(), static_cast<long long>(c.clients),
              static_cast<long long>(c.rounds), c.seconds);
  std::printf("version %s; biggest model %s (%ld results), small %s (%ld); os %s; threads %ld\n",
              facts.version.c_str(), facts.big_model.c_str(), facts.big_count,
              facts.small_model.c_str(), facts.small_count, facts.os.c_str(), facts.threads);
  // Output to a file or pipe is buffered, so it is flushed here and between the parts: a long run
  // shows its figures as they come.
  std::fflush(stdout);
  // Limits far above what the loads reach, so that the server's own throttling does not shape the
  // figures: the attack holds 32 requests at one address, against 100000 allowed.
  const std::vector<std::string> args = {"--database", c.database, "--rate", "1000000000",
                                         "--max-per-address", "100000", "--secret-file",
                                         c.work + "/secret"};
  std::string error;
  if (!start_server(c.server, args, c.work + "/server.log", &site.server, &error)) {
    std::fprintf(stderr, "sarvolin-server-scale-bench: %s\n", error.c_str());
    return false;
  }
  if (wanted(c, "start")) report_start(site);
  bool ok = true;
  if (wanted(c, "pages")) {
    // The order matters: nginx serves the files capture_pages writes, so the peer starts only
    // after the capture has succeeded.
    ok = capture_pages(&site, pages) &&
         (c.against.empty()
              ? start_nginx(c.nginx, c.work, site.root, &site.nginx, &error)
              : start_server(c.against, args, c.work + "/against.log", &site.against, &error));
    if (ok) part_pages(site, pages);
    else std::fprintf(stderr, "sarvolin-server-scale-bench: %s\n", error.c_str());
    // At most one of the two was started. They are stopped here so that they don't take processor
    // time or memory beside the later parts.
    stop_child(site.nginx.pid);
    stop_child(site.against.pid);
  }
  std::fflush(stdout);
  if (ok && wanted(c, "fresh")) part_fresh(&site);
  std::fflush(stdout);
  if (ok && wanted(c, "beside")) part_beside(&site, pages);
  std::fflush(stdout);
  if (ok && wanted(c, "attack")) part_attack(site);
  std::fflush(stdout);
  // Starts peers of its own, since those of the pages part are gone by now.
  if (ok && wanted(c, "compressed")) part_compressed(c, site.server, pages);
  if (ok && wanted(c, "shared") && c.backend == Backend::postgresql)
    part_shared(site, pages, args);
  // Last: a load of uploads adds far more rows than the others, and they
  // would be counted in every later part.
  if (ok && wanted(c, "uploads")) part_uploads(site);
  // Printed even when a part failed, and before stop_child, as the sizes are read from the running
  // process.
  std::printf("\nserver at the end: resident %.1f MiB (VmRSS), peak %.1f MiB (VmHWM)\n",
              mib(status_kib(site.server.pid, "VmRSS:")),
              mib(status_kib(site.server.pid, "VmHWM:")));
  stop_child(site.server.pid);
  return ok;
}
