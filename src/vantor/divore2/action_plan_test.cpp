/*
 * Tests of PlanView::ActionPlan on a store fixture, where items of kind "a" are actions and items
 * of kind "m" serve as roots. Shape renders a plan as text, so each test compares one string that
 * holds the title order, the nesting and the predecessors. The tests cover the default and chosen
 * first-level relation, cycles and shared sub-plans, how each action's fields are parsed, a
 * statement count that does not grow with the plan, and failed reads.
 */
#include <gtest/gtest.h>

#include <string>

#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using vantor::graphs::Action;
using vantor::graphs::ActionList;

// "name[prev,...](children)" per action, blank-separated.
std::string Shape(const ActionList& list) {
  std::string s;
  for (const auto& a : list) {
    if (!s.empty()) s += " ";
    s += a->Name;
    if (!a->Prev.empty()) {
      s += "[";
      for (size_t i = 0; i < a->Prev.size(); ++i) s += (i ? "," : "") + a->Prev[i]->Name;
      s += "]";
    }
    // Sub-actions nest in parentheses, as in "Alpha(Alpha one Alpha two[Alpha one])".
    if (!a->Actions.empty()) s += "(" + Shape(a->Actions) + ")";
  }
  return s;
}

// Act adds an item of kind "a", the only kind the plan statements accept as an action.
class ActionPlanTest : public testing::StoreTest {
 protected:
  std::string Act(const char* id, const char* title) { return AddItemAs(id, title, "a"); }
};

TEST_F(ActionPlanTest, ActionsByTitleWithSubActionsAndSiblingPredecessors) {
  AddItemAs("pump", "pump", "m");
  Act("b", "Beta");
  Act("a", "Alpha");
  Act("a1", "Alpha one");
  Act("a2", "Alpha two");
  Act("x", "Other");
  AddItemAs("m1", "motor", "m");
  Act("under-m", "Under the motor");
  AddLink("pump", "∋", "b");
  AddLink("pump", "∋", "a");
  AddLink("a", "∋", "a2");
  AddLink("a", "∋", "a1");
  AddLink("pump", "∋", "m1");       // another kind: left out with what lies below
  AddLink("m1", "∋", "under-m");
  AddLink("b", "∋", "m1");
  // The "in" end precedes, so Alpha becomes Beta's predecessor; both are children of pump.
  AddLink("a", "≺", "b");
  AddLink("a1", "≺", "a2");
  AddLink("x", "≺", "b");          // x is not in this plan
  AddLink("a1", "≺", "b");         // a1 is no sibling of b
  AddLink("pump", "*", "x");
  // An empty relation falls back to ∋. The list is sorted by title, so a2, which was linked first,
  // comes after a1.
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("pump", "")), "Alpha(Alpha one Alpha two[Alpha one]) Beta[Alpha]");
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("pump", "∋")), Shape(PlanView(*db_).ActionPlan("pump", "")));
  // The action relation at the first level; containment below it.
  AddLink("x", "∋", "a");
  // With "*", the first level is pump's "*" link to x (Other); below it, containment reaches a
  // through the new x ∋ a link.
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("pump", "*")), "Other(Alpha(Alpha one Alpha two[Alpha one]))");
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("a", "")), "Alpha one Alpha two[Alpha one]");
  // An unknown or empty root gives an empty plan rather than a failure.
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("nothing", "")), "");
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("", "")), "");
}

// A comes first by title. Its self-link and t's link back to a are skipped because a is on the
// path. S is expanded under A, so under B it is listed without its T.
TEST_F(ActionPlanTest, CyclesEndAndSharedSubPlansAreExpandedOnce) {
  AddItemAs("pump", "pump", "m");
  Act("a", "A");
  Act("b", "B");
  Act("s", "S");
  Act("t", "T");
  AddLink("pump", "∋", "a");
  AddLink("pump", "∋", "b");
  AddLink("a", "∋", "s");
  AddLink("b", "∋", "s");
  AddLink("s", "∋", "t");
  AddLink("t", "∋", "a");  // back to the top
  AddLink("a", "∋", "a");  // into itself
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("pump", "")), "A(S(T)) B(S)");
}

