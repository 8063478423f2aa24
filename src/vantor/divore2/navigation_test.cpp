#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"
#include "vantor/risk/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::LogCapture;
using testing::Record;
using testing::Titles;

std::string LinkIds(const Graph& list) {
  std::string s;
  for (const Graph& r : list.Out()) s += r.Node("_linkId").String() + " ";
  return s;
}

// An item "top" with components, actions, events, effects, outcomes, types and plain
// children, titled so that the order by title differs from the order of saving.
class NavigationTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    top = AddItem("top");
    compB = AddItem("comp b");
    compA = AddItem("comp a");
    AddLink(top, "∋", compB);
    AddLink(top, "∋", compA);
    act = AddItem("act", "a");
    AddLink(top, "*", act);
    effB = AddItem("b", "e");
    effA = AddItem("a", "e");
    ev = AddItem("c", "e");
    AddLink(top, "→", effB);
    AddLink(top, "→", effA);
    AddLink(top, "[", ev);
    out = AddItem("outcome", "m");
    AddLink(top, "⇒", out);
    type = AddItem("type");
    AddLink(type, "⊃", top);
    doc = AddItem("doc", "i");
    AddLink(top, "-", doc);
    AddLink(top, "-", compA);
    // A node whose own in field names top.
    plain = AddNode(Record({{"x1", "plain"}, {"y", "m"}, {"in", top.c_str()}}));
  }

  // 530 parents, more than one statement reads, linked by "∋" and "*" to each other and to a
  // missing node, a node without title, a row without uid and a uid without text.
  std::vector<std::string> AddParents() {
    const char* titles[] = {"b", "a", "B", "", "10", "9", "a b", "\xc3\xa4"};
    std::vector<std::string> ids;
    for (int i = 0; i < 530; ++i) ids.push_back(AddItem(titles[i % 8]));
    for (size_t i = 0; i < ids.size(); ++i) {
      AddLink(ids[i], "∋", ids[(i + 1) % ids.size()]);
      AddLink(ids[i], i % 2 ? "∋" : "*", ids[(i * 7 + 3) % ids.size()]);
    }
    AddLink(ids[0], "∋", "no such node");
    AddLink(ids[1], "∋", AddNode(Record({{"y", "m"}})));  // without a title
    EXPECT_TRUE(Exec("update current set uid = null where id = '" + ids[2] + "'"));
    EXPECT_TRUE(Exec("update current set uid = 'no such revision' where id = '" + ids[3] + "'"));
    return ids;
  }

  std::string top, compA, compB, act, effA, effB, ev, out, type, doc, plain;
};

