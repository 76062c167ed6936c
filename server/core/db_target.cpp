// Reading a database target. libpq reads the PostgreSQL forms itself
// (PQconninfoParse), so that what is taken here is what it will connect
// with; the password is also found in the text as written, since a target
// libpq refuses must not be printed with it either.

#include "db_target.h"

#include <libpq-fe.h>

#include <vector>

#include "log.h"

namespace {

constexpr std::string_view kHidden = "***";

bool is_postgresql_uri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "name://" of any scheme, as RFC 3986 spells a scheme.
bool is_some_uri(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || !is_letter(text[0])) return false;
  while (i < text.size() && (is_letter(text[i]) || is_digit(text[i]) ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  return text.substr(i).starts_with("://");
}

// libpq's keyword=value form: a keyword, maybe blanks, then '='. A file
// path holding '=' still reads as a path once it holds a '/' before it.
bool is_keyword_string(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  const std::size_t start = i;
  while (i < text.size() && (is_letter(text[i]) || is_digit(text[i]) || text[i] == '_')) ++i;
  if (i == start || is_digit(text[start])) return false;
  while (i < text.size() && is_blank(text[i])) ++i;
  return i < text.size() && text[i] == '=';
}

// Where a URI's "password=" query parameters stand: [begin, end) of each
// "&password=..." or "?password=..." part, separator included.
struct Span {
  std::size_t begin;
  std::size_t end;
};

std::vector<Span> uri_password_params(std::string_view uri) {
  std::vector<Span> spans;
  const std::size_t query = uri.find('?');
  if (query == std::string_view::npos) return spans;
  std::size_t at = query;
  while (at < uri.size()) {
    const std::size_t next = uri.find('&', at + 1);
    const std::size_t end = next == std::string_view::npos ? uri.size() : next;
    if (uri.substr(at + 1, end - at - 1).starts_with("password=")) spans.push_back({at, end});
    at = end;
  }
  return spans;
}

// The URI's userinfo password, as written: "user:PASSWORD@host".
Span uri_userinfo_password(std::string_view uri) {
  const std::size_t start = uri.find("://") + 3;
  std::size_t end = uri.find_first_of("/?", start);
  if (end == std::string_view::npos) end = uri.size();
  const std::size_t at = uri.rfind('@', end);
  if (at == std::string_view::npos || at < start) return {0, 0};
  const std::size_t colon = uri.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {0, 0};
  return {colon, at};  // the colon and the password after it
}

// A keyword=value string's "password = value" parts: [begin, end) of the
// keyword, its '=' and its value, quoted ('...', with \' and \\) or not.
std::vector<Span> keyword_passwords(std::string_view text) {
  std::vector<Span> spans;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_blank(text[i]) && text[i] != '=') ++i;
    const std::string_view keyword = text.substr(begin, i - begin);
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '=') ++i;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i)
        if (text[i] == '\\') ++i;
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !is_blank(text[i])) ++i;
    }
    if (keyword == "password") spans.push_back({begin, std::min(i, text.size())});
    if (i == begin) ++i;
  }
  return spans;
}

std::string cut(std::string_view text, std::vector<Span> spans) {
  std::string out;
  std::size_t at = 0;
  for (const Span& s : spans) {
    if (s.begin < at) continue;
    out.append(text.substr(at, s.begin - at));
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// The target without its password, as written; a URI of another scheme
// too, for the message that refuses it.
std::string shown_without_password(std::string_view text) {
  if (!is_some_uri(text)) {
    std::string shown = cut(text, keyword_passwords(text));
    return one_line(shown);
  }
  std::vector<Span> spans;
  const Span userinfo = uri_userinfo_password(text);
  if (userinfo.end > userinfo.begin) spans.push_back(userinfo);
  std::vector<Span> params = uri_password_params(text);
  // The first parameter keeps its '?' when later ones follow it.
  if (!params.empty() && text[params.front().begin] == '?' &&
      params.front().end < text.size()) {
    params.front().begin += 1;
    params.front().end += 1;
  }
  spans.insert(spans.end(), params.begin(), params.end());
  std::string shown = cut(text, spans);
  if (shown.ends_with('?')) shown.pop_back();
  return shown;
}

// Every password the target holds, as written and as libpq reads it.
std::vector<std::string> passwords_of(std::string_view target) {
  std::vector<std::string> found;
  const std::string text(target);
  if (is_some_uri(text)) {
    const Span userinfo = uri_userinfo_password(text);
    if (userinfo.end > userinfo.begin + 1)
      found.push_back(text.substr(userinfo.begin + 1, userinfo.end - userinfo.begin - 1));
    for (const Span& s : uri_password_params(text))
      found.push_back(text.substr(s.begin + 10, s.end - s.begin - 10));
  } else {
    for (const Span& s : keyword_passwords(text)) {
      const std::string part = text.substr(s.begin, s.end - s.begin);
      const std::size_t equals = part.find('=');
      std::string value = equals == std::string::npos ? "" : part.substr(equals + 1);
      while (!value.empty() && is_blank(value.front())) value.erase(value.begin());
      found.push_back(value);
    }
  }
  char* error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(text.c_str(), &error)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
      if (std::string_view(o->keyword) == "password" && o->val != nullptr) found.push_back(o->val);
    PQconninfoFree(options);
  }
  PQfreemem(error);
  std::erase_if(found, [](const std::string& p) { return p.empty(); });
  return found;
}

}  // namespace

std::string hide_password(std::string_view text, std::string_view target) {
  std::string out(text);
  for (const std::string& password : passwords_of(target)) {
    for (std::size_t at = out.find(password); at != std::string::npos;
         at = out.find(password, at + kHidden.size()))
      out.replace(at, password.size(), kHidden);
  }
  return out;
}

TargetKind target_kind(std::string_view text) {
  return is_postgresql_uri(text) || is_keyword_string(text) ? TargetKind::postgresql
                                                            : TargetKind::sqlite;
}

bool read_database_target(std::string_view text, DatabaseTarget* out, std::string* error) {
  if (text.empty()) {
    *error = "no database given";
    return false;
  }
  const std::string shown = shown_without_password(text);
  if (!is_postgresql_uri(text) && is_some_uri(text)) {
    *error = "the database '" + shown + "' is neither a file path nor a postgresql:// URI";
    return false;
  }
  DatabaseTarget target;
  target.kind = target_kind(text);
  target.shown = shown;
  if (target.kind == TargetKind::postgresql) {
    const std::string whole(text);
    char* said = nullptr;
    PQconninfoOption* options = PQconninfoParse(whole.c_str(), &said);
    if (options == nullptr) {
      *error = "the PostgreSQL target '" + shown + "' cannot be read: " +
               hide_password(one_line(said != nullptr ? said : "out of memory"), text);
      if (!is_postgresql_uri(text))
        *error += " (a file whose name holds '=' is named with a path: ./NAME)";
      PQfreemem(said);
      return false;
    }
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
      if (std::string_view(o->keyword) == "password" && o->val != nullptr) target.password = o->val;
    PQconninfoFree(options);
  }
  *out = std::move(target);
  return true;
}