TEST_F(ActionPlanTest, FieldsOfTheActions) {
  AddItemAs("pump", "pump", "m");
  struct Case {
    const char* id;
    const char* t0;
    const char* t1;
    const char* td;
    const char* progress;
    int64_t start, end, duration;
    int completed;
  } cases[] = {
      {.id = "f1", .t0 = "2024-01-01 00:00:00", .t1 = "2024-01-02 00:00:00", .td = "2D",
       .progress = "40", .start = 1704067200, .end = 1704153600, .duration = 172800, .completed = 40},
      {"f2", "2024-02-30 00:00:00", "", "1.5h", "4x", 0, 0, 5400, 0},
      {"f3", "", "", "3", "99999999999", 0, 0, 0, 0},
      {"f4", "", "", "nand", "-5", 0, 0, 0, -5},
      {"f5", "", "", "infH", "", 0, 0, 0, 0},
      {"f6", "", "", "1e300d", " 7", 0, 0, 0, 0},
      {"f7", "", "", " 2h ", "100", 0, 0, 7200, 100},
  };
  // Each title equals the id, so the plan lists the cases in array order.
  for (const Case& c : cases) {
    AddNode(testing::Record({{"id", c.id}, {"x1", c.id}, {"y", "a"}, {"t0", c.t0}, {"t1", c.t1},
                             {"td", c.td}, {"progress", c.progress}}));
    AddLink("pump", "∋", c.id);
  }
  ActionList plan = PlanView(*db_).ActionPlan("pump", "");
  ASSERT_EQ(plan.size(), std::size(cases));
  // "2D" matches in any case: 2 × 86400 = 172800. "1.5h" gives 5400 and " 2h " is trimmed to 7200.
  // "3" has no unit, so it gives 0. A progress of " 7" or "4x" is not a whole integer, and
  // "99999999999" does not fit an int, so each gives 0.
  for (size_t i = 0; i < plan.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const Action& a = *plan[i];
    EXPECT_EQ(a.Id, c.id);
    EXPECT_EQ(a.Link, std::string("/item/") + c.id);
    EXPECT_EQ(a.Start, c.start);
    EXPECT_EQ(a.End, c.end);
    EXPECT_EQ(a.Duration, c.duration);
    EXPECT_EQ(a.Completed, c.completed);
  }
}

// However many actions, the plan is read in the same statements.
TEST_F(ActionPlanTest, StatementsDoNotGrowWithThePlan) {
  // Builds a tree with four children per node: action i hangs under action i/4, so 1 to 3 sit
  // under 0 and 4 to 7 under 1. Only action 0 hangs under the root, which is why the plan has one
  // top entry. Each call uses a fresh root.
  auto statements = [&](int n) {
    const std::string root = "item" + std::to_string(n);
    AddItemAs(root, root, "m");
    auto id = [&](int i) { return root + "-" + std::to_string(i); };
    for (int i = 0; i < n; ++i) {
      Act(id(i).c_str(), id(i).c_str());
      AddLink(i == 0 ? root : id(i / 4), "∋", id(i));
      // A precedence chain from action 1 onward. Most of its links join non-siblings, but they are
      // still read.
      if (i > 1) AddLink(id(i - 1), "≺", id(i));
    }
    // The warm-up call keeps any statement that runs only on a first read out of the count.
    ActionList warm = PlanView(*db_).ActionPlan(root, "");
    const uint64_t before = internal::StatementsRun();
    ActionList plan = PlanView(*db_).ActionPlan(root, "");
    EXPECT_EQ(plan.size(), 1u);
    return internal::StatementsRun() - before;
  };
  // Plans of 10 and 120 actions must run the same number of statements.
  EXPECT_EQ(statements(10), statements(120));
}

TEST_F(ActionPlanTest, FailedReadGivesNoPlan) {
  AddItemAs("pump", "pump", "m");
  Act("a", "A");
  AddLink("pump", "∋", "a");
  // The snapshot's begin, the walk, the precedence links.
  for (uint64_t n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    testing::LogCapture log;
    // Statement n and every statement after it fail. ActionPlan's failure handler logs the error
    // and returns an empty plan.
    internal::FailStatementsFrom(n);
    ActionList plan = PlanView(*db_).ActionPlan("pump", "");
    // Reset before the checks so that the reads after this one run normally.
    internal::FailStatementsFrom(0);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(log.contains(internal::kInjectedFailure));
  }
  // After the injected failures, an ordinary read still gives the plan.
  EXPECT_EQ(Shape(PlanView(*db_).ActionPlan("pump", "")), "A");
}

}  // namespace
}  // namespace divore2
