// The in-memory copy of the results and its groups.
#include "cache.h"

#include <algorithm>

#include "text.h"

#include "names.h"

// Stores results in numbered slots and keeps sorted lists of slots and scores per group and per
// version, so pages read ready-made orders. A single change goes through cache_put or
// cache_remove, which update each list in place by binary search. A bulk load goes through
// cache_append_bulk, which leaves lists unsorted until cache_end_bulk sorts and builds them. Both
// paths mark the touched groups stale; cache_end_bulk refreshes the derived figures itself, while
// after single changes the caller runs cache_refresh_groups. The comparators look rows up by slot,
// so a row must be stored before its slot is filed and stay unchanged until it is unfiled.
TextId intern(TextTable* table, std::string_view text) {
  auto found = table->ids.find(std::string(text));
  if (found != table->ids.end()) return found->second;
  auto id = static_cast<TextId>(table->texts.size());
  table->texts.emplace_back(text);
  table->ids.emplace(std::string(text), id);
  return id;
}

namespace {

// The id breaks ties between equal scores, so two different results never compare equal and the
// order of a group's slots is fully determined. The score entry of kListingLess gives the same
// order, which build_figures relies on.
bool slot_less(const Cache& cache, uint32_t a, uint32_t b) {
  const CachedResult& x = cache.rows[a];
  const CachedResult& y = cache.rows[b];
  if (x.score != y.score) return x.score < y.score;
  return x.id < y.id;
}

template <typename Key>
void count_down(std::map<Key, std::size_t>* counts, Key key) {
  // A key that was never counted is ignored, and one that reaches zero is erased, so the maps hold
  // just the values that some counted result still has.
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

// Equal scores are kept as separate entries, one per result, so the list's length stays the number
// of results.
void insert_sorted(std::vector<double>* scores, double score) {
  scores->insert(std::upper_bound(scores->begin(), scores->end(), score), score);
}

// Removes a single copy: erasing 5 from 2, 5, 5, 9 leaves 2, 5, 9. The exact comparison works
// because callers pass the stored value, or one computed again from the same fields.
void erase_sorted(std::vector<double>* scores, double score) {
  auto found = std::lower_bound(scores->begin(), scores->end(), score);
  if (found != scores->end() && *found == score) scores->erase(found);
}

// With 8 threads each, result 3 comes before result 7. Since ids are unique in the cache, a binary
// search with this order leads to one exact place.
template <typename Key>
bool key_then_id_less(Key x, Key y, const CachedResult& a, const CachedResult& b) {
  return x != y ? x < y : a.id < b.id;
}

using RowLess = bool (*)(const CachedResult& a, const CachedResult& b);

// Indexed by ListingOrder.
constexpr RowLess kListingLess[kListingOrders] = {
    [](const CachedResult& a, const CachedResult& b) {
      return key_then_id_less(a.score, b.score, a, b);
    },
    [](const CachedResult& a, const CachedResult& b) {
      return key_then_id_less(a.received_ms, b.received_ms, a, b);
    },
    [](const CachedResult& a, const CachedResult& b) {
      return key_then_id_less(a.cpu_threads, b.cpu_threads, a, b);
    },
    [](const CachedResult& a, const CachedResult& b) {
      return key_then_id_less(a.memory_mb, b.memory_mb, a, b);
    },
};

// The place in `list` (ascending by `less`) where the slot holding `row`
// is or would go.
std::vector<uint32_t>::iterator listing_place(const Cache& cache, std::vector<uint32_t>* list,
                                              RowLess less, const CachedResult& row) {
  // The search compares whole rows rather than slot numbers, which say nothing about order because
  // slots are reused.
  return std::lower_bound(list->begin(), list->end(), row,
                          [&](uint32_t slot, const CachedResult& r) {
                            return less(cache.rows[slot], r);
                          });
}

// The caller must check that cpu_threads is above zero. A score of 12000 on 16 threads gives 750.
double per_thread_score(const CachedResult& row) {
  return row.score / static_cast<double>(row.cpu_threads);
}

// Files a counted result in its group's ordered lists.
void add_figures(Cache* cache, ModelGroup* group, uint32_t slot) {
  const CachedResult& row = cache->rows[slot];
  insert_sorted(&group->scores, row.score);
  if (row.cpu_threads > 0) insert_sorted(&group->per_thread, per_thread_score(row));
  for (std::size_t order = 0; order < kListingOrders; ++order) {
    std::vector<uint32_t>& list = group->listings[order];
    list.insert(listing_place(*cache, &list, kListingLess[order], row), slot);
  }
  for (std::size_t split = 0; split < kSplitCount; ++split) {
    int64_t subgroup = split_subgroup(static_cast<SplitBy>(split), row);
    insert_sorted(&group->split_scores[split][subgroup], row.score);
  }
}

// Mirrors add_figures step by step and must run while the row still has the values it was filed
// under, because each search starts from them.
void remove_figures(Cache* cache, ModelGroup* group, uint32_t slot) {
  const CachedResult& row = cache->rows[slot];
  erase_sorted(&group->scores, row.score);
  if (row.cpu_threads > 0) erase_sorted(&group->per_thread, per_thread_score(row));
  for (std::size_t order = 0; order < kListingOrders; ++order) {
    std::vector<uint32_t>& list = group->listings[order];
    auto at = listing_place(*cache, &list, kListingLess[order], row);
    // The search returns a neighbouring place when the slot is not listed, so the slot is compared
    // before anything is erased.
    if (at != list.end() && *at == slot) list.erase(at);
  }
  for (std::size_t split = 0; split < kSplitCount; ++split) {
    auto& subgroups = group->split_scores[split];
    auto found = subgroups.find(split_subgroup(static_cast<SplitBy>(split), row));
    if (found == subgroups.end()) continue;
    erase_sorted(&found->second, row.score);
    // An emptied subgroup is dropped so that split_rows makes no row for it.
    if (found->second.empty()) subgroups.erase(found);
  }
}

// After a bulk load, from the group's slots in score order: each list made
// at its final size (growing them one push at a time would leave tens of
// MB of spare capacity at a million results) and sorted once where its
// order is not the score order.
void build_figures(const Cache& cache, ModelGroup* group) {
  std::vector<uint32_t> counted;
  // Held slots are in `slots` too, so the difference is the exact number of counted results.
  counted.reserve(group->slots.size() - group->held);
  for (uint32_t slot : group->slots) {
    if (!cache.rows[slot].held) counted.push_back(slot);
  }
  group->scores.clear();
  group->scores.reserve(counted.size());
  group->per_thread.clear();
  for (uint32_t slot : counted) {
    const CachedResult& row = cache.rows[slot];
    // The slots must already be in score order here: the scores are copied in that order and not
    // sorted again.
    group->scores.push_back(row.score);
    if (row.cpu_threads > 0) group->per_thread.push_back(per_thread_score(row));
  }
  group->per_thread.shrink_to_fit();
  std::sort(group->per_thread.begin(), group->per_thread.end());
  for (std::size_t order = 0; order < kListingOrders; ++order) {
    std::vector<uint32_t>& list = group->listings[order];
    list = counted;
    RowLess less = kListingLess[order];
    // `counted` is already ascending by score and id, so its copy is the finished score listing.
    if (static_cast<ListingOrder>(order) == ListingOrder::score) continue;
    std::sort(list.begin(), list.end(),
              [&](uint32_t a, uint32_t b) { return less(cache.rows[a], cache.rows[b]); });
  }
  for (std::size_t split = 0; split < kSplitCount; ++split) {
    auto by = static_cast<SplitBy>(split);
    // A first pass counts each subgroup so that its vector can be reserved at its final size. The
    // second pass follows score order, which leaves every subgroup's scores ascending without a
    // sort.
    std::map<int64_t, std::size_t> sizes;
    for (uint32_t slot : counted) sizes[split_subgroup(by, cache.rows[slot])]++;
    auto& subgroups = group->split_scores[split];
    subgroups.clear();
    for (const auto& [subgroup, size] : sizes) subgroups[subgroup].reserve(size);
    for (uint32_t slot : counted) {
      const CachedResult& row = cache.rows[slot];
      subgroups[split_subgroup(by, row)].push_back(row.score);
    }
  }
}

std::vector<SplitRow> split_rows(const std::map<int64_t, std::vector<double>>& subgroups) {
  std::vector<SplitRow> rows;
  rows.reserve(subgroups.size());
  for (const auto& [subgroup, scores] : subgroups) rows.push_back({subgroup, spread_of(scores)});
  // The map yields subgroups in ascending order and the stable sort keeps that among equal counts:
  // counts of 5, 9 and 5 for subgroups 3, 7 and 8 come out as 7, 3, 8.
  std::stable_sort(rows.begin(), rows.end(), [](const SplitRow& a, const SplitRow& b) {
    return a.spread.count > b.spread.count;
  });
  return rows;
}

}  // namespace

int64_t split_subgroup(SplitBy split, const CachedResult& row) {
  switch (split) {
    case SplitBy::operating_system:
      return row.operating_system;
    case SplitBy::compiler:
      return row.compiler;
    case SplitBy::memory:
      return memory_gib(row.memory_mb);
  }
  // Reached only by a value outside the enumerators.
  return 0;
}

namespace {

// Stores the row and files it in its group and version; `sorted` keeps the
// lists ordered on the way, otherwise cache_end_bulk sorts them and makes
// the groups' lists once.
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
  // A freed slot is overwritten before `rows` grows, so its size follows the largest number of
  // results held at once, not the number ever added.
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
  // Taken before the held check on purpose: a version with only held results gets an empty entry
  // too, and so still appears in versions_newest_first.
  std::vector<double>& scores = cache->version_scores[row.version];
  if (row.held) {
    group.held++;
    cache->version_held[row.version]++;
  } else {
    if (sorted) add_figures(cache, &group, slot);
    // Counted in both modes, since the facets need no ordering and cache_end_bulk does not rebuild
    // them.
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
  // An old result with this id is unfiled under its old score, version and model before the new
  // values arrive. Its slot goes to the end of the free list, so add_row takes the same one again.
  cache_remove(cache, result.id);
  add_row(cache, result, true);
}

// The first result with an id wins, unlike in cache_put. Until cache_end_bulk has run, the lists
// may be unsorted, so the functions that search them must wait.
void cache_append_bulk(Cache* cache, const StoredResult& result) {
  if (cache->slot_of.count(result.id) != 0) return;
  add_row(cache, result, false);
}

void cache_end_bulk(Cache* cache) {
  for (auto& [key, group] : cache->groups) {
    // Must come before build_figures, which takes its score order from these slots. Every group is
    // rebuilt from its slots, so results present before the load are kept.
    std::sort(group.slots.begin(), group.slots.end(),
              [&](uint32_t a, uint32_t b) { return slot_less(*cache, a, b); });
    build_figures(*cache, &group);
  }
  for (auto& [version, scores] : cache->version_scores) std::sort(scores.begin(), scores.end());
  cache_refresh_groups(cache);
}

void cache_remove(Cache* cache, uint64_t id) {
  auto found = cache->slot_of.find(id);
  if (found == cache->slot_of.end()) return;
  uint32_t slot = found->second;
  cache->slot_of.erase(found);
  // The reference stays good to the end of the function, as nothing here resizes `rows`. The row's
  // fields are left in place because each step below looks something up by them.
  CachedResult& row = cache->rows[slot];
  auto group_at = cache->groups.find({row.version, row.model});
  if (group_at != cache->groups.end()) {
    ModelGroup& group = group_at->second;
    group.slots.erase(std::remove(group.slots.begin(), group.slots.end(), slot), group.slots.end());
    group.stale = true;
    if (row.held) {
      group.held--;
    } else {
      remove_figures(cache, &group, slot);
    }
    // Erasing the group ends the life of `group`, so this comes after its last use.
    if (group.slots.empty()) cache->groups.erase(group_at);
  }
  if (row.held) {
    cache->version_held[row.version]--;
  } else {
    erase_sorted(&cache->version_scores[row.version], row.score);
    count_facets(cache, row, false);
  }
  // When the last result of a version goes, counted or held, its entries go from all three maps,
  // and versions_newest_first no longer lists it.
  if (cache->version_scores[row.version].empty() && cache->version_held[row.version] == 0) {
    cache->version_scores.erase(row.version);
    cache->version_held.erase(row.version);
    cache->facets.erase(row.version);
  }
  row.live = false;
  cache->free_slots.push_back(slot);
}

void cache_refresh_groups(Cache* cache) {
  for (auto& [key, group] : cache->groups) {
    if (!group.stale) continue;
    group.spread = spread_of(group.scores);
    // The median stays 0 when no counted result has a thread count above zero.
    group.per_thread_median = group.per_thread.empty() ? 0 : median(group.per_thread);
    for (std::size_t split = 0; split < kSplitCount; ++split) {
      group.splits[split] = split_rows(group.split_scores[split]);
    }
    group.display_name = group_display_name(*cache, group);
    group.stale = false;
  }
}

// The listing points into the cache and the group, so it must not outlive either, and a change to
// the cache can shift its places or remove its group.
Listing model_listing(const Cache& cache, const ModelGroup& group, ListingOrder order,
                      bool descending) {
  return {&cache, &group.listings[static_cast<std::size_t>(order)], order, descending};
}

const CachedResult& listing_row(const Listing& listing, std::size_t i) {
  // With 5 slots read descending, place 0 is slot index 4 and place 4 is index 0.
  std::size_t at = listing.descending ? listing.slots->size() - 1 - i : i;
  return listing.cache->rows[(*listing.slots)[at]];
}

std::size_t listing_index(const Listing& listing, const CachedResult& row) {
  const std::vector<uint32_t>& slots = *listing.slots;
  RowLess less = kListingLess[static_cast<std::size_t>(listing.order)];
  auto at = std::lower_bound(slots.begin(), slots.end(), row,
                             [&](uint32_t slot, const CachedResult& r) {
                               return less(listing.cache->rows[slot], r);
                             });
  // Compares addresses, so `row` must be a reference into this cache's rows, such as cache_find
  // points to; a copy counts as not listed.
  if (at == slots.end() || &listing.cache->rows[*at] != &row) return slots.size();
  auto ascending = static_cast<std::size_t>(at - slots.begin());
  return listing.descending ? slots.size() - 1 - ascending : ascending;
}

// Compares only the listing key and the id, so `last` may be a row built from a cursor. For keys
// 10, 20, 20, 30 with ids 1 to 4 and `last` being 20 with id 2, ascending gives 2, the other 20.
std::size_t listing_after(const Listing& listing, const CachedResult& last) {
  const std::vector<uint32_t>& slots = *listing.slots;
  RowLess less = kListingLess[static_cast<std::size_t>(listing.order)];
  const std::vector<CachedResult>& rows = listing.cache->rows;
  if (!listing.descending) {
    auto after = std::upper_bound(slots.begin(), slots.end(), last,
                                  [&](const CachedResult& r, uint32_t slot) {
                                    return less(r, rows[slot]);
                                  });
    return static_cast<std::size_t>(after - slots.begin());
  }
  // Read backwards, the rows after `last` are the ascending ones before it.
  auto before = std::lower_bound(slots.begin(), slots.end(), last,
                                 [&](uint32_t slot, const CachedResult& r) {
                                   return less(rows[slot], r);
                                 });
  // In the same example one row lies before `last`, so the answer is 4 - 1 = 3, which read
  // descending is the row with key 10.
  return slots.size() - static_cast<std::size_t>(before - slots.begin());
}

// The pointer leads into `rows`: adding a result may move the rows, and removing this one lets its
// slot be reused, so it should not be kept across changes.
const CachedResult* cache_find(const Cache& cache, uint64_t id) {
  auto found = cache.slot_of.find(id);
  return found == cache.slot_of.end() ? nullptr : &cache.rows[found->second];
}

// The id is not checked and must come from this cache's table. Interning a new text may move the
// strings, so the reference is for short use.
const std::string& text_of(const Cache& cache, TextId id) { return cache.text.texts[id]; }

// Unlike intern, this adds nothing, and it leaves `*id` untouched when the text is unknown. Texts
// stay in the table after their results are removed, so a found id may have no results.
bool find_text(const Cache& cache, std::string_view text, TextId* id) {
  auto found = cache.text.ids.find(std::string(text));
  if (found == cache.text.ids.end()) return false;
  *id = found->second;
  return true;
}

std::vector<TextId> versions_newest_first(const Cache& cache) {
  std::vector<TextId> versions;
  for (const auto& [version, scores] : cache.version_scores) versions.push_back(version);
  // The arguments are swapped to put the newest first. The texts are compared because ids only
  // follow the order in which texts were first seen.
  std::sort(versions.begin(), versions.end(),
            [&](TextId a, TextId b) { return version_less(text_of(cache, b), text_of(cache, a)); });
  return versions;
}
