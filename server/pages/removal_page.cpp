// The pages behind the removal link an upload prints: a confirmation that
// names the result it would remove, and the outcome. The removal itself is
// the store's; these pages only say what it is about and what happened.
#include "escape.h"
#include "html.h"
#include "id_text.h"
#include "names.h"
#include "page_reads.h"
#include "views.h"

namespace {

// The page holds the removal token: no copy may be kept on the way.
PageAnswer uncached(PageAnswer answer) {
  // Adding the header to a finished answer lets the 200, 400, 404 and 503 pages here, and the
  // unreadable-database page, all go through the same step.
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

// Builds the table that lets the visitor check which result the link is about. The shown name
// comes from the subject, since the row itself is only used for the stored fields.
std::string subject_html(const RemovalSubject& subject) {
  // `value_html` goes into the cell as it is, so each caller must pass finished HTML: stored text
  // such as the CPU goes through html_text first.
  auto field = [](std::string_view name, const std::string& value_html, std::string_view key) {
    return "<tr data-field=\"" + std::string(key) + "\"><th>" + std::string(name) + "</th><td>" +
           value_html + "</td></tr>";
  };
  const StoredResult& row = subject.row;
  return table_box("the result to remove", "<table class=\"fields\" id=\"subject\"><tbody>" +
         field("Result", "<a href=\"" + result_href(row.id) + "\">" + id_text(row.id) + "</a>",
               "id") +
         field("Multicore score", "<strong>" + format_score(row.submission.score) + "</strong>",
               "score") +
         field("CPU", html_text(row.submission.cpu), "cpu") +
         field("Model", model_name_html(subject.shown_name), "model") +
         field("sarvolin version", html_text(row.submission.sarvolin_version),
               "sarvolin_version") +
         field("Received", format_time_utc(row.received_ms), "received") + "</tbody></table>");
}

// `id_form` is the text from the request, which may not even parse as an id, so it is escaped
// before being echoed.
PageAnswer unknown_result(std::string_view id_form) {
  return uncached(html_page(
      404, "No such result",
      "<h1>No such result</h1><p class=\"error\">There is no result <code>" + html_text(id_form) +
          "</code> here: it may have been removed already.</p><p><a href=\"/\">Back to the "
          "leaderboard</a></p>"));
}

}  // namespace

// Looks the result up, then leaves the page to the overload below. A null subject stands for "no
// such result", while a failed read gets its own page, so that a database fault is not reported as
// a removed result.
PageAnswer removal_confirm(const OpenStore& db, std::string_view id_form, std::string_view token) {
  uint64_t id = 0;
  // Text that is not an id gets the same 404 as an id with no result; no read is tried for it.
  if (!parse_id_text(id_form, &id)) return removal_confirm(nullptr, id_form, token);
  RemovalSubject subject;
  bool found = false;
  if (!read_result(db, id, &subject.row, &found)) return uncached(unreadable_page());
  if (!found) return removal_confirm(nullptr, id_form, token);
  if (!read_shown_name(db, subject.row.submission.sarvolin_version, subject.row.model_key,
                       &subject.shown_name))
    return uncached(unreadable_page());
  // The subject lives on this stack frame; the pointer is enough because the overload copies what
  // it needs into the page text before returning.
  return removal_confirm(&subject, id_form, token);
}

// Makes the confirmation from data already read, without touching the database. The null check
// comes first, so an unknown result without a token answers 404, not 400.
PageAnswer removal_confirm(const RemovalSubject* subject, std::string_view id_form,
                           std::string_view token) {
  if (subject == nullptr) return unknown_result(id_form);
  const uint64_t id = subject->row.id;
  std::string id_string = id_text(id);
  // Only a missing token is caught here; the token is not compared with the result, so showing the
  // confirmation does not mean that the removal will succeed.
  if (token.empty()) {
    return uncached(html_page(
        400, "Removal link not whole",
        "<h1>Removal link not whole</h1><p class=\"error\">This link lacks its removal token: "
        "copy the whole link the upload printed, up to the end of <code>?token=...</code>.</p>"
        "<p><a href=\"" +
            result_href(id) + "\">Back to the result</a></p>"));
  }
  std::string body = "<h1>Remove this result?</h1><p>This removes result <code>" + id_string +
                     "</code> for good: its score leaves the leaderboard and its model's "
                     "figures, and its page goes. It cannot be undone.</p>";
  body += subject_html(*subject);
  // The form posts, so merely opening the link removes nothing. The token travels in a hidden
  // field of the body rather than in the action's URL, and html_attr escapes it for the quoted
  // attribute.
  body += "<form class=\"removal\" method=\"post\" action=\"/results/" + id_string +
          "/remove\"><input type=\"hidden\" name=\"token\" value=\"" + html_attr(token) +
          "\"><button type=\"submit\" class=\"danger\">Remove it for good</button> "
          "<a id=\"keep\" href=\"" +
          result_href(id) + "\">Keep it: back to the result</a></form>";
  return uncached(html_page(200, "Remove result " + id_string, body));
}

// `removed` is a single flag, so the 404 text has to name both possible reasons: the result is
// already gone, or the token does not match.
PageAnswer removal_outcome(std::string_view id_form, bool removed) {
  if (!removed) {
    return uncached(html_page(
        404, "Not removed",
        "<h1>Not removed</h1><p class=\"error\">No result <code>" + html_text(id_form) +
            "</code> with that removal token: it may be gone already, or the link is not whole."
            "</p><p><a href=\"/\">Back to the leaderboard</a></p>"));
  }
  return uncached(html_page(
      200, "Result removed",
      "<h1>Result removed</h1><p id=\"removed\">Result <code>" + html_text(id_form) +
          "</code> is gone for good; no figure counts it any more.</p><p><a href=\"/\">Back to "
          "the leaderboard</a></p>"));
}

// For a removal that the database could not carry out, kept apart from removal_outcome: 503 marks
// it as temporary, and the text invites another try instead of blaming the link.
PageAnswer removal_failed(std::string_view id_form) {
  return uncached(html_page(
      503, "Not removed yet",
      "<h1>Not removed yet</h1><p class=\"error\" id=\"not-removed\">Result <code>" +
          html_text(id_form) +
          "</code> could not be removed just now: the results database did not answer. It is "
          "still published. Please try again in a moment: going back and sending the form again "
          "removes it.</p><p><a href=\"/\">Back to the leaderboard</a></p>"));
}