TEST_F(NavigationTest, OneStepViews) {
  struct Case {
    const char* name;
    Graph list;
    const char* titles;
  } cases[] = {
      {.name = "Components", .list = navigationView().Components(top), .titles = "comp a comp b"},
      {"Actions", navigationView().Actions(top), "act"},
      {"Outcomes", navigationView().Outcomes(top), "outcome"},
      {"Instances", navigationView().Instances(type), "top"},
      {"Types", navigationView().Types(top), "type"},
      {"SidebarItems", navigationView().SidebarItems(top), "comp a doc"},
      {"SidebarDocs", navigationView().SidebarDocs(top), "doc"},
      {"Events: effects by title, then events", navigationView().Events(top), "a b c"},
      {"EventsUp: the causes", navigationView().EventsUp(effA), "top"},
      {"RelatedDown by relation", navigationView().RelatedDown(top, "∋", "", "x1"), "comp a comp b"},
      {"RelatedUp by relation", navigationView().RelatedUp(compA, "-", "", "x1"), "top"},
      {"order names a column in any case", navigationView().RelatedDown(top, "∋", "", "X1"), "comp a comp b"},
      {"no order", navigationView().RelatedDown(top, "⇒", "", ""), "outcome"},
      {"empty id", navigationView().Components(""), ""},
      {"missing node", navigationView().Components("nope"), ""},
      {"quote in id", navigationView().Components("' or 1=1 --"), ""},
      {"no such relation", navigationView().RelatedDown(top, "≺", "", "x1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.list.ThisString(), "_");
    EXPECT_EQ(Titles(c.list), c.titles);
    for (const Graph& r : c.list.Out()) {
      EXPECT_EQ(r.ThisString(), r.Node("id").String());  // named by the node id
      EXPECT_FALSE(r.Node("_linkId").String().empty());
    }
  }
}

// Neighbours of equal order come in the order their links were saved, whatever their ids:
// the steps read the links from indexes ordered by relation and the other end.
TEST_F(NavigationTest, EqualNeighboursKeepTheOrderOfSaving) {
  const std::string shelf = AddItemAs("shelf", "shelf", "m");
  const std::string part = AddItemAs("part", "part", "m");
  std::string saved;
  for (const char* id : {"n6", "n2", "n5", "n1", "n4", "n3"}) {
    AddItemAs(id, "same", "m");
    AddLink(shelf, "∋", id);
    AddLink(id, "∋", part);
    saved += std::string(id) + " ";
  }
  auto ids = [](const Graph& list) {
    std::string s;
    for (const Graph& r : list.Out()) s += r.Node("id").String() + " ";
    return s;
  };
  struct Case {
    const char* name;
    Graph list;
  } cases[] = {
      {"down by title", navigationView().RelatedDown(shelf, "∋", "", "x1")},
      {"down without order", navigationView().RelatedDown(shelf, "∋", "", "")},
      {"up by title", navigationView().RelatedUp(part, "∋", "", "x1")},
      {"up without order", navigationView().RelatedUp(part, "∋", "", "")},
      {"a walk's batches", navigationView().RecurseDown(shelf, "∋", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = ids(c.list);
    if (std::string_view(c.name) == "a walk's batches") {
      // Each entry is followed by its part.
      std::string parts;
      for (std::string_view id : {"n6", "n2", "n5", "n1", "n4", "n3"}) parts += std::string(id) + " part ";
      EXPECT_EQ(got, parts);
    } else {
      EXPECT_EQ(got, saved);
    }
  }
}

TEST_F(NavigationTest, PlainRowsWithoutRelation) {
  // Both the links leaving the node and the nodes whose own in names it; no _linkId.
  Graph down = navigationView().RelatedDown(top, "", "", "x1");
  int links = 0, nodes = 0;
  for (const Graph& r : down.Out()) {
    EXPECT_FALSE(r.Node("_linkId"));
    if (r.Node("out")) ++links;
    if (r.Node("x1").String() == "plain") ++nodes;
  }
  EXPECT_EQ(links, 9);
  EXPECT_EQ(nodes, 1);
  Graph up = navigationView().RelatedUp(top, "", "", "x1");
  ASSERT_EQ(up.Len(), 1);  // the type link
  EXPECT_EQ(up.GetAt(0).Node("in").String(), type);
}

TEST_F(NavigationTest, TwoLinksGiveTwoEntries) {
  std::string again = AddLink(top, "∋", compA);
  Graph list = navigationView().Components(top);
  EXPECT_EQ(Titles(list), "comp a comp a comp b");
  EXPECT_NE(list.GetAt(0).Node("_linkId").String(), list.GetAt(1).Node("_linkId").String());
  EXPECT_NE(LinkIds(list).find(again), std::string::npos);
  // A deleted link no longer joins.
  EXPECT_TRUE(db_->DeleteId(again).ok());
  EXPECT_EQ(Titles(navigationView().Components(top)), "comp a comp b");
}

// A step takes the texts of revisions the store read before: a node saved since is listed
// with its new revision, and one whose revision log lacks is an entry without fields, as when
// the step read log itself.
TEST_F(NavigationTest, StepsListTheRevisionsTheyName) {
  EXPECT_EQ(Titles(navigationView().Components(top)), "comp a comp b");
  Graph change = Graph::New();
  change.Add("id").Add(compA);
  change.Add("x1").Add("comp c");
  ASSERT_TRUE(db_->Update(change).ok());
  EXPECT_EQ(Titles(navigationView().Components(top)), "comp b comp c");
  // A revision no step read, then lost from log.
  ASSERT_TRUE(db_->Update(change).ok());
  ASSERT_TRUE(Exec("delete from log where uid = (select uid from current where id = '" + compA + "')"));
  Graph list = navigationView().Components(top);
  ASSERT_EQ(list.Len(), 2);
  EXPECT_EQ(list.GetAt(0).Node("x1").String(), "comp b");
  EXPECT_EQ(list.GetAt(1).Len(), 0);
}

TEST_F(NavigationTest, PagesPassNoConditionAndOnlyColumnsOrder) {
  LogCapture log;
  struct Case {
    const char* name;
    Graph list;
  } refused[] = {
      {.name = "a condition", .list = navigationView().RelatedDown(top, "∋", "1=1", "x1")},
      {"a condition upwards", navigationView().RelatedUp(compA, "∋", "c1.y=='m'", "x1")},
      {"no column", navigationView().RelatedDown(top, "∋", "", "title")},
      {"SQL as order", navigationView().RelatedDown(top, "∋", "", "x1; drop table current")},
      {"an expression", navigationView().RelatedUp(compA, "∋", "", "random()")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.list.ThisString(), "_");
    EXPECT_EQ(c.list.Len(), 0);
  }
  EXPECT_TRUE(log.contains("conditions are not accepted"));
  EXPECT_TRUE(log.contains("is no column of current"));
  EXPECT_EQ(Count("select count(*) from current"), 23);
}

TEST_F(NavigationTest, RecurseDown) {
  std::string sub = AddItem("sub");
  AddLink(compA, "∋", sub);
  std::string actComp = AddItem("act part");
  AddLink(act, "∋", actComp);
  std::string act2 = AddItem("act 2", "a");
  AddLink(top, "*", act2);

  auto show = [](const Graph& list) {
    std::string s;
    for (const Graph& r : list.Out())
      s += r.Node("x1").String() + "@" + r.Node("_indent").String() + " ";
    return s;
  };
  struct Case {
    const char* name;
    const char* rel;
    int depth;
    const char* want;
  } cases[] = {
      {.name = "component tree, all levels", .rel = "∋", .depth = 0,
       .want = "comp a@0 sub@1 comp b@0 "},
      {"depth 1: two levels", "∋", 1, "comp a@0 sub@1 comp b@0 "},
      {"depth -1: all levels", "∋", -1, "comp a@0 sub@1 comp b@0 "},
      {"action tree: actions, then their components", "*∋", -1, "act@0 act part@1 act 2@0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph list = navigationView().RecurseDown(top, c.rel, c.depth);
    EXPECT_TRUE(list.This().isNone());
    EXPECT_EQ(show(list), c.want);
  }
  Graph tree = navigationView().RecurseDown(top, "∋", 0);
  EXPECT_EQ(tree.GetAt(0).Node("_upperId").String(), top);
  EXPECT_EQ(tree.GetAt(1).Node("_upperId").String(), compA);

  // Depth 1 stops below the second level.
  std::string deep = AddItem("deep");
  AddLink(sub, "∋", deep);
  EXPECT_EQ(show(navigationView().RecurseDown(top, "∋", 1)), "comp a@0 sub@1 comp b@0 ");
  EXPECT_EQ(show(navigationView().RecurseDown(top, "∋", 0)), "comp a@0 sub@1 deep@2 comp b@0 ");
  EXPECT_EQ(navigationView().RecurseDown("", "∋", 0).Len(), 0);
  // Without a relation: the rows by their own in fields (and the links leaving a node).
  std::string child = AddNode(Record({{"x1", "child"}, {"y", "m"}, {"in", plain.c_str()}}));
  Graph byIn = navigationView().RecurseDown(top, "", 0);
  EXPECT_EQ(byIn.Len(), 12);
  EXPECT_EQ(byIn.GetAt(10).Node("x1").String(), "plain");  // after the links (no title)
  EXPECT_EQ(byIn.GetAt(10).Node("_indent").String(), "0");
  EXPECT_FALSE(byIn.GetAt(10).Node("_linkId"));
  EXPECT_EQ(byIn.GetAt(11).ThisString(), child);
}

TEST_F(NavigationTest, TypesAndTypeTests) {
  std::string base = AddItem("base type");
  AddLink(base, "⊃", type);
  std::string other = AddItem("other");
  AddLink(type, "⊃", other);
  std::string untyped = AddItem("untyped");

  Graph item = recordView().GetId(top);
  Graph types = navigationView().AddTypes(item);
  EXPECT_EQ(types.ThisString(), "_types");
  EXPECT_TRUE(item.Node("_types").same(types));
  EXPECT_EQ(types.Strings(), std::vector<std::string>{type});
  EXPECT_TRUE(navigationView().AddTypes(item).same(types));  // attached once
  EXPECT_EQ(Titles(navigationView().GetTypes(top)), "type base type");

  struct Case {
    const char* name;
    Graph i, t;
    bool instance, implements;
  } cases[] = {
      {.name = "direct type", .i = recordView().GetId(top), .t = recordView().GetId(type), .instance = true,
       .implements = true},
      {"type of the type", recordView().GetId(top), recordView().GetId(base), false, false},
      {"same node", recordView().GetId(top), recordView().GetId(top), false, true},
      {"same single type", recordView().GetId(top), recordView().GetId(other), false, true},
      {"no types", recordView().GetId(untyped), recordView().GetId(top), false, false},
      {"missing item", Graph{}, recordView().GetId(type), false, false},
      {"missing type", recordView().GetId(top), Graph{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(navigationView().IsInstanceOf(c.i, c.t), c.instance);
    EXPECT_EQ(navigationView().Implements(c.i, c.t), c.implements);
  }

  Graph list = Graph::New("_");
  for (const std::string& id : {untyped, top, other, compA})
    list.MutableOut().push_back(recordView().GetId(id));
  EXPECT_EQ(Titles(navigationView().InstancesInList(type, list)), "top other");
  EXPECT_TRUE(list.GetAt(1).Node("_types"));
  // Instances of `type`, and (again) the items whose types are all types of `type`,
  // which every item without types is.
  EXPECT_EQ(Titles(navigationView().InstancesAndSiblings(recordView().GetId(type), list)), "untyped top other comp a");
  EXPECT_EQ(Titles(navigationView().InstancesAndSiblings(recordView().GetId(base), list)), "untyped comp a");
  EXPECT_TRUE(navigationView().InstancesInList(type, Graph{}).empty());
}

TEST_F(NavigationTest, CollectingWalks) {
  // Actions under the effects and events, an outcome of an action and of its component.
  std::string effAct = AddItem("effect action", "a");
  AddLink(effA, "*", effAct);
  std::string evAct = AddItem("event action", "a");
  AddLink(ev, "*", evAct);
  std::string actOut = AddItem("action outcome");
  AddLink(act, "⇒", actOut);
  std::string part = AddItem("part");
  AddLink(act, "∋", part);
  std::string partOut = AddItem("part outcome");
  AddLink(part, "⇒", partOut);
  std::string evOut = AddItem("event outcome");
  AddLink(ev, "⇒", evOut);
  AddLink(type, "⊃", act);

  Graph flat = Graph::New("_");
  navigationView().AddActions(top, flat, false);
  ASSERT_EQ(Titles(flat), "act");
  EXPECT_EQ(flat.GetAt(0).Node("_upperId").String(), top);
  EXPECT_EQ(flat.GetAt(0).Node("_upperX1").String(), "top");

  Graph rooted = Graph::New("_");
  navigationView().AddActions(top, rooted, true);
  navigationView().AddActionsWithTypes(top, rooted, true);
  ASSERT_EQ(rooted.Len(), 1);  // the earlier ACTIONS is replaced
  Graph actions = rooted.Node("ACTIONS");
  ASSERT_EQ(Titles(actions), "act");
  EXPECT_EQ(actions.GetAt(0).Node("_types").Strings(), std::vector<std::string>{type});

  Graph all = Graph::New("_");
  navigationView().AddAllActions(top, all);
  EXPECT_EQ(Titles(all), "act effect action event action");
  EXPECT_EQ(all.GetAt(1).Node("_upperId").String(), effA);

  Graph outcomes = Graph::New("_");
  navigationView().AddOutcomes(top, outcomes);
  EXPECT_EQ(Titles(outcomes), "outcome action outcome part outcome event outcome");
  EXPECT_EQ(outcomes.GetAt(2).Node("_upperItem").String(), part);
  EXPECT_EQ(outcomes.GetAt(2).Node("_upperItemX1").String(), "part");

  std::string compAct = AddItem("component action", "a");
  AddLink(compB, "*", compAct);
  Graph list = navigationView().ActionList(top, true);
  EXPECT_EQ(list.ThisString(), "ACTIONS");
  EXPECT_EQ(Titles(list), "act component action");
  EXPECT_EQ(Titles(list.GetAt(0).Node("_types")), "type");
  EXPECT_EQ(Titles(navigationView().ActionList(top, false)), "act");
  EXPECT_EQ(navigationView().ActionList("", true).Len(), 0);
}

TEST_F(NavigationTest, EventList) {
  std::string evAct = AddItem("event action", "a");
  AddLink(ev, "*", evAct);
  std::string deeper = AddItem("deeper effect", "e");
  AddLink(effA, "→", deeper);
  AddLink(deeper, "→", effA);  // effects that lead back
  AddLink(type, "⊃", ev);

  Graph list = navigationView().EventList(top);
  EXPECT_EQ(list.ThisString(), "EVENTS");
  EXPECT_EQ(Titles(list), "a b c deeper effect");
  Graph c = list.GetAt(2);
  EXPECT_EQ(Titles(c.Node("_types")), "type");
  EXPECT_EQ(Titles(c.Node("ACTIONS")), "event action");
  EXPECT_FALSE(list.GetAt(0).Node("ACTIONS"));
  EXPECT_TRUE(list.GetAt(0).Node("_types"));
  EXPECT_FALSE(c.Node("_risk"));  // no risk context
  EXPECT_EQ(navigationView().EventList("").Len(), 0);
}

TEST_F(NavigationTest, EventListWithRisk) {
  ASSERT_TRUE(db_->Update(Record({{"id", ev.c_str()}, {"severity", "2/10"}, {"prob", "P2"}})).ok());
  std::string fix = AddNode(Record({{"x1", "fix"}, {"y", "a"}, {"prob", "P1"}}));
  AddLink(ev, "*", fix);
  vantor::risk::SetCtx(vantor::risk::testing::Build(vantor::risk::testing::kEventScale));
  Graph list = navigationView().EventList(top);
  vantor::risk::SetCtx(nullptr);
  Graph c = list.GetAt(2);
  ASSERT_EQ(c.Node("x1").String(), "c");
  EXPECT_NEAR(c.Node("_risk").Node("R").Interface().floating(), ((-2.0 + 9) / 9 + 0.8) / 2, 1e-12);
  // The action takes its own probability and the event's severity.
  Graph a = c.Node("ACTIONS").GetAt(0);
  EXPECT_NEAR(a.Node("_risk").Node("R").Interface().floating(), 0.4, 1e-12);
  EXPECT_EQ(a.Node("_risk").Node("Si").String(), "2/10");
}

TEST_F(NavigationTest, SetTypesFromCodes) {
  std::string item = AddItem("item");
  EXPECT_TRUE(db_->SetTypesFromCodes(item, "A, B", "m").ok());
  Graph master = recordView().GetCode("types");
  ASSERT_TRUE(master);
  EXPECT_EQ(master.Node("x1").String(), "Types");
  EXPECT_EQ(master.Node("y").String(), "i");
  EXPECT_EQ(Titles(navigationView().SidebarItems("1")), "Types");
  Graph types = navigationView().SidebarItems(master.ThisString());
  EXPECT_EQ(Titles(types), "A B");
  for (const Graph& t : types.Out()) EXPECT_EQ(t.Node("y").String(), "m");
  EXPECT_EQ(Titles(navigationView().Types(item)), "A B");

  // Known codes are linked, not created again; the master is found again.
  std::string second = AddItem("second");
  EXPECT_TRUE(db_->SetTypesFromCodes(second, "B\tC", "a").ok());
  EXPECT_EQ(Titles(navigationView().Types(second)), "B C");
  EXPECT_EQ(Count("select count(*) from current where x0 = 'types'"), 1);
  EXPECT_EQ(Count("select count(*) from current where x0 = 'B'"), 1);
  EXPECT_TRUE(db_->SetTypesFromCodes("", "A", "m").ok());
  EXPECT_EQ(Count("select count(*) from current where y = '⊃' and out = ''"), 0);
}

TEST_F(NavigationTest, ItemStatusAndOff) {
  struct Case {
    const char* name;
    const char* record;
    const char* status;
    bool off;
  } cases[] = {
      {.name = "no tags", .record = "x1 a\n", .status = "", .off = false},
      {"two words in one value", "tags\n \"topmenu done\"\n", "done", false},
      {"two values", "tags\n topmenu\n done\n", "", false},
      {"not applicable", "tags\n not_applicable\n", "na", false},
      {"na before done", "tags\n \"x na done\"\n", "na", false},
      {"off", "tags\n off\n", "", true},
      {"off as a second value", "tags\n done\n off\n", "done", true},
      {"off inside a value", "tags\n \"off done\"\n", "done", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph r = qarn::FromString(c.record);
    EXPECT_EQ(navigationView().ItemStatus(r), c.status);
    EXPECT_EQ(navigationView().ItemOff(r), c.off);
  }
}

TEST_F(NavigationTest, CyclesEndEveryWalk) {
  // A component that contains its ancestor, a type of itself, effects in a ring, an
  // action that is a component of itself.
  AddLink(compA, "∋", top);
  AddLink(top, "⊃", top);
  AddLink(effA, "→", top);
  AddLink(act, "∋", act);
  AddLink(act, "*", act);
  AddLink(effA, "*", act);

  Graph tree = navigationView().RecurseDown(top, "∋", 0);
  std::string ids;
  for (const Graph& r : tree.Out()) ids += r.Node("x1").String() + ",";
  EXPECT_EQ(ids, "comp a,top,comp b,");  // top listed under comp a, not followed
  EXPECT_EQ(Titles(navigationView().RecurseDown(act, "*∋", 0)), "act");
  EXPECT_EQ(Titles(navigationView().GetTypes(top)), "top type");
  Graph all = Graph::New("_");
  navigationView().AddAllActions(top, all);
  EXPECT_EQ(Titles(all), "act act");
  Graph outcomes = Graph::New("_");
  navigationView().AddOutcomes(top, outcomes);
  EXPECT_EQ(Titles(outcomes), "outcome");
  EXPECT_EQ(Titles(navigationView().ActionList(top, true)), "act");
  EXPECT_EQ(Titles(navigationView().EventList(top)), "a b c");
}

TEST(WalkTree, EndlessChainsEndAtTheDepthCap) {
  // Every walk goes through this loop: below each node one new node, without end.
  int reached = 0, deepest = 0;
  internal::walkTree(
      "0",
      [](const std::string& id, int) {
        return std::vector<std::string>{std::to_string(std::stoi(id) + 1)};
      },
      [&](const std::string& id, const std::string&, int level) {
        ++reached;
        deepest = level;
        return id;
      });
  EXPECT_EQ(reached, qarn::kMaxDepth);
  EXPECT_EQ(deepest, qarn::kMaxDepth - 1);

  // A ring ends where it closes; a node under two parents is entered once.
  std::map<std::string, std::vector<std::string>> below{
      {"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {"a"}}};
  std::string order;
  internal::walkPaths("a", [&](const std::string& id) {
    order += id;
    return below[id];
  });
  EXPECT_EQ(order, "abdc");
}

TEST(WalkTree, SharedNodesAreWalkedOnce) {
  // A ladder of n rungs, each node linked to both nodes of the next rung: 2^n paths.
  struct Case {
    int rungs;
    int reached;  // one per link
    int again;    // links into a node walked before
  } cases[] = {{.rungs = 1, .reached = 2, .again = 0}, {2, 6, 2}, {16, 62, 30}, {500, 1998, 998}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rungs);
    int reached = 0, again = 0;
    internal::walkTree(
        "r",
        [&](const std::string&, int level) {
          if (level >= c.rungs) return std::vector<std::string>{};
          std::string next = std::to_string(level + 1);
          return std::vector<std::string>{next + "a", next + "b"};
        },
        [&](const std::string& id, const std::string&, int) {
          ++reached;
          return id;
        },
        [&](const std::string&) { ++again; });
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(again, c.again);
  }
}

// The effects by title, then the events by title, from one statement.
// A batched step orders each list itself: as the statement's "order by" of the one-node
// step would, by the title's bytes (no title first, ties by the order of saving).
TEST_F(NavigationTest, BatchedStepsOrderAsTheStatement) {
  const std::string shelf = AddItem("shelf"), rack = AddItem("rack");
  for (const char* title : {"b", "a", "B", "", "\xc3\xa4", "a", "10", "9", "a b", "ab"}) {
    AddLink(shelf, "∋", AddItem(title));
    AddLink(rack, "*", AddItem(title, "a"));
  }
  AddLink(shelf, "∋", AddNode(Record({{"y", "m"}})));  // without a title
  using internal::Dir;
  // The one-node step's statement, read apart.
  auto ordered = [&](const std::string& id, const char* rel) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    const std::string sql = internal::relatedStatement(Dir::kDown, 1, false, "c1.x1", 1);
    EXPECT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(c);
    sqlite3_bind_text(s, 1, rel, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, id.c_str(), -1, SQLITE_STATIC);
    std::string ids;
    while (sqlite3_step(s) == SQLITE_ROW)
      ids += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))) + " ";
    sqlite3_finalize(s);
    sqlite3_close(c);
    return ids;
  };
  auto ids = [](const std::vector<Graph>& list) {
    std::string s;
    for (const Graph& r : list) s += r.Node("id").String() + " ";
    return s;
  };
  for (size_t rels : {1, 2}) {
    SCOPED_TRACE(rels);
    auto conn = internal::Connection::Open(file_, false);
    ASSERT_TRUE(conn.ok()) << conn.errorText();
    internal::Navigator nav(*conn.value);
    if (rels == 1) {
      nav.prefetch(Dir::kDown, "∋", std::vector<std::string>{shelf, rack});
    } else {
      nav.prefetch(Dir::kDown, {"∋", "*"}, std::vector<std::string>{shelf, rack});
    }
    EXPECT_EQ(ids(nav.down(shelf, "∋")), ordered(shelf, "∋"));
    EXPECT_EQ(ids(nav.down(rack, "*")), ordered(rack, "*"));
    EXPECT_EQ(nav.down(shelf, "∋").size(), 11u);
  }
}

TEST_F(NavigationTest, EventsInOneStatement) {
  AddLink(top, "[", AddItem("0 first", "e"));
  navigationView().Components(top);  // a reader opened
  const uint64_t before = internal::StatementsRun();
  EXPECT_EQ(Titles(navigationView().Events(top)), "a b 0 first c");
  // The snapshot's begin and end, the read, and one read of the texts of the records.
  EXPECT_EQ(internal::StatementsRun() - before, 4u);
  // The store holds those texts now.
  const uint64_t again = internal::StatementsRun();
  EXPECT_EQ(Titles(navigationView().Events(top)), "a b 0 first c");
  EXPECT_EQ(internal::StatementsRun() - again, 3u);
}

// A step read again gives what the file holds now, whoever saved since: this store or
// another connection to its file.
TEST_F(NavigationTest, AStepReadAgainFollowsEverySave) {
  auto titles = [&] { return Titles(navigationView().Components(top)); };
  auto linkIds = [&] {
    std::string ids;
    const Graph list = navigationView().RelatedDown(top, "∋", "", "");
    for (const Graph& r : list.Out())
      ids += r.Node("_linkId").String() + " ";
    return ids;
  };
  const std::string links = linkIds();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(titles(), "comp a comp b");
    EXPECT_EQ(linkIds(), links);
  }
  ASSERT_TRUE(db_->Update(Record({{"id", compA.c_str()}, {"x1", "comp c"}})).ok());
  EXPECT_EQ(titles(), "comp b comp c");
  EXPECT_EQ(linkIds(), links);
  const std::string compD = AddItem("comp 0");
  AddLink(top, "∋", compD);
  EXPECT_EQ(titles(), "comp 0 comp b comp c");
  EXPECT_EQ(titles(), "comp 0 comp b comp c");
  // Another store on the same file saves: this one's readers see it.
  auto other = Open(file_);
  ASSERT_TRUE(other.ok()) << other.errorText();
  ASSERT_TRUE(other.value->Update(Record({{"id", compB.c_str()}, {"x1", "comp 1"}})).ok());
  EXPECT_EQ(titles(), "comp 0 comp 1 comp c");
  ASSERT_TRUE(other.value->Close().ok());
  EXPECT_EQ(Titles(navigationView().RelatedUp(compB, "∋", "", "x1")), "top");
}

TEST_F(NavigationTest, OneStatementForSeveralRelations) {
  auto conn = internal::Connection::Open(file_, false);
  ASSERT_TRUE(conn.ok()) << conn.errorText();
  internal::Navigator nav(*conn.value);
  using internal::Dir;
  ASSERT_EQ(Titles(nav.down(top, "*")), "act");
  const uint64_t before = internal::StatementsRun();
  // "*" is read already: its list keeps what it has.
  nav.prefetch(Dir::kDown, {"*", "→", "[", "∋"}, std::vector<std::string>{top, compA, act});
  EXPECT_EQ(internal::StatementsRun() - before, 1u);
  EXPECT_EQ(Titles(nav.down(top, "*")), "act");
  EXPECT_EQ(Titles(nav.events(top)), "a b c");
  EXPECT_EQ(Titles(nav.down(top, "∋")), "comp a comp b");
  EXPECT_EQ(nav.down(compA, "∋").size(), 0u);
  EXPECT_EQ(internal::StatementsRun() - before, 1u);  // all from the one statement
}

// Relations read together: the first read of any of them below a node reads them all, in
// one statement; other relations and the other direction are read as asked.
TEST_F(NavigationTest, RelationsReadTogether) {
  auto conn = internal::Connection::Open(file_, false);
  ASSERT_TRUE(conn.ok()) << conn.errorText();
  internal::Navigator nav(*conn.value);
  using internal::Dir;
  nav.readTogether(Dir::kDown, {"∋", "*", "["});
  ASSERT_EQ(nav.up(compA, "∋").size(), 1u);  // a reader opened
  uint64_t before = internal::StatementsRun();
  EXPECT_EQ(Titles(nav.down(top, "∋")), "comp a comp b");
  EXPECT_EQ(internal::StatementsRun() - before, 1u);
  EXPECT_EQ(Titles(nav.down(top, "*")), "act");
  EXPECT_EQ(Titles(nav.down(top, "[")), "c");
  EXPECT_EQ(internal::StatementsRun() - before, 1u);
  for (auto [dir, rel] : {std::pair{Dir::kDown, "→"}, std::pair{Dir::kUp, "*"}}) {
    SCOPED_TRACE(rel);
    before = internal::StatementsRun();
    nav.related(dir, top, rel);
    EXPECT_EQ(internal::StatementsRun() - before, 1u);
  }
}

TEST_F(NavigationTest, NavigationStatementsUseTheIndexes) {
  using internal::Dir;
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (Dir dir : {Dir::kDown, Dir::kUp})
    for (size_t rels : {0, 1, 3})
      for (bool byKind : {true, false})
        for (size_t ids : {1, 32}) {
          for (bool unsorted : {false, true}) {
            std::string sql = "explain query plan " +
                              internal::relatedStatement(dir, rels, byKind, "c1.x1", ids, unsorted);
            SCOPED_TRACE(sql);
            sqlite3_stmt* s = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
                << sqlite3_errmsg(c);
            std::string plan;
            while (sqlite3_step(s) == SQLITE_ROW)
              plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
            sqlite3_finalize(s);
            EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
            // Steps over links read the links' partial indexes; the others what the rest reads.
            const char* index = dir == Dir::kDown ? (rels > 0 ? "INDEX current_in_step (" : "INDEX current_in (")
                                                  : (rels > 0 ? "INDEX current_out_step (" : "INDEX current_out (");
            EXPECT_NE(plan.find(index), std::string::npos) << plan;
            EXPECT_EQ(plan.find("current_y"), std::string::npos) << plan;
            // The caller orders what the statement does not.
            if (unsorted && rels > 0) EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
            // The link and its neighbour are read from the indexes alone.
            if (rels > 0) {
              EXPECT_NE(plan.find(std::string("l USING COVERING ") + index), std::string::npos) << plan;
              EXPECT_NE(plan.find("c1 USING COVERING INDEX current_id "), std::string::npos) << plan;
            }
          }
        }
  // The step of the views, and its read of texts.
  auto planOf = [&](const std::string& sql) {
    std::string plan;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c, ("explain query plan " + sql).c_str(), -1, &s, nullptr), SQLITE_OK)
        << sqlite3_errmsg(c);
    while (sqlite3_step(s) == SQLITE_ROW)
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 3))) + "\n";
    sqlite3_finalize(s);
    return plan;
  };
  for (Dir dir : {Dir::kDown, Dir::kUp})
    for (size_t rels : {0, 1, 2})
      for (bool byKind : {true, false})
        for (const char* order : {"c1.x1", ""}) {
          const std::string sql = internal::stepStatement(dir, rels, byKind, order);
          SCOPED_TRACE(sql);
          const std::string plan = planOf(sql);
          EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
          EXPECT_EQ(plan.find("log"), std::string::npos) << plan;
          if (rels > 0) {
            const char* index = dir == Dir::kDown ? "l USING COVERING INDEX current_in_step ("
                                                  : "l USING COVERING INDEX current_out_step (";
            EXPECT_NE(plan.find(index), std::string::npos) << plan;
            EXPECT_NE(plan.find("c1 USING COVERING INDEX current_id "), std::string::npos) << plan;
          } else {
            EXPECT_NE(plan.find(dir == Dir::kDown ? "INDEX current_in (" : "INDEX current_out ("),
                      std::string::npos) << plan;
          }
        }
  // The links alone of a step whose nodes the reader keeps.
  for (Dir dir : {Dir::kDown, Dir::kUp})
    for (size_t rels : {1, 2}) {
      const std::string sql = internal::linkStatement(dir, rels);
      SCOPED_TRACE(sql);
      const std::string plan = planOf(sql);
      EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      EXPECT_NE(plan.find(dir == Dir::kDown ? "l USING COVERING INDEX current_in_step ("
                                            : "l USING COVERING INDEX current_out_step ("),
                std::string::npos) << plan;
    }
  const std::string texts = planOf("select uid, data from log where uid in (?1, ?2, ?3)");
  EXPECT_NE(texts.find("SEARCH log USING PRIMARY KEY (uid=?)"), std::string::npos) << texts;
  // The reads of a large prefetch: links from the steps' indexes, rows from current_id.
  for (Dir dir : {Dir::kDown, Dir::kUp})
    for (size_t rels : {1, 3}) {
      const std::string plan = planOf(internal::linksStatement(dir, rels, 32));
      SCOPED_TRACE(plan);
      EXPECT_EQ(plan.find("SCAN"), std::string::npos);
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos);
      EXPECT_NE(plan.find(dir == Dir::kDown ? "l USING COVERING INDEX current_in_step ("
                                            : "l USING COVERING INDEX current_out_step ("),
                std::string::npos);
    }
  const std::string rows = planOf(internal::rowsStatement(32));
  EXPECT_NE(rows.find("SEARCH current USING COVERING INDEX current_id (id=?)"), std::string::npos)
      << rows;
  EXPECT_EQ(planOf(internal::textsStatement(3)), texts);
  sqlite3_close(c);
}

