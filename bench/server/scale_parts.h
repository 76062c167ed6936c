// The scale benchmark's parts (see scale_bench.cpp for what each
// measures), run in order against one server, each printing its table.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "scale_site.h"
#include "test_db.h"

// The median of `values` (the pages' one definition), 0 of none.
double median_of(std::vector<double> values);

struct BenchConfig {
  Backend backend = Backend::sqlite;
  int64_t count = 100000;
  std::string database;  // given, or set by seed_database
  std::string server;
  std::string seeder;
  double seconds = 5;
  int64_t rounds = 3;
  int64_t clients = 16;
  int64_t upload_clients = 64;
  double timeout_s = 30;
  std::string loadgen = "/tmp/loadgen";
  std::string nginx = "/usr/sbin/nginx";
  // Instead of nginx, another server program on the same database, loaded
  // in turn with the measured one: an old build against a new one.
  std::string against;
  std::string work;
  std::set<std::string> parts;
};

// One page the benchmark loads: its name (also its file for nginx, with
// `extension`), and the path asked of the server.
struct PageKind {
  std::string name;
  std::string path;
  std::string extension;
};

// Seeds `config->count` results into a new database and sets
// `config->database`; prints the seeding's time and peak resident size.
bool seed_database(BenchConfig* config, std::string* error);

// Starts the server and runs the parts asked for; false when the server or
// nginx could not start.
bool run_parts(const BenchConfig& config, const SiteFacts& facts,
               const std::vector<PageKind>& pages);

// The "compressed" part (scale_compressed.cpp), on the started server.
void part_compressed(const BenchConfig& config, const ServerProcess& server,
                     const std::vector<PageKind>& pages);
