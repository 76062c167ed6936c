// JSON for the API. Stored texts are the bytes that arrived, not always
// UTF-8: each byte that does not start a well-formed sequence becomes
// U+FFFD, so the answer is valid JSON for any stored row.

#include "json_out.h"

#include <cinttypes>
#include <cstdio>

#include "id_text.h"
#include "text.h"

namespace {

// Builds each JSON object by appending to one string, so the order of the calls is the order of
// the members. Texts pass through append_json_string, while keys are written as they stand and so
// must need no escaping. Commas follow two conventions: append_member writes none and leaves that
// to its caller, whereas append_number puts its own in front and so cannot open an object.
// result_list_json wraps the objects made by result_json into a page.
void append_member(std::string* out, const char* key, std::string_view text) {
  *out += '"';
  *out += key;
  *out += "\":";
  append_json_string(out, text);
}

void append_number(std::string* out, const char* key, int64_t value) {
  *out += ",\"";
  *out += key;
  *out += "\":";
  *out += std::to_string(value);
}

}  // namespace

std::string result_json(const StoredResult& r) {
  const Submission& s = r.submission;
  const std::string id = id_text(r.id);
  std::string out = "{";
  append_member(&out, "id", id);
  out += ',';
  append_member(&out, "url", "/results/" + id);
  out += ',';
  append_member(&out, "cpu", s.cpu);
  out += ',';
  append_member(&out, "model_key", r.model_key);
  append_number(&out, "cpu_cores", s.cpu_cores);
  append_number(&out, "cpu_threads", s.cpu_threads);
  append_number(&out, "memory_mb", s.memory_mb);
  out += ',';
  append_member(&out, "operating_system", s.operating_system);
  out += ',';
  append_member(&out, "compiler", s.compiler);
  out += ',';
  append_member(&out, "sarvolin_version", s.sarvolin_version);
  char score[64];
  // Brings its own leading comma, as append_number does, and rounds to two decimals: 12.346
  // becomes 12.35.
  std::snprintf(score, sizeof score, ",\"score\":%.2f", s.score);
  out += score;
  append_number(&out, "duration_ms", s.duration_ms);
  append_number(&out, "received_ms", r.received_ms);
  // Both literals end in a comma because append_member adds none.
  out += r.held ? ",\"held\":true," : ",\"held\":false,";
  append_member(&out, "held_reason", r.held_reason);
  out += '}';
  return out;
}

std::string result_list_json(const std::vector<StoredResult>& results,
                             const std::string& next_cursor) {
  std::string out = "{\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    out += result_json(results[i]);
  }
  out += "],\"next\":";
  // The key is written on the last page too, with null as its value.
  if (next_cursor.empty())
    out += "null";
  else
    append_json_string(&out, next_cursor);
  out += '}';
  return out;
}
