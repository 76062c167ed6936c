// Display names of CPU models.
#include "names.h"

#include <map>
#include <unordered_map>

std::string most_common_name(const std::vector<std::pair<std::string_view, std::size_t>>& texts) {
  std::map<std::string, std::size_t> counts;  // ordered: ties go to the first in byte order
  for (const auto& [text, count] : texts) counts[without_clock(text)] += count;
  const std::pair<const std::string, std::size_t>* best = nullptr;
  for (const auto& entry : counts) {
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  return best == nullptr ? std::string() : best->first;
}

const std::string& shown_name(const Cache& cache, TextId version, TextId model) {
  auto found = cache.groups.find({version, model});
  if (found == cache.groups.end() || found->second.display_name.empty())
    return text_of(cache, model);
  return found->second.display_name;
}

std::string group_display_name(const Cache& cache, const ModelGroup& group) {
  bool any_counted = group.held < group.slots.size();
  std::unordered_map<TextId, std::size_t> counts;
  for (uint32_t slot : group.slots) {
    const CachedResult& row = cache.rows[slot];
    if (!any_counted || !row.held) counts[row.cpu]++;
  }
  std::vector<std::pair<std::string_view, std::size_t>> texts;
  texts.reserve(counts.size());
  for (const auto& [text, count] : counts) texts.emplace_back(text_of(cache, text), count);
  return most_common_name(texts);
}
