// sarvolin-seed: fills a results database with generated results.
//   sarvolin-seed --database TARGET --count N [--seed S] [--samples VERSION]
// --samples adds the hand-made results of known figures (seed.h) on VERSION
// (and one on 1.10.0), for the browser test.
// The database is created and migrated through the store first, so the
// rows land in exactly the schema the server uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "seed.h"
#include "store.h"
#include "text.h"

namespace {

constexpr const char* kUsage =
    "usage: sarvolin-seed --database TARGET --count N [--seed S] [--samples VERSION]\n";

constexpr const char* kHelp =
    "Fills a sarvolin-server results database with generated results, to try\n"
    "the pages or measure them with many results.\n"
    "\n"
    "  --database TARGET   an SQLite file or a postgresql:// URI, as sarvolin-server\n"
    "                      takes it; created and brought to the current schema first\n"
    "  --count N           how many results to generate (N > 0), added to what the\n"
    "                      database holds; 100,000 or more are loaded with the\n"
    "                      results' indexes built again after, so no server may\n"
    "                      use the database meanwhile\n"
    "  --seed S            the generator's seed (default 1): a seed always gives the\n"
    "                      same results and ids, so add more with another seed\n"
    "  --samples VERSION   also add sixteen hand-made results of known figures on\n"
    "                      VERSION (and one on 1.10.0)\n"
    "  --help              print this text\n";

[[noreturn]] void usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

// The generated results, then the hand-made ones.
struct Rows {
  ResultStream stream;
  std::vector<StoredResult> samples;
  std::size_t sample_at = 0;
};

bool next_row(void* context, StoredResult* out) {
  Rows* rows = static_cast<Rows*>(context);
  if (next_result(&rows->stream, out)) return true;
  if (rows->sample_at >= rows->samples.size()) return false;
  *out = rows->samples[rows->sample_at++];
  return true;
}

// What this process wrote to disk (an SQLite database's rows all), -1
// where the kernel does not say.
long long bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target;
  uint64_t count = 0;
  uint64_t seed = 1;
  std::string samples;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (i + 1 >= argc) usage();
    if (std::strcmp(argv[i], "--database") == 0) {
      target = argv[++i];
    } else if (std::strcmp(argv[i], "--count") == 0) {
      if (!parse_integer(argv[++i], 1, std::numeric_limits<uint64_t>::max(), &count)) usage();
    } else if (std::strcmp(argv[i], "--samples") == 0) {
      samples = argv[++i];
    } else if (std::strcmp(argv[i], "--seed") == 0) {
      if (!parse_integer(argv[++i], 0, std::numeric_limits<uint64_t>::max(), &seed)) usage();
    } else {
      usage();
    }
  }
  if (target.empty() || count == 0) usage();
  std::string error;
  OpenStore store = open_store(target, &error);
  if (store.store == nullptr) {
    std::fprintf(stderr, "sarvolin-seed: %s\n", error.c_str());
    return 1;
  }
  store.ops->close(store.store);
  Rows rows;
  rows.stream = result_stream(count, seed);
  if (!samples.empty()) rows.samples = sample_results(samples, "1.10.0");
  const uint64_t total = count + rows.samples.size();
  if (!write_results(target, {next_row, &rows, total}, &error)) {
    std::fprintf(stderr, "sarvolin-seed: %s\n", error.c_str());
    return 1;
  }
  std::printf("sarvolin-seed: %llu results written to %s (%lld bytes written by this process)\n",
              static_cast<unsigned long long>(total), target.c_str(), bytes_written());
  return 0;
}
