/*
 * Exercises Graph and its child list through the public operations: the null handle, shared nodes,
 * named children, Copy, Clone and Equals, Merge, Substitute and Find, the typed getters, and
 * freeing of very deep chains. Graphs are built with FromString or by hand, and their shapes are
 * checked with Dump, whose compact form such as "port(90) port(81) x" the expectations spell out.
 * Several tests build reference cycles or chains past kMaxDepth to show where walks, copies and
 * conversions stop. The last tests run ChildList side by side with std::vector to check that both
 * hold the same nodes in the same order, including when elements move between the in-place slot
 * and heap room.
 */
#include <functional>

#include <gtest/gtest.h>

#include "qarn/binary.h"
#include "qarn/graph.h"
#include "qarn/testing.h"
#include "qarn/text.h"

namespace qarn {
namespace {

using testing::Dump;

// Len separates the two empty cases: -1 for the null handle, 0 for a real node without children.
TEST(Graph, NullNodeIsHarmless) {
  Graph null;
  EXPECT_EQ(null.Len(), -1);
  EXPECT_EQ(Graph::New().Len(), 0);
  EXPECT_TRUE(null.Add("x").isNull());
  EXPECT_TRUE(null.Node("x").isNull());
  EXPECT_TRUE(null.NodeOrNew("x").isNull());
  EXPECT_TRUE(null.Create("x").isNull());
  EXPECT_TRUE(null.GetAt(0).isNull());
  EXPECT_TRUE(null.Clone().isNull());
  EXPECT_EQ(null.ThisType(), "");
  EXPECT_EQ(null.String("def"), "def");
  EXPECT_EQ(null.Int64(7), 7);
  EXPECT_TRUE(std::isnan(null.Float64()));
  EXPECT_FALSE(null.Bool());
  EXPECT_EQ(null.Text(), "");
  EXPECT_EQ(null.Show(), "");
  null.Clear();
  null.Delete(Value("x"));
  null.Merge(Graph::New());
  null.Copy(Graph::New());
  // Find on the null node still succeeds, and its result is an empty node rather than null (Len 0,
  // not -1).
  auto found = null.Find("x");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value.Len(), 0);
}

TEST(Graph, AddSharesReferencedNodes) {
  Graph a = Graph::New("a"), b = Graph::New("b"), shared = Graph::New("s");
  // Add of a graph appends that node itself, not a copy, so a child added to `shared` later shows
  // under both a and b.
  EXPECT_TRUE(a.Add(shared).same(shared));
  b.Add(shared);
  shared.Add("later");
  EXPECT_EQ(Dump(a), "s(later)");
  EXPECT_EQ(Dump(b), "s(later)");
  // no value appends nothing; a null reference is wrapped in a leaf
  EXPECT_TRUE(a.Add(Value()).isNull());
  EXPECT_EQ(a.Len(), 1);
  // Graph() converts to a value holding a null node reference, which is a value, so it is kept in
  // a new leaf.
  Graph leaf = a.Add(Graph());
  ASSERT_FALSE(leaf.isNull());
  EXPECT_TRUE(leaf.This().isNode());
  EXPECT_EQ(a.Len(), 2);
}

TEST(Graph, NamedChildren) {
  Graph g = FromString("port\n  80\nport\n  81\nx");
  EXPECT_EQ(g.Node("port").String(), "80");
  // Only the first "port" gets the new value; the second keeps 81, and a name not present ("new")
  // is appended at the end.
  g.NodeSet("port", "90");
  EXPECT_EQ(Dump(g), "port(90) port(81) x");
  g.NodeSet("new", 5);
  EXPECT_EQ(Dump(g), "port(90) port(81) x new(5)");
  // Create on an existing name empties that first match instead of appending another node.
  EXPECT_EQ(g.Create("port").Len(), 0);
  EXPECT_EQ(Dump(g), "port port(81) x new(5)");
  g.NodeOrNew("y");
  EXPECT_EQ(g.Len(), 5);
  EXPECT_EQ(g.GetAt(4).ThisString(), "y");
  EXPECT_TRUE(g.GetAt(5).isNull());
  EXPECT_TRUE(g.GetAt(-1).isNull());
  g.DeleteAt(0);
  // An index past the end deletes nothing.
  g.DeleteAt(99);
  EXPECT_EQ(Dump(g), "port(81) x new(5) y");
}

TEST(Graph, DeleteRemovesRuns) {
  Graph g = FromString("x\nx\ny\nx");
  // Every "x" child goes, not only the adjacent run at the front.
  g.Delete(Value("x"));
  EXPECT_EQ(Dump(g), "y");
  Graph n = Graph::New();
  n.Add(1);
  n.Add("1");
  n.Delete(Value(1));
  EXPECT_EQ(n.Len(), 1);  // only the same kind matches
}

TEST(Graph, CopyDropsValuelessChildrenAndSharesReferences) {
  Graph ctx = Graph::New();
  ctx.Add("title").Add("t");
  ctx.Add(Graph::New().ref());  // appends the value-less node itself
  Graph valueless = Graph::New();
  valueless.Add("below");
  ctx.MutableOut().push_back(valueless);
  Graph dst = Graph::New();
  dst.Copy(ctx);
  // Both value-less children are dropped, including the one that has a child of its own.
  EXPECT_EQ(Dump(dst), "title(t)");
  // The title node is copied, not shared with ctx.
  EXPECT_FALSE(dst.Node("title").same(ctx.Node("title")));

  Graph target = Graph::New("target");
  Graph src = Graph::New();
  Graph holder = Graph::New(Value(target.ref()));  // a child whose value is a reference
  holder.Add("x");
  src.MutableOut().push_back(holder);
  Graph into = Graph::New();
  // For a child whose value is a node reference, Copy places the referenced node itself and
  // appends the holder's children to it, so target is changed.
  into.Copy(src);
  EXPECT_TRUE(into.GetAt(0).same(target));
  EXPECT_EQ(Dump(target), "x");
}

TEST(Graph, CloneAndEquals) {
  Graph g = FromString("a b c\nd\n  e");
  Graph c = g.Clone();
  EXPECT_TRUE(g.Equals(c));
  // Clone copies every node, so the first children are different nodes.
  EXPECT_FALSE(g.GetAt(0).same(c.GetAt(0)));
  c.Node("d").Add("f");
  EXPECT_FALSE(g.Equals(c));
  EXPECT_TRUE(Graph().Equals(Graph()));
  EXPECT_FALSE(g.Equals(Graph()));
  EXPECT_FALSE(FromString("1").Equals([] {
    Graph n = Graph::New("_");
    n.Add(1);
    return n;
  }()));
}

TEST(Graph, MergeKeysByFirstChild) {
  Graph dst = FromString("80\n  old\nkeep");
  Graph src = FromString("port 80\n  x\nother");
  // the key of "port" is its first child's text, 80: the child 80 takes port's children
  dst.Merge(src);
  // The matching node's own children ("old") are replaced, "keep" stays, and the unmatched "other"
  // is appended at the end.
  EXPECT_EQ(Dump(dst), "80(80 x) keep other");
}

TEST(Graph, SubstituteAndFind) {
  Graph g = FromString("a\n  x\n    x\nb x");
  // Replaces values at every depth, including the inner x below x.
  g.Substitute("x", "y");
  EXPECT_EQ(Dump(g), "a(y(y)) b(y)");
  Graph h = FromString("apple\nbanana\ncherry");
  auto r = h.Find("an");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Dump(r.value), "banana");
  EXPECT_EQ(r.value.ThisString(), "_");
  // The result is a new "_" node whose children are the matching nodes themselves, shared with h.
  EXPECT_TRUE(r.value.GetAt(0).same(h.GetAt(1)));
  // An invalid regular expression comes back as an error result rather than a throw.
  auto bad = h.Find("(");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.errorText().empty());
}

