// The endpoints. Each reads what it needs, asks the store and answers;
// refusals all go through error_answer so that every error body has the
// same form.

#include "handlers.h"

#include <limits>
#include <string_view>

#include "client_address.h"
#include "cpu_model.h"
#include "digest.h"
#include "id_text.h"
#include "json_out.h"
#include "log.h"
#include "metrics.h"
#include "request.h"
#include "serve.h"
#include "task.h"
#include "text.h"
#include "utf8.h"

namespace {

constexpr int kMaxListLimit = 500;
constexpr int kDefaultListLimit = 50;

const char* const kJson = "application/json";

HttpAnswer json_answer(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.content_type = kJson;
  answer.body = std::move(body);
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

HttpAnswer rejection_answer(const Rejection& r) {
  return json_answer(r.status, rejection_json(r));
}

// The database failed: the cause goes to the log, and the client hears
// only that it may try again.
void log_failure(const char* what, const StoreStatus& status) {
  log_line(LogLevel::error, std::string(what) + " failed: " + status.cause);
}

HttpAnswer database_failed(const char* what, const StoreStatus& status, const char* rule) {
  log_failure(what, status);
  return error_answer(503, "database", rule);
}

const char* const kNotRemoved = "the result could not be removed now; try again later";

bool is_json_type(std::string_view type) {
  std::string_view media = type.substr(0, type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return ascii_lower(media) == "application/json";
}

// What is stored, and what the duplicate rule compares: one per address.
std::string address_hash(const App& app, const std::string& address) {
  return hmac_sha256_hex(app.address_key, address);
}

// What the rate limit counts by: one per address group (an IPv6 /64), so
// that a client handed a whole /64 does not get a bucket per address.
std::string rate_key(const App& app, const std::string& address) {
  return hmac_sha256_hex(app.address_key, address_group(address));
}

HttpAnswer created_answer(uint64_t id, const std::string& token) {
  const std::string id_string = id_text(id);
  HttpAnswer answer;
  answer.status = 201;
  answer.content_type = kJson;
  answer.headers.emplace_back("Location", "/results/" + id_string);
  answer.body = "{\"id\":";
  append_json_string(&answer.body, id_string);
  answer.body += ",\"url\":";
  append_json_string(&answer.body, "/results/" + id_string);
  answer.body += ",\"delete_token\":";
  append_json_string(&answer.body, token);
  answer.body += '}';
  return answer;
}

// 409 for a replay, naming the result its body is stored as: the sender
// whose first answer was lost (or said the outcome was not known) learns
// where it is, and, since only the same body from the same address comes
// here, its removal token again, unsealed with the body it sent.
HttpAnswer duplicate_answer(const App& app, const std::string& body, const StoreStatus& status) {
  if (status.id == 0)
    return error_answer(409, "body", "the same result was already sent from this address");
  const std::string id_string = id_text(status.id);
  HttpAnswer answer;
  answer.status = 409;
  answer.content_type = kJson;
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("Location", "/results/" + id_string);
  answer.body = "{\"error\":";
  append_json_string(&answer.body, "the same result was already sent from this address");
  answer.body += ",\"field\":\"body\",\"id\":";
  append_json_string(&answer.body, id_string);
  answer.body += ",\"url\":";
  append_json_string(&answer.body, "/results/" + id_string);
  const std::string token = unseal_token(app.address_key, body, status.sealed_token);
  if (!token.empty()) {
    answer.body += ",\"delete_token\":";
    append_json_string(&answer.body, token);
  }
  answer.body += '}';
  return answer;
}

// The cursor of a listing is "RECEIVED_MS-ID" of its last row: keyset
// pagination that survives the removal of that row.
std::string cursor_of(const StoredResult& r) {
  return std::to_string(r.received_ms) + "-" + id_text(r.id);
}

bool parse_cursor(std::string_view text, ListQuery* query) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  return parse_integer(text.substr(0, dash), 1, std::numeric_limits<int64_t>::max(),
                       &query->before_ms) &&
         parse_id_text(text.substr(dash + 1), &query->before_id);
}

// The parameter at fault named, as every refusal of a parameter names it.
HttpAnswer query_fault_answer(const QueryFault& fault) {
  return error_answer(400, fault.name.c_str(), query_fault_rule(fault.error));
}

// `name`'s value in a query or form body that was read whole; "" when it
// is missing.
std::string form_field(const Query& fields, std::string_view name) {
  const std::string* found = query_value(fields, name);
  return found != nullptr ? *found : std::string();
}

// The held filter's documented values; anything else is refused rather
// than read as "no", so a caller never silently gets other results than
// asked for.
bool read_held(std::string_view text, bool* include_held) {
  if (text == "1" || text == "true") {
    *include_held = true;
    return true;
  }
  if (text == "0" || text == "false") {
    *include_held = false;
    return true;
  }
  return false;
}

void copy_text(const Query& fields, std::string_view name, std::string* out) {
  if (const std::string* value = query_value(fields, name)) *out = *value;
}

// A filter on a column PostgreSQL keeps as TEXT (UTF-8): bytes that are
// not UTF-8 cannot be held there, so no result has them.
bool is_utf8_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool is_token68_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// token68: 1*( ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/" ) *"="
bool is_token68(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_token68_char(text[i])) ++i;
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

// The credentials of "Authorization: Bearer TOKEN" as HTTP frames them: the
// scheme in any letter case, one or more spaces, a token68. Anything else
// carries no token.
std::string bearer_token(std::string_view authorization) {
  constexpr std::string_view kBearer = "bearer";
  const std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos ||
      ascii_lower(authorization.substr(0, space)) != kBearer)
    return {};
  std::string_view credentials = authorization.substr(space);
  while (!credentials.empty() && credentials.front() == ' ') credentials.remove_prefix(1);
  return is_token68(credentials) ? std::string(credentials) : std::string();
}

// The delete token from "?token=" or "Authorization: Bearer".
std::string request_token(const HttpRequest& request, const Query& query) {
  std::string token = form_field(query, "token");
  if (!token.empty()) return token;
  return bearer_token(header_value(request, "authorization"));
}

// not_found for an empty token, as for a wrong one.
StoreStatus remove_with_token(App* app, uint64_t id, const std::string& token) {
  if (token.empty()) return {StoreCode::not_found, {}};
  const StoreStatus removed = app->db.ops->remove(app->db.store, id, sha256_hex(token));
  if (removed.code == StoreCode::ok) pages_note_write(app->pages);
  return removed;
}

UploadStart start_upload(App* app, const HttpRequest& request, const std::string& peer,
                         int64_t now_ms) {
  UploadStart start;
  if (!is_json_type(header_value(request, "content-type"))) {
    start.answer = error_answer(415, "content-type", "must be application/json");
    return start;
  }
  std::string address;
  if (!client_address(request, peer, app->trust_proxy, &address)) {
    start.answer =
        error_answer(400, "x-forwarded-for", "the last entry must be the client's IP address");
    return start;
  }
  const RateDecision rate = rate_check(&app->limiter, rate_key(*app, address), now_ms);
  if (!rate.allowed) {
    start.answer = error_answer(429, "rate", "too many submissions from this address");
    start.answer.headers.emplace_back("Retry-After", std::to_string(rate.retry_after_s));
    return start;
  }
  NewResult& row = start.row;
  const Rejection rejection = read_submission(request.body, &row.submission);
  if (!accepted(rejection)) {
    start.answer = rejection_answer(rejection);
    return start;
  }
  start.token = random_token();
  // The store gives the result its id (time-ordered, and a new one should
  // another server's writer have taken it), and answers with it.
  row.id = 0;
  if (start.token.empty()) {
    start.answer = error_answer(503, "server", "no randomness available");
    return start;
  }
  row.model_key = model_key(row.submission.cpu);
  row.address_hash = address_hash(*app, address);
  row.body_digest = sha256_hex(request.body);
  row.token_hash = sha256_hex(start.token);
  row.sealed_token = seal_token(app->address_key, request.body, start.token);
  row.received_ms = now_ms;
  start.to_store = true;
  return start;
}

UploadOutcome outcome_of(const StoreStatus& status) {
  switch (status.code) {
    case StoreCode::ok: return UploadOutcome::stored;
    case StoreCode::duplicate: return UploadOutcome::duplicate;
    case StoreCode::unknown: return UploadOutcome::unknown;
    case StoreCode::not_found:
    case StoreCode::failed: break;
  }
  return UploadOutcome::failed;
}

// An upload refused before the store, by its answer's status.
UploadOutcome refusal_of(const HttpAnswer& answer) {
  if (answer.status == 429) return UploadOutcome::rate_limited;
  if (answer.status >= 500) return UploadOutcome::failed;
  return UploadOutcome::refused;
}

// `body`: the request's, as sent.
HttpAnswer upload_outcome(App* app, const UploadStart& start, const std::string& body,
                          const StoreStatus& status) {
  // Counted here, where the store's word comes back, also when the client
  // was answered late: the figure is what became of the upload.
  count_upload(outcome_of(status));
  // A duplicate wrote nothing, so it says nothing of whether writes work.
  if (status.code != StoreCode::duplicate) app->writes_failing = status.code != StoreCode::ok;
  switch (status.code) {
    case StoreCode::ok:
      pages_note_write(app->pages);
      return created_answer(status.id, start.token);
    case StoreCode::duplicate:
      return duplicate_answer(*app, body, status);
    case StoreCode::unknown:
      log_failure("storing a result", status);
      return outcome_unknown_answer();
    case StoreCode::not_found:
    case StoreCode::failed:
      break;
  }
  return database_failed("storing a result", status, "the result could not be stored");
}

// The upload's last step, on the loop: the store's word made the answer.
void answer_upload(App* app, Task* task) {
  set_answer(task, upload_outcome(app, task->upload, task->request.body, task->stored));
}

// The store's word, on its writer thread: quick, as the store asks.
void upload_stored(void* context, const StoreStatus& status) {
  Task* task = static_cast<Task*>(context);
  task->stored = status;
  send_back(task);
}

}  // namespace

