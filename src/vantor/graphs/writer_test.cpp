/*
 * Checks two text helpers against references. appendFixed must give exactly what std::to_chars
 * writes in fixed form, over chosen values, scaled powers of two, integer coordinates and
 * pseudo-random floats. appendf must expand its directives onto the end of an existing string.
 */
#include "vantor/graphs/internal/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vantor::graphs::internal {
namespace {

std::string fixed(double f, int decimals = 6) {
  std::string out;
  appendFixed(out, f, decimals);
  return out;
}

std::string toChars(double f, int decimals = 6) {
  // 400 bytes hold any finite double in fixed form with six decimals: at most 309 integer digits,
  // plus sign, point and decimals.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, decimals);
  return std::string(buf, res.ptr);
}

// Coordinates are written the way to_chars writes them, halfway cases included (2^-7 times
// 1e6 ends in .5), for floats and for doubles that are none.
TEST(Writer, FixedAsToChars) {
  const double cases[] = {0.0,
                          -0.0,
                          50.0,
                          -350.0,
                          103775.0,
                          0.0078125,
                          -0.0078125,
                          0.0234375,
                          5e-7,
                          -5e-7,
                          -1e-9,
                          1.5e-6,
                          static_cast<float>(0.1),
                          0.1,
                          1.0 / 3,
                          999999936.0,
                          1e9,
                          -1e12,
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min()};
  for (double f : cases) EXPECT_EQ(fixed(f), toChars(f)) << f;
  for (int k = -30; k <= 20; ++k)
    for (int m = -600; m <= 600; m += 7) {
      // Each value m·2^k with |m| ≤ 600 and k from -30 to 20 is exact in float, so binary tails of
      // up to 30 fractional places are tried.
      const double f = std::ldexp(static_cast<float>(m), k);
      ASSERT_EQ(fixed(f), toChars(f)) << f;
    }
  // The sums are multiples of 25 from -499950 to 500025, computed in float and passed on as
  // doubles.
  for (float y = -5000; y < 5000; y += 0.25f) ASSERT_EQ(fixed(y * 100 + 50), toChars(y * 100 + 50));
  // Floats of every exponent below 1e9, from their bits.
  uint32_t bits = 12345;
  for (int i = 0; i < 200000; ++i) {
    // A linear congruential step, wrapping modulo 2^32, gives the same sequence of bit patterns on
    // every run.
    bits = bits * 1664525u + 1013904223u;
    float g;
    std::memcpy(&g, &bits, sizeof g);
    // The negated comparison also skips NaN and both infinities, since every comparison with NaN
    // is false.
    if (!(std::fabs(g) < 1e9f)) continue;
    ASSERT_EQ(fixed(g), toChars(g)) << g;
  }
  // 0.125 is exact in binary, so this is a true tie, and the expected result keeps the even digit.
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(std::nan("")), "NaN");
  EXPECT_EQ(fixed(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(Writer, Format) {
  struct Case {
    std::string_view format;
    std::initializer_list<Arg> args;
    std::string want;
  };
  const std::string b = "b";
  const Case cases[] = {
      {"plain text", {}, "plain text"},
      {"<c x='%f' r='%d'/>\n", {1.5f, 6}, "<c x='1.500000' r='6'/>\n"},
      {"%s and %s", {"a", b}, "a and b"},
      {"%.2f%%", {0.5}, "0.50%"},
      {"one %f, none %f.", {1.0}, "one 1.000000, none ."},
      {"ends in %", {1.0}, "ends in "},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    // Each directive with no argument left, and a lone trailing %, writes nothing; the leading x
    // shows that output is appended.
    appendf(out, c.format, c.args);
    EXPECT_EQ(out, "x" + c.want) << c.format;
  }
}

}  // namespace
}  // namespace vantor::graphs::internal
