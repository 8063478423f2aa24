// The risk of every cell of the configured scales, against expectations written out here
// from the rules of the risk computation (not derived from the code under test).
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/risk/internal/text.h"
#include "vantor/risk/testing.h"
#include "vantor/risk/risk.h"

namespace vantor::risk {
namespace {

using testing::Build;

// The default-floor numeric risk, restated: ((log10 P + 9) / 9 + S) / 2; a probability
// below 0 (unrecognised) counts as 1, one of 0 as the floor; no severity, no risk.
double expectedR(double S, double P) {
  // A severity at or below 0, which includes the -1 of an unrecognised one, gives no risk. For
  // example, S 0.5 with P 0.01 gives -2 decades and ((-2 + 9) / 9 + 0.5) / 2 ≈ 0.639.
  if (S <= 0) return 0;
  // A probability of zero gives -9 decades, which makes the probability term 0 and R equal to S /
  // 2, so S 0.8 gives 0.4.
  double decades = P < 0 ? 0 : P == 0 ? -9 : std::log10(P);
  return ((decades + 9) / 9 + S) / 2;
}

// Rebuilds the `info` text without XML escaping, so it matches only for keys and labels with no
// characters that escaping changes, as is the case for every scale here.
std::string expectedInfo(double R, const std::string& key, const std::string& label) {
  char num[64];
  std::snprintf(num, sizeof num, "%.3f", R);
  return std::string(num) + " <img class='icon-sm' src='/static/icons/risk/" + key +
         ".svg'> " + label;
}

// R is not stored here: expectRisk derives it from S and P through expectedR, so each case states
// only the normalised inputs and the class.
struct Want {
  std::string Si, Sl;
  double S;
  std::string Pi, Pl;
  double P;
  std::string Di, Dl;
  double D;
  std::string Ri, Rl;
};

// The children are checked by name and in order: the twelve fields always, and `info` only when
// the derived R is nonzero. A missing, extra or reordered child therefore fails before any value
// is compared.
void expectRisk(const qarn::Graph& r, const Want& w) {
  ASSERT_TRUE(r);
  std::vector<std::string> names;
  for (const qarn::Graph& c : r.Out()) names.push_back(c.ThisString());
  double R = expectedR(w.S, w.P);
  std::vector<std::string> want{"Si", "Sl", "S", "Pi", "Pl", "P", "Di", "Dl", "D", "Ri", "Rl", "R"};
  if (R != 0) want.push_back("info");
  ASSERT_EQ(names, want);
  EXPECT_EQ(r.Node("Si").String(), w.Si);
  EXPECT_EQ(r.Node("Sl").String(), w.Sl);
  EXPECT_EQ(r.Node("Pi").String(), w.Pi);
  EXPECT_EQ(r.Node("Pl").String(), w.Pl);
  EXPECT_EQ(r.Node("Di").String(), w.Di);
  EXPECT_EQ(r.Node("Dl").String(), w.Dl);
  EXPECT_EQ(r.Node("Ri").String(), w.Ri);
  EXPECT_EQ(r.Node("Rl").String(), w.Rl);
  // Numbers must be stored as Float64 values, not as text. S, P and D hold -1 for an unrecognised
  // input, and R holds 0 when there is no severity.
  for (auto [name, v] : {std::pair{"S", w.S}, {"P", w.P}, {"D", w.D}, {"R", R}}) {
    const qarn::Value& got = r.Node(name).Interface();
    ASSERT_EQ(got.kind(), qarn::Kind::Float64) << name;
    EXPECT_NEAR(got.floating(), v, 1e-12) << name;
  }
  if (R != 0) {
    EXPECT_EQ(r.Node("info").String(), expectedInfo(R, w.Ri, w.Rl));
  }
}

// ---- threshold method on a scale with descriptions and units

const char* kSimple = R"(scale simple
pmin 1e-9
rmin 1e-7
labels
  1 acceptable
  2 tolerable
  3 undesirable
  4 intolerable
method
  basic
  0.3
  0.5
  0.7
severity
  "1/10 negligible" 0.1
  2/10 0.2
  3/10 0.3
  4/10 0.4
  5/10 0.5
  6/10 0.6
  7/10 0.7
  8/10 0.8
  9/10 0.9
  "10/10 catastrophic" 1
probability
  "P1 improbable" 1FIT
  P2 100FIT
  P3 1ppm
  P4 100ppm
  P5 0.1%
  P6 1%
  P7 10%
  "P8 certain" 1
detection
  D1 10%
  D2 50%
  D3 0.9
)";

// For an unrecognised text, key and label are empty and value is -1; otherwise key is the input
// trimmed and upper-cased.
struct Input {
  const char* in;
  std::string key, label;
  double value;
};

// Checks the whole `_risk` node of all 2800 combinations. A severity is recognised only by its
// exact key, so a description after the key, a plain number or an unlisted key all fail.
// Probabilities and detections also accept numbers with the scale's units.
TEST(RiskCells, ThresholdMethodOverWholeScales) {
  auto ctx = Build(kSimple);
  std::vector<Input> severities{
      {.in = "1/10", .key = "1/10", .label = "1/10", .value = 0.1},   {"2/10", "2/10", "2/10", 0.2},
      {"3/10", "3/10", "3/10", 0.3},   {"4/10", "4/10", "4/10", 0.4},
      {"5/10", "5/10", "5/10", 0.5},   {" 6/10 ", "6/10", "6/10", 0.6},
      {"7/10", "7/10", "7/10", 0.7},   {"8/10", "8/10", "8/10", 0.8},
      {"9/10", "9/10", "9/10", 0.9},   {"10/10", "10/10", "10/10", 1},
      // a number, an unknown label, a description and nothing are not recognised
      {"0.5", "", "", -1},             {"11/10", "", "", -1},
      {"1/10 negligible", "", "", -1}, {"", "", "", -1},
  };
  // A number takes the label of the first entry at least as large: 0.005 first reaches P6 at 1%,
  // and 200FIT (2e-7) first reaches P3 at 1ppm. Zero keeps its key but gets no label. 1.5 and -0.1
  // fall outside 0..1, and "100 FIT" with a space is unreadable, so all three lose their key as
  // well.
  std::vector<Input> probabilities{
      {.in = "P1", .key = "P1", .label = "P1", .value = 1e-9},    {"P2", "P2", "P2", 1e-7},    {"p3", "P3", "P3", 1e-6},
      {"P4", "P4", "P4", 1e-4},    {"P5", "P5", "P5", 1e-3},    {"P6", "P6", "P6", 1e-2},
      {"P7", "P7", "P7", 0.1},     {"P8", "P8", "P8", 1},
      // numbers take the label of the first entry at least as large
      {"0.5%", "0.5%", "P6", 0.005}, {"10ppm", "10PPM", "P4", 1e-5},
      {"200FIT", "200FIT", "P3", 2e-7}, {"1e-9", "1E-9", "P1", 1e-9},
      {"0.3", "0.3", "P8", 0.3},   {"1", "1", "P8", 1},
      // zero: recognised without a label; out of range or unreadable: not recognised
      {"0%", "0%", "", 0},         {"1.5", "", "", -1},         {"-0.1", "", "", -1},
      {"100 FIT", "", "", -1},     {"abc", "", "", -1},         {"", "", "", -1},
  };
  // For the number 20%, the label is chosen by 0.2, which first reaches D2 (0.5), while the stored
  // value is the inverted 0.8. The numbers 0.95 and 0.99 pass every entry and take the last one,
  // D3. The number 0 gives value 1 and no label.
  std::vector<Input> detections{
      {.in = "D1", .key = "D1", .label = "D1", .value = 0.1},  {"D2", "D2", "D2", 0.5},  {"d3", "D3", "D3", 0.9},
      // a number is inverted, its label chosen by the number itself
      {"20%", "20%", "D2", 0.8}, {"0.95", "0.95", "D3", 0.05}, {"0.99", "0.99", "D3", 0.01},
      {"0", "0", "", 1},        {"2", "", "", -1},        {"x", "", "", -1},
      {"", "", "", -1},
  };
  // R at or below a threshold takes that threshold's class. For example, S 1 with P 1 gives R = (1
  // + 1) / 2 = 1, class 4, while S 0.1 with P1 at the floor gives 0.05, class 1.
  auto cls = [](double R) { return R <= 0.3 ? "1" : R <= 0.5 ? "2" : R <= 0.7 ? "3" : "4"; };
  const char* names[] = {"", "acceptable", "tolerable", "undesirable", "intolerable"};
  int cells = 0;
  for (const Input& s : severities) {
    for (const Input& p : probabilities) {
      for (const Input& d : detections) {
        SCOPED_TRACE(std::string("S=") + s.in + " P=" + p.in + " D=" + d.in);
        Want w{s.key, s.label, s.value, p.key, p.label, p.value, d.key, d.label, d.value, "", ""};
        // Only a severity with a label gets a class; for an unrecognised one, expectedR also gives
        // R 0.
        if (!s.label.empty()) {
          w.Ri = cls(expectedR(s.value, p.value));
          w.Rl = names[w.Ri[0] - '0'];
        }
        expectRisk(ctx->risk(s.in, p.in, d.in), w);
        ++cells;
      }
    }
  }
  EXPECT_EQ(cells, 14 * 20 * 10);
}

// ---- action priority on numeric 1..10 scales

const char* kNumeric = R"(scale ap
pmin 1e-9
rmin 1e-7
labels
  1 low
  2 medium
  3 high
method
  ap-asil
severity
  1 1
  2 2
  3 3
  4 4
  5 5
  6 6
  7 7
  8 8
  9 9
  10 10
probability
  1 1e-9
  2 1e-8
  3 1e-7
  4 1e-6
  5 1e-5
  6 1e-4
  7 1e-3
  8 1e-2
  9 1e-1
  10 1
detection
  1 0.1
  2 0.2
  3 0.3
  4 0.4
  5 0.5
  6 0.6
  7 0.7
  8 0.8
  9 0.9
  10 1
)";

