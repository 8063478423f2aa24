#include <gtest/gtest.h>

#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"
#include "vantor/risk/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Titles;

// "title@indent" per entry.
std::string Entries(const Graph& fa) {
  std::string s;
  for (const Graph& e : fa.Out()) {
    if (!s.empty()) s += " ";
    s += e.Node("x1").String() + "@" + qarn::_string(e.Node("_indent").Interface());
  }
  return s;
}

std::string Tags(const Graph& record) {
  std::string s;
  for (const Graph& t : record.Node("tags").Out()) s += (s.empty() ? "" : ",") + t.ThisString();
  return s;
}

// "title{tags}" per action, with "<type title" for an action that implements one.
std::string ActionsOf(const Graph& owner) {
  std::string s;
  for (const Graph& a : owner.Node("ACTIONS").Out()) {
    if (!s.empty()) s += " ";
    s += a.Node("x1").String() + "{" + Tags(a) + "}";
    if (Graph impl = a.Node("_implementsX1")) s += "<" + impl.String();
  }
  return s;
}

// "title/label/indent" per event of an entry.
std::string EventsOf(const Graph& entry) {
  std::string s;
  for (const Graph& e : entry.Node("EVENTS").Out()) {
    if (!s.empty()) s += " ";
    s += e.Node("x1").String() + "/" + e.Node("_label").String() + "/" +
         qarn::_string(e.Node("_indent").Interface());
  }
  return s;
}

class WorksheetTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    item = AddItem("pump");
  }
  // An event below `upper` by `rel` ("[" or "→").
  std::string Event(const std::string& upper, const char* rel, const std::string& title) {
    std::string e = AddItem(title, "e");
    AddLink(upper, rel, e);
    return e;
  }
  std::string item;
};

TEST_F(WorksheetTest, ItemsOfTheComponentTree) {
  std::string seal = AddItem("seal"), motor = AddItem("motor"), ring = AddItem("ring");
  AddLink(item, "∋", seal);
  AddLink(item, "∋", motor);
  AddLink(seal, "∋", ring);
  AddAction(item, "check");
  Graph fa = WorksheetView(*db_).ItemFA(item);
  EXPECT_EQ(fa.ThisString(), "_FA");
  EXPECT_EQ(Entries(fa), "pump@0 motor@1 seal@1 ring@2");
  Graph top = fa.GetAt(0);
  EXPECT_EQ(top.ThisString(), item);
  EXPECT_EQ(top.Node("_indent").GetAt(0).This().kind(), qarn::Kind::Int64);
  EXPECT_FALSE(top.Node("_linkId"));  // entries are the records read by id
  EXPECT_TRUE(top.Node("EVENTS"));
  Graph check = top.Node("ACTIONS").GetAt(0);
  EXPECT_EQ(check.Node("_upperId").String(), item);
  EXPECT_EQ(check.Node("_upperX1").String(), "pump");
  EXPECT_TRUE(check.Node("_types"));

  // The item alone: its title marks it, components are left out.
  Graph one = WorksheetView(*db_).ItemFA1(item);
  EXPECT_EQ(Entries(one), "pump [T]@0");
  EXPECT_FALSE(one.GetAt(0).Node("_instance"));

  for (const char* id : {"", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(WorksheetView(*db_).ItemFA(id).Len(), 0);
    EXPECT_EQ(WorksheetView(*db_).ItemFA(id).ThisString(), "_FA");
    EXPECT_EQ(WorksheetView(*db_).ItemFA1(id).Len(), 0);
  }
}

TEST_F(WorksheetTest, EventsThenTheirEffectsThenTheirCauses) {
  std::string e1 = Event(item, "[", "e1"), e2 = Event(item, "[", "e2");
  std::string f = Event(e1, "→", "f");
  AddLink(e2, "→", f);  // f is reached twice
  std::string c = AddItem("c", "e");
  AddLink(c, "→", f);
  AddAction(f, "fix f");

  Graph entry = WorksheetView(*db_).ItemFA(item).GetAt(0);
  // f's causes by title: c, then e1 (listed), then e2, listed there before its own turn.
  EXPECT_EQ(EventsOf(entry), "e1//1 f/_effect/2 c/_cause/3 e2/_cause/3");
  struct Case {
    int at;
    std::string name, upper;
  } cases[] = {{.at = 0, .name = e1, .upper = item}, {1, f, e1}, {2, c, f}, {3, e2, f}};
  Graph events = entry.Node("EVENTS");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.at);
    Graph e = events.GetAt(k.at);
    EXPECT_EQ(e.ThisString(), k.name);
    EXPECT_EQ(e.Node("_upperId").String(), k.upper);
    EXPECT_EQ(e.Node("_indent").GetAt(0).This().kind(), qarn::Kind::Int64);
    EXPECT_TRUE(e.Node("_types"));
  }
  EXPECT_EQ(ActionsOf(events.GetAt(1)), "fix f{}");
  EXPECT_FALSE(events.GetAt(0).Node("_risk"));  // no risk context
}