TEST_F(NavigationTest, PublishedForTemplates) {
  const qarn::MethodTable& t = db_->methods();
  for (const char* name :
       {"RelatedDown", "RelatedUp",    "Components",  "Actions",    "Outcomes",
        "Instances",   "SidebarItems", "SidebarDocs", "Events",     "EventsUp",
        "Types",       "RecurseDown",  "AddTypes",    "GetTypes",   "IsInstanceOf",
        "Implements",  "ActionList",   "EventList",   "ItemStatus", "ItemOff"}) {
    SCOPED_TRACE(name);
    const qarn::Method* m = t.find(name);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->notFromDocuments);
  }
  EXPECT_FALSE(t.find("SetTypesFromCodes"));
  EXPECT_FALSE(t.find("newNode"));

  // As pages call them: db.RelatedDown(R.id,"⊃","","x1") and db.RecurseDown(R.id,"∋").
  std::vector<qarn::Value> args{qarn::Value(type), qarn::Value("⊃"), qarn::Value(""),
                                qarn::Value("x1")};
  auto got = qarn::CallMethod(*db_, *t.find("RelatedDown"), args);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Titles(Graph(*got.value.get<qarn::NodeRef>())), "top");
  std::vector<qarn::Value> tree{qarn::Value(top), qarn::Value("∋")};
  got = qarn::CallMethod(*db_, *t.find("RecurseDown"), tree);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Titles(Graph(*got.value.get<qarn::NodeRef>())), "comp a comp b");
}

