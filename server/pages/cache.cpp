// The in-memory copy of the results and its groups.
#include "cache.h"

#include <algorithm>
#include <charconv>

#include "names.h"

TextId intern(TextTable* table, std::string_view text) {
  auto found = table->ids.find(std::string(text));
  if (found != table->ids.end()) return found->second;
  auto id = static_cast<TextId>(table->texts.size());
  table->texts.emplace_back(text);
  table->ids.emplace(std::string(text), id);
  return id;
}

namespace {

bool slot_less(const Cache& cache, uint32_t a, uint32_t b) {
  const CachedResult& x = cache.rows[a];
  const CachedResult& y = cache.rows[b];
  if (x.score != y.score) return x.score < y.score;
  return x.id < y.id;
}

template <typename Key>
void count_down(std::map<Key, std::size_t>* counts, Key key) {
  auto found = counts->find(key);
  if (found == counts->end()) return;
  if (--found->second == 0) counts->erase(found);
}

void count_facets(Cache* cache, const CachedResult& row, bool add) {
  Facets& facets = cache->facets[row.version];
  if (add) {
    facets.operating_systems[row.operating_system]++;
    facets.compilers[row.compiler]++;
    facets.threads[row.cpu_threads]++;
  } else {
    count_down(&facets.operating_systems, row.operating_system);
    count_down(&facets.compilers, row.compiler);
    count_down(&facets.threads, row.cpu_threads);
  }
}

void insert_sorted(std::vector<double>* scores, double score) {
  scores->insert(std::upper_bound(scores->begin(), scores->end(), score), score);
}

void erase_sorted(std::vector<double>* scores, double score) {
  auto found = std::lower_bound(scores->begin(), scores->end(), score);
  if (found != scores->end() && *found == score) scores->erase(found);
}

}  // namespace

namespace {

// Stores the row and files it in its group and version; `sorted` keeps the
// lists ordered on the way, otherwise cache_end_bulk sorts them once.
void add_row(Cache* cache, const StoredResult& result, bool sorted) {
  CachedResult row;
  row.id = result.id;
  row.score = result.submission.score;
  row.cpu_cores = result.submission.cpu_cores;
  row.cpu_threads = result.submission.cpu_threads;
  row.memory_mb = result.submission.memory_mb;
  row.duration_ms = result.submission.duration_ms;
  row.received_ms = result.received_ms;
  row.cpu = intern(&cache->text, result.submission.cpu);
  row.operating_system = intern(&cache->text, result.submission.operating_system);
  row.compiler = intern(&cache->text, result.submission.compiler);
  row.version = intern(&cache->text, result.submission.sarvolin_version);
  row.model = intern(&cache->text, result.model_key);
  row.held_reason = intern(&cache->text, result.held_reason);
  row.held = result.held;
  row.live = true;

  uint32_t slot = 0;
  if (!cache->free_slots.empty()) {
    slot = cache->free_slots.back();
    cache->free_slots.pop_back();
    cache->rows[slot] = row;
  } else {
    slot = static_cast<uint32_t>(cache->rows.size());
    cache->rows.push_back(row);
  }
  cache->slot_of[row.id] = slot;

  ModelGroup& group = cache->groups[{row.version, row.model}];
  group.version = row.version;
  group.model = row.model;
  if (sorted) {
    auto at = std::upper_bound(group.slots.begin(), group.slots.end(), slot,
                               [&](uint32_t a, uint32_t b) { return slot_less(*cache, a, b); });
    group.slots.insert(at, slot);
  } else {
    group.slots.push_back(slot);
  }
  group.stale = true;
  std::vector<double>& scores = cache->version_scores[row.version];
  if (row.held) {
    group.held++;
    cache->version_held[row.version]++;
  } else {
    count_facets(cache, row, true);
    if (sorted) {
      insert_sorted(&scores, row.score);
    } else {
      scores.push_back(row.score);
    }
  }
}

}  // namespace

void cache_put(Cache* cache, const StoredResult& result) {
  cache_remove(cache, result.id);
  add_row(cache, result, true);
}

void cache_append_bulk(Cache* cache, const StoredResult& result) {
  if (cache->slot_of.count(result.id) != 0) return;
  add_row(cache, result, false);
}

