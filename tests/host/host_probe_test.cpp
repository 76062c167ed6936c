// Host probe parsers on text, and the probe on real files: catches miscounted cores, wrong texts, bad memory, lost defaults, pieces cut unlike a line read, and files read only in part

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_info.h"

namespace {

// Stands for a file that cannot be opened, so the fields it would fill keep their defaults.
constexpr const char* kAbsent = "/nonexistent/sarvolin-host-probe";

// A scratch directory holding the files of one case; removed afterwards.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the directory would be created directly under the
    // root.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sarvolin-host-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, and pattern holds
    // the real path afterwards. On failure the test body is skipped and dir_ stays empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Files go first, because rmdir removes only an empty directory. A path written several times
    // is listed several times; the later unlink calls just fail.
    for (const std::string& path : written_) unlink(path.c_str());
    rmdir(dir_.c_str());
  }

  // Replaces a file of the same name. The path is returned even when the file cannot be opened,
  // because a function with a result cannot use the fatal ASSERT macros.
  std::string write(const char* name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    written_.push_back(path);
    return path;
  }

 private:
  std::string dir_;
  std::vector<std::string> written_;
};

// Starts from the defaults, as a text without usable lines must leave them standing. The thread
// count is also the number of cores reported when no id pair is found.
HostInfo parsed_cpuinfo(const std::string& text, int64_t threads) {
  HostInfo host = default_host_info(threads);
  parse_cpuinfo(text, &host);
  return host;
}
HostInfo parsed_meminfo(const std::string& text) {
  // The thread count has no bearing on the field these cases look at.
  HostInfo host = default_host_info(4);
  parse_meminfo(text, &host);
  return host;
}
HostInfo parsed_os_release(const std::string& text) {
  HostInfo host = default_host_info(4);
  parse_os_release(text, &host);
  return host;
}

// Imitates a kernel block, with tabs before the colon and a blank line at the end.
std::string processor_block(int processor, int physical_id, int core_id) {
  return "processor\t: " + std::to_string(processor) +
         "\nphysical id\t: " + std::to_string(physical_id) +
         "\ncore id\t\t: " + std::to_string(core_id) + "\n\n";
}

// `cores` cores with `threads_per_core` logical processors each, numbered
// as the kernel does: all first threads, then all second threads.
std::string package(int physical_id, int cores, int threads_per_core) {
  std::string text;
  // package(0, 4, 2) makes processors 0 to 7, where 1 and 5 both have core id 1 and so form one
  // core. A second package starts again at processor 0; the expected counts rest on the id pairs
  // alone.
  for (int t = 0; t < threads_per_core; ++t)
    for (int c = 0; c < cores; ++c) text += processor_block(t * cores + c, physical_id, c);
  return text;
}

std::string distinct_pairs(int count) {
  std::string text;
  // Each i gives a different pair: the last of 1100, i = 1099, is package 17, core 11.
  for (int i = 0; i < count; ++i) text += processor_block(i, i / 64, i % 64);
  return text;
}

struct CoreCase {
  const char* label;
  std::string cpuinfo;
  int64_t threads;
  int64_t expected_cores;
};

