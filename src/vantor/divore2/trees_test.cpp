#include <gtest/gtest.h>

#include "qarn/work_budget.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/graphs/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Occurrences;
using testing::Titles;
using vantor::graphs::testing::ExpectGolden;
using vantor::graphs::testing::XMLError;

// The texts of the drawing's <text> elements in drawing order, blank-separated (labels,
// notes and the "x" of links switched off).
std::string Labels(const std::string& svg) {
  std::string s;
  for (size_t end = svg.find("</text>"); end != std::string::npos;
       end = svg.find("</text>", end + 1)) {
    size_t start = svg.rfind('>', end) + 1;
    if (!s.empty()) s += "|";
    s += svg.substr(start, end - start);
  }
  return s;
}

// Nodes are saved with fixed ids, so that drawings can be compared with golden files.
class TreeTest : public testing::StoreTest {};

TEST_F(TreeTest, ComponentTree) {
  AddItemAs("pump", "Pump", "m");
  struct Part {
    const char* id;
    const char* title;
    const char* kind;
  } parts[] = {{.id = "doc", .title = "a manual", .kind = "i"},
               {"act", "b check", "a"},
               {"ev", "c leak", "e"},
               {"motor", "d motor", "m"},
               {"shaft", "e shaft", "m"}};
  for (const Part& p : parts) {
    AddItemAs(p.id, p.title, p.kind);
    AddLink("pump", "∋", p.id);
  }
  AddItemAs("rotor", "rotor", "m", {"spare class"});
  AddLink("motor", "∋", "rotor");
  AddLink("pump", "∋", "motor");  // linked twice under one parent: drawn once

  struct Case {
    int depth;
    const char* labels;
  } cases[] = {
      {.depth = 1, .labels = "Pump"},
      {2, "Pump|d motor|e shaft|b check|a manual"},
      {3, "Pump|d motor|rotor|e shaft|b check|a manual"},
      {0, "Pump|d motor|rotor|e shaft|b check|a manual"},
      {-1, "Pump|d motor|rotor|e shaft|b check|a manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string svg = TreeView(*db_).CTree("pump", true, c.depth);
    EXPECT_EQ(Labels(svg), c.labels);  // objects, then actions, then documents; no events
    EXPECT_EQ(XMLError(svg), "");
  }
  // The class is drawn hollow; nothing is marked as a type or failure.
  std::string svg = TreeView(*db_).CTree("pump", true, 0);
  EXPECT_EQ(Occurrences(svg, "fill='white' stroke-width='2' stroke='#6944EB'"), 1u);
  EXPECT_EQ(Occurrences(svg, "<a href='/item/"), 6u);
  ExpectGolden("component_tree.svg", TreeView(*db_).CTree("pump", false, 0), "src/vantor/divore2");
}

// Pump (type Motor) with the event "leak" (instances as notes, causes one switched off),
// a component and an action.
class FaultTreeTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    AddItemAs("pump", "Pump", "m");
    AddItemAs("motor", "Motor", "m");
    AddLink("motor", "⊃", "pump");
    AddItemAs("leak", "leak", "e");
    AddLink("pump", "[", "leak");
    AddItemAs("wear", "wear", "e");
    AddItemAs("crack", "crack", "e", {"off"});
    AddLink("wear", "→", "leak");
    AddLink("crack", "→", "leak");
    AddItemAs("drip", "drip", "e");
    AddLink("leak", "⊃", "drip");  // drip is an instance of leak
    AddItemAs("seal", "seal", "m");
    AddLink("pump", "∋", "seal");
    AddItemAs("check", "check <pressure> & log", "a");
    AddLink("pump", "*", "check");
    // Motor's own event, which the pump's leak implements.
    AddItemAs("motorLeak", "motor leak", "e");
    AddLink("motor", "[", "motorLeak");
    AddLink("motorLeak", "⊃", "leak");
    AddItemAs("overheat", "overheat", "e");
    AddLink("motor", "[", "overheat");
  }
};

TEST_F(FaultTreeTest, FailureTree) {
  std::string svg = TreeView(*db_).FTree("pump", "ignored", true, 0);
  // Events first with their causes and notes, components, types, actions.
  EXPECT_EQ(Labels(svg),
            "Pump nok*|leak|drip|crack|x|wear|seal nok*|Motor [T] nok*|motor leak|leak|overheat|"
            "check &lt;pressure&gt; &amp; log nok*");
  EXPECT_EQ(Occurrences(svg, "fill='#ff8080'"), 1u);  // crack is switched off
  // A note links to the event itself.
  EXPECT_NE(svg.find("<a href='/item/leak'><text nofill='#6589ab' font-size='10'"),
            std::string::npos);
  EXPECT_NE(svg.find("marker-end='url(#arrow)'"), std::string::npos);
  EXPECT_EQ(TreeView(*db_).FT("pump"), TreeView(*db_).FTree("pump", "", true, -1));
  EXPECT_EQ(Labels(TreeView(*db_).FTree("pump", "", true, 2)),
            "Pump nok*|leak|drip|seal nok*|Motor [T] nok*|check &lt;pressure&gt; &amp; log nok*");
  ExpectGolden("failure_tree.svg", TreeView(*db_).FTree("pump", "", false, 0), "src/vantor/divore2");
}

