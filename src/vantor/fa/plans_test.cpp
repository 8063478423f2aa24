/*
 * Checks that the Gantt and GanttXML methods, called from templates, give exactly what the graphs
 * functions produce from the store's action plan. The fixture puts FA, the store and a text value
 * into the template context. Each case compares rendered output with a direct call, and holders
 * without a store render as empty text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/fa/fa.h"
#include "vantor/graphs/plan.h"

namespace vantor::fa {
namespace {

using ::testing::HasSubstr;

class FAPlans : public divore2::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ctx_ = qarn::Graph::New();
    ctx_.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
    ctx_.Add("db").Add(qarn::ObjectPtr(db_));
    // A holder that is not a store, so calls through it render empty.
    ctx_.Add("other").Add("text");
  }
  std::string render(std::string_view t) { return qarn::testing::Render(t, ctx_); }
  std::string gantt(const std::string& id, const std::string& typ, int level) {
    graphs::ActionList plan = divore2::PlanView(*db_).ActionPlan(id, typ);
    return graphs::Gantt(plan, level);
  }
  std::string xml(const std::string& id, const std::string& typ) {
    graphs::ActionList plan = divore2::PlanView(*db_).ActionPlan(id, typ);
    return graphs::ActionsToXML(plan, 0);
  }
  qarn::Graph ctx_;
};

TEST_F(FAPlans, GanttAndXmlOfTheStoresPlan) {
  // Plan: pump contains Design, which contains Sub; Build & test is pump's action; and Design
  // precedes Build & test. The durations use days (d, D) and hours.
  AddItemAs("pump", "pump", "m");
  AddNode(qarn::testing::Record({{"id", "a"}, {"x1", "Design"}, {"y", "a"}, {"td", "2d"}}));
  AddNode(qarn::testing::Record({{"id", "b"}, {"x1", "Build & test"}, {"y", "a"}, {"td", "1D"}}));
  AddNode(qarn::testing::Record({{"id", "c"}, {"x1", "Sub"}, {"y", "a"}, {"td", "4h"}}));
  AddLink("pump", "∋", "a");
  AddLink("pump", "*", "b");
  AddLink("a", "∋", "c");
  AddLink("a", "≺", "b");
  struct Case {
    std::string call, want;
  } cases[] = {
      {.call = "$fa.Gantt(db, \"pump\", \"\", 0)", .want = gantt("pump", "", 0)},
      {"$fa.Gantt(db, \"pump\", \"\", 1)", gantt("pump", "", 1)},
      {"$fa.Gantt(db, \"pump\", \"*\", 0)", gantt("pump", "*", 0)},
      {"$fa.Gantt(db, \"pump\", \"\")", gantt("pump", "", 0)},
      {"$fa.GanttXML(db, \"pump\", \"\", 0)", xml("pump", "")},
      {"$fa.GanttXML(db, \"pump\", \"*\", 2)", xml("pump", "*")},
      {"$fa.Gantt(other, \"pump\", \"\", 0)", ""},
      {"$fa.GanttXML(nothing, \"pump\", \"\", 0)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(render(c.call), c.want);
  }
  EXPECT_THAT(render("$fa.Gantt(db, \"pump\", \"\", 0)"), HasSubstr("Design"));
  EXPECT_THAT(render("$fa.Gantt(db, \"pump\", \"\", 0)"), HasSubstr("/item/c"));
  // The & in the title is escaped in the XML.
  EXPECT_THAT(render("$fa.GanttXML(db, \"pump\", \"*\", 0)"), HasSubstr("Build &amp; test"));
}

TEST_F(FAPlans, ItemWithoutActions) {
  AddItemAs("pump", "pump", "m");
  graphs::ActionList none;
  // An item with no actions renders like an empty action list, with no Task element.
  EXPECT_EQ(render("$fa.Gantt(db, \"pump\", \"\", 0)"), graphs::Gantt(none, 0));
  std::string x = render("$fa.GanttXML(db, \"pump\", \"\", 0)");
  EXPECT_EQ(x, graphs::ActionsToXML(none, 0));
  EXPECT_THAT(x, ::testing::Not(HasSubstr("<Task>")));
}

}  // namespace
}  // namespace vantor::fa