// The action-priority table of the handbook: severity, occurrence and detection ranges.
// Every failure of severity 1, and every occurrence of 1, is low.
struct Band {
  // The ranges are inclusive, each over 1..10, and ap runs from 1 (low) to 3 (high).
  int s0, s1, o0, o1, d0, d1;
  int ap;
};
// The bands must cover each of the 1000 cells exactly once. The loop below visits every cell, so
// an edited band that overlaps another or leaves a gap fails in bandAP.
constexpr Band kBands[] = {
    {.s0 = 1, .s1 = 1, .o0 = 1, .o1 = 10, .d0 = 1, .d1 = 10, .ap = 1},
    {2, 10, 1, 1, 1, 10, 1},
    // severity 2-3
    {2, 3, 2, 7, 1, 10, 1},
    {2, 3, 8, 10, 1, 4, 1},
    {2, 3, 8, 10, 5, 10, 2},
    // severity 4-6
    {4, 6, 2, 3, 1, 10, 1},
    {4, 6, 4, 5, 1, 6, 1},
    {4, 6, 4, 5, 7, 10, 2},
    {4, 6, 6, 7, 1, 1, 1},
    {4, 6, 6, 7, 2, 10, 2},
    {4, 6, 8, 10, 1, 4, 2},
    {4, 6, 8, 10, 5, 10, 3},
    // severity 7-8
    {7, 8, 2, 3, 1, 4, 1},
    {7, 8, 2, 3, 5, 10, 2},
    {7, 8, 4, 5, 1, 6, 2},
    {7, 8, 4, 5, 7, 10, 3},
    {7, 8, 6, 7, 1, 1, 2},
    {7, 8, 6, 7, 2, 10, 3},
    {7, 8, 8, 10, 1, 10, 3},
    // severity 9-10
    {9, 10, 2, 3, 1, 4, 1},
    {9, 10, 2, 3, 5, 6, 2},
    {9, 10, 2, 3, 7, 10, 3},
    {9, 10, 4, 5, 1, 1, 2},
    {9, 10, 4, 5, 2, 10, 3},
    {9, 10, 6, 10, 1, 10, 3},
};