HttpAnswer outcome_unknown_answer() {
  return error_answer(503, "outcome",
                      "not known yet: the change may still be stored; sending the same "
                      "request again tells whether it was");
}

HttpAnswer error_answer(int status, const char* field, const char* rule) {
  Rejection rejection;
  rejection.status = status;
  rejection.field = field;
  rejection.rule = rule;
  return rejection_answer(rejection);
}

bool client_address(const HttpRequest& request, const std::string& peer, bool trust_proxy,
                    std::string* address) {
  if (!trust_proxy) {
    *address = peer;
    return true;
  }
  // Each proxy on the way appends to the list, some with a line of their
  // own, and only the last entry was written by ours: the client may have
  // sent the rest.
  std::string_view forwarded;
  for (const auto& [name, value] : request.headers)
    if (name == "x-forwarded-for") forwarded = value;
  const std::size_t comma = forwarded.rfind(',');
  if (comma != std::string_view::npos) forwarded.remove_prefix(comma + 1);
  while (!forwarded.empty() && (forwarded.front() == ' ' || forwarded.front() == '\t'))
    forwarded.remove_prefix(1);
  while (!forwarded.empty() && (forwarded.back() == ' ' || forwarded.back() == '\t'))
    forwarded.remove_suffix(1);
  return canonical_address(forwarded, address);
}

