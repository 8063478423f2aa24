/*
 * Tests path addressing on Graph: Set creating, replacing and sharing nodes along a path, Get
 * walking names, indexes and bound calls, the typed path getters with their error texts, and
 * sorting children by a named child. Expected trees are compared through Dump, which writes each
 * node's children in parentheses after its name. The last test runs one list of operations on two
 * equal graphs, one plain and one through a PathWriter, and requires the same text after every
 * step.
 */
#include <gtest/gtest.h>

#include "qarn/calls.h"
#include "qarn/graph.h"
#include "qarn/path_writer.h"
#include "qarn/text.h"
#include "qarn/testing.h"

namespace qarn {
namespace {

using testing::Dump;

// Set returns the node it stored at the path's end. A second Set on the same path replaces the
// value instead of adding a sibling: the result is a(b(6)), not a(b(5) b(6)).
TEST(GraphSet, CreatesReplacesAndShares) {
  Graph g = Graph::New();
  Graph leaf = g.Set("a.b", Value(int64_t{5}));
  EXPECT_EQ(Dump(g), "a(b(5))");
  EXPECT_EQ(leaf.ThisString(), "5");
  g.Set("a.b", Value(int64_t{6}));
  EXPECT_EQ(Dump(g), "a(b(6))");

  // x[2] is one past the last index, since 0 and 1 hold p and q, so the value is appended as a
  // third child.
  Graph x = FromString("x\n  p\n  q");
  x.Set("x[2]", Value("v"));
  EXPECT_EQ(Dump(x), "x(p q v)");
  x.Node("x").GetAt(0).Add("sub");
  // An index step replaces the whole node: the child sub added just above is gone from the Dump.
  x.Set("x[0]", Value("w"));
  EXPECT_EQ(Dump(x), "x(w q v)");
  x.Set("x[4]", Value("z"));  // the gap holds value-less nodes
  EXPECT_EQ(Dump(x), "x(w q v <none> z)");

  Graph shared = FromString("p 1\nq 2");
  Graph target = Graph::New();
  // Setting a Graph links that graph itself, so the returned node and its first child are the same
  // objects as those of shared.
  EXPECT_TRUE(target.Set("a", shared).same(shared));
  EXPECT_TRUE(target.Node("a").GetAt(0).same(shared.GetAt(0)));

  Graph root = FromString("old 1");
  // The empty path targets the root: afterwards the Dump holds only new, and the child old 1 is
  // gone.
  root.Set("", Value("new"));
  EXPECT_EQ(Dump(root), "new");
  // A null Value empties b's value but leaves the node b in place, and Set returns the null graph.
  EXPECT_TRUE(g.Set("a.b", Value()).isNull());
  EXPECT_EQ(Dump(g), "a(b)");
  // On a null graph Set changes nothing and returns null.
  EXPECT_TRUE(Graph().Set("a", Value("x")).isNull());
}

// A far index (10^11) and a negative one are both refused with null and leave x at one child.
// x[1000] is accepted, and it fills the gap, so Len becomes 1001.
TEST(GraphSet, RefusesFarAndNegativeIndexes) {
  Graph g = FromString("x\n  p");
  EXPECT_TRUE(g.Set("x[100000000000]", Value("big")).isNull());
  EXPECT_TRUE(g.Set("x[-1]", Value("neg")).isNull());
  EXPECT_EQ(g.Node("x").Len(), 1);
  EXPECT_FALSE(g.Set("x[1000]", Value("near")).isNull());
  EXPECT_EQ(g.Node("x").Len(), 1001);
  // The index step stores the value itself, a reference included.
  Graph n = FromString("k v");
  Graph leaf = g.Set("y.z[0]", n);
  EXPECT_TRUE(leaf.This().isNode());
}

TEST(GraphGet, WalksPaths) {
  // Two spaces of indent make a child: R holds id and f, a holds p and q, and x holds two children
  // both named a.
  Graph g = FromString("R\n  id 42\n  f edit\na\n  p\n  q\n    q1\nx\n  a 1\n  a 2");
  struct Case {
    const char* path;
    const char* want;  // Dump of the node found, or "null"
  } cases[] = {
      {.path = "R", .want = "id(42) f(edit)"}, {"R.id", "42"},        {"a[1]", "q(q1)"},
      {"a[1].q", "q1"},        {"x.a{1}", "a(2)"},    {"R.nosuch", "null"},
      {"nosuch.x", "null"},    {"", "null"},          {"a[\"1\"]", "null"},
      {"a.p", ""},
  };
  // a[1] picks the second child by position, while x.a{1} picks the second child named a. A quoted
  // index finds nothing, and the empty path gives null rather than the root. a.p exists but has no
  // children, so its Dump is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Graph n = g.Get(c.path);
    EXPECT_EQ(n.isNull() ? "null" : Dump(n), c.want);
  }
  EXPECT_TRUE(Graph().Get("R").isNull());
}

TEST(GraphGet, CallsThroughAMissingName) {
  Graph g = FromString("n 1");
  Graph target = FromString("hit\n  yes");
  g.Add("fn").Add(BindFunction("fn", [target]() { return target; }));
  g.Add("txt").Add(BindFunction("txt", []() { return std::string("t"); }));
  // The name any is not a child of fn, so Get calls the bound function and goes on walking in the
  // node that the call returned.
  EXPECT_EQ(Dump(g.Get("fn.any")), "hit(yes)");
  EXPECT_EQ(Dump(g.Get("fn.any.hit")), "yes");
  EXPECT_TRUE(g.Get("txt.any").isNull());  // a call must give a node
}

TEST(GraphGet, PathGetters) {
  Graph g = FromString("i 42\nf 2.5\nb true\ny yes\nempty\nt \"a b\"");
  g.Add("num").Add(2.9);
  struct Case {
    const char* path;
    std::string str, strErr;
    int64_t i;
    std::string iErr;
    bool b;
    std::string bErr;
  } cases[] = {
      {.path = "i", .str = "42", .strErr = "", .i = 42, .iErr = "", .b = false,
       .bErr = "not a boolean"},
      {"f", "2.5", "", 0, "incompatible type", false, "not a boolean"},
      {"num", "2.9", "", 2, "", false, "not a boolean"},
      {"b", "true", "", 0, "incompatible type", true, ""},
      {"y", "yes", "", 0, "incompatible type", false, "not a boolean"},
      {"t", "a b", "", 0, "incompatible type", false, "not a boolean"},
      {"empty", "", "Get() design error: not subnodes", 0, "Get() design error: not subnodes",
       false, "Get() design error: not subnodes"},
      {"nosuch", "", "not found", 0, "not found", false, "not found"},
  };
  // num holds the number 2.9 rather than text, so GetInt64 gives 2 with no error, while f holds
  // 2.5 and gives incompatible type. On failure each value stays at its zero default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = g.GetString(c.path);
    EXPECT_EQ(s.value, c.str);
    EXPECT_EQ(s.errorText(), c.strErr);
    auto i = g.GetInt64(c.path);
    EXPECT_EQ(i.value, c.i);
    EXPECT_EQ(i.errorText(), c.iErr);
    auto b = g.GetBool(c.path);
    EXPECT_EQ(b.value, c.b);
    EXPECT_EQ(b.errorText(), c.bErr);
  }
  EXPECT_EQ(g.Node("num").Int64(-1), -1);  // the plain getter goes through the text
  EXPECT_EQ(g.GetFloat64("f").value, 2.5);
  EXPECT_EQ(g.GetFloat64("y").errorText(), "not a number");
  // GetBytes gives the stored text too, and an empty path on the node i reads i's own value.
  EXPECT_EQ(g.GetBytes("i").value, "42");
  EXPECT_EQ(g.Node("i").GetString("").value, "42");
  EXPECT_EQ(g.Node("i").GetInt64("").value, 42);
}

