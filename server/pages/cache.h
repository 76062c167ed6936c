// The pages' in-memory copy of the stored results: every field a page
// shows, with the texts interned, grouped by (version, model key) with the
// scores kept sorted, so that a leaderboard over a million results is a
// walk over a few thousand groups. It is filled from the database once and
// then kept current from the change log (source.h); the functions here are
// pure and need no database, so the tests build caches from fixtures.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "score_figures.h"  // memory_gib: the store groups memory the same way
#include "stats.h"
#include "submission.h"
#include "version_order.h"

using TextId = uint32_t;

// Distinct texts, each stored once.
struct TextTable {
  std::vector<std::string> texts;
  std::unordered_map<std::string, TextId> ids;
};
TextId intern(TextTable* table, std::string_view text);

struct CachedResult {
  uint64_t id = 0;
  double score = 0;
  int64_t cpu_cores = 0;
  int64_t cpu_threads = 0;
  int64_t memory_mb = 0;
  int64_t duration_ms = 0;
  int64_t received_ms = 0;
  TextId cpu = 0;
  TextId operating_system = 0;
  TextId compiler = 0;
  TextId version = 0;
  TextId model = 0;
  TextId held_reason = 0;
  bool held = false;
  bool live = false;  // false once removed; the slot is reused
};

// The orders a model page lists its results in: each ascending by its key,
// then by id, and read backwards when descending.
enum class ListingOrder : uint8_t { score, received, threads, memory };
inline constexpr std::size_t kListingOrders = 4;

// The ways a model page splits a model's counted results: each names a
// result's subgroup by a number (an interned text, or the memory in GiB).
enum class SplitBy : uint8_t { operating_system, compiler, memory };
inline constexpr std::size_t kSplitCount = 3;
int64_t split_subgroup(SplitBy split, const CachedResult& row);

struct SplitRow {
  int64_t subgroup = 0;
  Spread spread;
};

// One (version, model key): its results' slots in ascending score order
// (held ones too, flagged in the row), and everything a model page shows
// over all of its counted results. The sorted lists follow each change in
// place (a binary search and a move of memory); the figures derived from
// them are recomputed by cache_refresh_groups when the group changed, so a
// page over a hundred thousand results reads them instead of walking rows.
struct ModelGroup {
  TextId version = 0;
  TextId model = 0;
  std::vector<uint32_t> slots;  // ascending (score, id)
  std::size_t held = 0;
  // Of the counted results only:
  std::vector<double> scores;      // ascending
  std::vector<double> per_thread;  // score / threads, ascending
  std::array<std::vector<uint32_t>, kListingOrders> listings;  // slots, by ListingOrder
  std::array<std::map<int64_t, std::vector<double>>, kSplitCount> split_scores;  // ascending
  // Derived when the group changes:
  Spread spread;
  double per_thread_median = 0;
  std::string display_name;  // names.h
  std::array<std::vector<SplitRow>, kSplitCount> splits;  // most results first, then subgroup
  bool stale = true;
};

// How many counted results of a version have each operating system,
// compiler and thread count: the choices of the leaderboard's filters.
struct Facets {
  std::map<TextId, std::size_t> operating_systems;
  std::map<TextId, std::size_t> compilers;
  std::map<int64_t, std::size_t> threads;
};

struct Cache {
  TextTable text;
  std::vector<CachedResult> rows;
  std::vector<uint32_t> free_slots;
  std::unordered_map<uint64_t, uint32_t> slot_of;
  std::map<std::pair<TextId, TextId>, ModelGroup> groups;  // (version, model)
  // Every counted score of a version, ascending: the percentile among all.
  std::unordered_map<TextId, std::vector<double>> version_scores;
  std::unordered_map<TextId, std::size_t> version_held;
  std::unordered_map<TextId, Facets> facets;
};

// Adds `result`, replacing a result with the same id.
void cache_put(Cache* cache, const StoredResult& result);
// Loading many results at once: appends without ordering (a result whose id
// is present already is skipped), then cache_end_bulk orders every list once.
void cache_append_bulk(Cache* cache, const StoredResult& result);
void cache_end_bulk(Cache* cache);
// Forgets the result with this id, if present.
void cache_remove(Cache* cache, uint64_t id);
// Recomputes the figures of groups that changed since the last call.
void cache_refresh_groups(Cache* cache);

const CachedResult* cache_find(const Cache& cache, uint64_t id);
const std::string& text_of(const Cache& cache, TextId id);
// The id of `text` when some result holds it.
bool find_text(const Cache& cache, std::string_view text, TextId* id);

// The versions that have results, newest first.
std::vector<TextId> versions_newest_first(const Cache& cache);

// A group's counted results in one listing order, without copying them.
struct Listing {
  const Cache* cache = nullptr;
  const std::vector<uint32_t>* slots = nullptr;
  ListingOrder order = ListingOrder::score;
  bool descending = false;
};
Listing model_listing(const Cache& cache, const ModelGroup& group, ListingOrder order,
                      bool descending);
inline std::size_t listing_size(const Listing& listing) { return listing.slots->size(); }
// `i` < listing_size.
const CachedResult& listing_row(const Listing& listing, std::size_t i);
// Where `row` stands in the listing; listing_size when it is not one of
// the group's counted results.
std::size_t listing_index(const Listing& listing, const CachedResult& row);
// Where the listing goes on after `last`, by its listing key and id, in
// listing order: the first row `last` comes before, whether `last` is
// still in the listing or not (a keyset cursor).
std::size_t listing_after(const Listing& listing, const CachedResult& last);
