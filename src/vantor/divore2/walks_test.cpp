// Walks over graphs whose nodes are shared by several parents: every walk handles each
// link once, so the output grows with the links, not with the paths through them.
#include <gtest/gtest.h>

#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Occurrences;

constexpr int kRungs = 16;

// A ladder: "top" over the rungs 1 to 16 of two nodes each ("a1", "b1", ...), each node
// linked by `rel` to both nodes of the next rung: 33 nodes, 62 links, 2^16 paths.
class SharedNodesTest : public testing::StoreTest {
 protected:
  void Ladder(const std::string& prefix, const std::string& rel, const std::string& kind) {
    AddItemAs(prefix + "top", prefix + "top", kind);
    for (int i = 1; i <= kRungs; ++i) {
      for (const char* side : {"a", "b"}) {
        std::string id = prefix + side + std::to_string(i);
        AddItemAs(id, id, kind);
        if (i == 1) {
          Link(prefix + "top", rel, id);
        } else {
          for (const char* up : {"a", "b"}) Link(prefix + up + std::to_string(i - 1), rel, id);
        }
      }
    }
  }
  // rel "⊃" links the type (upper) to its instance: the ladder then reads upwards.
  void Link(const std::string& upper, const std::string& rel, const std::string& lower) {
    if (rel == "⊃") {
      AddLink(lower, rel, upper);
    } else {
      AddLink(upper, rel, lower);
    }
  }
  static constexpr int64_t kLinks = 2 + 4 * (kRungs - 1);
  static constexpr int64_t kAgain = 2 * (kRungs - 1);  // links into a node walked before
};

TEST_F(SharedNodesTest, ListsAndTreesGrowWithTheLinks) {
  Ladder("", "∋", "m");
  AddItemAs("act", "act", "a");
  AddItemAs("ev", "ev", "e");
  for (const char* bottom : {"a16", "b16"}) {
    AddLink(bottom, "*", "act");
    AddLink(bottom, "[", "ev");
  }

  Graph list = navigationView().RecurseDown("top", "∋", 0);
  EXPECT_EQ(list.Len(), kLinks);
  int64_t repeated = 0;
  for (const Graph& e : list.Out()) repeated += e.Node("_repeated") ? 1 : 0;
  EXPECT_EQ(repeated, kAgain);
  // The first occurrence is whole: a1 is followed by its own subtree.
  EXPECT_EQ(list.GetAt(0).Node("x1").String(), "a1");
  EXPECT_FALSE(list.GetAt(0).Node("_repeated"));
  EXPECT_EQ(list.GetAt(1).Node("x1").String(), "a2");

  // Each drawn node once per link; the repeated ones with children are marked.
  std::string ctree = TreeView(*db_).CTree("top", true, 0);
  EXPECT_EQ(Occurrences(ctree, "<circle"), static_cast<size_t>(kLinks + 1));
  EXPECT_EQ(Occurrences(ctree, " (see above)"), static_cast<size_t>(kAgain - 2));
  for (const std::string& svg : {TreeView(*db_).FT("top"), TreeView(*db_).ItemFT("top")}) {
    EXPECT_LT(svg.size(), size_t{200000});
    EXPECT_GT(Occurrences(svg, " (see above)"), 0u);
  }

  // The shared action is collected once under each of its two parents.
  EXPECT_EQ(navigationView().ActionList("top", true).Len(), 2);
  EXPECT_EQ(PlanView(*db_).Gantt(Graph{}, "top", "*").Len(), 2);
  EXPECT_EQ(WorksheetView(*db_).ItemFA("top").Len(), 1 + 2 * kRungs);

  // A copy has the shape of its source: one copy of each node.
  const int64_t before = Count("select count(*) from current");
  db_->CopyTree("1", "top", "∋", "ann", "copy");
  EXPECT_EQ(Count("select count(*) from current where x1 like 'copy %'"), 1 + 2 * kRungs);
  EXPECT_EQ(Count("select count(*) from current") - before,
            (1 + 2 * kRungs) * 2 + kLinks + 1);  // nodes, their type links, ladder, top's link
}

TEST_F(SharedNodesTest, TypeChainsGrowWithTheLinks) {
  Ladder("t", "⊃", "m");
  Graph types = navigationView().GetTypes("ttop");
  EXPECT_EQ(types.Len(), kLinks);
}

}  // namespace
}  // namespace divore2