TEST(CpuinfoText, PhysicalCoresCountDistinctPairsPerPackage) {
  // Where no pair is completed, the expected count is the thread argument, chosen to differ from
  // the processors in the text where both could be confused: two processors, but 6 threads and 6
  // cores. Trace of "pending ids across blocks": physical 0 waits, core 5 completes (0, 5), then
  // core 1 and physical 0 make (0, 1), so 2. Completing a pair uses up both ids. Counting stops at
  // 1024 pairs, and a found count may exceed the threads, as in the last case.
  const CoreCase cases[] = {
      {"4 cores, 2 threads each", package(0, 4, 2), 8, 4},
      {"same core id in two packages", package(0, 1, 1) + package(1, 1, 1), 2, 2},
      {"two packages of 3 cores, 2 threads", package(0, 3, 2) + package(1, 3, 2), 12, 6},
      {"no physical id lines", "processor: 0\ncore id: 0\nprocessor: 1\ncore id: 1\n", 6, 6},
      {"no core id lines", "processor: 0\nphysical id: 0\nprocessor: 1\nphysical id: 0\n", 6, 6},
      {"empty file", "", 3, 3},
      {"exactly 1024 pairs", distinct_pairs(1024), 2048, 1024},
      {"more than 1024 pairs", distinct_pairs(1100), 2048, 1024},
      // A physical id waits for a core id in a later block; lines without
      // ':' and other keys do not disturb it; key order does not matter.
      {"pending ids across blocks",
       "processor: 0\nphysical id: 0\n\nprocessor: 1\nflags: fpu\nno colon here\ncore id: 5\n\n"
       "processor: 2\ncore id: 1\nphysical id: 0\n",
       3, 2},
      // A negative id never completes a pair; the other id stays pending.
      {"negative physical id", "core id: 2\nphysical id: -1\nphysical id: 0\n", 5, 1},
      {"both ids negative", "physical id: -3\ncore id: -2\n", 5, 5},
      {"negative core id keeps physical pending", "physical id: 1\ncore id: -1\ncore id: 0\n", 5,
       1},
      // Ids that are not numbers read as 0; reading stops at a non-digit.
      {"ids that are not numbers read as 0", "physical id: abc\ncore id: 7x\n", 5, 1},
      {"digits before other characters count",
       "core id: 7x\nphysical id: 0\ncore id: 7\n"
       "physical id: 0\n",
       5, 1},
      {"signed and padded ids", "physical id: +2\ncore id: 3\nphysical id: 2\ncore id:  \t3\n", 5,
       1},
      {"key match is exact", "Physical id: 0\ncore ID: 0\nphysical_id: 0\ncore id: 0\n", 4, 4},
      {"one logical processor, no ids", "processor: 0\n", 1, 1},
      {"one logical processor, pairs win", package(0, 2, 1), 1, 2},
  };
  for (const CoreCase& c : cases) {
    SCOPED_TRACE(c.label);
    const HostInfo host = parsed_cpuinfo(c.cpuinfo, c.threads);
    EXPECT_EQ(host.cpu_cores, c.expected_cores);
    // The thread count is the caller's and is not derived from the text.
    EXPECT_EQ(host.cpu_threads, c.threads);
  }
}