void cache_end_bulk(Cache* cache) {
  for (auto& [key, group] : cache->groups) {
    std::sort(group.slots.begin(), group.slots.end(),
              [&](uint32_t a, uint32_t b) { return slot_less(*cache, a, b); });
  }
  for (auto& [version, scores] : cache->version_scores) std::sort(scores.begin(), scores.end());
  cache_refresh_groups(cache);
}

void cache_remove(Cache* cache, uint64_t id) {
  auto found = cache->slot_of.find(id);
  if (found == cache->slot_of.end()) return;
  uint32_t slot = found->second;
  cache->slot_of.erase(found);
  CachedResult& row = cache->rows[slot];
  auto group_at = cache->groups.find({row.version, row.model});
  if (group_at != cache->groups.end()) {
    ModelGroup& group = group_at->second;
    group.slots.erase(std::remove(group.slots.begin(), group.slots.end(), slot), group.slots.end());
    group.stale = true;
    if (row.held) group.held--;
    if (group.slots.empty()) cache->groups.erase(group_at);
  }
  if (row.held) {
    cache->version_held[row.version]--;
  } else {
    erase_sorted(&cache->version_scores[row.version], row.score);
    count_facets(cache, row, false);
  }
  if (cache->version_scores[row.version].empty() && cache->version_held[row.version] == 0) {
    cache->version_scores.erase(row.version);
    cache->version_held.erase(row.version);
    cache->facets.erase(row.version);
  }
  row.live = false;
  cache->free_slots.push_back(slot);
}

std::vector<double> counted_scores(const Cache& cache, const ModelGroup& group) {
  std::vector<double> scores;
  scores.reserve(group.slots.size());
  for (uint32_t slot : group.slots) {
    if (!cache.rows[slot].held) scores.push_back(cache.rows[slot].score);
  }
  return scores;
}

void cache_refresh_groups(Cache* cache) {
  for (auto& [key, group] : cache->groups) {
    if (!group.stale) continue;
    group.spread = spread_of(counted_scores(*cache, group));
    std::vector<double> per_thread;
    per_thread.reserve(group.slots.size());
    for (uint32_t slot : group.slots) {
      const CachedResult& row = cache->rows[slot];
      if (!row.held && row.cpu_threads > 0) {
        per_thread.push_back(row.score / static_cast<double>(row.cpu_threads));
      }
    }
    std::sort(per_thread.begin(), per_thread.end());
    group.per_thread_median = per_thread.empty() ? 0 : median(per_thread);
    group.display_name = group_display_name(*cache, group);
    group.stale = false;
  }
}

const CachedResult* cache_find(const Cache& cache, uint64_t id) {
  auto found = cache.slot_of.find(id);
  return found == cache.slot_of.end() ? nullptr : &cache.rows[found->second];
}

const std::string& text_of(const Cache& cache, TextId id) { return cache.text.texts[id]; }

bool find_text(const Cache& cache, std::string_view text, TextId* id) {
  auto found = cache.text.ids.find(std::string(text));
  if (found == cache.text.ids.end()) return false;
  *id = found->second;
  return true;
}

namespace {

// The three numbers of "D.D.D"; false when the text is not of that form.
bool version_parts(std::string_view text, uint64_t parts[3]) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (at == end || *at < '0' || *at > '9') return false;
    auto [next, error] = std::from_chars(at, end, parts[i]);
    if (error != std::errc()) return false;
    at = next;
    if (i < 2) {
      if (at == end || *at != '.') return false;
      ++at;
    }
  }
  return at == end;
}

}  // namespace

bool is_version(std::string_view text) {
  uint64_t parts[3] = {0, 0, 0};
  return version_parts(text, parts);
}

bool version_less(std::string_view a, std::string_view b) {
  uint64_t x[3] = {0, 0, 0};
  uint64_t y[3] = {0, 0, 0};
  bool x_ok = version_parts(a, x);
  bool y_ok = version_parts(b, y);
  if (x_ok != y_ok) return !x_ok;  // a text not of the form sorts as oldest
  if (!x_ok) return a < b;
  return std::lexicographical_compare(x, x + 3, y, y + 3) || (std::equal(x, x + 3, y) && a < b);
}

std::vector<TextId> versions_newest_first(const Cache& cache) {
  std::vector<TextId> versions;
  for (const auto& [version, scores] : cache.version_scores) versions.push_back(version);
  std::sort(versions.begin(), versions.end(),
            [&](TextId a, TextId b) { return version_less(text_of(cache, b), text_of(cache, a)); });
  return versions;
}
