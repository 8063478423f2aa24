/*
 * Tests FA's risk-list markup (OptionsList, DataList), the risk annotation of event graphs
 * (EventRisk, Risk) and the shared risk start-up done by Init, all against the fixed settings text
 * kConfig. Tests that need the lists call init() first, and TearDown clears the global state
 * afterwards, so no test inherits another's start-up. Most tests are case tables run in a loop,
 * with SCOPED_TRACE naming the list and value of a failing case. The last test calls the same
 * methods through template rendering on a fresh FA, which still sees the lists because Init's
 * state is global rather than per object.
 */
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/fa/fa.h"
#include "vantor/risk/risk.h"

namespace vantor::fa {
namespace {

// Severity has four entries, and two of them share the option key "S3". The OptionsList cases show
// that a quoted entry's key is its first word and that its full text is the label. The apostrophe
// in the second probability entry exercises escaping.
constexpr std::string_view kConfig = R"(scale simple
pmin 1e-9
rmin 1e-7
labels
  1 low
  2 mid
method
  basic
  0.3
  0.5
  0.7
severity
  1/10 0.5
  2/10 0.8
  "S3 major harm" 0.9
  "S3 other text" 0.95
probability
  P1 1e-9
  "P2 a quote's edge" 1%
detection
  D1 0.5
)";

// Each test starts and ends without a risk start-up.
class FARisk : public ::testing::Test {
 protected:
  // Both pieces of global state are reset here; without this, WithoutStartUp would see the lists
  // left behind by an earlier init().
  void TearDown() override {
    SetRiskState(nullptr);
    risk::SetCtx(nullptr);
  }
  void init() { Init(qarn::FromString(kConfig)); }
  FA fa_;
};

// The text is not escaped here, so callers pass labels already in their escaped form, such as
// &#39;.
std::string opt(std::string_view value, std::string_view text, bool selected = false) {
  return std::string(selected ? "<option selected value='" : "<option value='") +
         std::string(value) + "'>" + std::string(text) + "</option>\n";
}

// OptionsList always starts with an empty option, which is selected only when the value is empty.
// A value that is not a key is appended last, selected and marked " (⚠)". For example, "3/10"
// follows all four entries, and so does the full text "S3 major harm", because its key is only
// "S3".
TEST_F(FARisk, OptionsList) {
  init();
  const std::string sev = opt("1/10", "1/10") + opt("2/10", "2/10");
  const std::string s3 = opt("S3", "S3 major harm") + opt("S3", "S3 other text");
  struct Case {
    std::string list, value, want;
  } cases[] = {
      {.list = "severity", .value = "", .want = opt("", "", true) + sev + s3},
      {"severity", "2/10", opt("", "") + opt("1/10", "1/10") + opt("2/10", "2/10", true) + s3},
      // Every entry with the key is selected.
      {"severity", "S3", opt("", "") + sev + opt("S3", "S3 major harm", true) +
                             opt("S3", "S3 other text", true)},
      {"severity", "3/10", opt("", "") + sev + s3 + opt("3/10", "3/10 (⚠)", true)},
      {"severity", "S3 major harm", opt("", "") + sev + s3 + opt("S3 major harm", "S3 major harm (⚠)", true)},
      {"probability", "P2", opt("", "") + opt("P1", "P1") + opt("P2", "P2 a quote&#39;s edge", true)},
      {"detection", "", opt("", "", true) + opt("D1", "D1")},
      {"other", "", opt("", "", true)},
      {"other", "x", opt("", "") + opt("x", "x (⚠)", true)},
      // The value is escaped in the attribute and where it is shown.
      {"severity", "a'<b>", opt("", "") + sev + s3 + opt("a&#39;&lt;b&gt;", "a&#39;&lt;b&gt; (⚠)", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " " + c.value);
    EXPECT_EQ(fa_.OptionsList(c.list, c.value), c.want);
  }
}

// DataList writes one self-closing option per entry, with the full entry text as its value and no
// empty option. It marks an entry selected only on an exact full-text match, so "P2" selects
// nothing, and an unknown list gives the empty string.
TEST_F(FARisk, DataList) {
  init();
  struct Case {
    std::string list, value, want;
  } cases[] = {
      {.list = "probability", .value = "",
       .want = "<option value='P1' />\n<option value='P2 a quote&#39;s edge' />\n"},
      {"probability", "P2 a quote's edge",
       "<option value='P1' />\n<option selected value='P2 a quote&#39;s edge' />\n"},
      {"probability", "P2", "<option value='P1' />\n<option value='P2 a quote&#39;s edge' />\n"},
      {"detection", "D1", "<option selected value='D1' />\n"},
      {"severity", "1/10", "<option selected value='1/10' />\n<option value='2/10' />\n"
                           "<option value='S3 major harm' />\n<option value='S3 other text' />\n"},
      {"other", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " " + c.value);
    EXPECT_EQ(fa_.DataList(c.list, c.value), c.want);
  }
}

// Without Init, DataList is empty and OptionsList offers only the empty option plus the value as
// unknown. EventRisk returns nothing, and Risk leaves the graph's text exactly as it was.
TEST_F(FARisk, WithoutStartUp) {
  EXPECT_EQ(fa_.DataList("severity", ""), "");
  EXPECT_EQ(fa_.OptionsList("severity", ""), opt("", "", true));
  EXPECT_EQ(fa_.OptionsList("severity", "1/10"), opt("", "") + opt("1/10", "1/10 (⚠)", true));
  qarn::Graph e = qarn::FromString("severity 1/10\nprob 1%\ndetection 20%\n");
  const std::string before = e.Text();
  EXPECT_EQ(fa_.EventRisk(e), "");
  fa_.Risk(e);
  EXPECT_EQ(e.Text(), before);
}

// Only an event with a severity gets info text, beginning "0.639 ". In every case, including the
// empty event, the "_risk" value "stale" set beforehand is replaced by a node that has an "R"
// child.
TEST_F(FARisk, EventRisk) {
  init();
  struct Case {
    std::string event;
    std::string infoStart;  // empty: no info text
  } cases[] = {
      {.event = "severity 1/10\nprob 1%\ndetection 20%\n", .infoStart = "0.639 "},
      {"prob 1%\ndetection 20%\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    qarn::Graph e = qarn::FromString(c.event);
    e.NodeSet("_risk", "stale");
    std::string info = fa_.EventRisk(e);
    EXPECT_EQ(info.substr(0, c.infoStart.size()), c.infoStart);
    EXPECT_EQ(info.empty(), c.infoStart.empty());
    // The old annotation is replaced either way.
    ASSERT_TRUE(e.Node("_risk"));
    EXPECT_TRUE(e.Node("_risk").Node("R"));
  }
}

TEST_F(FARisk, RiskAnnotatesTheGraph) {
  init();
  // "P2" is the probability key; Risk records the severity text under "_risk" as "Sl".
  qarn::Graph e = qarn::FromString("severity 2/10\nprob P2\n");
  fa_.Risk(e);
  EXPECT_TRUE(e.Node("_risk").Node("R"));
  EXPECT_EQ(e.Node("_risk").Node("Sl").String(), "2/10");
}

// Init shares one context pointer between Risk()->riskCtx and risk::Ctx(). Calling it again
// replaces the lists instead of appending, so Sev stays at 4 entries. Settings without lists leave
// them empty, while an empty Graph is ignored and keeps the same state pointer.
TEST_F(FARisk, InitSharesTheContextAndReplacesItAgain) {
  init();
  ASSERT_TRUE(Risk()->riskCtx);
  EXPECT_EQ(risk::Ctx(), Risk()->riskCtx);
  EXPECT_EQ(Risk()->Sev.size(), 4u);
  // A second start (the launcher starts its server again) does not append the lists again.
  init();
  EXPECT_EQ(Risk()->Sev.size(), 4u);
  EXPECT_EQ(Risk()->Prob, (std::vector<std::string>{"P1", "P2 a quote's edge"}));
  // A settings file without the lists leaves them empty.
  Init(qarn::FromString("scale simple\npmin 1e-9\nrmin 1e-7\n"));
  EXPECT_TRUE(Risk()->Sev.empty());
  EXPECT_EQ(fa_.OptionsList("severity", ""), opt("", "", true));
  // Without a graph nothing changes.
  auto was = Risk();
  Init(qarn::Graph{});
  EXPECT_EQ(Risk(), was);
}

TEST_F(FARisk, ThroughTemplates) {
  init();
  // The event sits under "e" and the FA under "fa", so templates address them as e and $fa.
  qarn::Graph ctx = qarn::FromString("e\n  severity 1/10\n  prob 1%\n  detection 20%\nv 2/10\n");
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  EXPECT_EQ(qarn::testing::Render("$fa.OptionsList(\"detection\", \"D1\")", ctx),
            opt("", "") + opt("D1", "D1", true));
  EXPECT_EQ(qarn::testing::Render("$fa.DataList(\"detection\", \"\")", ctx), "<option value='D1' />\n");
  EXPECT_EQ(qarn::testing::Render("$fa.EventRisk(e)", ctx).substr(0, 6), "0.639 ");
}

}  // namespace
}  // namespace vantor::fa