TEST_F(FaultTreeTest, ItemFaultTree) {
  // The type's event that the pump's leak implements is not drawn again.
  EXPECT_EQ(Titles(TreeView(*db_).EventsOverlay("pump")), "leak overheat");
  EXPECT_EQ(TreeView(*db_).EventsOverlay("pump").This().kind(), qarn::Kind::None);
  EXPECT_EQ(Titles(TreeView(*db_).EventsOverlay("motor")), "motor leak overheat");
  EXPECT_EQ(TreeView(*db_).EventsOverlay("").Len(), 0);
  std::string svg = TreeView(*db_).ItemFTree("pump", "", true, 0);
  EXPECT_EQ(Labels(svg), "Pump nok*|leak|crack|wear|overheat|seal nok*");
  EXPECT_EQ(Occurrences(svg, "#ff8080"), 0u);  // nothing switched off
  EXPECT_EQ(TreeView(*db_).ItemFT("pump"), TreeView(*db_).ItemFTree("pump", "", true, -1));
  ExpectGolden("item_fault_tree.svg", TreeView(*db_).ItemFTree("pump", "", false, 0), "src/vantor/divore2");
}

// A page that draws a whole subtree's fault tree holds its units of the work budget until the
// page ends, as worksheets do: a burst of them must not hold every drawing at once.
TEST_F(FaultTreeTest, ItemFaultTreeOfASubtreeTakesWorkUnits) {
  int ended = 0;
  qarn::SetWorkDone([&] { ++ended; });
  struct Case {
    int depth;
    bool units;
  } cases[] = {{0, true}, {-1, true}, {3, true}, {1, false}};
  for (const Case& c : cases) {
    ended = 0;
    {
      qarn::WorkScope page;
      EXPECT_FALSE(TreeView(*db_).ItemFTree("pump", "", true, c.depth).empty());
    }
    EXPECT_EQ(ended, c.units ? 1 : 0) << "depth " << c.depth;
  }
  qarn::SetWorkDone(nullptr);
}

TEST_F(FaultTreeTest, MissingItemAndSharedNodes) {
  for (const char* id : {"nope", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Labels(TreeView(*db_).FT(id)), " nok*");
    EXPECT_EQ(Labels(TreeView(*db_).ItemFT(id)), " nok*");
    EXPECT_EQ(Labels(TreeView(*db_).CTree(id, true, 0)), "");
    EXPECT_EQ(Occurrences(TreeView(*db_).CTree(id, true, 0), "<circle"), 1u);
  }
  // One cause under two events is drawn under each.
  AddItemAs("burst", "burst", "e");
  AddLink("pump", "[", "burst");
  AddLink("wear", "→", "burst");
  EXPECT_EQ(Labels(TreeView(*db_).ItemFT("pump")), "Pump nok*|burst|wear|leak|crack|wear|overheat|seal nok*");
}

TEST_F(FaultTreeTest, CyclesEnd) {
  AddLink("leak", "→", "wear");   // two events that cause each other
  AddLink("seal", "∋", "pump");   // a component that contains its ancestor
  AddLink("pump", "⊃", "motor");  // types in a ring
  AddLink("check", "*", "check");
  // A node met again on its own path is drawn, not followed.
  EXPECT_EQ(Labels(TreeView(*db_).ItemFT("pump")),
            "Pump nok*|leak|crack|wear|leak|overheat|seal nok*|Pump nok*");
  EXPECT_EQ(Labels(TreeView(*db_).CTree("pump", true, 0)), "Pump|seal|Pump");
  std::string ft = TreeView(*db_).FT("pump");
  EXPECT_EQ(XMLError(ft), "");
  EXPECT_NE(Labels(ft).find("Motor [T] nok*|motor leak|leak|overheat|Pump [T] nok*|"),
            std::string::npos);
}

TEST_F(FaultTreeTest, PublishedForTemplates) {
  const qarn::MethodTable& t = db_->methods();
  struct Case {
    const char* name;
    std::vector<qarn::Value> args;
  } cases[] = {
      {.name = "CTree", .args = {qarn::Value("pump"), qarn::Value(true), qarn::Value(0)}},
      {"FTree", {qarn::Value("pump"), qarn::Value(""), qarn::Value(false), qarn::Value(2)}},
      {"FT", {qarn::Value("pump")}},
      {"ItemFTree", {qarn::Value("pump"), qarn::Value(""), qarn::Value(true), qarn::Value(0)}},
      {"ItemFT", {qarn::Value("pump")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qarn::Method* m = t.find(c.name);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->notFromDocuments);
    auto got = qarn::CallMethod(*db_, *m, c.args);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(qarn::_string(got.value).rfind("<svg", 0), 0u);
  }
  const qarn::Method* overlay = t.find("EventsOverlay");
  ASSERT_TRUE(overlay);
  std::vector<qarn::Value> args{qarn::Value("pump")};
  auto got = qarn::CallMethod(*db_, *overlay, args);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Titles(Graph(*got.value.get<qarn::NodeRef>())), "leak overheat");
}

}  // namespace
}  // namespace divore2
