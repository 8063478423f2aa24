/*
 * Builds risk contexts from Qarn configuration text through testing::Build, which also captures
 * the rule listing NewContext prints, and checks the fields each section fills. Cases cover an
 * otherwise empty configuration, the floor pmin turns into, and the label and value rules of the
 * three scales. They also cover normalizeUnit's suffixes and rejections, how level words compile
 * into conditions and how those print, and swapping the shared context. Each test builds its own
 * context; the one that installs a context puts the previous one back.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "qarn/text.h"
#include "vantor/risk/testing.h"
#include "vantor/risk/risk.h"

namespace vantor::risk {
namespace {

using testing::Build;

// Only scale, pmin and rmin are given, so every list and map stays empty. With no levels, nothing
// is printed.
TEST(RiskContext, EmptyConfiguration) {
  std::string listing;
  auto c = Build("scale simple\npmin 1e-9\nrmin 1e-7\n", &listing);
  EXPECT_EQ(listing, "");
  EXPECT_EQ(c->scale, "simple");
  EXPECT_DOUBLE_EQ(c->pmin, 9);
  EXPECT_DOUBLE_EQ(c->rmin, 1e-7);
  EXPECT_TRUE(c->method.empty());
  EXPECT_TRUE(c->rules.empty());
  EXPECT_TRUE(c->labels.empty());
  EXPECT_TRUE(c->tags.empty());
  EXPECT_TRUE(c->slabel.empty() && c->sscale.empty() && c->sEquiv.empty());
  EXPECT_TRUE(c->plabel.empty() && c->pscale.empty() && c->pEquiv.empty());
  EXPECT_TRUE(c->dlabel.empty() && c->dscale.empty() && c->dEquiv.empty());
}

// Each pmin becomes log10(1/pmin) when it lies in (0, 1] and 9 otherwise. "abc" and "10" end at 9
// just as 0 and negatives do.
TEST(RiskContext, Floor) {
  struct Case {
    const char* pmin;
    double floor;
  } cases[] = {
      {.pmin = "1e-9", .floor = 9},
      {"1e-6", 6},
      {"0.001", 3},
      {"1", 0},  // the computation counts a floor of 0 as 9
      // outside (0, 1] the default floor
      {"0", 9},
      {"-1e-9", 9},
      {"10", 9},
      {"abc", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pmin);
    auto ctx = Build(std::string("scale s\npmin ") + c.pmin + "\nrmin 1e-7\n");
    // A tolerance is needed because log10 of a decimal such as 1e-6 need not come out exactly 6.
    EXPECT_NEAR(ctx->pmin, c.floor, 1e-12);
  }
}

// Nothing reads the unknown section. The quoted tags value with a double blank still yields three
// words. The quoted severity names show a label cut at the first blank, except when the name
// starts with one.
TEST(RiskContext, SectionParts) {
  auto c = Build(R"(scale simple
pmin 1e-9
rmin 1e-7
labels
  1 low
  2 medium
  1 lowest
tags "a  b c"
method
  basic
  0.3
  0.5
  0.7
unknown
  ignored
severity
  "S1 minor injuries" 1
  S2 2
  S1 5
  S3
  " S4" x
probability
  P1 0.5%
  P2 10ppm
  P3 200FIT
  P4 "100 FIT"
  P5 abc
  P6
detection
  D1 1
)");
  // a later label key replaces an earlier one
  EXPECT_EQ(c->labels.size(), 2u);
  EXPECT_EQ(c->labels.at("1"), "lowest");
  EXPECT_EQ(c->labels.at("2"), "medium");
  EXPECT_EQ(c->tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c->method, (std::vector<std::string>{"basic", "0.3", "0.5", "0.7"}));

  // labels up to the first blank; every entry stays in the lists, the first one of a label
  // gives its value; a missing or unreadable severity value is not a number
  EXPECT_EQ(c->slabel, (std::vector<std::string>{"S1", "S2", "S1", "S3", " S4"}));
  ASSERT_EQ(c->sscale.size(), 5u);
  EXPECT_EQ(c->sscale[0], 1);
  EXPECT_EQ(c->sscale[2], 5);
  EXPECT_TRUE(std::isnan(c->sscale[3]));
  EXPECT_TRUE(std::isnan(c->sscale[4]));
  EXPECT_EQ(c->sEquiv.at("S1"), 1);
  // The map has four labels: S1 counts once though it appears twice, alongside S2, S3 and " S4".
  EXPECT_EQ(c->sEquiv.size(), 4u);

  // probability and detection values with their units; unreadable ones -1
  EXPECT_EQ(c->plabel, (std::vector<std::string>{"P1", "P2", "P3", "P4", "P5", "P6"}));
  // P1 is 0.5/100, P2 is 10/1e6 and P3 is 200/1e9. P4 keeps a blank before FIT, P5 is no number
  // and P6 has no value, so each of those gives -1.
  std::vector<double> want{0.005, 1e-5, 2e-7, -1, -1, -1};
  ASSERT_EQ(c->pscale.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(c->pscale[i], want[i]) << i;
  EXPECT_DOUBLE_EQ(c->pEquiv.at("P3"), 2e-7);
  EXPECT_EQ(c->dlabel, std::vector<std::string>{"D1"});
  EXPECT_EQ(c->dEquiv.at("D1"), 1);
}

// Inputs are trimmed and upper-cased first. "200 fit" becomes "200 FIT" and leaves "200 " after
// the suffix, which fails, while " 0.25 " is trimmed and passes. "1e", "1e400", hexadecimal, inf
// and nan are all refused.
TEST(RiskContext, NormalizeUnit) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {.in = "0.5%", .want = 0.005},  {"10ppm", 0.00001}, {"200FIT", 0.0000002}, {"200 fit", -1},
      {"100 FIT", -1},  {"5 %", -1},        {"abc", -1},           {"", -1},
      {"   ", -1},      {" 0.25 ", 0.25},   {"1e-3", 0.001},       {"1E-3PPM", 1e-9},
      {"%", -1},        {"PPM", -1},        {"FIT", -1},           {"0x10", -1},
      {"inf", -1},      {"nan", -1},        {"+.5", 0.5},          {"-2", -2},
      {"1.5", 1.5},     {"12pPm", 12e-6},   {"1e", -1},            {"1e400", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // An exact comparison works for -1 because each rejection returns that literal.
    EXPECT_DOUBLE_EQ(normalizeUnit(c.in), c.want);
  }
}

// "high" and "low" exercise each operator form. "bad" mixes unusable words with one usable one,
// and "empty" has no text at all.
TEST(RiskContext, RuleListing) {
  std::string listing;
  auto c = Build(R"(scale s
pmin 1e-9
rmin 1e-7
levels
  high "s>=0.5 p=a,b"
  low "d<=2 x<3 y>1e-3 z≥7 q!oops"
  bad "s s> t< u=,"
  empty
)",
                 &listing);
  ASSERT_EQ(c->rules.size(), 4u);
  const rule& high = c->rules[0];
  EXPECT_EQ(high.label, "high");
  ASSERT_EQ(high.andx.size(), 2u);
  EXPECT_EQ(high.andx[0].variable, "s");
  EXPECT_EQ(high.andx[0].op, U'≥');
  EXPECT_DOUBLE_EQ(high.andx[0].value, 0.5);
  EXPECT_TRUE(high.andx[0].tvalue.empty());
  EXPECT_EQ(high.andx[1].op, U'=');
  EXPECT_EQ(high.andx[1].tvalue, (std::vector<std::string>{"a", "b"}));
  // An = condition keeps its comma pieces and reads no number.
  EXPECT_EQ(high.andx[1].value, 0);

  // words without an operator are skipped; the rule stays
  EXPECT_EQ(c->rules[2].andx.size(), 1u);
  EXPECT_TRUE(c->rules[3].andx.empty());

  EXPECT_EQ(listing,
            "Rule high\n"
            "  var s\n  op ≥\n  tvalue []\n  value 0.500000\n"
            "  var p\n  op =\n  tvalue [a b]\n  value 0.000000\n"
            "Rule low\n"
            "  var d\n  op ≤\n  tvalue []\n  value 2.000000\n"
            "  var x\n  op <\n  tvalue []\n  value 3.000000\n"
            "  var y\n  op >\n  tvalue []\n  value 0.001000\n"
            "  var z\n  op ≥\n  tvalue []\n  value 7.000000\n"
            "  var q\n  op !\n  tvalue []\n  value 0.000000\n"
            "Rule bad\n"
            "  var u\n  op =\n  tvalue [ ]\n  value 0.000000\n"
            "Rule empty\n");
  // A graph without level children compiles to no rules.
  EXPECT_TRUE(ruleCompiler(qarn::Graph()).empty());
}

TEST(RiskContext, SharedContext) {
  // The previous context is saved and restored, so later tests are not left with this one.
  auto before = Ctx();
  auto c = Build("scale s\npmin 1e-9\nrmin 0\n");
  SetCtx(c);
  // Ctx hands back the very object stored, compared by address.
  EXPECT_EQ(Ctx().get(), c.get());
  SetCtx(before);
}

}  // namespace
}  // namespace vantor::risk
