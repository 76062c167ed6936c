// parse_submission and validate_submission: catches a body the benchmark
// sends that is refused or read back with different bytes, and a hostile or
// malformed body that is accepted or refused for the wrong reason.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "request.h"
#include "seed.h"
#include "submit/submit.h"
#include "support/sample_host.h"

namespace {

// Has to hold headers and body together for the widest client case. That is longest_plain, whose
// three texts take 255 + 255 + 254 = 764 characters once escaped, before keys, numbers and headers
// are added.
constexpr std::size_t kRequestBytes = 4096;

// The body exactly as the benchmark sends it: its own formatter's output
// after the blank line.
std::string client_body(const HostInfo& host, const RunSummary& summary) {
  // The host name passed below appears only in what precedes the blank line, which is cut off
  // again, so any name would do. A negative length becomes an empty string, which the round-trip
  // test checks for before it parses.
  char request[kRequestBytes];
  const int length = format_request(request, sizeof request, "submit.example", host, summary);
  if (length < 0) return "";
  const std::string text(request, static_cast<std::size_t>(length));
  return text.substr(text.find("\r\n\r\n") + 4);
}

// The text fields as the benchmark sends them: control bytes other than
// \n \r \t are dropped by its escaping.
std::string sent_text(const char* field) {
  // Reading stops at the first NUL, as for any C string. The cast to unsigned matters: where char
  // is signed, a byte such as 0xc3 is negative and would be dropped along with the control bytes.
  // 0x7f is kept, so "cc\x7f" stays whole, while "x\x01y\x1f\x0bz\x1b" becomes "xyz".
  std::string out;
  for (const char* p = field; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20 || *p == '\n' || *p == '\r' || *p == '\t')
      out.push_back(*p);
  return out;
}

// Fills the CPU field directly, cutting the text to leave room for one final byte. The copy writes
// no terminator, so it relies on the rest of host.cpu already being zero after the empty name
// given to sample_host_info.
HostInfo host_with_cpu(const std::string& cpu) {
  HostInfo host = sample_host_info("", "Debian GNU/Linux 12 (bookworm)", "GCC 12.2.0", 8, 16, 32000);
  std::memcpy(host.cpu, cpu.data(), std::min(cpu.size(), sizeof host.cpu - 1));
  return host;
}

// The name is more than a label for the trace: the round-trip test compares it with
// "longest_plain" to widen that one case, so renaming that row would silently lose the widening.
struct ClientCase {
  const char* name;
  HostInfo host;
  RunSummary summary;
};

// The rows cover escaping, bytes above 0x7f, dropped control bytes, extreme integers and texts of
// full length. The smallest int64 is written as a subtraction because 9223372036854775808 does not
// fit a signed 64-bit literal. The literal "D\xc3\xa9" "bian" must stay split, since b is a hex
// digit and would otherwise be read as part of the escape.
std::vector<ClientCase> client_cases() {
  return {
      {"report_sample",
       sample_host_info("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Debian GNU/Linux 12 (bookworm)",
                        "GCC 12.2.0", 6, 12, 15935),
       {51234.5, 9000.25, 61234}},
      {"answer_sample", sample_host_info("Test CPU", "Linux", "GCC 12.2.0", 2, 4, 1024),
       {1.0, 0.5, 36000}},
      {"quote_and_tab",
       sample_host_info("AMD EPYC \"Genoa\"\t9654", "Ubuntu 24.04 LTS", "GCC 13.2.0", 96, 192, 786432),
       {987654.321, 1.0, 900000}},
      {"quoted_xeon",
       sample_host_info("Intel(R) Xeon(R) \"Gold\" 6248R @ 3.00GHz", "Debian GNU/Linux 12 (bookworm)",
                        "GCC 12.2.0", 24, 48, 192000),
       {12345.678, 987.6, 61234}},
      {"backslashes_and_lines", sample_host_info("a\\b\\\\c\nd\re", "\\", "\"\"", 1, 1, 0),
       {0.004, 0, 0}},
      {"bytes_above_0x7f",
       sample_host_info("Ca\xc3\xb1" "on \xff\xfe\x80 \x7f", "D\xc3\xa9" "bian \xe2\x9c\x93", "clang \xa0", 4,
                        8, 7000),
       {100.0, 50.0, 1000000}},
      {"dropped_controls", sample_host_info("x\x01y\x1f\x0bz\x1b", "os\x0c", "cc\x7f", 2, 2, 100),
       {3.14159, 1, 40000}},
      {"negative_numbers", sample_host_info("", "", "", -1, -9223372036854775807 - 1, -5),
       {-0.001, 0, 18446744073709551615ull}},
      {"longest_plain", host_with_cpu(std::string(255, 'x')), {1e8, 1, 40000}},
      {"longest_quotes", host_with_cpu(std::string(255, '"')), {1e8, 1, 40000}},
      {"longest_backslashes", host_with_cpu(std::string(255, '\\')), {1e8, 1, 40000}},
  };
}

TEST(ParseSubmission, ReadsEveryClientBodyBackByteForByte) {
  // Taken by value because the longest_plain case is changed below before it is sent.
  for (ClientCase c : client_cases()) {
    SCOPED_TRACE(c.name);
    // Together with its CPU name of 255 bytes, this puts all three texts at the longest length the
    // parser takes: 255, 255 and 127 bytes. The length that counts is the one after unescaping, so
    // 127 quotes pass although they are sent as 254 characters.
    if (std::strcmp(c.name, "longest_plain") == 0) {
      std::memset(c.host.operating_system, 'o', 255);
      std::memset(c.host.compiler, '"', 127);  // escapes to 254 characters
    }
    const std::string body = client_body(c.host, c.summary);
    // Separates a request that could not be formatted from a body the parser refuses; without it
    // the failure would be reported as an empty body.
    ASSERT_FALSE(body.empty());
    Submission s;
    const Rejection r = parse_submission(body, &s);
    ASSERT_TRUE(accepted(r)) << r.field << ": " << r.rule << "\n" << body;
    // The texts are compared with what was sent and not with the raw host fields, because dropped
    // control bytes can't come back.
    EXPECT_EQ(s.cpu, sent_text(c.host.cpu));
    EXPECT_EQ(s.operating_system, sent_text(c.host.operating_system));
    EXPECT_EQ(s.compiler, sent_text(c.host.compiler));
    EXPECT_EQ(s.cpu_cores, c.host.cpu_cores);
    EXPECT_EQ(s.cpu_threads, c.host.cpu_threads);
    EXPECT_EQ(s.memory_mb, c.host.memory_mb);
    EXPECT_EQ(s.sarvolin_version, kVersion);
    // The body carries the score with two decimals, so the expected value takes the same way
    // through text: 987654.321 is sent as 987654.32 and 0.004 as 0.00. Exact equality then holds
    // if the parser turns the same digits into the nearest double. For -0.001 the text is -0.00,
    // which compares equal to zero.
    char two_decimals[64];
    std::snprintf(two_decimals, sizeof two_decimals, "%.2f", c.summary.multicore_score);
    EXPECT_EQ(s.score, std::strtod(two_decimals, nullptr));
    // The benchmark counts in uint64 but the submission stores int64, so larger durations are
    // expected to be clamped: 18446744073709551615 reads back as 9223372036854775807. Smaller ones
    // must come back unchanged.
    const uint64_t max_duration = static_cast<uint64_t>(INT64_MAX);
    EXPECT_EQ(static_cast<uint64_t>(s.duration_ms),
              std::min(c.summary.duration_ms, max_duration));
  }
}

// Passes both parsing and validation as it stands. The case tables search for pieces of this text,
// so a change to a value or to its spacing has to be carried over to their patterns.
constexpr const char* kGood =
    "{\"cpu\":\"X\",\"cpu_cores\":4,\"cpu_threads\":8,\"memory_mb\":16000,"
    "\"operating_system\":\"Linux\",\"compiler\":\"GCC 12.2.0\",\"sarvolin_version\":\"0.1.2\","
    "\"score\":1234.56,\"duration_ms\":61234}";

// Replaces the first match only, which is why short values such as 4 are searched for together
// with their key. The text returned for a missing pattern is not an object, so an outdated pattern
// makes its case fail instead of quietly testing the unchanged body.
std::string good_with(const std::string& from, const std::string& to) {
  std::string body = kGood;
  const std::size_t at = body.find(from);
  if (at == std::string::npos) return "pattern not found: " + from;
  return body.replace(at, from.size(), to);
}

// The body is a std::string so that it can carry a NUL byte, as raw_nul does. Field and rule are
// compared as exact text, so rewording a message in the parser means changing it here too.
struct HostileCase {
  const char* name;
  std::string body;
  const char* field;
  const char* rule;
};

// The seed tool's compilers are spelled as the benchmark spells its own, so
// that a seeded site and a real upload list one compiler once.
TEST(ParseSubmission, SeededCompilersAreWrittenAsTheBenchmarkWritesThem) {
  // The benchmark's own spelling is asserted first, so the loop doesn't hold the seeded results to
  // a prefix the benchmark no longer uses. Calling rfind with position 0 can match only at the
  // start, which makes it a prefix test.
  const std::string own = default_host_info(1).compiler;
  ASSERT_EQ(own.rfind("GCC ", 0), 0u) << own;
  for (const StoredResult& r : generate_results(2000, 5))
    EXPECT_EQ(r.submission.compiler.rfind("GCC ", 0), 0u) << r.submission.compiler;
}

// The field expected is the one where reading stops, which is not always the one that was altered.
// For 16000.0 the integer 16000 is read in full, and the leftover ".0" stands where the next key
// should be, so operating_system is named. In the same way 1234.567 is read as 1234.56 and the
// stray 7 is blamed on duration_ms.
TEST(ParseSubmission, RefusesHostileBodiesNamingFieldAndRule) {
  const std::string good = kGood;
  // Several rows sit one step past a limit: 9223372036854775808 is one above the largest int64,
  // 18446744073709551616 one above the largest uint64, and texts of 256, 128 and 32 bytes are one
  // too long. The 4096 backslashes still decode to 2048 bytes, well over 255. 400 nines exceed the
  // largest double, about 1.8e308. The length 5 given for raw_nul is needed because the
  // constructor would otherwise stop at the NUL.
  const HostileCase cases[] = {
      {"empty", "", "body", "empty body"},
      {"not_an_object", "[]", "cpu", "key missing or out of order"},
      {"truncated_in_key", good.substr(0, 30), "cpu_threads", "key missing or out of order"},
      {"truncated_in_number", good.substr(0, good.find("16000") + 2), "operating_system", "key missing or out of order"},
      {"truncated_in_string", good.substr(0, good.find("Linux") + 2), "operating_system", "unterminated string"},
      {"no_closing_brace", good.substr(0, good.size() - 1), "body", "expected the end of the object"},
      {"trailing_newline", good + "\n", "body", "bytes after the object"},
      {"two_objects", good + good, "body", "bytes after the object"},
      {"white_space", good_with("\"cpu_cores\":4", "\"cpu_cores\": 4"), "cpu_cores", "expected an integer without leading zeros"},
      {"duplicate_key", good_with("\"cpu_threads\":8", "\"cpu_cores\":4"), "cpu_threads", "key missing or out of order"},
      {"extra_key", good_with("}", ",\"extra\":1}"), "body", "expected the end of the object"},
      {"missing_key", good_with(",\"memory_mb\":16000", ""), "memory_mb", "key missing or out of order"},
      {"wrong_order", good_with("\"cpu_cores\":4,\"cpu_threads\":8", "\"cpu_threads\":8,\"cpu_cores\":4"), "cpu_cores", "key missing or out of order"},
      {"nested_object", good_with("\"X\"", "{\"a\":1}"), "cpu", "expected a string"},
      {"nested_array", good_with("16000", "[16000]"), "memory_mb", "expected an integer without leading zeros"},
      {"string_for_number", good_with("16000", "\"16000\""), "memory_mb", "expected an integer without leading zeros"},
      {"number_for_string", good_with("\"0.1.2\"", "12"), "sarvolin_version", "expected a string"},
      {"null_value", good_with("\"Linux\"", "null"), "operating_system", "expected a string"},
      {"huge_integer", good_with("16000", "9223372036854775808"), "memory_mb", "integer out of range"},
      {"huge_negative", good_with("16000", "-9223372036854775809"), "memory_mb", "integer out of range"},
      {"huge_duration", good_with("61234", "18446744073709551616"), "duration_ms", "integer out of range"},
      {"negative_duration", good_with("61234", "-1"), "duration_ms", "expected an unsigned integer without leading zeros"},
      {"leading_zero", good_with("16000", "016000"), "memory_mb", "expected an integer without leading zeros"},
      {"negative_zero", good_with("\"cpu_cores\":4", "\"cpu_cores\":-0"), "cpu_cores", "negative zero"},
      {"plus_sign", good_with("\"cpu_cores\":4", "\"cpu_cores\":+4"), "cpu_cores", "expected an integer without leading zeros"},
      {"fraction_integer", good_with("16000", "16000.0"), "operating_system", "key missing or out of order"},
      {"exponent_integer", good_with("16000", "16e3"), "operating_system", "key missing or out of order"},
      {"score_nan", good_with("1234.56", "nan"), "score", "expected a number with exactly two decimals"},
      {"score_NaN", good_with("1234.56", "NaN"), "score", "expected a number with exactly two decimals"},
      {"score_inf", good_with("1234.56", "inf"), "score", "expected a number with exactly two decimals"},
      {"score_one_decimal", good_with("1234.56", "1234.5"), "score", "expected a number with exactly two decimals"},
      {"score_three_decimals", good_with("1234.56", "1234.567"), "duration_ms", "key missing or out of order"},
      {"score_exponent", good_with("1234.56", "1.23e3"), "duration_ms", "key missing or out of order"},
      {"score_integer", good_with("1234.56", "1234"), "score", "expected a number with exactly two decimals"},
      {"score_leading_zero", good_with("1234.56", "01234.56"), "score", "expected a number with exactly two decimals"},
      {"score_no_integer_part", good_with("1234.56", ".56"), "score", "expected a number with exactly two decimals"},
      {"score_too_large", good_with("1234.56", std::string(400, '9') + ".00"), "score", "number out of range"},
      {"unicode_escape", good_with("\"X\"", "\"\\u0041\""), "cpu", "escape other than \\\" \\\\ \\n \\r \\t"},
      {"nul_escape", good_with("\"X\"", "\"\\u0000\""), "cpu", "escape other than \\\" \\\\ \\n \\r \\t"},
      {"solidus_escape", good_with("\"Linux\"", "\"a\\/b\""), "operating_system", "escape other than \\\" \\\\ \\n \\r \\t"},
      {"backspace_escape", good_with("\"Linux\"", "\"\\b\""), "operating_system", "escape other than \\\" \\\\ \\n \\r \\t"},
      {"backslash_at_end", good.substr(0, good.find("X") + 1) + "\\", "cpu", "unterminated string"},
      {"raw_tab", good_with("\"X\"", "\"a\tb\""), "cpu", "control byte in a string"},
      {"raw_newline", good_with("\"Linux\"", "\"a\nb\""), "operating_system", "control byte in a string"},
      {"raw_nul", good_with("\"X\"", std::string("\"a\0b\"", 5)), "cpu", "control byte in a string"},
      {"backslashes_4k", good_with("\"X\"", "\"" + std::string(4096, '\\') + "\""), "cpu", "text too long"},
      {"cpu_256_bytes", good_with("\"X\"", "\"" + std::string(256, 'c') + "\""), "cpu", "text too long"},
      {"system_256_bytes", good_with("\"Linux\"", "\"" + std::string(256, 'o') + "\""), "operating_system", "text too long"},
      {"compiler_128_bytes", good_with("\"GCC 12.2.0\"", "\"" + std::string(128, 'g') + "\""), "compiler", "text too long"},
      {"version_32_bytes", good_with("\"0.1.2\"", "\"" + std::string(32, '1') + "\""), "sarvolin_version", "text too long"},
      {"single_quotes", good_with("\"X\"", "'X'"), "cpu", "expected a string"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Submission s;
    // A marker showing that a refused body leaves the caller's submission alone. It matters most
    // for late failures such as score_nan, where a valid CPU text has already been read by the
    // time the score is refused.
    s.cpu = "untouched";
    const Rejection r = parse_submission(c.body, &s);
    // 400 stands for a body that can't be read; values that can be read but are impossible get 422
    // in the validation test.
    EXPECT_EQ(r.status, 400);
    EXPECT_STREQ(r.field, c.field);
    EXPECT_STREQ(r.rule, c.rule);
    EXPECT_EQ(s.cpu, "untouched");
  }
}

TEST(ParseSubmission, AcceptsTheLimitsThemselves) {
  // Counterparts of the refused rows, each exactly on a limit. 510 backslashes decode to 255 bytes
  // and so just fit. Zero cores and a score of -0.00 are well formed and pass here, though
  // validation refuses both.
  const std::string limits[] = {
      good_with("\"X\"", "\"" + std::string(255, 'c') + "\""),
      good_with("\"X\"", "\"" + std::string(510, '\\') + "\""),
      good_with("\"GCC 12.2.0\"", "\"" + std::string(127, 'g') + "\""),
      good_with("16000", "-9223372036854775808"),
      good_with("16000", "9223372036854775807"),
      good_with("\"cpu_cores\":4", "\"cpu_cores\":0"),
      good_with("1234.56", "-0.00"),
  };
  for (const std::string& body : limits) {
    Submission s;
    const Rejection r = parse_submission(body, &s);
    EXPECT_TRUE(accepted(r)) << r.field << ": " << r.rule << "\n" << body;
  }
  // Checks the stored values too, since acceptance alone would not show a wrapped or clamped
  // number. The smallest int64 is kept exactly, while the largest uint64 duration is clamped to
  // INT64_MAX.
  Submission s;
  ASSERT_TRUE(accepted(parse_submission(good_with("16000", "-9223372036854775808"), &s)));
  EXPECT_EQ(s.memory_mb, INT64_MIN);
  ASSERT_TRUE(accepted(parse_submission(good_with("61234", "18446744073709551615"), &s)));
  EXPECT_EQ(s.duration_ms, INT64_MAX);
}

struct ImpossibleCase {
  const char* name;
  std::string from, to;
  const char* field;  // "" when the body is possible
};

TEST(ValidateSubmission, RefusesImpossibleValuesAndKeepsTheirLimits) {
  // Most limits are tested from both sides, so a bound moved by one fails a row: 65536 cores pass
  // and 65537 don't. The longest duration is a week, 7 * 24 * 3600 * 1000 = 604800000 ms, and the
  // largest memory is 2^40 = 1099511627776.
  const ImpossibleCase cases[] = {
      {"good", "", "", ""},
      {"cores_zero", "\"cpu_cores\":4", "\"cpu_cores\":0", "cpu_cores"},
      {"cores_one", "\"cpu_cores\":4", "\"cpu_cores\":1", ""},
      {"cores_max", "\"cpu_cores\":4", "\"cpu_cores\":65536", ""},
      {"cores_over", "\"cpu_cores\":4", "\"cpu_cores\":65537", "cpu_cores"},
      {"threads_negative", "\"cpu_threads\":8", "\"cpu_threads\":-8", "cpu_threads"},
      {"threads_over", "\"cpu_threads\":8", "\"cpu_threads\":65537", "cpu_threads"},
      {"memory_zero", "16000", "0", ""},
      {"memory_max", "16000", "1099511627776", ""},
      {"memory_over", "16000", "1099511627777", "memory_mb"},
      {"memory_negative", "16000", "-1", "memory_mb"},
      {"score_zero", "1234.56", "0.00", "score"},
      {"score_negative_zero", "1234.56", "-0.00", "score"},
      {"score_negative", "1234.56", "-5.00", "score"},
      {"score_smallest", "1234.56", "0.01", ""},
      {"score_max", "1234.56", "1000000000.00", ""},
      {"score_over", "1234.56", "1000000000.01", "score"},
      {"duration_short", "61234", "35999", "duration_ms"},
      {"duration_shortest", "61234", "36000", ""},
      {"duration_week", "61234", "604800000", ""},
      {"duration_over_week", "61234", "604800001", "duration_ms"},
      {"duration_beyond_int64", "61234", "18446744073709551615", "duration_ms"},
      {"version_two_parts", "0.1.2", "0.1", "sarvolin_version"},
      {"version_four_parts", "0.1.2", "0.1.2.3", "sarvolin_version"},
      {"version_letters", "0.1.2", "0.1.2a", "sarvolin_version"},
      {"version_empty_part", "0.1.2", "0..2", "sarvolin_version"},
      {"version_leading_dot", "0.1.2", ".1.2", "sarvolin_version"},
      {"version_empty", "0.1.2", "", "sarvolin_version"},
      {"version_long", "0.1.2", "10.200.3000", ""},
  };
  for (const ImpossibleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty pattern stands for the unchanged good body.
    const std::string body = c.from.empty() ? std::string(kGood) : good_with(c.from, c.to);
    Submission s;
    const Rejection parsed = parse_submission(body, &s);
    // Each body has to parse first, which proves that a refusal below comes from the value and not
    // from the syntax.
    ASSERT_TRUE(accepted(parsed)) << parsed.field << ": " << parsed.rule;
    // Goes through the whole path from the body again. The clamped duration shows why that
    // matters: 18446744073709551615 parses, and must still be refused here as longer than a week.
    const Rejection r = read_submission(body, &s);
    if (c.field[0] == '\0') {
      EXPECT_TRUE(accepted(r)) << r.field << ": " << r.rule;
    } else {
      EXPECT_EQ(r.status, 422);
      EXPECT_STREQ(r.field, c.field);
      // Only the presence of a reason is checked, so validation messages can be reworded without
      // touching this table.
      EXPECT_NE(r.rule[0], '\0');
    }
  }
}

TEST(RejectionJson, IsOneCompactObjectWithEscapedTexts) {
  // The rule text itself holds backslashes and a quote, so each must be escaped once more to keep
  // the reply valid JSON: the two characters \" become the four characters \\\". The status is not
  // part of the object.
  EXPECT_EQ(rejection_json({400, "cpu", "escape other than \\\" \\\\ \\n \\r \\t"}),
            "{\"error\":\"escape other than \\\\\\\" \\\\\\\\ \\\\n \\\\r \\\\t\",\"field\":\"cpu\"}");
  EXPECT_EQ(rejection_json({422, "score", "must be positive and at most 1e9"}),
            "{\"error\":\"must be positive and at most 1e9\",\"field\":\"score\"}");
}

}  // namespace