// A type "pump type" of the item with one event that the item implements and one that it
// does not, each with actions in several states.
class TypeMergeTest : public WorksheetTest {
 protected:
  void SetUp() override {
    WorksheetTest::SetUp();
    type = AddItem("pump type");
    AddLink(type, "⊃", item);
    leakT = Event(type, "[", "leak");
    seal = AddAction(leakT, "a seal", {"done"});
    AddAction(leakT, "b inspect", {"x"});
    AddAction(leakT, "c test", {"done"});
    AddAction(leakT, "d note");
    heatT = Event(type, "[", "overheat");
    cool = AddAction(heatT, "cool", {"done"});
    AddAction(heatT, "monitor");

    // The item's own leak implements the type's, with an instance of its first action.
    std::string leak = Event(item, "[", "pump leak");
    AddLink(leakT, "⊃", leak);
    std::string mySeal = AddAction(leak, "my seal", {"open"});
    AddLink(seal, "⊃", mySeal);
    // An action of the item itself implements the type's "cool".
    myCool = AddAction(item, "my cool", {"open"});
    AddLink(cool, "⊃", myCool);
  }
  std::string type, leakT, seal, heatT, cool, myCool;
};

TEST_F(TypeMergeTest, TypeEventsAndActionsJoinTheItem) {
  Graph fa = WorksheetView(*db_).ItemFA(item);
  EXPECT_EQ(Entries(fa), "pump@0");  // the type entry is not listed
  Graph entry = fa.GetAt(0);
  EXPECT_EQ(entry.Node("_mergedInto").String(), "");
  EXPECT_EQ(EventsOf(entry), "pump leak//1 overheat//1");
  Graph events = entry.Node("EVENTS");
  // Type actions the item's event lacks are "missing", never "done"; one without tags
  // gets none.
  EXPECT_EQ(ActionsOf(events.GetAt(0)),
            "my seal{open} b inspect{x,missing} c test{missing} d note{}");
  // A type event the item lacks: its actions "missing", or replaced by the item's action
  // that implements them.
  Graph heat = events.GetAt(1);
  EXPECT_EQ(heat.ThisString(), heatT);
  EXPECT_EQ(heat.Node("_upperId").String(), type);
  EXPECT_EQ(ActionsOf(heat), "my cool{open}<cool monitor{missing}");
  Graph replaced = heat.Node("ACTIONS").GetAt(0);
  EXPECT_EQ(replaced.Node("id").String(), myCool);
  EXPECT_EQ(replaced.Node("_implementsId").String(), cool);
  EXPECT_EQ(replaced.Node("_upperId").String(), item);
  // Replaced by a copy: the item's own action is unchanged.
  EXPECT_FALSE(entry.Node("ACTIONS").GetAt(0).Node("_implementsId"));

  // The item alone takes over its types just the same.
  EXPECT_EQ(EventsOf(WorksheetView(*db_).ItemFA1(item).GetAt(0)), "pump leak//1 overheat//1");
}

TEST_F(TypeMergeTest, TypeChains) {
  // The type's own type adds its events through the type; each is marked once.
  std::string generic = AddItem("generic");
  AddLink(generic, "⊃", type);
  std::string burst = Event(generic, "[", "burst");
  AddAction(burst, "relief", {"done"});
  Graph entry = WorksheetView(*db_).ItemFA(item).GetAt(0);
  EXPECT_EQ(EventsOf(entry), "pump leak//1 overheat//1 burst//1");
  EXPECT_EQ(ActionsOf(entry.Node("EVENTS").GetAt(2)), "relief{missing}");
  EXPECT_EQ(Entries(WorksheetView(*db_).ItemFA(item)), "pump@0");
}

TEST_F(TypeMergeTest, TypeThatIsAlsoAComponentKeepsItsOwnEvents) {
  AddLink(item, "∋", type);
  Graph fa = WorksheetView(*db_).ItemFA(item);
  ASSERT_EQ(Entries(fa), "pump@0 pump type@1");
  Graph asComponent = fa.GetAt(1);
  EXPECT_EQ(asComponent.Node("_mergedInto").String(), item);
  EXPECT_FALSE(asComponent.Node("_instance"));
  EXPECT_EQ(EventsOf(asComponent), "leak//1 overheat//1");
  EXPECT_EQ(ActionsOf(asComponent.Node("EVENTS").GetAt(1)), "cool{done} monitor{}");
  EXPECT_EQ(ActionsOf(fa.GetAt(0).Node("EVENTS").GetAt(1)), "my cool{open}<cool monitor{missing}");
}

