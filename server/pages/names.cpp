// Display names of CPU models.
#include "names.h"

#include <map>

std::string most_common_name(const std::vector<std::pair<std::string_view, std::size_t>>& texts) {
  std::map<std::string, std::size_t> counts;  // ordered: ties go to the first in byte order
  // Spellings that differ only in clock add up: 3 of "X @ 3GHz" and 2 of "X @ 4GHz" make 5 for
  // "X", ahead of 4 for "Y".
  for (const auto& [text, count] : texts) counts[without_clock(text)] += count;
  const std::pair<const std::string, std::size_t>* best = nullptr;
  for (const auto& entry : counts) {
    // Strictly greater, so the earlier entry keeps a tie.
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  return best == nullptr ? std::string() : best->first;
}