TEST(CpuinfoText, LongLinesArriveInPiecesOf511) {
  // Fills the first piece exactly, so the text appended to it begins the second. In the ids case
  // "physical id: 0" has 14 characters and 497 spaces bring it to 511. In the model case "model
  // name: " has 12, and 499 letters complete the piece, so the n's land in a piece without a
  // colon. A core count of 4 is the fallback; 1 means that the pair was found across the pieces.
  const std::string no_colon(511, 'a');
  const struct {
    const char* label;
    std::string cpuinfo;
    std::string expected_cpu;
    int64_t expected_cores;
  } cases[] = {
      // The piece after the first 511 characters is a line of its own: a
      // boundary one character early or late would spoil its key.
      {"model line in the second piece", no_colon + "cpu: Second Piece\n", "Second Piece", 4},
      {"ids split over pieces", "physical id: 0" + std::string(511 - 14, ' ') + "core id: 1\n",
       "x86-64", 1},
      // A 511-character piece with ':' is handled like a line (its value
      // then cut to 255); the rest of the line, without ':', is skipped.
      {"long model value", "model name: " + std::string(499, 'm') + std::string(100, 'n') + "\n",
       std::string(255, 'm'), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const HostInfo host = parsed_cpuinfo(c.cpuinfo, 4);
    EXPECT_EQ(std::string(host.cpu), c.expected_cpu);
    EXPECT_EQ(host.cpu_cores, c.expected_cores);
  }
}

struct ModelCase {
  const char* label;
  std::string cpuinfo;
  std::string expected_cpu;
};

TEST(CpuinfoText, ModelNameComesFromTheFirstModelLine) {
  // The default "x86-64" doubles as the mark for "no model yet": a line giving that very text is
  // replaced by a later one, while an empty value differs from it and stays. Keys are trimmed,
  // then compared whole and with case, so "cpu MHz" and "processor" do not match. Values lose
  // outer tabs, spaces and line ends but keep inner runs of spaces. The limit is 255 characters:
  // 254 v's leave room for the X, and YZ is dropped.
  const ModelCase cases[] = {
      {"model name", "processor: 0\nmodel name\t: Intel(R) Xeon(R) CPU\n", "Intel(R) Xeon(R) CPU"},
      {"Processor key", "Processor\t: ARMv7 Processor rev 4 (v7l)\n",
       "ARMv7 Processor rev 4 (v7l)"},
      {"cpu key", "cpu\t\t: POWER9, altivec supported\n", "POWER9, altivec supported"},
      {"first of two model lines wins", "model name: First\nmodel name: Second\n", "First"},
      {"keys are alike", "cpu: Via cpu\nmodel name: Via model name\n", "Via cpu"},
      {"empty first value stays", "model name:\nmodel name: Later\n", ""},
      {"blank first value stays", "model name: \t \r\nmodel name: Later\n", ""},
      {"default text is replaced", "model name: x86-64\nmodel name: Real Model\n", "Real Model"},
      {"default text with padding", "cpu:  x86-64 \nProcessor: Real\n", "Real"},
      {"key beginning with cpu", "cpu MHz\t\t: 3000.000\ncpu family\t: 6\ncpu cores: 4\n",
       "x86-64"},
      {"key beginning with model name", "model name extra: X\nmodel: 85\n", "x86-64"},
      {"lower-case processor", "processor\t: 0\n", "x86-64"},
      {"upper-case model name", "Model Name: X\nMODEL NAME: Y\n", "x86-64"},
      {"no colon", "model name Intel\n", "x86-64"},
      {"trimmed with tabs and spaces", "\t model name \t:\t  Intel(R)  Xeon(R)   CPU \t \r\n",
       "Intel(R)  Xeon(R)   CPU"},
      {"value with colons", "model name: AMD: Ryzen: 7 ::\n", "AMD: Ryzen: 7 ::"},
      {"empty key", ": Nameless\n", "x86-64"},
      {"last line without line end", "flags: x\nmodel name: Unterminated", "Unterminated"},
      {"bytes above 127 kept",
       "model name: \xc2\xa0"
       "Caf\xc3\xa9\xc2\xa0\n",
       "\xc2\xa0"
       "Caf\xc3\xa9\xc2\xa0"},
      {"value cut at 255", "model name: " + std::string(254, 'v') + "XYZ\n",
       std::string(254, 'v') + "X"},
      {"value of exactly 255", "model name: " + std::string(255, 'v') + "\n",
       std::string(255, 'v')},
  };
  for (const ModelCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Building a string from the field stops at its terminator, so this compares the text and not
    // the bytes behind it.
    EXPECT_EQ(std::string(parsed_cpuinfo(c.cpuinfo, 4).cpu), c.expected_cpu);
  }
}

TEST(MeminfoText, MemoryIsMemTotalInWholeMebibytes) {
  // The kB figure is divided by 1024 and the fraction dropped: 16318412 / 1024 is 15935.9, so
  // 15935. The large case gives 2^33, which a 32-bit field could not hold. Unlike the cpuinfo
  // keys, this one must begin the piece, so an indented line is passed over. A line without a
  // number does not count as the first. Zero is both the default and the result for less than 1024
  // kB.
  const struct {
    const char* label;
    std::string meminfo;
    int64_t expected_mb;
  } cases[] = {
      {"typical file", "MemTotal:       16318412 kB\nMemFree:         1234567 kB\n", 15935},
      {"1023 kB rounds down to 0", "MemTotal: 1023 kB\n", 0},
      {"2048 kB", "MemTotal: 2048 kB\n", 2},
      {"2047 kB", "MemTotal: 2047 kB\n", 1},
      {"not the first line", "MemFree: 8192 kB\nMemTotal: 4096 kB\n", 4},
      {"first MemTotal wins", "MemTotal: 2048 kB\nMemTotal: 4096 kB\n", 2},
      {"no number, then a real line", "MemTotal: kB\nMemTotal: 3072 kB\n", 3},
      {"no space and no unit", "MemTotal:5120", 5},
      {"tab before the number", "MemTotal:\t6144 kB\n", 6},
      {"what follows the number is ignored", "MemTotal: 7168 MB\n", 7},
      {"signed number", "MemTotal: -2048 kB\n", -2},
      {"above 32 bits", "MemTotal: 8796093022208 kB\n", 8589934592},
      {"indented key", " MemTotal: 2048 kB\n", 0},
      {"key in lower case", "memtotal: 2048 kB\n", 0},
      {"no MemTotal line", "MemFree: 2048 kB\nSwapTotal: 4096 kB\n", 0},
      {"empty file", "", 0},
      // Lines are read 255 characters at a time.
      {"MemTotal in the second piece", std::string(255, 'x') + "MemTotal: 9216 kB\n", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parsed_meminfo(c.meminfo).memory_mb, c.expected_mb);
  }
}

TEST(OsReleaseText, OperatingSystemIsTheFirstPrettyName) {
  // The value is trimmed first and unquoted second, so spaces inside the quotes survive. One
  // opening quote is removed, and a closing one only if there was an opening one: three quotes
  // leave one, while a text with just a closing quote keeps it. Even an empty first value settles
  // the name, so "Later" is not taken. "Linux" in the expected column is the default, meaning that
  // no line matched. The 300 letters fit in one piece, so the cut to 255 comes from the field.
  const struct {
    const char* label;
    std::string os_release;
    std::string expected;
  } cases[] = {
      {"double quotes removed",
       "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes kept", "PRETTY_NAME='Arch Linux'\n", "'Arch Linux'"},
      {"unquoted", "PRETTY_NAME=Alpine Linux v3.19\n", "Alpine Linux v3.19"},
      {"only an opening quote", "PRETTY_NAME=\"Opening only\n", "Opening only"},
      {"only a closing quote", "PRETTY_NAME=Closing only\"\n", "Closing only\""},
      {"lone double quote", "PRETTY_NAME=\"\n", ""},
      {"empty quotes", "PRETTY_NAME=\"\"\n", ""},
      {"three quotes", "PRETTY_NAME=\"\"\"\n", "\""},
      {"white space inside quotes kept", "PRETTY_NAME=\"  Spaced  Out \t\"\n", "  Spaced  Out \t"},
      {"trimmed before unquoting", "PRETTY_NAME= \t\"Fedora Linux 39\" \r\n", "Fedora Linux 39"},
      {"inner quotes kept", "PRETTY_NAME=\"Say \"hi\" OS\"\n", "Say \"hi\" OS"},
      {"first line wins", "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "First"},
      {"empty first value wins", "PRETTY_NAME=\nPRETTY_NAME=\"Later\"\n", ""},
      {"indented key does not match", "  PRETTY_NAME=\"Indented\"\nPRETTY_NAME=Plain\n", "Plain"},
      {"lower-case key", "pretty_name=\"Lower\"\n", "Linux"},
      {"other keys ignored", "NAME=\"Ubuntu\"\nVERSION=\"22.04\"\n", "Linux"},
      {"key without equals", "PRETTY_NAME \"Spaced key\"\n", "Linux"},
      {"no line end", "PRETTY_NAME=\"Unterminated\"", "Unterminated"},
      {"empty file", "", "Linux"},
      {"cut at 255", "PRETTY_NAME=\"" + std::string(300, 'o') + "\"\n", std::string(255, 'o')},
      {"key in the second piece", std::string(511, '#') + "PRETTY_NAME=Second Piece\n",
       "Second Piece"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(std::string(parsed_os_release(c.os_release).operating_system), c.expected);
  }
}

// The pieces the C library's own line reader makes from the same bytes:
// what each piece reads as a text, and where the next one starts.
struct Piece {
  // Ends at the first zero byte, so it can be shorter than the piece.
  std::string text;
  // Offset in the input just behind the piece. It shows a wrong cut that the text hides, such as
  // one after a zero byte.
  long end;
};

std::vector<Piece> fgets_pieces(const std::string& bytes, int capacity) {
  std::vector<Piece> pieces;
  // An empty input has no pieces, and some C libraries refuse to open a memory stream of size
  // zero.
  if (bytes.empty()) return pieces;
  // fmemopen takes a writable buffer and reads from it in place, so this copy must live until the
  // stream is closed.
  std::string storage = bytes;
  std::FILE* stream = fmemopen(storage.data(), storage.size(), "r");
  EXPECT_NE(stream, nullptr);
  if (stream == nullptr) return pieces;
  // fgets stores at most capacity - 1 characters and a terminator, hence 511 from a buffer of 512.
  std::vector<char> line(static_cast<std::size_t>(capacity));
  while (std::fgets(line.data(), capacity, stream) != nullptr)
    pieces.push_back({line.data(), std::ftell(stream)});
  std::fclose(stream);
  return pieces;
}

// The counterpart of fgets_pieces for the function under test. next_line_piece moves the start of
// rest forward, so the total size less what remains is the offset that ftell gives on the other
// side.
std::vector<Piece> split_pieces(const std::string& bytes, std::size_t capacity) {
  std::vector<Piece> pieces;
  std::string_view rest = bytes;
  std::vector<char> line(capacity);
  while (next_line_piece(&rest, line.data(), capacity))
    pieces.push_back({line.data(), static_cast<long>(bytes.size() - rest.size())});
  return pieces;
}

TEST(LinePieces, CutLikeTheCLibraryLineReader) {
  using namespace std::string_literals;
  // The lengths lie on each side of a full piece. With a buffer of 256, a line of 254 letters fits
  // with its line end, while after 255 letters the line end becomes a piece of its own. The last
  // text needs the s suffix: built from a plain literal it would stop at its first zero byte and
  // test nothing beyond "ab".
  const std::string texts[] = {
      "",
      "a",
      "a\n",
      "\n\n\n",
      "first\nsecond",
      "first\nsecond\n",
      "\r\n\r\n",
      std::string(254, 'm') + "\n" + std::string(255, 'm') + "\n" + std::string(256, 'm') + "\n",
      std::string(510, 'c') + "\n" + std::string(511, 'c') + "\n" + std::string(512, 'c'),
      std::string(1500, 'x'),
      // A zero byte ends the piece's text but not the piece.
      "ab\0cd\nef\0\n\0"s,
  };
  // 2 is the smallest buffer that can hold a character and the terminator, so each byte becomes a
  // piece. 256 and 512 give the pieces of 255 and 511 that the parser cases above rely on.
  for (const int capacity : {2, 3, 256, 512}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::Message() << text.size() << " bytes, buffer of " << capacity);
      const std::vector<Piece> expected = fgets_pieces(text, capacity);
      const std::vector<Piece> pieces = split_pieces(text, static_cast<std::size_t>(capacity));
      // Fatal, because the loop uses one index for both lists.
      ASSERT_EQ(pieces.size(), expected.size());
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i].text, expected[i].text) << "piece " << i;
        EXPECT_EQ(pieces[i].end, expected[i].end) << "piece " << i;
      }
    }
  }
}

