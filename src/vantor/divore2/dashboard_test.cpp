#include <gtest/gtest.h>

#include <set>

#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"
#include "vantor/risk/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;

// "id title: event-id event-title risk-text, ..." per worksheet entry, as the dashboard
// shows them.
std::string RiskRows(const Graph& fa) {
  std::string s;
  for (const Graph& e : fa.Out()) {
    s += e.Node("id").String() + " " + e.Node("x1").String() + ":";
    for (const Graph& ev : e.Node("EVENTS").Out())
      s += " " + ev.Node("id").String() + " " + ev.Node("x1").String() + " " + ev.Node("_risk").Text() + ",";
    s += "\n";
  }
  return s;
}

// The entries of a checklist with the one list, as the dashboard shows them.
std::string Entries(const Graph& list, const char* elements) {
  std::string s;
  for (const Graph& e : list.Out()) {
    s += e.Node("id").String() + " " + e.Node("x1").String() + ":";
    for (const Graph& a : e.Node(elements).Out())
      for (const char* field : {"_status", "id", "x1", "_upperX1", "_upperItemX1"})
        s += " " + a.Node(field).String();
    s += "\n";
  }
  return s;
}

// A pump type with two events (actions, an outcome, risk inputs), an outcome and a
// component type; the pump implements it with its own leak and a seal of the component
// type, and a motor of its own with an event and an action with an outcome.
class DashboardTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    type = AddItem("pump type");
    std::string leakT = Event(type, "leak");
    std::string sealT = AddAction(leakT, "a seal", {"done"});
    AddAction(leakT, "b inspect");
    std::string heatT = Event(type, "overheat", {{"severity", "2/10"}, {"prob", "P2"}});
    std::string cool = AddAction(heatT, "cool", {"done"});
    AddLink(cool, "⇒", AddItem("cooling report"));
    AddLink(type, "⇒", AddItem("type report"));
    std::string sealType = AddItem("seal type");
    AddLink(type, "∋", sealType);
    AddAction(Event(sealType, "seal wear"), "c seal check");

    item = AddItem("pump");
    AddLink(type, "⊃", item);
    std::string leak = Event(item, "pump leak");
    AddLink(leakT, "⊃", leak);
    AddLink(sealT, "⊃", AddAction(leak, "my seal", {"open"}));
    std::string seal = AddItem("pump seal");
    AddLink(item, "∋", seal);
    AddLink(sealType, "⊃", seal);
    std::string motor = AddItem("motor");
    AddLink(item, "∋", motor);
    std::string hot = Event(motor, "motor hot", {{"severity", "2/10"}, {"prob", "P2"}});
    AddLink(AddAction(hot, "fan"), "⇒", AddItem("fan report"));
    vantor::risk::SetCtx(vantor::risk::testing::Build(vantor::risk::testing::kEventScale));
  }
  void TearDown() override {
    vantor::risk::SetCtx(nullptr);
    testing::StoreTest::TearDown();
  }
  std::string Event(const std::string& upper, const std::string& title,
                    std::initializer_list<std::pair<const char*, const char*>> fields = {}) {
    Graph g = testing::Record({{"x1", title.c_str()}, {"y", "e"}});
    for (auto& [name, value] : fields) g.Add(name).Add(value);
    EXPECT_TRUE(db_->Add(g).ok());
    std::string e = g.Node("id").String();
    AddLink(upper, "[", e);
    return e;
  }
  std::string type, item;
};

// What the dashboard shows is what the worksheet and the checklist of each class give.
TEST_F(DashboardTest, WhatTheViewsGive) {
  Graph dash = DashboardView(*db_).Dashboard(item);
  Graph fa = dash.Node("_FA"), checks = dash.Node("checks");
  ASSERT_TRUE(fa);
  ASSERT_TRUE(checks);
  const std::string rows = RiskRows(WorksheetView(*db_).ItemFA(item));
  EXPECT_NE(rows.find("Rgi"), std::string::npos);  // events with a remaining risk
  EXPECT_EQ(RiskRows(fa), rows);
  const std::string actions = Entries(ChecklistView(*db_).ChecklistAll(item, "a"), "ACTIONS");
  const std::string outcomes = Entries(ChecklistView(*db_).ChecklistAll(item, "q"), "OUTCOMES");
  EXPECT_NE(actions.find("c seal check"), std::string::npos);
  EXPECT_NE(outcomes.find("fan report"), std::string::npos);
  EXPECT_NE(outcomes.find("type report"), std::string::npos);
  EXPECT_EQ(Entries(checks, "ACTIONS"), actions);
  EXPECT_EQ(Entries(checks, "OUTCOMES"), outcomes);
}

