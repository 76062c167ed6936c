// Display names of CPU models.
#include "names.h"

#include <map>
#include <unordered_map>

#include "text.h"

namespace {

// Chooses the name shown for a CPU model from the texts its results report. group_display_name
// counts the distinct texts of a group, and most_common_name strips their clocks, merges what
// became equal and takes the largest count. shown_name reads the name stored in the group and does
// no counting itself.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "3.60GHz", "3.6 ghz", "800 MHz": digits with at most one point, blanks
// allowed before the unit.
bool is_clock_text(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // The shortest clock is a digit and a unit, as in "3GHz"; the check also keeps the subtraction
  // below from wrapping.
  if (text.size() < 4) return false;
  std::string_view unit = text.substr(text.size() - 3);
  if (ascii_lower(unit[1]) != 'h' || ascii_lower(unit[2]) != 'z' ||
      (ascii_lower(unit[0]) != 'g' && ascii_lower(unit[0]) != 'm')) {
    return false;
  }
  std::string_view number = text.substr(0, text.size() - 3);
  while (!number.empty() && is_blank(number.back())) number.remove_suffix(1);
  bool digit = false;
  bool point = false;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Refuses a unit without a number, such as "GHz" or ".GHz".
  return digit;
}

}  // namespace

std::string without_clock(std::string_view cpu) {
  // The last '@' counts, so "A @ B @ 3GHz" becomes "A @ B".
  std::size_t at = cpu.rfind('@');
  if (at == std::string_view::npos || !is_clock_text(cpu.substr(at + 1))) return std::string(cpu);
  std::string_view kept = cpu.substr(0, at);
  while (!kept.empty() && is_blank(kept.back())) kept.remove_suffix(1);
  return kept.empty() ? std::string(cpu) : std::string(kept);
}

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

const std::string& shown_name(const Cache& cache, TextId version, TextId model) {
  auto found = cache.groups.find({version, model});
  if (found == cache.groups.end() || found->second.display_name.empty())
    return text_of(cache, model);
  return found->second.display_name;
}

std::string group_display_name(const Cache& cache, const ModelGroup& group) {
  // With 5 slots and 5 held this is false, and the held rows are counted too.
  bool any_counted = group.held < group.slots.size();
  std::unordered_map<TextId, std::size_t> counts;
  for (uint32_t slot : group.slots) {
    const CachedResult& row = cache.rows[slot];
    if (!any_counted || !row.held) counts[row.cpu]++;
  }
  std::vector<std::pair<std::string_view, std::size_t>> texts;
  texts.reserve(counts.size());
  // The views borrow the cache's texts, which must stay in place until the name is chosen.
  for (const auto& [text, count] : counts) texts.emplace_back(text_of(cache, text), count);
  return most_common_name(texts);
}