// Every parser changes its own fields and nothing else, whatever the text.
TEST(HostText, EachParserChangesOnlyItsOwnFields) {
  // Has a usable line for each of the three parsers, so one that acted on another's key would be
  // caught.
  const std::string text =
      "model name: Mixed CPU\nphysical id: 0\ncore id: 0\nMemTotal: 2048 kB\n"
      "PRETTY_NAME=\"Mixed OS\"\n";
  // Six threads give a default of 6 cores, so the single pair in the text makes a visible change
  // to 1.
  const HostInfo defaults = default_host_info(6);
  const struct {
    const char* label;
    void (*parse)(std::string_view, HostInfo*);
    HostInfo expected;
  } cases[] = {
      {"cpuinfo", parse_cpuinfo,
       [&] {
         // Each expected value is a copy of the defaults with just the fields of its parser
         // altered.
         HostInfo h = defaults;
         // The new text is longer than the default it covers, so no old characters remain behind
         // its terminator.
         std::strcpy(h.cpu, "Mixed CPU");
         h.cpu_cores = 1;
         return h;
       }()},
      {"meminfo", parse_meminfo,
       [&] {
         HostInfo h = defaults;
         h.memory_mb = 2;
         return h;
       }()},
      {"os-release", parse_os_release,
       [&] {
         HostInfo h = defaults;
         std::strcpy(h.operating_system, "Mixed OS");
         return h;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HostInfo host = defaults;
    c.parse(text, &host);
    // Compares every byte, including those behind the text terminators, so leftovers that a string
    // comparison would miss fail here.
    EXPECT_EQ(std::memcmp(&host, &c.expected, sizeof host), 0)
        << host.cpu << " / " << host.operating_system << " / " << host.cpu_cores << " / "
        << host.memory_mb;
  }
}

// The probe reads each file to its end, however long: the last line of the
// cpuinfo file decides the model name, with the file's size on each side of
// the first read and of a doubled one.
TEST_F(HostFiles, FilesAreReadToTheirEnd) {
  const std::string last_line = "model name: Last Line\n";
  const std::string filler_line = "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep\n";
  // 65536 and its double 131072 are tried exactly and one byte above, where a read that stops too
  // soon would lose the end of the last line. 300000 needs more than one doubling.
  for (const std::size_t size :
       {std::size_t{100}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
        std::size_t{131072}, std::size_t{131073}, std::size_t{300000}}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    std::string text;
    while (text.size() + filler_line.size() + last_line.size() <= size) text += filler_line;
    // Line ends fill the gap that is too small for another filler line, so the model line ends on
    // the last byte of the file. The subtraction cannot wrap: the loop keeps room for last_line,
    // and the smallest size, 100, exceeds its 22 characters.
    text += std::string(size - text.size() - last_line.size(), '\n') + last_line;
    ASSERT_EQ(text.size(), size);
    // Each round overwrites the same file.
    const std::string path = write("cpuinfo", text);
    EXPECT_STREQ(probe_host_at(4, {path.c_str(), kAbsent, kAbsent}).cpu, "Last Line");
  }
}

TEST_F(HostFiles, AllThreeFilesTogether) {
  // Two cores with two threads each: four processor blocks, but two distinct pairs. The model line
  // before them belongs to no block.
  const std::string cpuinfo = write("cpuinfo", "model name: Test CPU\n" + package(0, 2, 2));
  const std::string meminfo = write("meminfo", "MemTotal: 4194304 kB\n");
  const std::string os_release = write("os-release", "PRETTY_NAME=\"Test OS 1\"\n");
  // The paths are passed as bare pointers, so the three strings must stay alive during the call.
  // Their order is cpuinfo, meminfo, os-release. 4194304 kB / 1024 gives the 4096 expected below.
  const HostInfo host = probe_host_at(4, {cpuinfo.c_str(), meminfo.c_str(), os_release.c_str()});
  EXPECT_STREQ(host.cpu, "Test CPU");
  EXPECT_EQ(host.cpu_cores, 2);
  EXPECT_EQ(host.cpu_threads, 4);
  EXPECT_EQ(host.memory_mb, 4096);
  EXPECT_STREQ(host.operating_system, "Test OS 1");
}

// The field must hold a terminator within size, since strlen looks for it without a limit. The
// check begins at the terminator and covers the rest of the field, which keeps whole-struct
// comparisons such as the memcmp above meaningful.
bool zero_after_text(const char* field, std::size_t size) {
  for (std::size_t i = std::strlen(field); i < size; ++i)
    if (field[i] != '\0') return false;
  return true;
}

TEST(HostDefaults, MissingFilesLeaveDefaults) {
  for (int64_t threads : {1, 2, 7, 256}) {
    SCOPED_TRACE(threads);
    const HostInfo host = probe_host_at(threads, {kAbsent, kAbsent, kAbsent});
    EXPECT_STREQ(host.cpu, "x86-64");
    EXPECT_STREQ(host.operating_system, "Linux");
    // With no cpuinfo to read, each thread counts as a core.
    EXPECT_EQ(host.cpu_cores, threads);
    EXPECT_EQ(host.cpu_threads, threads);
    EXPECT_EQ(host.memory_mb, 0);
    EXPECT_TRUE(zero_after_text(host.cpu, sizeof host.cpu));
    EXPECT_TRUE(zero_after_text(host.operating_system, sizeof host.operating_system));
    EXPECT_TRUE(zero_after_text(host.compiler, sizeof host.compiler));
  }
}

TEST(HostDefaults, CompilerIsGccPrefixAndVersionText) {
  const HostInfo host = probe_host_at(1, {kAbsent, kAbsent, kAbsent});
  // 127 characters leave room for a terminator in 128 bytes; a shorter text is kept whole.
  // __VERSION__ is that of the compiler building this test, so the texts agree only if the host
  // code is built with the same one.
  const std::string expected = ("GCC " + std::string(__VERSION__)).substr(0, 127);
  EXPECT_EQ(std::string(host.compiler), expected);
}

TEST(HostDefaults, ThisMachineProbesWithoutSurprises) {
  // Reads the real files of the machine, so only bounds can be checked. The 3 shows that the
  // thread count is passed through and not probed.
  const HostInfo host = probe_host(3);
  EXPECT_EQ(host.cpu_threads, 3);
  EXPECT_GE(host.cpu_cores, 1);
  // The upper bound is the limit on distinct pairs; the count may exceed the 3 threads given.
  EXPECT_LE(host.cpu_cores, 1024);
  EXPECT_GE(host.memory_mb, 0);
  // A length below the field size means that the terminator lies inside the field, even for a long
  // name that had to be cut.
  EXPECT_LT(std::strlen(host.cpu), sizeof host.cpu);
  EXPECT_LT(std::strlen(host.operating_system), sizeof host.operating_system);
}

}  // namespace