HttpAnswer list_submissions(App* app, const RouteCall& call) {
  Query fields;
  QueryFault fault;
  if (!read_query(call.request.raw_query, &fields, &fault)) return query_fault_answer(fault);
  ListQuery query;
  query.limit = kDefaultListLimit;
  if (const std::string* before = query_value(fields, "before");
      before != nullptr && !parse_cursor(*before, &query))
    return error_answer(400, "before", "not a cursor from a previous page");
  if (const std::string* limit = query_value(fields, "limit");
      limit != nullptr && !parse_integer(*limit, 1, kMaxListLimit, &query.limit))
    return error_answer(400, "limit", "must be 1 to 500");
  if (const std::string* threads = query_value(fields, "threads");
      threads != nullptr &&
      !parse_integer(*threads, 1, std::numeric_limits<int64_t>::max(), &query.threads))
    return error_answer(400, "threads", "not a count");
  copy_text(fields, "cpu", &query.cpu);
  copy_text(fields, "os", &query.os);
  copy_text(fields, "compiler", &query.compiler);
  copy_text(fields, "version", &query.version);
  if (!is_utf8_text(query.version)) return error_answer(400, "version", "not UTF-8 text");
  if (const std::string* held = query_value(fields, "held");
      held != nullptr && !read_held(*held, &query.include_held))
    return error_answer(400, "held", "must be 1, true, 0 or false");

  std::vector<StoredResult> rows;
  ListEnd end;
  const StoreStatus listed = app->db.ops->list(app->db.store, query, &rows, &end);
  if (listed.code != StoreCode::ok)
    return database_failed("listing results", listed, "the results could not be read");
  // A page the filters left short still has a next one when the rows it
  // may examine ended before the results did: it goes on from there.
  std::string next;
  if (rows.size() == static_cast<std::size_t>(query.limit)) next = cursor_of(rows.back());
  if (end.stopped) {
    StoredResult last;
    last.received_ms = end.before_ms;
    last.id = end.before_id;
    next = cursor_of(last);
  }
  return json_answer(200, result_list_json(rows, next));
}