// Returns 0 when no band holds the cell; when bands overlap, the last one wins, but the count
// check has already failed by then.
int bandAP(int s, int o, int d) {
  int found = 0, count = 0;
  for (const Band& b : kBands) {
    if (s >= b.s0 && s <= b.s1 && o >= b.o0 && o <= b.o1 && d >= b.d0 && d <= b.d1) {
      found = b.ap;
      ++count;
    }
  }
  EXPECT_EQ(count, 1) << "bands overlap or leave a gap at " << s << " " << o << " " << d;
  return found;
}

// On these numeric scales the ASIL rule rates no key, so the action priority decides every one of
// the 1331 cells. ap2019 is also checked directly against the bands.
TEST(RiskCells, ActionPriorityOverWholeScales) {
  auto ctx = Build(kNumeric);
  const char* names[] = {"", "low", "medium", "high"};
  // 0 stands for an unrecognised input: an unknown occurrence counts as 3, an unknown
  // detection as the worst (10), an unknown severity gives no class.
  int cells = 0;
  for (int s = 0; s <= 10; ++s) {
    for (int o = 0; o <= 10; ++o) {
      for (int d = 0; d <= 10; ++d) {
        // "S?" and "?" are not keys of these scales, and an unrecognised detection is passed as
        // the empty text.
        std::string si = s ? std::to_string(s) : "S?", pi = o ? std::to_string(o) : "?",
                    di = d ? std::to_string(d) : "";
        SCOPED_TRACE("S=" + si + " O=" + pi + " D=" + di);
        // Probability entry n holds 10^(n - 10), so 1 is 1e-9 and 10 is 1; detection entry n holds
        // n / 10.
        Want w{s ? si : "", s ? si : "", s ? double(s) : -1,
               o ? pi : "", o ? pi : "", o ? std::pow(10.0, o - 10) : -1,
               d ? di : "", d ? di : "", d ? d / 10.0 : -1, "", ""};
        if (s) {
          // For example, 9, 5, 1 falls in the band 9-10, 4-5, 1, which gives 2 (medium). In ap2019
          // this is severity class 3, occurrence class 1 and detection class 0, whose table entry
          // 1 plus one gives 2.
          int ap = bandAP(s, o ? o : 3, d ? d : 10);
          w.Ri = std::to_string(ap);
          w.Rl = names[ap];
          // ap2019 reads the label texts, so an unrecognised occurrence is passed as the empty
          // label that the risk node holds.
          EXPECT_EQ(ap2019(si, o ? pi : "", di), ap);
        }
        expectRisk(ctx->risk(si, pi, di), w);
        ++cells;
      }
    }
  }
  EXPECT_EQ(cells, 11 * 11 * 11);
}