TEST_F(TypeMergeTest, InstancesOfOneTypeEachGetTheirOwnCopies) {
  std::string top = AddItem("assembly");
  AddLink(top, "∋", item);
  std::string other = AddItem("spare pump");
  AddLink(top, "∋", other);
  AddLink(type, "⊃", other);
  Graph fa = WorksheetView(*db_).ItemFA(top);
  ASSERT_EQ(Entries(fa), "assembly@0 pump@1 spare pump@1");
  Graph mine = fa.GetAt(1).Node("EVENTS").GetAt(1), spare = fa.GetAt(2).Node("EVENTS");
  EXPECT_EQ(ActionsOf(mine), "my cool{open}<cool monitor{missing}");
  EXPECT_EQ(EventsOf(fa.GetAt(2)), "leak//1 overheat//1");
  EXPECT_EQ(ActionsOf(spare.GetAt(0)),
            "a seal{missing} b inspect{x,missing} c test{missing} d note{missing}");
  EXPECT_EQ(ActionsOf(spare.GetAt(1)), "cool{missing} monitor{missing}");
  EXPECT_FALSE(mine.same(spare.GetAt(1)));
}

TEST_F(TypeMergeTest, TypeListsShareTheTypeRecordEachWithItsLink) {
  std::string top = AddItem("assembly");
  AddLink(top, "∋", item);
  std::string other = AddItem("spare pump");
  AddLink(top, "∋", other);
  std::string spareLeak = Event(other, "[", "spare leak");
  std::string link = AddLink(leakT, "⊃", spareLeak);
  Graph fa = WorksheetView(*db_).ItemFA(top);
  ASSERT_EQ(Entries(fa), "assembly@0 pump@1 spare pump@1");
  ASSERT_EQ(EventsOf(fa.GetAt(2)), "spare leak//1");
  Graph mine = fa.GetAt(1).Node("EVENTS").GetAt(0).Node("_types");
  Graph spare = fa.GetAt(2).Node("EVENTS").GetAt(0).Node("_types");
  ASSERT_EQ(mine.Len(), 1);
  ASSERT_EQ(spare.Len(), 1);
  Graph a = mine.GetAt(0), b = spare.GetAt(0);
  EXPECT_FALSE(a.same(b));
  EXPECT_EQ(a.ThisString(), leakT);
  EXPECT_EQ(b.ThisString(), leakT);
  EXPECT_EQ(a.Node("x1").String(), "leak");
  EXPECT_TRUE(a.Node("x1").same(b.Node("x1")));
  EXPECT_EQ(b.Node("_linkId").String(), link);
  EXPECT_NE(a.Node("_linkId").String(), link);
}

TEST_F(TypeMergeTest, RemainingRisk) {
  ASSERT_TRUE(
      db_->Update(testing::Record({{"id", heatT.c_str()}, {"severity", "2/10"}, {"prob", "P2"}})).ok());
  ASSERT_TRUE(
      db_->Update(testing::Record({{"id", myCool.c_str()}, {"prob", "P1"}, {"tags", "done"}})).ok());
  vantor::risk::SetCtx(vantor::risk::testing::Build(vantor::risk::testing::kEventScale));
  Graph fa = WorksheetView(*db_).ItemFA(item);
  vantor::risk::SetCtx(nullptr);
  Graph heat = fa.GetAt(0).Node("EVENTS").GetAt(1);
  ASSERT_EQ(heat.Node("x1").String(), "overheat");
  Graph r = heat.Node("_risk");
  EXPECT_NEAR(r.Node("R").Interface().floating(), ((-2.0 + 9) / 9 + 0.8) / 2, 1e-12);
  EXPECT_EQ(r.Node("Rl").String(), "top");
  // The done action that implements "cool" lowers the event's risk to its own.
  EXPECT_NEAR(r.Node("Rg").Interface().floating(), 0.4, 1e-12);
  EXPECT_EQ(r.Node("Rgi").Int64(), 2);
  EXPECT_EQ(r.Node("infog").String(),
            "0.400 <img class='icon-sm' src='/static/icons/risk/2.svg'> mid");
  // An event without inputs gets its annotation, and no remaining risk.
  Graph leak = fa.GetAt(0).Node("EVENTS").GetAt(0);
  EXPECT_TRUE(leak.Node("_risk"));
  EXPECT_FALSE(leak.Node("_risk").Node("Rg"));
}