HttpAnswer get_submission(App* app, const RouteCall& call) {
  uint64_t id = 0;
  StoredResult row;
  if (!parse_id_text(call.subject, &id)) return error_answer(404, "id", "no such result");
  const StoreStatus got = app->db.ops->get(app->db.store, id, &row);
  if (got.code == StoreCode::not_found) return error_answer(404, "id", "no such result");
  if (got.code != StoreCode::ok)
    return database_failed("reading a result", got, "the result could not be read");
  return json_answer(200, result_json(row));
}

HttpAnswer delete_submission(App* app, const RouteCall& call) {
  uint64_t id = 0;
  if (!parse_id_text(call.subject, &id)) return error_answer(404, "id", "no such result");
  Query fields;
  QueryFault fault;
  if (!read_query(call.request.raw_query, &fields, &fault)) return query_fault_answer(fault);
  const std::string token = request_token(call.request, fields);
  if (token.empty()) return error_answer(400, "token", "missing delete token");
  // An unknown id and a wrong token look the same, so ids cannot be probed.
  const StoreStatus removed = remove_with_token(app, id, token);
  if (removed.code == StoreCode::not_found)
    return error_answer(404, "id", "no such result with that token");
  if (removed.code != StoreCode::ok)
    return database_failed("removing a result", removed, kNotRemoved);
  return json_answer(200, "{\"id\":\"" + id_text(id) + "\",\"removed\":true}");
}

// The token is the secret that allows the removal, so the confirmation
// form that carries it needs no further CSRF guard.
HttpAnswer remove_by_form(App* app, const RouteCall& call) {
  Query form;
  Query query;
  QueryFault fault;
  if (!read_query(call.request.body, &form, &fault) ||
      !read_query(call.request.raw_query, &query, &fault))
    return page_answer(bad_parameter_page(fault.name, query_fault_rule(fault.error)));
  std::string token = form_field(form, "token");
  if (token.empty()) token = form_field(query, "token");
  uint64_t id = 0;
  if (!parse_id_text(call.subject, &id)) return page_answer(removal_outcome_page(call.subject, false));
  const StoreStatus removed = remove_with_token(app, id, token);
  if (removed.code == StoreCode::failed) {
    log_failure("removing a result", removed);
    return page_answer(removal_failed_page(call.subject));
  }
  return page_answer(removal_outcome_page(call.subject, removed.code == StoreCode::ok));
}

// Uploads skip the handlers: what comes before the store is quick work and
// runs on the loop, and the connection then waits for the writer's word
// without holding a thread, so that a batch can hold every upload waiting
// for it.
bool store_upload(App* app, Task* task) {
  task->upload = start_upload(app, task->request, task->peer, wall_clock_ms());
  if (!task->upload.to_store) {
    count_upload(refusal_of(task->upload.answer));
    set_answer(task, task->upload.answer);
    return false;
  }
  task->last_step = answer_upload;
  app->db.ops->insert_later(app->db.store, &task->upload.row, kReplayWindowMs, upload_stored,
                            task);
  return true;
}

HttpAnswer page_answer(PageAnswer page) {
  HttpAnswer answer;
  answer.status = page.status;
  answer.content_type = std::move(page.content_type);
  answer.body = std::move(page.body);
  answer.headers = std::move(page.headers);
  answer.pieces = std::move(page.pieces);
  return answer;
}
