/*
 * Checks the remaining risk RiskRemaining writes into each event's _risk annotation as Rg, Rgi,
 * Rgl and infog. The fixture installs a context with one severity entry and restores the previous
 * context afterwards. Most events carry annotations written by ann, so their R values are set
 * directly and only the selection is tested. Cases cover which actions lower a risk, how
 * sub-events raise it, annotations computed on the fly, the paths that write nothing, deep and
 * cyclic nesting, and shared Annotations.
 */
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/risk/testing.h"
#include "vantor/risk/risk.h"

namespace vantor::risk {
namespace {

// An annotation given directly, its line indented by `indent` blanks: R values chosen by
// the test, no scales involved.
std::string ann(int indent, double R, int cls) {
  // ann(6, 0.8, 4) yields _risk at six blanks with Ri 4, Rl c4 and R 0.8 beneath it. The label
  // repeats the class digit, so tests can predict Rgl.
  std::string in(static_cast<size_t>(indent), ' ');
  return in + "_risk\n" + in + "  Ri " + std::to_string(cls) + "\n" + in + "  Rl c" +
         std::to_string(cls) + "\n" + in + "  R " + qarn::FormatFloat(R) + "\n";
}

class RemainingRisk : public ::testing::Test {
 protected:
  // The severity scale lets unannotated events get an annotation computed.
  void SetUp() override {
    ctx_ = testing::Build(R"(scale s
pmin 1e-9
rmin 1e-7
method
  basic
  0.3
  0.5
  0.7
severity
  1/10 0.9
)");
    previous_ = Ctx();
    SetCtx(ctx_);
  }
  void TearDown() override { SetCtx(previous_); }

  static double rg(const qarn::Graph& e) {
    return e.Node("_risk").Node("Rg").Interface().floating();
  }