TEST(Graph, AddEqualNodes) {
  Graph src = FromString("a\n  1\n  2\nb\n  a\n    3\na 4");
  Graph dst = Graph::New();
  // Collects the children of each child named "a" in order; without recursion the "a" below "b" is
  // skipped, and with it its 3 appears in walk order.
  dst.addEqualNodes(src, "a", false);
  EXPECT_EQ(Dump(dst), "1 2 4");
  Graph all = Graph::New();
  all.addEqualNodes(src, "a", true);
  EXPECT_EQ(Dump(all), "1 2 3 4");
}

TEST(Graph, Getters) {
  Graph g = FromString("port 80\nratio 2.5\nflag true\nlist\n  a\n  b\nempty");
  EXPECT_EQ(g.Node("port").String(), "80");
  EXPECT_EQ(g.Node("port").Int64(), 80);
  // "80" is not a boolean, so the default comes back: false here, true when true is passed.
  EXPECT_FALSE(g.Node("port").Bool());
  EXPECT_TRUE(g.Node("port").Bool(true));
  // "2.5" is not an integer, so Int64 gives the default.
  EXPECT_EQ(g.Node("ratio").Int64(-1), -1);
  EXPECT_EQ(g.Node("ratio").Float64(), 2.5);
  EXPECT_TRUE(std::isnan(g.Node("empty").Float64()));
  EXPECT_EQ(g.Node("empty").Float64(1.5), 1.5);
  EXPECT_TRUE(g.Node("flag").Bool());
  EXPECT_EQ(g.Node("list").StringCSV(), "a, b");
  EXPECT_EQ(g.Node("list").StringTxt(), "a b");
  // The node exists but has no children, so the joined text is empty and the default "d" is not
  // used.
  EXPECT_EQ(g.Node("empty").StringCSV("d"), "");
  EXPECT_EQ(g.Node("list").Strings(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(g.Node("flag").Scalar().kind(), Kind::Bool);
  EXPECT_EQ(g.Node("port").Scalar().kind(), Kind::Int64);
  // Scalar reads the first child, "a", as text.
  EXPECT_EQ(g.Node("list").Scalar().kind(), Kind::Text);
  EXPECT_TRUE(g.Node("empty").Scalar().isNone());
  EXPECT_EQ(g.Node("port").ThisString(), "port");

  // a float value is not an integer for the text-based getter
  Graph f = Graph::New();
  f.Add(2.5);
  EXPECT_EQ(f.Int64(9), 9);
  EXPECT_EQ(f.ThisInt64().second, false);

  Graph target = Graph::New("own");
  target.Add("x");
  Graph r = Graph::New();
  r.MutableOut().push_back(Graph::New(Value(target.ref())));  // a leaf holding a reference
  // String follows the reference to the target's first child ("x"), while Bytes gives the target's
  // own value ("own").
  EXPECT_EQ(r.String(), "x");
  EXPECT_EQ(r.Bytes(), "own");
}

TEST(Graph, DeepChainsAreFreedWithoutRecursion) {
  Graph root = Graph::New("root");
  Graph cur = root;
  for (int i = 0; i < 1000000; ++i) cur = cur.Add("n");
  // Dropping cur first leaves root as the only holder, so clearing root frees the whole
  // million-level chain at once.
  cur = Graph();
  root = Graph();  // would overflow the stack if freed recursively
  SUCCEED();
}

TEST(Graph, DeepChainsOfNodeValuesAreFreedWithoutRecursion) {
  Graph root = Graph::New("root");
  Graph cur = root;
  for (int i = 0; i < 1000000; ++i) {
    Graph next = Graph::New("n");
    // Here each level hangs from a child's value rather than from a child list, the other case
    // that makes a node's destructor free below it.
    cur.Add("child").SetThis(Value(next.ref()));  // each node reached through a value below
    cur = next;
  }
  cur = Graph();
  root = Graph();
  SUCCEED();
}

TEST(Graph, FreeingKeepsNodesHeldElsewhere) {
  Graph root = Graph::New("root");
  Graph kept = root.Add("a").Add("b");
  kept.Add("c").Add("d");
  Graph shared = Graph::New("s");
  shared.Add("t");
  root.Add("e").MutableOut().push_back(shared);
  root.Add(Value(shared.ref()));
  // Freeing root must stop at nodes that other handles still hold: kept with its subtree, and
  // shared, reached both as a child and as a value.
  root = Graph();
  EXPECT_EQ(kept.Out().size(), 1u);
  EXPECT_EQ(kept.Out()[0].Out()[0].ThisString(), "d");
  EXPECT_EQ(shared.Out()[0].ThisString(), "t");
}

// A chain of `levels` nodes below a root: the deepest node lies at that level.
Graph chain(int levels) {
  Graph root = Graph::New("_");
  Graph cur = root;
  for (int i = 0; i < levels; ++i) cur = cur.Add("n");
  return root;
}

TEST(Graph, CloneAndEqualsOfWideGraphs) {
  // Many children with children of their own: all of them are copied, and the copy is
  // equal to the original.
  Graph inner = FromString("leaf").GetAt(0);
  Graph wide = Graph::New("_");
  // One node is put in 650000 places; Clone copies it once per parent, so the copies are distinct
  // nodes.
  wide.MutableOut().assign(650000, FromString("n\n  leaf").GetAt(0));
  Graph copy = wide.Clone();
  ASSERT_FALSE(copy.isNull());
  ASSERT_EQ(copy.Len(), 650000);
  EXPECT_EQ(copy.GetAt(649999).Len(), 1);
  EXPECT_FALSE(copy.GetAt(0).same(copy.GetAt(1))) << "shared children are copied";
  EXPECT_TRUE(copy.Equals(wide));
  // Over a million leaves compared pairwise.
  Graph leaves = Graph::New("_");
  leaves.MutableOut().assign(1000001, inner);
  Graph leavesCopy = leaves.Clone();
  EXPECT_TRUE(leaves.Equals(leavesCopy));
  // Changing only the last of the 1000001 leaves makes the graphs unequal, so Equals has compared
  // all of them.
  leavesCopy.GetAt(1000000).SetThis("other");
  EXPECT_FALSE(leaves.Equals(leavesCopy));
}

TEST(Graph, CloneAndEqualsCapTheDepth) {
  struct Case {
    int levels;
    bool within;
  } cases[] = {{.levels = 1, .within = true}, {100, true}, {kMaxDepth, true}, {kMaxDepth + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    Graph a = chain(c.levels);
    Graph copy = a.Clone();
    EXPECT_EQ(copy.isNull(), !c.within) << "never a copy cut short";
    EXPECT_EQ(a.Equals(chain(c.levels)), c.within);
    if (c.within) {
      EXPECT_TRUE(copy.Equals(a));
    }
    // Chains of different lengths are never equal.
    EXPECT_FALSE(a.Equals(chain(c.levels + 1)));
  }
}

// A node whose children hold it twice (and a leaf "v"): below itself, a reference cycle.
// The caller breaks the cycle with Clear, so the node is freed.
Graph selfContaining() {
  Graph x = Graph::New("x");
  x.Add("v");
  x.MutableOut().push_back(x);
  x.MutableOut().push_back(x);
  return x;
}

TEST(Graph, WalksEndOnReferenceCycles) {
  Graph x = selfContaining();
  Graph root = Graph::New("_");
  root.MutableOut().push_back(x);
  // The inner x's are written once on the path, without their children again; Show also writes the
  // root's own value.
  EXPECT_EQ(root.Text(), "x\n  v\n  x\n  x");
  EXPECT_EQ(root.Show(), "_\n  x\n    v\n    x\n    x");
  EXPECT_EQ(root.CheckedText().errorText(), "graph holds a reference cycle");
  // Binary writes the cycle as it is, and reading it back gives a finite tree with the inner x's
  // as leaves.
  EXPECT_EQ(Dump(FromBinary(root.Binary())), "x(v x x)");
  EXPECT_EQ(root.CheckedBinary().errorText(), "graph holds a reference cycle");
  EXPECT_LT(root.JSON().size(), 100u);
  EXPECT_LT(root.Html("").size(), 1000u);
  EXPECT_TRUE(root.Check(root).first);
  EXPECT_TRUE(root.Clone().isNull());
  Graph y = selfContaining();
  EXPECT_TRUE(x.Equals(y)) << "the same cycle";
  y.GetAt(0).SetThis("w");
  EXPECT_FALSE(x.Equals(y));
  Graph copy = Graph::New("_");
  // Copy gives an independent finite tree: the Substitute on root below changes x's "v" but not
  // the copy.
  copy.Copy(root);
  EXPECT_EQ(Dump(copy), "x(v x x)");
  root.Substitute("v", Value("w"));
  EXPECT_EQ(Dump(copy), "x(v x x)");
  EXPECT_EQ(x.String(), "w");
  Graph found = Graph::New("_");
  found.addEqualNodes(root, "x", true);
  EXPECT_EQ(found.Len(), 9);  // x's three children, at x and at each of its two inner visits
  // Each x holds itself twice, so the handles alone would never free it; Clear breaks the cycle.
  x.Clear();
  y.Clear();
}

TEST(Graph, ConversionsEndOnReferenceCycles) {
  // a's first child holds a reference to a; b's own value refers to b.
  Graph a = Graph::New("a");
  a.MutableOut().push_back(Graph::New(Value(a.ref())));
  Graph b = Graph::New();
  b.SetThis(Value(b.ref()));
  Value ra(a.ref()), rb(b.ref());
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {.name = "_string a", .run = [&] { return _string(ra); }, .want = ""},
      {"String a", [&] { return a.String(); }, ""},
      {"StringCSV a", [&] { return a.StringCSV(); }, ""},
      {"_bytes a", [&] { return _bytes(ra); }, "a"},
      {"_bytes b", [&] { return _bytes(rb); }, ""},
      {"_int64f b", [&] { return std::to_string(_int64f(rb).second); }, "0"},
      {"_float64f b", [&] { return std::to_string(_float64f(rb).second); }, "0"},
      {"_boolf b", [&] { return std::to_string(_boolf(rb).second); }, "0"},
      {"number a", [&] { return std::to_string(number(ra).isNone()); }, "1"},
      {"AppendString a", [&] {
         std::string out = "<";
         AppendString(ra, out);
         return out;
       }, "<"},
      {"_text a", [&] { return _text(ra); }, "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
  // Both cycles are broken so the nodes are freed.
  a.Clear();
  b.SetThis(Value());
}

// The child list against a vector fed the same steps: the same nodes in the same order
// after each, across the change from the child in place to a list of its own.
TEST(Graph, ChildListKeepsTheNodesAVectorKeeps) {
  std::vector<Graph> nodes;
  for (int i = 0; i < 9; ++i) nodes.push_back(Graph::New(Value(i)));
  struct Step {
    const char* name;
    std::function<void(ChildList&, std::vector<Graph>&)> run;
  };
  const Step steps[] = {
      {.name = "push_back", .run = [&](ChildList& c, std::vector<Graph>& v) {
         // The node is chosen by the current size, so each list receives the same node.
         c.push_back(nodes[c.size() % 9]);
         v.push_back(nodes[v.size() % 9]);
       }},
      {.name = "emplace_back moved", .run = [&](ChildList& c, std::vector<Graph>& v) {
         Graph g = nodes[3];
         c.emplace_back(std::move(g));
         v.emplace_back(nodes[3]);
       }},
      {.name = "push_back of its own first", .run = [&](ChildList& c, std::vector<Graph>& v) {
         if (c.empty()) return;
         // Appending a reference to its own element: grown takes the value before relocating, so
         // the copy is made before the room moves.
         c.push_back(c.front());
         v.push_back(v.front());
       }},
      {.name = "push_back moving its own last", .run = [&](ChildList& c, std::vector<Graph>& v) {
         if (c.empty()) return;
         c.push_back(std::move(c.back()));
         v.push_back(std::move(v.back()));
       }},
      {.name = "insert at the front", .run = [&](ChildList& c, std::vector<Graph>& v) {
         c.insert(c.begin(), nodes[5]);
         v.insert(v.begin(), nodes[5]);
       }},
      {.name = "insert a range in the middle", .run = [&](ChildList& c, std::vector<Graph>& v) {
         c.insert(c.begin() + static_cast<std::ptrdiff_t>(c.size() / 2), nodes.begin() + 1, nodes.begin() + 4);
         v.insert(v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), nodes.begin() + 1, nodes.begin() + 4);
       }},
      {.name = "erase the first", .run = [&](ChildList& c, std::vector<Graph>& v) {
         if (c.empty()) return;
         c.erase(c.begin());
         v.erase(v.begin());
       }},
      {.name = "erase all but one", .run = [&](ChildList& c, std::vector<Graph>& v) {
         if (c.size() < 2) return;
         c.erase(c.begin() + 1, c.end());
         v.erase(v.begin() + 1, v.end());
       }},
      {.name = "pop_back", .run = [&](ChildList& c, std::vector<Graph>& v) {
         if (c.empty()) return;
         c.pop_back();
         v.pop_back();
       }},
      {.name = "resize", .run = [&](ChildList& c, std::vector<Graph>& v) {
         c.resize(c.size() + 2, nodes[7]);
         v.resize(v.size() + 2, nodes[7]);
         c.resize(c.size() - 1);
         v.resize(v.size() - 1);
       }},
      {.name = "assign one", .run = [&](ChildList& c, std::vector<Graph>& v) {
         c.assign(nodes.begin() + 8, nodes.end());
         v.assign(nodes.begin() + 8, nodes.end());
       }},
      {.name = "assign from a vector", .run = [&](ChildList& c, std::vector<Graph>& v) {
         // Assigning a temporary vector takes the move-iterator assign path.
         c = std::vector<Graph>(nodes.begin(), nodes.begin() + 3);
         v = std::vector<Graph>(nodes.begin(), nodes.begin() + 3);
       }},
      {.name = "moved out and back", .run = [&](ChildList& c, std::vector<Graph>&) {
         // The moved-from list must be empty, and moving back must restore the same children.
         ChildList t(std::move(c));
         EXPECT_TRUE(c.empty());
         c = std::move(t);
       }},
      {.name = "swapped with a copy", .run = [&](ChildList& c, std::vector<Graph>&) {
         ChildList t = c;
         ChildList other{nodes[0]};
         c.swap(other);
         EXPECT_EQ(c.size(), 1u);
         c = t;
       }},
      {.name = "clear", .run = [&](ChildList& c, std::vector<Graph>& v) {
         c.clear();
         v.clear();
       }},
  };
  // Every pair of steps from a list of each length 0 to 3.
  for (size_t start = 0; start < 4; ++start) {
    for (const Step& a : steps) {
      for (const Step& b : steps) {
        SCOPED_TRACE(std::to_string(start) + " then " + a.name + ", " + b.name);
        ChildList c(std::vector<Graph>(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(start)));
        std::vector<Graph> v(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(start));
        a.run(c, v);
        b.run(c, v);
        ASSERT_EQ(c.size(), v.size());
        // Capacity is reported as 1 while the list uses its in-place slot.
        EXPECT_GE(c.capacity(), c.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(c[i].same(v[i])) << i;
        // The explicit conversion to vector copies the handles in order.
        std::vector<Graph> back(c);
        ASSERT_EQ(back.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(back[i].same(v[i])) << i;
      }
    }
  }
  // Only the list holds the nodes again.
  for (const Graph& n : nodes) EXPECT_EQ(n.data().use_count(), 1);
}

// A range, also one moved from, is counted first and goes into room of its size: a list
// filled at once takes one allocation, as a vector's does.
TEST(Graph, ChildListTakesARangeInOnePiece) {
  std::vector<Graph> nodes;
  for (int i = 0; i < 5; ++i) nodes.push_back(Graph::New(Value(i)));
  ChildList moved;
  std::vector<Graph> from = nodes;
  // Move iterators report the wrapped iterator's category, so the range is counted first: an empty
  // list gets room for exactly 5, not a doubling sequence.
  moved.insert(moved.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_EQ(moved.capacity(), 5u);
  ChildList assigned;
  from = nodes;
  // assign on an empty list relocates once to n and constructs there.
  assigned.assign(std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  EXPECT_EQ(assigned.capacity(), 5u);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(moved[i].same(nodes[i]));
    EXPECT_TRUE(assigned[i].same(nodes[i]));
  }
  // One child stays in place.
  ChildList one;
  one.assign(nodes.begin(), nodes.begin() + 1);
  // n = 1 fits the capacity of 1, so the child stays in place and no room is allocated.
  EXPECT_EQ(one.capacity(), 1u);
}

// A node's list given the list of one of its own children: the child goes only after its
// list has been taken.
TEST(Graph, ChildListTakesTheListOfAChildItFrees) {
  Graph parent = FromString("a\n  b\n  c\n");
  // Move assignment keeps the old children alive in a temporary until the new ones are taken;
  // otherwise freeing "a" would free the list being moved.
  parent.MutableOut() = std::move(parent.GetAt(0).MutableOut());
  EXPECT_EQ(parent.Text(), "b\nc");
  Graph one = FromString("x\n  y\n");
  // Copy assignment from the list of the only child it overwrites: one child fits in place, so it
  // takes the overwrite path.
  one.MutableOut() = one.GetAt(0).Out();
  EXPECT_EQ(one.Text(), "y");
}

}  // namespace
}  // namespace qarn
