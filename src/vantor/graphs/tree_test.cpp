/*
 * Tests TreeLayout by reading back the x and y it writes into every node and by checking its SVG
 * text. The cases cover exact output for a lone root, hand-worked rows under the contour rule, and
 * edge paths in both directions. They also cover labels cut at character boundaries, read back
 * through expat, golden files for colours, links, notes and off marks, and a 10,000-deep chain
 * laid out and freed.
 */
#include "vantor/graphs/tree.h"

#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "vantor/graphs/testing.h"

namespace vantor::graphs {
namespace {

using testing::ExpectGolden;
using testing::XMLError;
using testing::XMLText;

// Builds a node with an empty id; the fold moves each child into Out in argument order, left to
// right.
template <class... C>
TreeNode node(std::string name, std::string type, C&&... children) {
  TreeNode n(std::move(name), "", std::move(type));
  (n.Out.push_back(std::forward<C>(children)), ...);
  return n;
}

// The defs block that TreeLayout writes right after the opening svg tag of every drawing.
const char* kMarker =
    "<defs><marker id='arrow' viewBox='0 0 10 10' refX='5' refY='5' markerWidth='6' "
    "markerHeight='6' orient='auto-start-reverse'><path d='M 0 0 L 10 5 L 0 10 z' "
    "/></marker></defs>\n";

// A lone root sits at (0, 0), so X and Y give 50 and the label goes 10 higher, at 40. The view box
// starts at left 10 and is 340 wide, then is widened to 1200, so left becomes 10 - 430 = -420. Top
// is 10 and height is 80.
TEST(TreeLayout, RootAlone) {
  TreeNode root("Pump", "", "m");
  EXPECT_EQ(TreeLayout(root, true, false),
            std::string("<svg xmlns='http://www.w3.org/2000/svg' "
                        "xmlns:xlink='http://www.w3.org/1999/xlink' viewBox=\"-420.000000 "
                        "10.000000 1200.000000 80.000000\" preserveAspectRatio=\"xMidYMin "
                        "slice\">\n") +
                kMarker +
                "<circle cx='50.000000' cy='50.000000' r='6' fill='#6944EB'/>\n"
                "<text nofill='#6589ab'  x='50.000000' y='40.000000'>Pump</text>\n"
                "</svg>");
  std::string standalone = TreeLayout(root, false, false);
  EXPECT_EQ(standalone.substr(0, standalone.find('\n')),
            "<svg xmlns='http://www.w3.org/2000/svg' style='font-family: arial' "
            "xmlns:xlink='http://www.w3.org/1999/xlink' viewBox=\"-420.000000 10.000000 "
            "1200.000000 80.000000\" width='1200.000000' height='80.000000' "
            "preserveAspectRatio=\"xMidYMin slice\">");
  EXPECT_EQ(XMLError(standalone), "");
}

// Positions by the contour rule, worked out by hand.
TEST(TreeLayout, Rows) {
  // Each case is traced through layout: the contour starts at -0.5 per depth, a node goes 0.5
  // below the row e it picks, plus 0.25 for each child beyond one of the widest node in its
  // subtree.
  struct Case {
    const char* name;
    TreeNode tree;
    std::vector<std::pair<float, float>> want;  // (x, y) depth first, root first
  };
  std::vector<Case> cases;
  cases.push_back({"two leaves", node("r", "m", node("a", "m"), node("b", "m")),
                   {{0, 0.25f}, {1, 0}, {1, 0.5f}}});
  cases.push_back({"three children push their parent down",
                   node("r", "m", node("a", "m", node("a1", ""), node("a2", ""), node("a3", ""))),
                   {{0, 0.5f}, {1, 0.5f}, {2, 0}, {2, 0.5f}, {2, 1}}});
  cases.push_back({"siblings of different widths",
                   node("r", "m", node("a", "m", node("a1", ""), node("a2", "")), node("b", "m"),
                        node("c", "m", node("c1", ""))),
                   {{0, 0.75f}, {1, 0.25f}, {2, 0}, {2, 0.5f}, {1, 0.75f}, {1, 1.25f}, {2, 1.25f}}});
  cases.push_back({"widest node deep in the subtree",
                   node("r", "m", node("x", "m"),
                        node("y", "m", node("y1", "", node("z1", ""), node("z2", "")))),
                   {{0, 0.375f}, {1, 0}, {1, 0.75f}, {2, 0.75f}, {3, 0.5f}, {3, 1}}});
  // b has a child, and the next depth's lowest row (1) is below its own (0.5), so e rises to 1 and
  // b lands at 1.5; the root is midway between a and b, (0.5 + 1.5) / 2 = 1.
  cases.push_back({"a parent below the lowest row of the next depth",
                   node("r", "m", node("a", "m", node("a1", ""), node("a2", ""), node("a3", "")),
                        node("b", "m", node("b1", ""))),
                   {{0, 1}, {1, 0.5f}, {2, 0}, {2, 0.5f}, {2, 1}, {1, 1.5f}, {2, 1.5f}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeLayout(c.tree, true, false);
    std::vector<std::pair<float, float>> got;
    // Replays the layout's order (children pushed reversed), so got lines up with want.
    std::vector<const TreeNode*> stack{&c.tree};
    while (!stack.empty()) {
      const TreeNode* n = stack.back();
      stack.pop_back();
      got.emplace_back(n->x, n->y);
      for (auto it = n->Out.rbegin(); it != n->Out.rend(); ++it) stack.push_back(&*it);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The root is at row 0.25, giving Y = 75, and a is at X(1) = 450, Y(0) = 50. The path leaves the
// parent with h 150 and control points at xp + 300 = 350 and xc - 200 = 250. All paths are written
// before any circle, so the root's circle follows the last path.
TEST(TreeLayout, TwoLeavesDrawn) {
  TreeNode root = node("r", "m", node("a", "a"), node("b", "e"));
  std::string svg = TreeLayout(root, true, false);
  EXPECT_NE(svg.find("<path d='M 50.000000 75.000000 h 150.000000 C 350.000000 75.000000, "
                     "250.000000 50.000000, 450.000000 50.000000' fill='none' stroke='#aaa' />\n"
                     "<path d='M 50.000000 75.000000 h 150.000000 C 350.000000 75.000000, "
                     "250.000000 100.000000, 450.000000 100.000000' fill='none' stroke='#aaa' />\n"
                     "<circle cx='50.000000' cy='75.000000' r='6' fill='#6944EB'/>\n"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find("<circle cx='450.000000' cy='100.000000' r='6' fill='#EB4B2C'/>"),
            std::string::npos);
}

// Mirrored, the child is at x = -1, giving X = -350, and the parent end moves 10 left to 40. The
// path starts at the child, with controls at xc + 300 = -50 and xp - 200 = -160. minX = -1 gives
// left -390, and widening 340 to 1200 takes 430 more, giving -620.
TEST(TreeLayout, RightToLeftSingleChild) {
  TreeNode root = node("r", "m", node("c", "e"));
  std::string svg = TreeLayout(root, true, true);
  EXPECT_NE(svg.find("<path d='M -350.000000 50.000000 h 150.000000 C -50.000000 50.000000, "
                     "-160.000000 50.000000, 40.000000 50.000000' fill='none' stroke='#aaa' "
                     "marker-end='url(#arrow)' />\n"),
            std::string::npos)
      << svg;
  EXPECT_EQ(root.Out[0].x, -1);
  EXPECT_NE(svg.find("viewBox=\"-620.000000 10.000000 1200.000000 80.000000\""), std::string::npos)
      << svg;
}

// XMLText resolves references, so escaped reserved characters come back as given. In the four-byte
// case, byte 54 is the character's third byte and the cut moves back to 52.
TEST(TreeLayout, Labels) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;  // the label's character data
  } cases[] = {
      {.name = "short", .in = "Pump", .shown = "Pump"},
      {"54 bytes stay", std::string(54, 'a'), std::string(54, 'a')},
      {"60 ASCII characters", std::string(60, 'b'), std::string(54, 'b') + "..."},
      // "é" takes the 54th and 55th bytes: the cut moves before it
      {"cut inside a character", std::string(53, 'c') + "\xC3\xA9xyz",
       std::string(53, 'c') + "..."},
      // "€" (3 bytes) ends at byte 54: kept whole
      {"character ending at the cut", std::string(51, 'd') + "\xE2\x82\xAC" + "xyz",
       std::string(51, 'd') + "\xE2\x82\xAC..."},
      {"four-byte character", std::string(52, 'e') + "\xF0\x9F\x94\xA7" + "tool",
       std::string(52, 'e') + "..."},
      {"reserved characters", "<a & 'b' \"c\">", "<a & 'b' \"c\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeNode root(c.in, "", "x");
    std::string svg = TreeLayout(root, false, false);
    ASSERT_EQ(XMLError(svg), "") << svg;
    EXPECT_EQ(XMLText(svg), c.shown);
  }
}

// Check is switched off but has no id, and drawNode writes the red mark only beside a linked
// label. The second layout of the same root overwrites the first one's x and y.
TEST(TreeLayout, KindsLinksNotesAndOffMarks) {
  TreeNode root("Pump <P1>", "i&1", "m");
  root.Out.emplace_back("Motor", "m'2", "m_c");
  root.Out.emplace_back("Seal leaks", "e3", "e", true);
  root.Out.back().Notes.emplace_back("instance A", "e3", "");
  root.Out.back().Notes.emplace_back("note \"B\"", "", "");
  root.Out.back().Out.emplace_back("Replace seal", "a4", "a");
  root.Out.back().Out.emplace_back("Check", "", "a_c", true);
  root.Out.emplace_back("Other", "o5", "q");
  root.Out.back().Out.emplace_back("Class of other", "", "q_c");
  ExpectGolden("component_tree.svg", TreeLayout(root, false, false));
  ExpectGolden("fault_tree.svg", TreeLayout(root, true, true));
}

TEST(TreeLayout, DeepTree) {
  // deeper than 20 levels: columns by depth, no limit
  TreeNode root("n0", "", "m");
  TreeNode* n = &root;
  // n points at the newest node; growing its Out never moves n itself, so the chain is built in
  // place.
  for (int i = 1; i <= 10000; ++i) {
    n->Out.emplace_back("n" + std::to_string(i), "", "m");
    n = &n->Out.back();
  }
  std::string svg;
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { svg = TreeLayout(root, false, false); }));
  EXPECT_EQ(XMLError(svg), "");
  // Every node has at most one child, so each takes e = -0.5 and lands on row 0, one column per
  // depth.
  EXPECT_EQ(n->x, 10000);
  EXPECT_EQ(n->y, 0);
  EXPECT_EQ(root.y, 0);
  // Moving root into a local frees the whole chain when the lambda returns, through TreeNode's
  // destructor.
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { TreeNode gone = std::move(root); }));
}

}  // namespace
}  // namespace vantor::graphs