// A prefetch of more ids than one statement takes reads links, rows and texts apart: each
// list and record as a step of its own node reads them, also for links to nodes without a
// row, a row without a uid and a uid without its revision.
// Both lists of a parent: the id of the record each entry names, then the records.
std::string parentLists(internal::Navigator& nav, const std::string& id) {
  std::string s;
  for (const char* rel : {"∋", "*"})
    for (size_t i = 0; i < nav.relatedCount(internal::Dir::kDown, id, rel); ++i)
      s += std::string(nav.relatedRecordId(internal::Dir::kDown, id, rel, i)) + ",";
  for (const char* rel : {"∋", "*"})
    for (const Graph& r : nav.down(id, rel)) s += (r ? r.Text() : "null") + "|";
  return s;
}

TEST_F(NavigationTest, LargePrefetchReadsAsSteps) {
  const std::vector<std::string> ids = AddParents();
  auto conn = internal::Connection::Open(file_, false);
  ASSERT_TRUE(conn.ok()) << conn.errorText();
  internal::Navigator all(*conn.value);
  all.prefetch(internal::Dir::kDown, {"∋", "*"}, ids);
  for (const std::string& id : ids) {
    internal::Navigator one(*conn.value);
    ASSERT_EQ(parentLists(all, id), parentLists(one, id)) << id;
  }
}

// Texts left for one read give the records a step gives, read before a record is handed out
// or whether an entry names one is asked, or when the walk ends.
TEST_F(NavigationTest, DeferredTextsGiveTheRecordsOfSteps) {
  const std::vector<std::string> ids = AddParents();
  auto conn = internal::Connection::Open(file_, false);
  ASSERT_TRUE(conn.ok()) << conn.errorText();
  for (bool askedFirst : {true, false}) {
    internal::Navigator all(*conn.value);
    all.deferTexts();
    all.prefetch(internal::Dir::kDown, {"∋", "*"}, ids);
    if (!askedFirst) all.readDeferredTexts();
    for (const std::string& id : ids) {
      internal::Navigator one(*conn.value);
      ASSERT_EQ(parentLists(all, id), parentLists(one, id)) << id << " " << askedFirst;
    }
  }
}

}  // namespace
}  // namespace divore2
