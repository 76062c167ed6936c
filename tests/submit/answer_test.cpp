// read_yes and the upload question: catches a wrong reading of the answer, reading past 15 characters, a missing prompt or decline line, and a yes that does not reach the resolver with the built-in host.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_run.h"
#include "fake_resolver.h"
#include "submit/submit.h"
#include "support/sample_host.h"

namespace {

// A stream holding `text`, positioned at its start.
std::FILE* stream_of(const std::string& text) {
  std::FILE* stream = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::rewind(stream);
  return stream;
}

std::string rest_of(std::FILE* stream) {
  std::string rest;
  int c;
  while ((c = std::fgetc(stream)) != EOF) rest += static_cast<char>(c);
  return rest;
}

struct AnswerCase {
  const char* name;
  std::string input;
  bool yes;
  std::string left_unread;
};

const std::string kFortyCharacters = "y" + std::string(39, 'z');

const AnswerCase kAnswers[] = {
    {"LowerY", "y\n", true, ""},
    {"UpperY", "Y\n", true, ""},
    {"Word", "yes\n", true, ""},
    {"Words", "Yes please\nnext line\n", true, "next line\n"},
    {"LongLineReadOnlyToFifteen", kFortyCharacters + "\n", true, kFortyCharacters.substr(15) + "\n"},
    {"YWithoutLineEnd", "y", true, ""},
    {"No", "n\n", false, ""},
    {"EmptyLine", "\n", false, ""},
    {"LeadingBlank", " y\n", false, ""},
    {"OtherLetter", "ok\n", false, ""},
    {"EndOfInput", "", false, ""},
};

TEST(ReadYes, Table) {
  for (const AnswerCase& c : kAnswers) {
    SCOPED_TRACE(c.name);
    std::FILE* in = stream_of(c.input);
    EXPECT_EQ(read_yes(in), c.yes);
    EXPECT_EQ(rest_of(in), c.left_unread);
    std::fclose(in);
  }
}

HostInfo sample_host() {
  return sample_host_info("Test CPU", "Linux", "GCC 12.2.0", 2, 4, 1024);
}

constexpr RunSummary kSummary = {5000.0, 1200.0, 90000};

RunOutput submit_with_answer(const std::string& answer) {
  return run_in_child([&] {
    std::FILE* in = stream_of(answer);
    submit_result_from(in, sample_host(), kSummary);
    std::fclose(in);
  });
}

std::string prompt() {
  return std::string("  Upload this result to ") + SUBMISSION_BASE_URL + "? [y/N] ";
}

struct DeclineCase {
  const char* name;
  const char* answer;
};

const DeclineCase kDeclines[] = {{"No", "n\n"}, {"EndOfInput", ""}, {"EmptyLine", "\n"}};

TEST(SubmitResult, DeclinedAnswerPrintsTheDeclineLine) {
  for (const DeclineCase& c : kDeclines) {
    SCOPED_TRACE(c.name);
    const RunOutput run = submit_with_answer(c.answer);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, prompt() + "  Result was not uploaded.\n");
    EXPECT_EQ(run.err, "");
  }
}

// The suite's resolver knows no name but those a test registers, so the
// built-in host fails here without any query leaving the machine.
TEST(SubmitResult, YesResolvesTheBuiltInHost) {
  fake_resolver_clear();
  const std::string host = SUBMISSION_BASE_URL + std::strlen("https://");

  const RunOutput run = submit_with_answer("y\n");

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, prompt());
  EXPECT_EQ(run.err, "  upload error: cannot resolve " + host + "\n");
}

}  // namespace
