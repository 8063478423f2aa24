#include <gtest/gtest.h>

#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Titles;

// "title: element=status ..." per entry, a status-less element without "=".
std::string Show(const Graph& result, const char* list) {
  std::string s;
  for (const Graph& entry : result.Out()) {
    if (!s.empty()) s += " | ";
    s += entry.Node("x1").String() + ":";
    for (const Graph& e : entry.Node(list).Out()) {
      s += " " + e.Node("x1").String();
      if (Graph st = e.Node("_status")) s += "=" + st.String();
    }
  }
  return s;
}

// A type "pump type" with two actions, an outcome and two components with an action each;
// the item "pump" instantiates it, has a done instance of the first action, one action of
// its own that does not apply, and a component "pump seal" instantiating "seal type".
class ChecklistTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::StoreTest::SetUp();
    type = AddItem("pump type");
    typeCheck = AddItem("a check", "a");
    AddLink(type, "*", typeCheck);
    AddLink(type, "*", AddItem("b test", "a"));
    AddLink(type, "⇒", AddItem("report"));
    sealType = AddItem("seal type");
    AddLink(type, "∋", sealType);
    AddLink(sealType, "*", AddItem("c seal check", "a"));
    gasketType = AddItem("x gasket type");
    AddLink(type, "∋", gasketType);
    AddLink(gasketType, "*", AddItem("g gasket check", "a"));

    item = AddItem("pump");
    AddLink(type, "⊃", item);
    std::string done = AddItem("a check done", "a", {"done"});
    AddLink(item, "*", done);
    AddLink(typeCheck, "⊃", done);
    AddLink(item, "*", AddItem("own action", "a", {"not_applicable"}));
    seal = AddItem("pump seal");
    AddLink(item, "∋", seal);
    AddLink(sealType, "⊃", seal);
  }
  std::string type, typeCheck, sealType, gasketType, item, seal;
};

TEST_F(ChecklistTest, ActionsAgainstTheType) {
  const std::string want =
      "pump: a check done=done own action=na b test=missing"
      " | pump seal: c seal check=missing"
      " | x gasket type [T]: g gasket check=na?";
  Graph all = ChecklistView(*db_).ChecklistAll(item, "a");
  EXPECT_TRUE(all.This().isNone());
  EXPECT_EQ(Show(all, "ACTIONS"), want);
  EXPECT_EQ(Show(ChecklistView(*db_).Checklist(item, type, "a"), "ACTIONS"), want);

  // Entries are the node records; the type entry without implementer carries "na?".
  EXPECT_EQ(all.GetAt(0).ThisString(), item);
  Graph gasket = all.GetAt(2);
  EXPECT_EQ(gasket.ThisString(), gasketType);
  EXPECT_EQ(gasket.Node("_status").String(), "na?");
  EXPECT_FALSE(all.GetAt(0).Node("OUTCOMES"));
  // A missing element is the type's own action, found under the type.
  Graph missing = all.GetAt(0).Node("ACTIONS").GetAt(2);
  EXPECT_EQ(missing.Node("_upperId").String(), type);
  EXPECT_EQ(missing.Node("_upperX1").String(), "pump type");
}

TEST_F(ChecklistTest, ExpectedElementsAreTheTypesOwnNodes) {
  // Two components implement the same type component: both list its action as missing,
  // and it is one node, the type's.
  std::string seal2 = AddItem("pump seal 2");
  AddLink(item, "∋", seal2);
  AddLink(sealType, "⊃", seal2);
  Graph all = ChecklistView(*db_).ChecklistAll(item, "a");
  ASSERT_EQ(Show(all, "ACTIONS"),
            "pump: a check done=done own action=na b test=missing"
            " | pump seal: c seal check=missing | pump seal 2: c seal check=missing"
            " | x gasket type [T]: g gasket check=na?");
  Graph a = all.GetAt(1).Node("ACTIONS").GetAt(0);
  EXPECT_TRUE(a.same(all.GetAt(2).Node("ACTIONS").GetAt(0)));
  EXPECT_EQ(a.Node("_upperId").String(), sealType);
  // Each call builds its own result.
  EXPECT_FALSE(a.same(ChecklistView(*db_).ChecklistAll(item, "a").GetAt(1).Node("ACTIONS").GetAt(0)));
}

TEST_F(ChecklistTest, OutcomesForEveryOtherClass) {
  for (const char* cls : {"q", "", "x"}) {
    SCOPED_TRACE(cls);
    Graph all = ChecklistView(*db_).ChecklistAll(item, cls);
    EXPECT_EQ(Show(all, "OUTCOMES"), "pump: report=missing | pump seal: | x gasket type [T]:");
    EXPECT_FALSE(all.GetAt(0).Node("ACTIONS"));
    EXPECT_EQ(all.GetAt(0).Node("OUTCOMES").GetAt(0).Node("_upperItem").String(), type);
  }
}