// Whether every child of the node has one of the names.
bool FieldsAmong(const Graph& g, const std::set<std::string>& names) {
  for (const Graph& f : g.Out())
    if (!names.count(qarn::_string(f.This()))) return false;
  return true;
}

// The entries keep only what the dashboard shows: the call holds no more of the worksheet
// than that beside the checklists, and the page no more of either while it prints them.
TEST_F(DashboardTest, EntriesHoldWhatIsShown) {
  Graph dash = DashboardView(*db_).Dashboard(item);
  struct Case {
    const char* list;
    std::set<std::string> fields;
    std::vector<const char*> lists;
    std::set<std::string> elementFields;
    int entries;
  } cases[] = {
      {"_FA", {"id", "x1", "EVENTS"}, {"EVENTS"}, {"id", "x1", "_risk"}, 3},
      {"checks",
       {"id", "x1", "ACTIONS", "OUTCOMES"},
       {"ACTIONS", "OUTCOMES"},
       {"_status", "id", "x1", "_upperX1", "_upperItemX1"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Graph entries = dash.Node(c.list);
    ASSERT_EQ(entries.Len(), c.entries);
    int elements = 0;
    for (const Graph& e : entries.Out()) {
      SCOPED_TRACE(e.Node("x1").String());
      EXPECT_TRUE(FieldsAmong(e, c.fields)) << testing::FieldNames(e);
      for (const char* list : c.lists)
        for (const Graph& element : e.Node(list).Out()) {
          ++elements;
          EXPECT_TRUE(FieldsAmong(element, c.elementFields)) << testing::FieldNames(element);
        }
    }
    EXPECT_GT(elements, 3);
  }
}

TEST_F(DashboardTest, NoItem) {
  for (const char* id : {"", "nope"}) {
    SCOPED_TRACE(id);
    Graph dash = DashboardView(*db_).Dashboard(id);
    EXPECT_EQ(dash.Node("_FA").Len(), 0);
    EXPECT_EQ(dash.Node("checks").Len(), 0);
  }
}

// One read serves the three lists: fewer statements than the three views apart, and as many
// at 100 components as at 4.
TEST_F(DashboardTest, OneReadForAll) {
  auto statements = [&](const std::function<void(const std::string&)>& view, int n) {
    std::string top = AddItem("product " + std::to_string(n));
    AddLink(type, "⊃", top);
    for (int i = 0; i < n; ++i) {
      std::string part = AddItem("part " + std::to_string(i));
      AddLink(top, "∋", part);
      std::string action = AddAction(Event(part, "event"), "action");
      AddLink(action, "⇒", AddItem("outcome"));
      AddLink(action, "∋", AddItem("tool"));
    }
    view(top);  // a reader opened
    const uint64_t before = internal::StatementsRun();
    view(top);
    return internal::StatementsRun() - before;
  };
  auto dashboard = [&](const std::string& id) { DashboardView(*db_).Dashboard(id); };
  auto apart = [&](const std::string& id) {
    WorksheetView(*db_).ItemFA(id);
    ChecklistView(*db_).ChecklistAll(id, "a");
    ChecklistView(*db_).ChecklistAll(id, "q");
  };
  EXPECT_EQ(statements(dashboard, 4), statements(dashboard, 100));
  EXPECT_LT(statements(dashboard, 20), statements(apart, 20));
}

TEST_F(DashboardTest, PublishedForTemplates) {
  const qarn::Method* m = db_->methods().find("Dashboard");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->notFromDocuments);
  std::vector<qarn::Value> args{qarn::Value(item)};
  auto got = qarn::CallMethod(*db_, *m, args);
  ASSERT_TRUE(got.ok());
  Graph dash(*got.value.get<qarn::NodeRef>());
  EXPECT_EQ(dash.Node("checks").GetAt(0).Node("x1").String(), "pump");
}

}  // namespace
}  // namespace divore2