TEST(GraphSort, ByTextAndByInteger) {
  Graph g = FromString("c\n  n 10\nb\n  n 9\na\n  m 1");
  // The children n are compared as integers, so 9 comes before 10. a has no n and sorts first.
  g.SortAsInt("n");
  EXPECT_EQ(Dump(g), "a(m(1)) b(n(9)) c(n(10))");
  // Compared as text, "10" sorts before "9".
  g.Sort("n");
  EXPECT_EQ(Dump(g), "a(m(1)) c(n(10)) b(n(9))");
  // Sorting a null graph must not fail.
  Graph().Sort("n");
}

// The writer gives what Graph::Set and Graph::Get give, also on nodes wide enough to be
// indexed, where index steps and new values change which child a name finds first.
TEST(PathWriter, SetsAndGetsAsTheGraphDoes) {
  struct Op {
    std::string path;
    std::string value;  // empty: a Get whose result gets the child "added"
  };
  std::vector<Op> ops = {
      {.path = "a", .value = "1"}, {"a.b", "2"}, {"a", ""}, {"c.d.e", "3"}, {"c.d", "4"}, {"c.d.e", "5"},
      {"'q q'", "6"}, {"x[2]", "7"}, {"x.7", "8"}, {"x[2]", "9"}, {"x.7", ""}, {"x.9", ""},
      {"url", "u"}, {"y[0].z", "10"}, {"R.n", ""},
  };
  // A wide node: many names, then index steps that replace the first of a name.
  for (int i = 0; i < 40; ++i) ops.push_back({"w.n" + std::to_string(i), std::to_string(i)});
  // Every third index of w is replaced by a node named after the next index, so a name such as n1
  // appears twice. Get must then find the same first n1 both ways.
  for (int i = 0; i < 40; i += 3) ops.push_back({"w[" + std::to_string(i) + "]", "n" + std::to_string(i + 1)});
  // 42 names run past the 40 that were written, so the last two Gets find nothing and must give
  // null in both graphs.
  for (int i = 0; i < 42; ++i) ops.push_back({"w.n" + std::to_string(i), ""});
  // i % 20 repeats each top-level name twice, so the second Set on n0.v replaces the value written
  // by the first.
  for (int i = 0; i < 40; ++i) ops.push_back({"n" + std::to_string(i % 20) + ".v", std::to_string(i)});
  ops.push_back({"w", "cleared"});
  ops.push_back({"w.cleared", ""});
  ops.push_back({"w.n1", "again"});

  Graph plain = FromString("url /x\nhome .");
  Graph written = FromString("url /x\nhome .");
  PathWriter writer(written);
  for (const Op& op : ops) {
    SCOPED_TRACE(op.path + " " + op.value);
    // A Get is checked by adding a child to what it found in each graph. If the two graphs found
    // different nodes, the texts compared below differ.
    if (op.value.empty()) {
      Graph p = plain.Get(op.path), w = writer.Get(op.path);
      ASSERT_EQ(p.isNull(), w.isNull());
      p.Add("added");
      w.Add("added");
    } else {
      Graph p = plain.Set(op.path, Value(op.value)), w = writer.Set(op.path, Value(op.value));
      ASSERT_EQ(p.isNull(), w.isNull());
    }
    // The whole graph's text must match after each operation, not only at the end.
    ASSERT_EQ(written.Text(), plain.Text());
  }
}

}  // namespace
}  // namespace qarn
