// read_yes and the upload question: catches a wrong reading of the answer, the tail of a long answer left behind for the next reader (on a terminal, the user's shell), a next line read away, a missing prompt or decline line, and a yes that does not reach the resolver with the built-in host.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_run.h"
#include "fake_resolver.h"
#include "submit/submit.h"
#include "support/sample_host.h"

namespace {

// A stream holding `text`, positioned at its start.
std::FILE* file_of(const std::string& text) {
  std::FILE* stream = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), stream);
  std::rewind(stream);
  return stream;
}

// The read end of a pipe that holds `text` and then ends (the text must fit
// the pipe's buffer).
std::FILE* pipe_of(const std::string& text) {
  int ends[2];
  if (pipe(ends) != 0) return nullptr;
  const bool written = write(ends[1], text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
  close(ends[1]);
  if (!written) {
    close(ends[0]);
    return nullptr;
  }
  return fdopen(ends[0], "r");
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
const std::string kFifteenCharacters = "y" + std::string(14, 'z');
// Longer than any stdio buffer, so the line's rest is read over many refills.
const std::string kLongerThanBuffers = "Y" + std::string(5000, 'z');

const AnswerCase kAnswers[] = {
    {"LowerY", "y\n", true, ""},
    {"UpperY", "Y\n", true, ""},
    {"Word", "yes\n", true, ""},
    {"Words", "Yes please\nnext line\n", true, "next line\n"},
    {"LongLineReadToItsEnd", kFortyCharacters + "\nnext line\n", true, "next line\n"},
    {"LineEndJustAfterFifteen", kFifteenCharacters + "\nnext\n", true, "next\n"},
    {"LineEndAsFifteenthCharacter", kFifteenCharacters.substr(1) + "\nnext\n", false, "next\n"},
    {"LongLineWithoutLineEnd", kFortyCharacters, true, ""},
    {"LineLongerThanBuffers", kLongerThanBuffers + "\nnext\n", true, "next\n"},
    {"NullByteDoesNotHideTheLineEnd", std::string("y\0z\nnext\n", 9), true, "next\n"},
    {"LongNo", "n" + std::string(30, 'y') + "\nyes\n", false, "yes\n"},
    {"YWithoutLineEnd", "y", true, ""},
    {"No", "n\n", false, ""},
    {"EmptyLine", "\n", false, ""},
    {"EmptyLineThenYes", "\ny\n", false, "y\n"},
    {"LeadingBlank", " y\n", false, ""},
    {"OtherLetter", "ok\n", false, ""},
    {"EndOfInput", "", false, ""},
};

struct Source {
  const char* name;
  std::FILE* (*open)(const std::string& text);
};

// A file and a pipe: stdio buffers them differently.
const Source kSources[] = {{"File", file_of}, {"Pipe", pipe_of}};

TEST(ReadYes, ReadsOneLineAndNothingAfterIt) {
  for (const Source& source : kSources) {
    for (const AnswerCase& c : kAnswers) {
      SCOPED_TRACE(std::string(source.name) + " " + c.name);
      std::FILE* in = source.open(c.input);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(read_yes(in), c.yes);
      EXPECT_EQ(rest_of(in), c.left_unread);
      std::fclose(in);
    }
  }
}

// A pseudo-terminal in canonical mode without echo: what is written to the
// controller arrives at the terminal side a line per read.
struct Terminal {
  Terminal() {
    controller = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) return;
    const char* name = ptsname(controller);
    if (name == nullptr) return;
    device = open(name, O_RDWR | O_NOCTTY);
    termios mode;
    if (device < 0 || tcgetattr(device, &mode) != 0) return;
    mode.c_lflag |= ICANON;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(device, TCSANOW, &mode);
  }
  ~Terminal() {
    if (device >= 0) close(device);
    if (controller >= 0) close(controller);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void type(const std::string& text) const {
    ASSERT_EQ(write(controller, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line the terminal gives a reader, "" if none comes within a
  // guard (never reached when the line is there).
  std::string next_line() const {
    pollfd entry = {device, POLLIN, 0};
    if (poll(&entry, 1, kGuardMs) <= 0) return "";
    char line[4096];
    const ssize_t got = read(device, line, sizeof line);
    return got > 0 ? std::string(line, static_cast<std::size_t>(got)) : "";
  }

  static constexpr int kGuardMs = 5000;
  int controller = -1;
  int device = -1;
};

// Longer than the buffer stdio gives a terminal (1024 bytes on Linux), so a
// reader that stopped early would leave the tail in the terminal itself,
// where the user's shell would read it as a command; shorter than the
// longest line a terminal holds (4095).
const std::string kLongTypedAnswer = "y" + std::string(3000, 'z') + "\n";

TEST(ReadYes, OnATerminalTakesTheWholeLineAndLeavesTheNext) {
  const Terminal terminal;
  if (terminal.device < 0)
    GTEST_SKIP() << "no pseudo-terminal available: mount devpts on /dev/pts (mount -t devpts "
                    "devpts /dev/pts)";
  terminal.type(kLongTypedAnswer + "echo next\n");

  const int reader = dup(terminal.device);
  std::FILE* in = fdopen(reader, "r");
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(read_yes(in));
  std::fclose(in);

  EXPECT_EQ(terminal.next_line(), "echo next\n");
}

HostInfo sample_host() {
  return sample_host_info("Test CPU", "Linux", "GCC 12.2.0", 2, 4, 1024);
}

constexpr RunSummary kSummary = {5000.0, 1200.0, 90000};

RunOutput submit_with_answer(const std::string& answer) {
  return run_in_child([&] {
    std::FILE* in = file_of(answer);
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
