/*
 * Table tests for the identifier check and the entropy measure, plus the hex form of a few bytes,
 * including zero bytes giving "".
 */
#include "vantor/id/id.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vantor::id {
namespace {

// Each case is traced by its name. The length and digit checks reject cases before entropy
// matters, while the two-digit case passes them and fails only on entropy.
TEST(IsUniqueID, Cases) {
  struct Case {
    const char* name;
    const char* in;
    bool want;
  } cases[] = {
      {.name = "all sixteen digits twice", .in = "0123456789abcdeffedcba9876543210", .want = true},
      {"upper case is lower-cased first", "0123456789ABCDEFFEDCBA9876543210", true},
      {"31 digits", "0123456789abcdeffedcba987654321", false},
      {"33 digits", "0123456789abcdeffedcba98765432100", false},
      {"32 zeros", "00000000000000000000000000000000", false},
      {"two digits only (entropy 32)", "01010101010101010101010101010101", false},
      {"not hexadecimal", "0123456789abcdefgedcba9876543210", false},
      {"a name", "index.html", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUniqueID(c.in), c.want);
  }
}

// "aab" shows the general sum: the probabilities 2/3 and 1/3, each weighted by its log, then
// multiplied by the length 3.
TEST(Entropy, Cases) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {.in = "", .want = 0},
      {"00000000000000000000000000000000", 0},
      {"0123456789abcdeffedcba9876543210", 128},
      {"ab", 2},
      {"aab", 3 * (-(2.0 / 3) * std::log2(2.0 / 3) - (1.0 / 3) * std::log2(1.0 / 3))},
      // characters are counted as such, p over the length in bytes
      {"\xC3\xA9\xC3\xA9", 4 * (-0.5 * std::log2(0.5))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A tolerance is needed because the results come from floating-point logarithms.
    EXPECT_NEAR(Entropy(c.in), c.want, 1e-9);
  }
}

TEST(Hex, TwoDigitsPerByte) {
  const unsigned char b[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(Hex(b, 0), "");
  EXPECT_EQ(Hex(b, 1), "00");
  EXPECT_EQ(Hex(b, sizeof b), "000fa0ff5c");
}

}  // namespace
}  // namespace vantor::id