// ---- ASIL with the action priority as fall-back

const char* kAsil = R"(scale asil
pmin 1e-9
rmin 1e-7
labels
  1 low
  2 medium
  3 high
  4 "ASIL A"
  5 "ASIL B"
  6 "ASIL C"
  7 "ASIL D"
method
  ap-asil
severity
  "S0 no injuries" 0
  "S1 light injuries" 1
  "S2 severe injuries" 2
  "S3 fatal injuries" 3
probability
  E0 0
  E1 1e-4
  E2 1e-3
  E3 1e-2
  E4 1e-1
detection
  C0 0
  C1 0.3
  C2 0.6
  C3 0.9
)";

// ISO 26262 risk graph: severity, exposure, controllability -> ASIL (0 = QM).
constexpr int kAsilTable[3][4][3] = {
    // S1: E1..E4, C1..C3
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 2}},
    // S2
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 2}, {1, 2, 3}},
    // S3
    {{0, 0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}},
};

// Covers every S, E and C key plus one unrecognised text for each, 150 cells in all.
// Controllability is written in lower case so that the key is upper-cased before the rules see it.
TEST(RiskCells, AsilOverWholeScales) {
  auto ctx = Build(kAsil);
  const char* names[] = {"", "low", "medium", "high", "ASIL A", "ASIL B", "ASIL C", "ASIL D"};
  const double exposure[] = {0, 1e-4, 1e-3, 1e-2, 1e-1};
  const double control[] = {0, 0.3, 0.6, 0.9};
  int cells = 0;
  for (int s = -1; s <= 3; ++s) {
    for (int e = -1; e <= 4; ++e) {
      for (int c = -1; c <= 3; ++c) {
        // -1: not recognised
        std::string si = s < 0 ? "S9" : "S" + std::to_string(s);
        std::string ei = e < 0 ? "E9" : "E" + std::to_string(e);
        std::string ci = c < 0 ? "" : "c" + std::to_string(c);
        SCOPED_TRACE(si + " " + ei + " " + ci);
        // A level-0 key is recognised with value 0 but gets no label, because labelling stops at
        // values of 0 or less; only an unrecognised text has its key emptied.
        Want w{s < 0 ? "" : si, s <= 0 ? "" : si, s < 0 ? -1.0 : s,
               e < 0 ? "" : ei, e <= 0 ? "" : ei, e < 0 ? -1 : exposure[e],
               c < 0 ? "" : "C" + std::to_string(c), c <= 0 ? "" : "C" + std::to_string(c),
               c < 0 ? -1 : control[c], "", ""};
        if (s >= 0) {
          // For example, S3, E4, C3 reads entry 4 (ASIL D), and asil reaches the same through 3 +
          // 4 + 3 - 6. S1, E3, C3 sums to 7 and gives ASIL A.
          int a = s > 0 && e > 0 && c > 0 ? kAsilTable[s - 1][e - 1][c - 1] : 0;
          // QM (S0, E0, C0 or a low sum) is the lowest class. Keys the ASIL rule cannot
          // rate fall back to the action priority: severity 10 (an "S" label), occurrence
          // counted as 3 and the worst detection (the labels are no numbers) is high.
          bool rated = s == 0 || (e >= 0 && c >= 0);
          // The fall-back works like this: severity 10 is class 3, occurrence 3 is class 0, and a
          // label that is not a number reads as detection 0, which is class 3. That table entry is
          // 2, and plus one gives 3.
          int cls = a > 0 ? a + 3 : (rated ? 1 : 3);
          w.Ri = std::to_string(cls);
          w.Rl = names[cls];
          // The rules take the upper-cased key Di, not the lower-case input text.
          EXPECT_EQ(asil(si, ei, w.Di), a);
          EXPECT_EQ(asilRated(si, ei, w.Di), rated);
        }
        expectRisk(ctx->risk(si, ei, ci), w);
        ++cells;
      }
    }
  }
  EXPECT_EQ(cells, 5 * 6 * 5);
}