  std::shared_ptr<const Context> ctx_, previous_;
};

// Every item has done1, a done action of type T1, so T1 is a completed type, and event e starts at
// R 0.8, class 4. An action counts only if its R lies strictly between 0 and 0.8 and it is done or
// has a completed type. The last such action wins, not the lowest.
TEST_F(RemainingRisk, CompletedActionsLowerTheRisk) {
  struct Case {
    const char* name;
    std::string actions;  // the event's ACTIONS
    double want;          // Rg, 0 for none
    int wantClass;
  } cases[] = {
      {.name = "no actions", .actions = "", .want = 0.8, .wantClass = 4},
      {"last qualifying action, not the lowest",
       "        a1\n          tags done\n" + ann(10, 0.3, 1) + "        a2\n          tags done\n" + ann(10, 0.5, 2),
       0.5, 2},
      {"open actions do not count",
       "        a1\n          tags open\n" + ann(10, 0.3, 1), 0.8, 4},
      {"not applicable does not count",
       "        a1\n          tags na\n" + ann(10, 0.3, 1), 0.8, 4},
      {"an action of a completed type counts",
       "        a1\n          _types\n            T9\n            T1\n" + ann(10, 0.2, 1), 0.2, 1},
      {"an action of another type does not",
       "        a1\n          _types\n            T2\n" + ann(10, 0.2, 1), 0.8, 4},
      {"an action at or above the risk does not",
       "        a1\n          tags done\n" + ann(10, 0.8, 4) + "        a2\n          tags done\n" + ann(10, 0.9, 4),
       0.8, 4},
      {"zero risk does not", "        a1\n          tags done\n" + ann(10, 0, 0), 0.8, 4},
      {"without an annotation does not", "        a1\n          tags done\n", 0.8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "item\n  ACTIONS\n    done1\n      tags done\n      _types\n        T1\n"
                       "  EVENTS\n    e\n" + ann(6, 0.8, 4);
    if (!c.actions.empty()) text += "      ACTIONS\n" + c.actions;
    qarn::Graph item = qarn::FromString(text).Node("item");
    RiskRemaining(item);
    qarn::Graph e = item.Node("EVENTS").Node("e");
    EXPECT_DOUBLE_EQ(rg(e), c.want);
    qarn::Graph r = e.Node("_risk");
    EXPECT_EQ(r.Node("Rgi").Interface().kind(), qarn::Kind::Int64);
    EXPECT_EQ(r.Node("Rgi").Interface().integer(), c.wantClass);
    EXPECT_EQ(r.Node("Rgl").String(), "c" + std::to_string(c.wantClass));
    // With three decimals, 0.8 shows as 0.800.
    EXPECT_EQ(r.Node("infog").String(),
              qarn::Sprintf("%.3f <img class='icon-sm' src='/static/icons/risk/%d.svg'> c%d",
                            c.want, c.wantClass, c.wantClass));
  }
}

// The done action lowers e's 0.8 to 0.3, then s1 at 0.9 raises e to 0.9. Event f at 0.6 has two
// sub-events at 0.4, with classes 2 and 7.
TEST_F(RemainingRisk, SubEvents) {
  qarn::Graph item = qarn::FromString("item\n  EVENTS\n    e\n" + ann(6, 0.8, 4) +
                                      "      ACTIONS\n        a\n          tags done\n" +
                                      ann(10, 0.3, 1) +
                                      "      EVENTS\n        s1\n" + ann(10, 0.9, 4) +
                                      "        s2\n" + ann(10, 0.2, 1) +
                                      "    f\n" + ann(6, 0.6, 3) +
                                      "      EVENTS\n        t1\n" + ann(10, 0.4, 2) +
                                      "        t2\n" + ann(10, 0.4, 7))
                         .Node("item");
  RiskRemaining(item);
  qarn::Graph events = item.Node("EVENTS");
  // a sub-event's remaining risk above the event's raises it
  EXPECT_DOUBLE_EQ(rg(events.Node("e")), 0.9);
  EXPECT_DOUBLE_EQ(rg(events.Node("e").Node("EVENTS").Node("s2")), 0.2);
  // below it, the event's own stays; of equal sub-events the last is kept
  EXPECT_DOUBLE_EQ(rg(events.Node("f")), 0.6);
  qarn::Graph t = events.Node("f").Node("EVENTS");
  EXPECT_EQ(t.Node("t2").Node("_risk").Node("Rgi").Interface().integer(), 7);

  // A direct call reads R, Ri and Rl again, not the Rg written earlier, so f gives the same
  // answer.
  Remaining r = ctx_->remainingRisk(events.Node("f"), {});
  EXPECT_EQ(r.ri, 3);
  EXPECT_EQ(r.rl, "c3");
  EXPECT_DOUBLE_EQ(r.rv, 0.6);
}

// No event has an annotation, so each is computed from severity and prob before its sub-events are
// walked.
TEST_F(RemainingRisk, MissingAnnotationsAreComputed) {
  qarn::Graph item = qarn::FromString(R"(item
  EVENTS
    e
      severity 1/10
      EVENTS
        s
          severity 1/10
          prob 1e-9
    z
      severity unknown
)").Node("item");
  RiskRemaining(item);
  qarn::Graph e = item.Node("EVENTS").Node("e");
  // The 0.95 is e's own, since s settles at only 0.45.
  EXPECT_DOUBLE_EQ(rg(e), 0.95);
  // the sub-event keeps its own remaining risk
  EXPECT_DOUBLE_EQ(rg(e.Node("EVENTS").Node("s")), 0.45);
  // no risk, no remaining risk
  qarn::Graph z = item.Node("EVENTS").Node("z");
  // z gets an annotation, but its risk is not above 0, so no remaining risk is written.
  EXPECT_TRUE(z.Node("_risk"));
  EXPECT_FALSE(z.Node("_risk").Node("Rg"));
}

// Without a context nothing is computed. With the context back, an empty EVENTS list or an empty
// graph returns untouched.
TEST_F(RemainingRisk, NothingWithoutContextOrEvents) {
  qarn::Graph item = qarn::FromString("item\n  EVENTS\n    e\n      severity 1/10\n").Node("item");
  SetCtx(nullptr);
  RiskRemaining(item);
  EXPECT_FALSE(item.Node("EVENTS").Node("e").Node("_risk"));
  SetCtx(ctx_);
  qarn::Graph empty = qarn::FromString("item\n  EVENTS\n").Node("item");
  RiskRemaining(empty);
  RiskRemaining(qarn::Graph());
  EXPECT_EQ(qarn::testing::Dump(empty), "EVENTS");
}

TEST_F(RemainingRisk, DeepAndCyclicSubEvents) {
  qarn::Graph item = qarn::Graph::New("item");
  qarn::Graph top = item.Add("EVENTS").Add("e");
  qarn::Graph g = top;
  // The loop builds a chain of 4001 events; only the deepest one has prob 1.
  for (int i = 0; i < 4000; ++i) {
    g.Add("severity").Add("1/10");
    g.Add("prob").Add("1e-9");
    g = g.Add("EVENTS").Add("e");
  }
  g.Add("severity").Add("1/10");
  g.Add("prob").Add("1");
  // The walk keeps its own frame stack, so it must complete even on a small thread stack.
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { RiskRemaining(item); }));
  // the deepest event's risk (0.95) rises to the top
  EXPECT_DOUBLE_EQ(rg(top), 0.95);