TEST_F(ChecklistTest, ItemWithoutTypes) {
  std::string lone = AddItem("lone");
  AddLink(lone, "*", AddItem("its action", "a", {"done"}));
  std::string part = AddItem("its part");
  AddLink(lone, "∋", part);
  AddLink(part, "*", AddItem("part action", "a"));
  Graph all = ChecklistView(*db_).ChecklistAll(lone, "a");
  EXPECT_EQ(Show(all, "ACTIONS"), "lone: its action | its part: part action");
  EXPECT_EQ(ChecklistView(*db_).ChecklistAll("", "a").Len(), 0);
  EXPECT_EQ(ChecklistView(*db_).ChecklistAll("nope", "a").Len(), 0);
}

TEST_F(ChecklistTest, TypeChainsAndReplacement) {
  // The type's own type expects one more action; an action of the type that instantiates
  // it replaces it.
  std::string generic = AddItem("generic");
  AddLink(generic, "⊃", type);
  std::string genericCheck = AddItem("d generic check", "a");
  AddLink(generic, "*", genericCheck);
  const std::string rest =
      " | pump seal: c seal check=missing | x gasket type [T]: g gasket check=na?";
  EXPECT_EQ(Show(ChecklistView(*db_).Checklist(item, type, "a"), "ACTIONS"),
            "pump: a check done=done own action=na b test=missing d generic check=missing" + rest);
  AddLink(genericCheck, "⊃", typeCheck);
  EXPECT_EQ(Show(ChecklistView(*db_).Checklist(item, type, "a"), "ACTIONS"),
            "pump: a check done=done own action=na b test=missing" + rest);
}

TEST_F(ChecklistTest, MissingStaysMissingUnderASecondType) {
  std::string second = AddItem("second type");
  AddLink(second, "*", AddItem("z extra", "a"));
  std::string bare = AddItem("bare");
  AddLink(type, "⊃", bare);
  AddLink(second, "⊃", bare);
  EXPECT_EQ(Show(ChecklistView(*db_).ChecklistAll(bare, "a"), "ACTIONS"),
            "bare: a check=missing b test=missing z extra=missing"
            " | seal type [T]: c seal check=na? | x gasket type [T]: g gasket check=na?");
}

TEST_F(ChecklistTest, CyclesEnd) {
  AddLink(seal, "∋", item);  // a component that contains its ancestor
  AddLink(item, "⊃", type);  // types in a ring
  AddLink(type, "⊃", type);
  std::string e1 = AddItem("e1", "e");
  std::string e2 = AddItem("e2", "e");
  AddLink(item, "[", e1);
  AddLink(e1, "→", e2);
  AddLink(e2, "→", e1);  // effects that lead back
  AddLink(e2, "*", AddItem("e action", "a"));
  Graph all = ChecklistView(*db_).ChecklistAll(item, "a");
  EXPECT_EQ(Titles(all), "pump pump seal x gasket type [T]");
  EXPECT_NE(Show(all, "ACTIONS").find("e action"), std::string::npos);
  EXPECT_EQ(ChecklistView(*db_).ChecklistAll(item, "q").Len(), 3);
}

// The statements of a checklist grow with the depth of what it walks, not with the number
// of nodes: a product of the pump type with n components, each with an event whose action
// has an outcome and a component, and an effect with an action.
TEST_F(ChecklistTest, StatementsDoNotGrowWithTheSubtree) {
  auto statements = [&](int n, const char* cls) {
    std::string top = AddItem("product " + std::to_string(n));
    AddLink(type, "⊃", top);
    for (int i = 0; i < n; ++i) {
      std::string part = AddItem("part " + std::to_string(i));
      AddLink(top, "∋", part);
      AddLink(sealType, "⊃", part);
      std::string event = AddItem("event", "e"), effect = AddItem("effect", "e");
      AddLink(part, "[", event);
      AddLink(event, "→", effect);
      std::string action = AddItem("action", "a");
      AddLink(event, "*", action);
      AddLink(action, "⇒", AddItem("outcome"));
      AddLink(action, "∋", AddItem("tool"));
      AddLink(effect, "*", AddItem("effect action", "a"));
    }
    Graph warm = ChecklistView(*db_).ChecklistAll(top, cls);  // a reader opened
    const uint64_t before = internal::StatementsRun();
    Graph all = ChecklistView(*db_).ChecklistAll(top, cls);
    EXPECT_EQ(all.Len(), n + 2);  // and the gasket type's entry
    return internal::StatementsRun() - before;
  };
  for (const char* cls : {"a", "q"}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(statements(4, cls), statements(100, cls));
  }
}

}  // namespace
}  // namespace divore2