// Both class rules read label texts: numbers for the action priority, exact keys for ASIL.
TEST(RiskCells, LabelTexts) {
  // In ap2019, a text that is not an integer counts 0, so "1/10" as severity gives no priority and
  // "x" as occurrence counts as 3. A negative detection counts 0, the worst class, so "5", "4",
  // "-2" gives 2. In asil, only an exact two-character key within range counts.
  struct Case {
    int (*rule)(std::string_view, std::string_view, std::string_view);
    const char *a, *b, *c;
    int want;
  } cases[] = {
      {ap2019, "9", "5", "1", 2},    {ap2019, "9", "1", "10", 1},   {ap2019, "10", "1", "1", 1},
      {ap2019, "1", "10", "10", 1},  {ap2019, "1", "8", "", 1},     {ap2019, "2", "8", "5", 2},
      {ap2019, "3", "10", "", 2},    {ap2019, "0", "10", "10", 0},  {ap2019, "-4", "10", "10", 0},
      {ap2019, "1/10", "5", "5", 0}, {ap2019, "9", "x", "x", 3},    {ap2019, "9", "0", "7", 3},
      {ap2019, "9", "-3", "-1", 3},  {ap2019, "11", "11", "11", 3}, {ap2019, "5", "4", "-2", 2},
      {asil, "S3", "E4", "C3", 4},   {asil, "S1", "E1", "C1", 0},   {asil, "S3", "E4", "C0", 0},
      {asil, "S4", "E4", "C3", 0},   {asil, "S3", "E5", "C3", 0},   {asil, "S3", "E4", "C4", 0},
      {asil, "s3", "E4", "C3", 0},   {asil, "S3 ", "E4", "C3", 0},  {asil, "S03", "E4", "C3", 0},
      {asil, "", "", "", 0},         {asil, "S2", "E4", "C2", 2},   {asil, "S1", "E3", "C3", 1},
  };
  for (const auto& c : cases) {
    // The two rules are told apart by comparing function pointers.
    SCOPED_TRACE(std::string(c.rule == asil ? "asil " : "ap ") + c.a + " " + c.b + " " + c.c);
    EXPECT_EQ(c.rule(c.a, c.b, c.c), c.want);
  }
}