  qarn::Graph a = qarn::FromString("a\n" + ann(2, 0.5, 2)).Node("a");
  qarn::Graph b = qarn::FromString("b\n" + ann(2, 0.7, 3)).Node("b");
  // b skips a, which is still open, and settles at 0.7, which raises a from 0.5.
  a.Add("EVENTS").Add(b);
  b.Add("EVENTS").Add(a);
  Remaining r = ctx_->remainingRisk(a, {});
  EXPECT_DOUBLE_EQ(r.rv, 0.7);
  // This breaks the a–b cycle before the test ends.
  a.Node("EVENTS").Clear();
}

// Items annotated with shared fields come out as without; the remaining risk written into
// one event's annotation shows in no other.
TEST_F(RemainingRisk, SharedAnnotationsReadAsOwnOnes) {
  // i1.e's done action lowers it, while i2.e's action is open, so i1.f and i2.e end alike.
  const std::string text =
      "i1\n  EVENTS\n    e\n      severity 1/10\n      prob 1e-2\n"
      "      ACTIONS\n        a\n          prob 1e-6\n          tags done\n"
      "    f\n      severity 1/10\n      prob 1e-2\n"
      "i2\n  EVENTS\n    e\n      severity 1/10\n      prob 1e-2\n"
      "      ACTIONS\n        a\n          prob 1e-6\n          tags open\n";
  // Both parses are processed, one without Annotations and one with a single Annotations for every
  // item, and the two must print alike.
  qarn::Graph own = qarn::FromString(text), shared = qarn::FromString(text);
  Annotations annotations;
  for (const qarn::Graph& item : own.Out()) RiskRemaining(item);
  for (const qarn::Graph& item : shared.Out()) ctx_->RiskRemaining(item, &annotations);
  EXPECT_EQ(shared.Text(), own.Text());
  qarn::Graph e1 = shared.Node("i1").Node("EVENTS").Node("e");
  qarn::Graph f1 = shared.Node("i1").Node("EVENTS").Node("f");
  qarn::Graph e2 = shared.Node("i2").Node("EVENTS").Node("e");
  EXPECT_TRUE(e1.Node("_risk").Node("R").same(e2.Node("_risk").Node("R")));
  EXPECT_LT(rg(e1), rg(e2));
  EXPECT_DOUBLE_EQ(rg(f1), rg(e2));
  // Equal inputs and equal remaining risk: one node; another remaining risk: another node.
  EXPECT_TRUE(f1.Node("_risk").same(e2.Node("_risk")));
  EXPECT_FALSE(e1.Node("_risk").same(e2.Node("_risk")));

  // A second pass over the annotated items changes the shared nodes of no other item.
  const std::string before = shared.Node("i1").Text();
  // Both copies get the same edit. Rerunning i2 must replace its shared annotation nodes rather
  // than write into nodes i1 also uses.
  shared.Node("i2").Node("EVENTS").Node("e").Node("ACTIONS").Node("a").NodeSet("tags", "done");
  own.Node("i2").Node("EVENTS").Node("e").Node("ACTIONS").Node("a").NodeSet("tags", "done");
  RiskRemaining(own.Node("i2"));
  ctx_->RiskRemaining(shared.Node("i2"), &annotations);
  EXPECT_EQ(shared.Text(), own.Text());
  EXPECT_EQ(shared.Node("i1").Text(), before);
}

}  // namespace
}  // namespace vantor::risk
