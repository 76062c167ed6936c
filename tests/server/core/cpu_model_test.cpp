// model_key: catches two texts of one processor model that get different
// keys, two models that share a key, and a key that is not valid UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "cpu_model.h"

namespace {

// Checks model_key from two sides: a table pins the exact key for each input, and pairs of names
// are then compared only through their keys. The table breaks on a change in a key's spelling,
// while the pairs still hold as long as equal models stay equal and different ones stay apart. The
// loops use EXPECT, so one run reports each failing row.
struct KeyCase {
  const char* cpu;
  // Lower case for ASCII letters only: the bytes C3 89 of a capital accented letter are expected
  // back unchanged.
  const char* key;
};

TEST(ModelKey, FoldsRealProcessorNames) {
  // A clock goes only when it follows an @, so "Chip 3.20GHz" keeps its figure and "@ fast" stays
  // too. "Processor" goes at the end of a name but stays inside one, as in "ARMv8 Processor rev
  // 1". In the malformed rows each bad byte gives one U+FFFD: the encoded surrogate ED A0 80
  // becomes three, the overlong C0 AF two.
  const KeyCase cases[] = {
      // Intel, with marks, the word CPU and the clock.
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "intel core i7-8700"},
      {"Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz", "intel xeon gold 6248r"},
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "intel xeon e5-2680 v4"},
      {"Intel(R) Core(TM) i5 CPU       M 520  @ 2.40GHz", "intel core i5 m 520"},
      {"Intel(R) Pentium(R) CPU G4560 @ 3.50GHz", "intel pentium g4560"},
      {"12th Gen Intel(R) Core(TM) i7-12700K", "12th gen intel core i7-12700k"},
      {"13th Gen Intel(R) Core(TM) i9-13900K", "13th gen intel core i9-13900k"},
      {"Intel(R) Core(TM) Ultra 7 155H", "intel core ultra 7 155h"},
      {"Intel(R) Celeron(R) CPU N3450 @ 1.10GHz", "intel celeron n3450"},
      {"Intel(R) Atom(TM) CPU  330   @ 1.60GHz", "intel atom 330"},
      {"Genuine Intel(R) CPU 0000 @ 2.20GHz", "genuine intel 0000"},
      // AMD, with the core-count suffix and without it.
      {"AMD Ryzen 9 5950X 16-Core Processor", "amd ryzen 9 5950x"},
      {"AMD Ryzen 7 PRO 4750U with Radeon Graphics", "amd ryzen 7 pro 4750u with radeon graphics"},
      {"AMD Ryzen 7 4750U with Radeon Graphics", "amd ryzen 7 4750u with radeon graphics"},
      {"AMD EPYC 7763 64-Core Processor", "amd epyc 7763"},
      {"AMD EPYC 9654 96-Core Processor", "amd epyc 9654"},
      {"AMD FX(tm)-8350 Eight-Core Processor", "amd fx-8350"},
      {"AMD Phenom(tm) II X4 965 Processor", "amd phenom ii x4 965"},
      {"AMD Athlon(tm) 64 X2 Dual Core Processor 4200+", "amd athlon 64 x2 dual core processor 4200+"},
      // ARM and others, kept nearly as they are.
      {"Neoverse-N1", "neoverse-n1"},
      {"ARMv8 Processor rev 1 (v8l)", "armv8 processor rev 1 (v8l)"},
      {"Apple M1", "apple m1"},
      {"QEMU Virtual CPU version 2.5+", "qemu virtual version 2.5+"},
      // Clock forms.
      {"Some Chip @3.2GHz", "some chip"},
      {"Some Chip @ 3.2 GHz", "some chip"},
      {"Some Chip @ 800MHz", "some chip"},
      {"Some Chip @ fast", "some chip @ fast"},
      {"Chip 3.20GHz", "chip 3.20ghz"},
      // The signs, case and blanks.
      {"Intel\xC2\xAE Core\xE2\x84\xA2 i7", "intel core i7"},
      {"  INTEL   core\ti7\n", "intel core i7"},
      {"", ""},
      {"CPU", ""},
      {"(R)(TM)", ""},
      // Non-ASCII letters are kept as they are; bad bytes become U+FFFD.
      {"Caf\xC3\x89 Chip", "caf\xC3\x89 chip"},
      {"Chip \xFF\xFE", "chip \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Chip \xC3", "chip \xEF\xBF\xBD"},
      {"Chip \xED\xA0\x80", "chip \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Chip \xC0\xAF", "chip \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Chip \xF4\x90\x80\x80", "chip \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Chip \xF0\x9F\x98\x80", "chip \xF0\x9F\x98\x80"},
  };
  // The input labels a failure because the key cannot: "", "CPU" and "(R)(TM)" all expect an empty
  // key.
  for (const KeyCase& c : cases) EXPECT_EQ(model_key(c.cpu), c.key) << c.cpu;
}

TEST(ModelKey, GivesOneKeyToTextsOfOneModel) {
  // The first pair's right side is itself a finished key, so folding a key again must leave it
  // unchanged. The second needs the clock dropped in capitals too.
  const char* same[][2] = {
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "intel core i7-8700"},
      {"INTEL(R) CORE(TM) I7-8700 CPU @ 3.20GHZ", "Intel Core i7-8700"},
      {"AMD Ryzen 9 5950X 16-Core Processor", "AMD Ryzen 9 5950X"},
  };
  for (const auto& pair : same) EXPECT_EQ(model_key(pair[0]), model_key(pair[1])) << pair[0];
  // Each pair hangs on one small token: PRO, K, or v4 against v3. The differing clocks do not
  // help, since folding removes them.
  const char* different[][2] = {
      {"AMD Ryzen 7 PRO 4750U with Radeon Graphics", "AMD Ryzen 7 4750U with Radeon Graphics"},
      {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz"},
      {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "Intel(R) Xeon(R) CPU E5-2680 v3 @ 2.50GHz"},
  };
  for (const auto& pair : different) EXPECT_NE(model_key(pair[0]), model_key(pair[1])) << pair[0];
}

}  // namespace