// The keys the ASIL rule rates, QM included; the rest falls back to the action priority.
TEST(RiskCells, AsilRatedKeys) {
  // Apart from S0, all three keys must be exact and within range, level 0 included, which is why
  // S1 with E0 and C0 is rated.
  struct Case {
    const char *s, *e, *c;
    bool rated;
  } cases[] = {
      {.s = "S0", .e = "", .c = "", .rated = true},       {"S0", "E9", "x", true},    {"S1", "E0", "C0", true},
      {"S3", "E4", "C3", true},   {"S1", "E1", "C1", true},   {"S2", "E0", "C3", true},
      {"S1", "", "C1", false},    {"S1", "E1", "", false},    {"S4", "E4", "C3", false},
      {"S3", "E5", "C3", false},  {"S3", "E4", "C4", false},  {"s0", "E1", "C1", false},
      {"S00", "E1", "C1", false}, {"", "", "", false},        {"9", "5", "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s) + " " + c.e + " " + c.c);
    EXPECT_EQ(asilRated(c.s, c.e, c.c), c.rated);
  }
}

// ---- methods, numbers and the annotation of events and actions

TEST(RiskMethods, ClassByMethodList) {
  // Each case calls Index directly with S1 as both severity label and key, so only the method
  // words and R decide the result. Only labels 1 and 2 exist, so classes 3 and 4 come back with an
  // empty label.
  struct Case {
    const char* method;
    double R;
    const char *key, *label;
  } cases[] = {
      {.method = "basic 0.3 0.5 0.7", .R = 0.5, .key = "2", .label = "two"},
      {"basic 0.3 0.5 0.7", 0.71, "4", ""},
      {"basic 0.3 0.5 0.7", 0.3, "1", "one"},
      {"default 0.3 0.5 0.7", 0.69, "3", ""},
      {"basic 0.7 0.5 0.3", 0.6, "1", "one"},  // thresholds in list order
      {"basic x 0.5 0.7", 0.1, "2", "two"},    // an unreadable threshold is 0
      {"basic 0.3 0.5", 0.1, "10", "bad risk function"},
      {"basic 0.3 0.5 0.7 0.9", 0.1, "10", "bad risk function"},
      {"other 0.3 0.5 0.7", 0.1, "", ""},
      {"", 0.1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::string config = "scale s\npmin 1e-9\nrmin 0\nlabels\n  1 one\n  2 two\nmethod\n";
    for (const std::string& w : words(c.method)) config += "  " + w + "\n";
    auto ctx = Build(config);
    Class got = ctx->Index("S1", "", "", "S1", 1, 1, 1, c.R, "", "");
    EXPECT_EQ(got.key, c.key);
    EXPECT_EQ(got.label, c.label);
    // Index tests the empty severity label before choosing any of these methods, so that case
    // never gets a class.
    EXPECT_EQ(ctx->Index("", "", "", "S1", 1, 1, 1, c.R, "", "").key, "");
  }
}

// For example, S 1 with P 1e-9 and floor 9 gives -9 decades and a probability term of 0, so R is
// 0.5.
TEST(RiskMethods, Number) {
  struct Case {
    double S, P, pminL, want;
  } cases[] = {
      {.S = 0.5, .P = 0.01, .pminL = 9, .want = ((-2.0 + 9) / 9 + 0.5) / 2},
      {1, 1e-9, 9, 0.5},
      {1, 1, 9, 1},
      {0.8, 1e-3, 6, ((-3.0 + 6) / 6 + 0.8) / 2},
      {0.8, 1e-3, 0, ((-3.0 + 9) / 9 + 0.8) / 2},  // a floor of 0 counts as 9
      {0.8, -1, 9, (1 + 0.8) / 2},                  // unrecognised probability counts as 1
      {0.8, 0, 9, 0.4},                             // zero probability counts as the floor
      {0, 0.5, 9, 0},
      {-1, 0.5, 9, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.S << " " << c.P << " " << c.pminL);
    EXPECT_NEAR(Number(c.S, c.P, c.pminL), c.want, 1e-12);
  }
  // A NaN severity is not at or below 0, so it passes the first check and comes out as NaN.
  EXPECT_TRUE(std::isnan(Number(std::nan(""), 0.5, 9)));
}

// The expected R takes severity 0.5 and probability 0.01, and 0.639 is that R rounded as `info`
// begins. The 20% detection is stored as 0.8, but its label is chosen by 0.2.
TEST(RiskAnnotation, ExampleEvent) {
  auto ctx = Build(testing::kEventScale);
  qarn::Graph r = ctx->risk("1/10", "1%", "20%");
  EXPECT_NEAR(r.Node("R").Interface().floating(), ((-2.0 + 9) / 9 + 0.5) / 2, 1e-12);
  EXPECT_EQ(r.Node("info").String().substr(0, 6), "0.639 ");
  EXPECT_EQ(r.Node("Ri").String(), "3");
  EXPECT_EQ(r.Node("Rl").String(), "high");
  EXPECT_NEAR(r.Node("D").Interface().floating(), 0.8, 1e-12);
  EXPECT_EQ(r.Node("Dl").String(), "D1");
}

TEST(RiskAnnotation, EventsAndActions) {
  auto ctx = Build(testing::kEventScale);
  qarn::Graph item = qarn::FromString(R"(item
  severity 2/10
  prob P2
  _risk
    old
  EVENTS
    e1
      severity 1/10
      prob P1
      EVENTS
        e11
          severity 2/10
          prob P1
    e2
      severity x
  ACTIONS
    a1
      x1 none of its own
    a2
      prob P1
    a3
      severity 1/10
      detection D1
)").Node("item");
  // One call annotates the item, its events at every depth and its actions.
  ctx->Risk(item);
  auto R = [](const qarn::Graph& g) { return g.Node("_risk").Node("R").Interface().floating(); };
  // the item's annotation is replaced and ends up as its last child
  EXPECT_EQ(item.Out().back().ThisString(), "_risk");
  // The item already had a `_risk` child, so that child is deleted before the new one is added
  // rather than kept beside it.
  EXPECT_FALSE(item.Node("_risk").Node("old"));
  EXPECT_NEAR(R(item), ((-2.0 + 9) / 9 + 0.8) / 2, 1e-12);
  qarn::Graph events = item.Node("EVENTS");
  // Events take no inputs from the item. e1 has severity 0.5 and P1 at the floor, so R is (0 +
  // 0.5) / 2; e11, with 0.8, gives 0.4.
  EXPECT_NEAR(R(events.Node("e1")), 0.25, 1e-12);
  EXPECT_NEAR(R(events.Node("e1").Node("EVENTS").Node("e11")), 0.4, 1e-12);
  // e2's severity x is unrecognised, so its key is empty, R is 0 and no `info` child is made.
  EXPECT_EQ(R(events.Node("e2")), 0);
  EXPECT_FALSE(events.Node("e2").Node("_risk").Node("info"));
  EXPECT_EQ(events.Node("e2").Node("_risk").Node("Si").String(), "");
  qarn::Graph actions = item.Node("ACTIONS");
  // a1 has no severity, prob or detection of its own, so it gets no annotation.
  EXPECT_FALSE(actions.Node("a1").Node("_risk"));
  // own probability, the item's severity and detection
  EXPECT_NEAR(R(actions.Node("a2")), 0.4, 1e-12);
  EXPECT_EQ(actions.Node("a2").Node("_risk").Node("Si").String(), "2/10");
  // a3 takes the item's probability of 0.01 with its own severity of 0.5, which gives ≈ 0.639.
  EXPECT_NEAR(R(actions.Node("a3")), ((-2.0 + 9) / 9 + 0.5) / 2, 1e-12);
  EXPECT_EQ(actions.Node("a3").Node("_risk").Node("Di").String(), "D1");

  // an action without inputs keeps an annotation it had
  ctx->riskComposed(item, actions.Node("a2"));
  qarn::Graph keep = actions.Node("a2").Node("_risk");
  actions.Node("a2").Delete(qarn::Value("prob"));
  ctx->riskComposed(item, actions.Node("a2"));
  // Once its probability is deleted, a2 has no inputs of its own, so its annotation stays as the
  // same node, not an equal copy.
  EXPECT_TRUE(actions.Node("a2").Node("_risk").same(keep));
}

TEST(RiskAnnotation, DeepAndCyclicNesting) {
  auto ctx = Build(testing::kEventScale);
  qarn::Graph root = qarn::Graph::New("e");
  qarn::Graph g = root;
  // 4000 levels of nesting must run on a small stack, which Risk's own frame stack allows where
  // recursion could not be relied on.
  for (int i = 0; i < 4000; ++i) {
    g.Add("severity").Add("1/10");
    g = g.Add("EVENTS").Add("e");
  }
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { ctx->Risk(root); }));
  // The root has no probability, which counts as 1, so R is (1 + 0.5) / 2 = 0.75.
  EXPECT_NEAR(root.Node("_risk").Node("R").Interface().floating(), 0.75, 1e-12);
  // The innermost event has no inputs, yet the walk still gives it a `_risk` node.
  EXPECT_TRUE(g.Node("_risk"));

  qarn::Graph a = qarn::Graph::New("a"), b = qarn::Graph::New("b");
  a.Add("EVENTS").Add(b);
  b.Add("EVENTS").Add(a);
  // The set of nodes already seen ends the walk around the cycle, and each node is annotated once.
  ctx->Risk(a);
  EXPECT_TRUE(a.Node("_risk") && b.Node("_risk"));
  // the cycle keeps the nodes alive; break it
  a.Node("EVENTS").Clear();
}

// Only the words of the tags node's own text count, in order; the first match decides and case
// matters. Tags given as child nodes, or no tags at all, give the empty status.
TEST(RiskAnnotation, ItemStatus) {
  struct Case {
    const char* record;
    const char* want;
  } cases[] = {
      {.record = "tags \"topmenu done\"", .want = "done"},
      {"tags\n  topmenu\n  done", ""},
      {"tags \"x na done\"", "na"},
      {"tags not_applicable", "na"},
      {"tags \"done na\"", "done"},
      {"tags Done", ""},
      {"x1 t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(itemStatus(qarn::FromString(c.record)), c.want);
  }
}

}  // namespace
}  // namespace vantor::risk