TEST_F(WorksheetTest, DisplayFieldsOfEqualValueAreOneNode) {
  std::string leak = Event(item, "[", "leak");
  Event(item, "[", "overheat");
  AddAction(leak, "seal");
  AddAction(leak, "test");
  Graph events = WorksheetView(*db_).ItemFA(item).GetAt(0).Node("EVENTS");
  ASSERT_EQ(EventsOf(WorksheetView(*db_).ItemFA(item).GetAt(0)), "leak//1 overheat//1");
  EXPECT_TRUE(events.GetAt(0).Node("_indent").same(events.GetAt(1).Node("_indent")));
  EXPECT_TRUE(events.GetAt(0).Node("_label").same(events.GetAt(1).Node("_label")));
  Graph actions = events.GetAt(0).Node("ACTIONS");
  ASSERT_EQ(ActionsOf(events.GetAt(0)), "seal{} test{}");
  EXPECT_TRUE(actions.GetAt(0).Node("_upperX1").same(actions.GetAt(1).Node("_upperX1")));
  EXPECT_EQ(actions.GetAt(1).Node("_upperX1").String(), "leak");
  EXPECT_EQ(actions.GetAt(1).Node("_upperId").String(), leak);
}

// A part used in two assemblies is one entry; an event of two parts is listed under each,
// as a node of its own (what one entry gets marked does not show in the other), also when
// its record was read once for both; a link to a node without a record lists nothing.
TEST_F(WorksheetTest, SharedPartsOnceSharedEventsUnderEachPart) {
  std::string motor = AddItem("motor"), seal = AddItem("seal"), ring = AddItem("ring");
  AddLink(item, "∋", motor);
  AddLink(item, "∋", seal);
  AddLink(motor, "∋", ring);
  AddLink(seal, "∋", ring);
  std::string leak = Event(ring, "[", "leak");
  AddLink(motor, "[", leak);
  AddAction(leak, "tighten", {"open"});
  AddLink(seal, "[", "gone");
  Graph fa = WorksheetView(*db_).ItemFA(item);
  ASSERT_EQ(Entries(fa), "pump@0 motor@1 ring@2 seal@1");
  Graph motorLeak = fa.GetAt(1).Node("EVENTS").GetAt(0), ringLeak = fa.GetAt(2).Node("EVENTS").GetAt(0);
  EXPECT_EQ(EventsOf(fa.GetAt(1)), "leak//1");
  EXPECT_EQ(EventsOf(fa.GetAt(2)), "leak//1");
  EXPECT_EQ(EventsOf(fa.GetAt(3)), "");
  EXPECT_FALSE(motorLeak.same(ringLeak));
  EXPECT_EQ(motorLeak.Node("_upperId").String(), motor);
  EXPECT_EQ(ringLeak.Node("_upperId").String(), ring);
  ASSERT_EQ(ActionsOf(motorLeak), "tighten{open}");
  ASSERT_EQ(ActionsOf(ringLeak), "tighten{open}");
  Graph motorTags = motorLeak.Node("ACTIONS").GetAt(0).Node("tags");
  EXPECT_FALSE(motorTags.same(ringLeak.Node("ACTIONS").GetAt(0).Node("tags")));
  motorTags.Add("done");
  EXPECT_EQ(ActionsOf(ringLeak), "tighten{open}");
}

TEST_F(WorksheetTest, CyclesEnd) {
  std::string part = AddItem("part"), type = AddItem("type");
  AddLink(item, "∋", part);
  AddLink(part, "∋", item);  // a component that contains its ancestor
  AddLink(part, "∋", part);
  AddLink(type, "⊃", item);  // types in a ring
  AddLink(item, "⊃", type);
  AddLink(type, "⊃", type);
  std::string e1 = Event(item, "[", "e1"), e2 = Event(e1, "→", "e2");
  AddLink(e2, "→", e1);  // effects that lead back
  AddLink(e1, "→", e1);
  Event(type, "[", "type event");
  for (bool alone : {false, true}) {
    SCOPED_TRACE(alone);
    Graph fa = alone ? WorksheetView(*db_).ItemFA1(item) : WorksheetView(*db_).ItemFA(item);
    EXPECT_EQ(Entries(fa), alone ? "pump [T]@0" : "pump@0 part@1");
    // The item, merged into its own type, hands that type's events to nobody.
    EXPECT_EQ(EventsOf(fa.GetAt(0)), "e1//1 e2/_effect/2");
  }
}

TEST_F(WorksheetTest, PublishedForTemplates) {
  Event(item, "[", "leak");
  const qarn::MethodTable& t = db_->methods();
  for (const char* name : {"ItemFA", "ItemFA1"}) {
    SCOPED_TRACE(name);
    const qarn::Method* m = t.find(name);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->notFromDocuments);
    std::vector<qarn::Value> args{qarn::Value(item)};
    auto got = qarn::CallMethod(*db_, *m, args);
    ASSERT_TRUE(got.ok());
    Graph fa(*got.value.get<qarn::NodeRef>());
    EXPECT_EQ(Titles(fa.GetAt(0).Node("EVENTS")), "leak");
  }
}

}  // namespace
}  // namespace divore2
