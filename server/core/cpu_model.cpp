// The model key. What is removed, and nothing else:
//  - bytes that are not UTF-8 become U+FFFD, so the key is valid text;
//  - ASCII letters are folded to lower case (other letters are kept);
//  - the marks "(r)", "(tm)" and the signs U+00AE, U+2122 wherever they are;
//  - a trailing clock, "@ 3.20ghz", "@3.2ghz", "@ 800 mhz";
//  - a trailing word "processor", and then a trailing "<n>-core" word before
//    it ("16-core processor", "eight-core processor" on AMD's names);
//  - every word "cpu";
//  - runs of white space become one blank; the ends are trimmed.
// Words that tell models apart ("pro", "gen", "with radeon graphics",
// stepping texts on ARM) are kept: two models under one key would mix their
// statistics, while one model under two keys only splits them.

#include "cpu_model.h"

#include <cstdint>
#include <string>
#include <vector>

#include "text.h"
#include "utf8.h"

namespace {

void erase_all(std::string* text, std::string_view mark) {
  for (std::size_t at = text->find(mark); at != std::string::npos; at = text->find(mark, at))
    text->erase(at, mark.size());
}

bool is_blank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : text) {
    if (!is_blank(ch)) {
      word.push_back(ch);
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

bool is_number(std::string_view text) {
  bool digit = false, point = false;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      digit = true;
    } else if (ch == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "3.20ghz", "800mhz"; `unit_alone` for the number without its unit.
bool is_clock(std::string_view word, bool unit_alone) {
  if (unit_alone) return is_number(word);
  if (word.size() <= 3) return false;
  if (!ends_with(word, "ghz") && !ends_with(word, "mhz")) return false;
  return is_number(word.substr(0, word.size() - 3));
}

bool is_unit(std::string_view word) { return word == "ghz" || word == "mhz"; }

// Drops "@ 3.20ghz", "@3.20ghz" or "@ 3.20 ghz" at the end.
void drop_trailing_clock(std::vector<std::string>* words) {
  std::vector<std::string>& w = *words;
  std::size_t n = w.size();
  if (n >= 2 && is_unit(w[n - 1]) && is_clock(w[n - 2], true)) {
    if (n >= 3 && w[n - 3] == "@") {
      w.resize(n - 3);
    } else if (w[n - 2].size() > 1 && w[n - 2][0] == '@') {
      w.resize(n - 2);
    }
    return;
  }
  if (n >= 1 && w[n - 1].size() > 1 && w[n - 1][0] == '@' &&
      is_clock(std::string_view(w[n - 1]).substr(1), false)) {
    w.resize(n - 1);
  } else if (n >= 2 && w[n - 2] == "@" && is_clock(w[n - 1], false)) {
    w.resize(n - 2);
  }
}

// The blanks a shown CPU text has around its clock.
bool is_space_or_tab(char ch) { return ch == ' ' || ch == '\t'; }

// "3.60GHz", "3.6 ghz", "800 MHz": a number, blanks allowed before the
// unit, in any case.
bool is_clock_text(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  if (text.size() < 4) return false;
  std::string_view unit = text.substr(text.size() - 3);
  if (ascii_lower(unit[1]) != 'h' || ascii_lower(unit[2]) != 'z' ||
      (ascii_lower(unit[0]) != 'g' && ascii_lower(unit[0]) != 'm')) {
    return false;
  }
  std::string_view number = text.substr(0, text.size() - 3);
  while (!number.empty() && is_space_or_tab(number.back())) number.remove_suffix(1);
  return is_number(number);
}

void drop_trailing_processor(std::vector<std::string>* words) {
  if (words->empty() || words->back() != "processor") return;
  words->pop_back();
  if (!words->empty() && words->back().size() > 5 && ends_with(words->back(), "-core"))
    words->pop_back();
}

}  // namespace

std::string model_key(std::string_view cpu) {
  std::string text = ascii_lower(valid_utf8(cpu));
  for (std::string_view mark : {"(r)", "(tm)", "\xC2\xAE", "\xE2\x84\xA2"}) erase_all(&text, mark);
  std::vector<std::string> words = words_of(text);
  drop_trailing_clock(&words);
  drop_trailing_processor(&words);
  std::string key;
  for (const std::string& word : words) {
    if (word == "cpu") continue;
    if (!key.empty()) key.push_back(' ');
    key += word;
  }
  return key;
}

std::string without_clock(std::string_view cpu) {
  std::size_t at = cpu.rfind('@');
  if (at == std::string_view::npos || !is_clock_text(cpu.substr(at + 1))) return std::string(cpu);
  std::string_view kept = cpu.substr(0, at);
  while (!kept.empty() && is_space_or_tab(kept.back())) kept.remove_suffix(1);
  return kept.empty() ? std::string(cpu) : std::string(kept);
}
