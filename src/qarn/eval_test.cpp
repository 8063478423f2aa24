#include "qarn/eval.h"

#include <gtest/gtest.h>

#include "qarn/expression.h"
#include "qarn/testing.h"

namespace qarn {
namespace {

using testing::Dump;

// A store-like object: the shapes of the methods pages call.
class Store : public Object {
 public:
  std::string_view typeName() const override { return "Store"; }
  const MethodTable& methods() const override {
    static const MethodTable t{{
        Bind<&Store::GetId>("GetId"),
        Bind<&Store::RecurseDown>("RecurseDown"),
        Bind<&Store::Three>("Three"),
        Bind<&Store::ContainsTag>("ContainsTag"),
        Bind<&Store::Touch>("Touch"),
        Bind<&Store::Add>("Add", kNotFromDocuments),
    }};
    return t;
  }

  Graph GetId(const std::string& id) {
    lastId = id;
    return FromString("id " + id + "\nx1 \"item " + id + "\"");
  }
  std::string RecurseDown(std::string id, std::string rel, int depth) {
    return Sprintf("%v/%v/%d", id, rel, depth);
  }
  std::string Three(std::string a, int64_t b, bool c) { return Sprintf("%v,%d,%t", a, b, c); }
  bool ContainsTag(Graph tags, std::string tag) {
    for (const std::string& t : tags.Strings())
      if (t == tag) return true;
    return false;
  }
  int64_t Touch() { return ++touched; }
  std::string Add(std::string x) {
    ++added;
    return "added " + x;
  }

  std::string lastId;
  int64_t touched = 0;
  int added = 0;
};

class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = FromString(
        "R\n  id 42\n  f edit\n  n 5\n  color true\n"
        "a\n  p\n  q\n  r\n    r1\n    r2\n"
        "x\n  a 1\n  b 2\n  a 3\n"
        "items\n  i1\n  i2\n"
        "flag\n"
        "tags\n  class\n  safety\n"
        "s 5\n");
    store = std::make_shared<Store>();
    ctx.Add("db").Add(ObjectPtr(store));
    ctx.Add("two").Add(BindFunction(
        "two", [](std::string a, std::string b) { return a + "+" + b; }));
    ctx.Add("rf").Add(BindFunction("rf", [this](Graph req) -> Result<Graph> {
      request = req;
      return FromString("answer 1");
    }));
  }

  Result<Value> eval(std::string_view expr) { return Eval(ctx, NewExpression(expr), options); }
  // The printed form of a value, as templates write it.
  std::string show(std::string_view expr) { return shown(eval(expr)); }
  static std::string shown(const Result<Value>& r) {
    if (!r.ok()) return "fail: " + r.errorText();
    if (auto n = r.value.get<NodeRef>()) return n->p ? "node: " + Dump(Graph(*n)) : "empty";
    if (r.value.isNone()) return "none";
    return std::string(KindName(r.value.kind())) + ": " + _string(r.value);
  }

  Graph ctx;
  std::shared_ptr<Store> store;
  Graph request;
  EvalOptions options;  // pages: none
};

TEST_F(EvalTest, Paths) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {.expr = "R.id", .want = "string: 42"},
      {"R", "node: id(42) f(edit) n(5) color(true)"},
      {"R.id._this", "node: 42"},
      {"R._len", "int: 4"},
      {"items._len", "int: 2"},
      {"items._len==2", "bool: true"},
      {"R._string", "string: id"},
      {"R._thisString", "string: R"},
      {"R.nosuch", "none"},    // a call of the text "id": no value, no failure
      {"nosuch", "none"},      // at the root: a call of R's value
      {"flag.x", "empty"},       // under a leaf: the empty node reference
      {"a[1]", "string: q"},
      {"a[2]", "node: r(r1 r2)"},
      {"a[2][1]", "string: r2"},
      {"a[5]", "empty"},
      {"a[\"1\"]", "fail: invalid index"},
      {"a[R.n]", "fail: invalid index"},
      {"a[-1]", "fail: invalid index"},
      {"a[1+1]", "node: r(r1 r2)"},
      {"x.a{1}", "node: a(3)"},
      {"x.a{}", "node: a(1) a(3)"},
      {"x.a{5}", "node: "},
      {"{0}", "fail: invalid index"},  // no name before the selector
      {"a.(\"q\")", "node: "},          // a group names a child by its text
      {"R.(\"f\")", "string: edit"},
      {"db.GetId(R.id).x1", "node: id(42) x1(\"item 42\")"},  // the call ends the walk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(show(c.expr), c.want);
  }
  EXPECT_EQ(store->lastId, "42");
  EXPECT_EQ(show("x._json"), "bytes: " + ctx.Node("x").JSON());
}

// Eval and Get walk a path with the one walker; for a node, an index wraps at once, a call
// must give a node and does not end the walk, and there are no special names.
TEST_F(EvalTest, EvalAndGetWalkTheSamePath) {
  struct Case {
    const char* path;
    const char* value;  // Eval's value
    const char* node;   // getPath's node, or its failure
  } cases[] = {
      {.path = "R.id", .value = "string: 42", .node = "42"},
      {"R", "node: id(42) f(edit) n(5) color(true)", "id(42) f(edit) n(5) color(true)"},
      {"R.(\"f\")", "string: edit", "edit"},
      {"a.(\"q\")", "node: ", ""},
      {"R.(\"\")", "none", "fail: not found"},  // an empty group name ends the walk
      {"R.()", "none", "fail: not found"},
      {"R.(R.nosuch)", "none", "fail: not found"},
      {"R.(db.Nosuch(1))", "fail: No method or field: Nosuch",
       "fail: No method or field: Nosuch"},
      {"R._len", "int: 4", "fail: functions doesn't return *Graph"},
      {"R.id._this", "node: 42", "fail: functions doesn't return *Graph"},
      {"R.nosuch", "none", "fail: functions doesn't return *Graph"},
      {"flag.x", "empty", "fail: not found"},
      {"flag()", "none", "fail: not found"},  // an argument list on a leaf
      {"nosuch.x", "none", "fail: functions doesn't return *Graph"},
      {"a[1]", "string: q", "q"},
      {"a[2]", "node: r(r1 r2)", "r(r1 r2)"},
      {"a[2][1]", "string: r2", "<ref>"},
      {"a[2].r.r1", "none", ""},  // for a node, the name after an index is the element's
      {"a[2].r1", "node: ", "fail: functions doesn't return *Graph"},
      {"a[5]", "empty", "<ref>"},
      {"a[1+1]", "node: r(r1 r2)", "r(r1 r2)"},
      {"a[\"1\"]", "fail: invalid index", "fail: invalid index"},
      {"a[R.n]", "fail: invalid index", "fail: invalid index"},
      {"a[-1]", "fail: invalid index", "fail: invalid index"},
      {"x.a{1}", "node: a(3)", "a(3)"},
      {"x.a{}", "node: a(1) a(3)", "a(1) a(3)"},
      {"x.a{5}", "node: ", ""},
      {"x.a{\"1\"}", "fail: invalid index", "fail: invalid index"},
      {"{0}", "fail: invalid index", "fail: invalid index"},
      {"a[0]{0}", "node: ", ""},  // the node before the index, the name before it
      // For a node, the argument list after the call is a call of the result's first value.
      {"db.GetId(R.id)", "node: id(42) x1(\"item 42\")", "fail: functions doesn't return *Graph"},
      {"db.GetId(R.id).x1", "node: id(42) x1(\"item 42\")",
       "fail: functions doesn't return *Graph"},
      {"db.GetId", "node: id x1(\"item \")", "id x1(\"item \")"},  // a missing argument is empty
      {"db.Touch()", "int64: 1", "fail: functions doesn't return *Graph"},
      {"db.Nosuch(1)", "fail: No method or field: Nosuch", "fail: No method or field: Nosuch"},
      {"two(\"a\",\"b\")", "string: a+b", "fail: functions doesn't return *Graph"},
      {"rf.any", "node: answer(1)", "answer(1)"},
      {"rf.any.answer", "node: answer(1)", "1"},  // only for a node the walk goes on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The compiled form of templates: index expressions nested.
    Graph path = NewPath(c.path);
    ast(path);
    Result<Value> value = Eval(ctx, path, options);
    EXPECT_EQ(shown(value), c.value);
    Result<Graph> node = getPath(ctx, path, options);
    std::string reached = !node.ok() ? "fail: " + node.errorText()
                        : node.value.Len() == 1 && node.value.GetAt(0).This().isNode()
                            ? "<ref>"
                            : Dump(node.value);
    EXPECT_EQ(reached, c.node);
    // Get is getPath over its own compiled form (nothing nested), without the failure.
    Result<Graph> plain = getPath(ctx, NewPath(c.path), options);
    Graph got = ctx.Get(c.path);
    if (plain.ok()) {
      EXPECT_TRUE(got.same(plain.value) || Dump(got) == Dump(plain.value));
    } else {
      EXPECT_TRUE(got.isNull());
    }
  }
}

TEST_F(EvalTest, Operators) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {.expr = "R.f!=\"print\"", .want = "bool: true"},
      {"R.f==\"edit\"", "bool: true"},
      {"3 < \"10\"", "bool: true"},   // integer left: the text converts
      {"\"3\" < 10", "bool: false"},  // text left: only == and != hold
      {"3 < \"x\"", "bool: false"},
      {"3 != \"x\"", "bool: false"},  // no conversion: false, also for !=
      {"2.5 > 2", "bool: true"},
      {"1 + 2.5", "float64: 3.5"},
      {"7 / 2", "int64: 3"},
      {"-7 / 2", "int64: -3"},
      {"-7 % 3", "int64: -1"},
      {"7.0 % 2", "int: 1"},
      {"1 + 2 * 3", "int64: 7"},
      {"R.n + 1", "string: 51"},  // stored values are texts
      {"1 + R.n", "float64: 6"},
      {"\"a\" * 2", "string: a2"},
      {"\"a\" + \"b\"", "string: ab"},
      {"\"a\" - \"b\"", "none"},
      {"1 / 0", "error: division by zero"},
      {"1 % 0", "error: division by zero"},
      {"7.5 % 0.5", "error: division by zero"},
      {"1.0 / 0", "float64: +Inf"},
      {"R.color && R.color", "bool: true"},
      {"R.color && true", "bool: false"},  // a bare word is a path: true is no literal
      {"\"yes\" && \"true\"", "bool: false"},
      {"0 || 1", "bool: true"},
      {"!R.color", "bool: false"},
      {"!flag", "bool: true"},
      {"db.ContainsTag(tags,\"class\")==\"true\"", "bool: true"},
      {"\"x\"", "string: x"},
      {"x=-1", "node: a(1) b(2) a(3)"},  // "=-" has no precedence: the first item counts
      {"1 + db.Nosuch(1)", "error: No method or field: Nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(show(c.expr), c.want);
  }
}

TEST_F(EvalTest, BothSidesOfLogicAreEvaluated) {
  EXPECT_EQ(show("false && db.Touch()"), "bool: false");
  EXPECT_EQ(store->touched, 1);
}

TEST_F(EvalTest, Assignments) {
  struct Case {
    std::vector<const char*> steps;
    const char* target;
    const char* want;
  } cases[] = {
      {.steps = {"m=m+\" [type]\""}, .target = "m", .want = "string:  [type]"},
      {{"m=\"a\"", "m=m+\" [type]\""}, "m", "string: a [type]"},
      {{"s += 1"}, "s", "string: 51"},
      {{"s = 5", "s += 1"}, "s", "int64: 6"},
      {{"n += 1"}, "n", "int64: 1"},
      {{"n -= 2"}, "n", "int64: -2"},
      {{"n *= 2"}, "n", "int64: 0"},
      {{"n /= 2"}, "n", "string: infinity"},
      {{"n %= 2"}, "n", "string: undefined"},
      {{"flag += 3"}, "flag", "int64: 3"},  // no value yet: as a missing target
      {{"n = 7", "n /= 0"}, "n", "error: division by zero"},
      {{"s = db.Nosuch(1)"}, "s", "string: 5"},  // a failed right side assigns nothing
      {{"s = 1 + db.Nosuch(1)"}, "s", "error: No method or field: Nosuch"},
      {{"v.w.z = 3"}, "v", "node: w(z(3))"},
      {{"c = R"}, "c.id", "string: 42"},
      {{"c = a[2]"}, "c", "node: r(r1 r2)"},
      {{"c = db.GetId(7)"}, "c", "none"},  // no conversion of a number to text: no call
      {{"c = db.GetId(\"7\")"}, "c.x1", "string: item 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.back());
    SetUp();
    for (const char* s : c.steps) (void)eval(s);
    EXPECT_EQ(show(c.target), c.want);
  }
}

TEST_F(EvalTest, AssignmentSharesNodes) {
  (void)eval("c = R");
  (void)eval("c.id = 7");
  EXPECT_EQ(show("R.id"), "int64: 7");  // c holds R's children themselves
  Result<Value> r = eval("c = R");
  ASSERT_TRUE(r.value.isNode());
  EXPECT_TRUE(Graph(*r.value.get<NodeRef>()).same(ctx.Node("R")));
  (void)eval("R = R");  // a node assigned to itself keeps its children
  EXPECT_EQ(show("R._len"), "int: 4");
}

TEST_F(EvalTest, AssignmentsNeverPutANodeBelowItself) {
  struct Case {
    std::vector<const char*> steps;
    const char* target;
    const char* want;
  } cases[] = {
      {.steps = {"w = _this"}, .target = "w", .want = "none"},
      {{"w.y = _this"}, "w", "none"},
      {{"x = _this"}, "x", "node: a(1) b(2) a(3)"},
      {{"x.y = _this"}, "x", "node: a(1) b(2) a(3)"},
      {{"a = 1", "a[0] = a._this"}, "a", "int64: 1"},
      {{"a = 1", "a.b[0] = a._this"}, "a", "int64: 1"},
      {{"R.c = R"}, "R._len", "int: 4"},
      {{"c = a", "a.r.z = c"}, "a.r", "node: r1 r2"},
      // Not below itself: allowed.
      {{"R = R"}, "R._len", "int: 4"},
      {{"c = a[2]", "a.q = c"}, "a.q", "node: r(r1 r2)"},
      {{"b = R", "c[0] = b._this"}, "c._len", "int: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.back());
    SetUp();
    for (const char* s : c.steps) (void)eval(s);
    EXPECT_EQ(show(c.target), c.want);
    // Every node is freed with the context: no node may hold itself.
    testing::FreedWatch root(ctx);
    ctx = Graph();
    EXPECT_TRUE(root.freed());
  }
}

// A node below many shared nodes (each level held twice by the one above, so a walk that
// did not remember them would meet the bottom 2^300 times) is found below them.
TEST_F(EvalTest, AssignmentsLookBelowSharedNodes) {
  for (bool cycle : {true, false}) {
    SCOPED_TRACE(cycle ? "R at the bottom" : "a leaf at the bottom");
    SetUp();
    Graph bottom = Graph::New(Value("bottom"));
    bottom.MutableOut().push_back(cycle ? ctx.Node("R") : Graph::New(Value("leaf")));
    Graph level = bottom;
    for (int i = 0; i < 300; ++i) {
      Graph up = Graph::New(Value("level"));
      up.MutableOut().push_back(level);
      up.MutableOut().push_back(level);
      level = up;
    }
    ctx.Add("big").MutableOut().push_back(level);
    (void)eval("R.c = big");
    EXPECT_EQ(show("R._len"), cycle ? "int: 4" : "int: 5");
    level = bottom = Graph();
    ctx.Node("big").Clear();
    testing::FreedWatch root(ctx);
    ctx = Graph();
    EXPECT_TRUE(root.freed());
  }
}

TEST_F(EvalTest, LongOperatorChainsOnASmallStack) {
  auto repeat = [](std::string_view first, std::string_view more, int n) {
    std::string s(first);
    for (int i = 1; i < n; ++i) s += more;
    return s;
  };
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {.expr = repeat("1", "+1", 100000), .want = "int64: 100000"},
      // A recursive walk would overflow the small stack after a few hundred levels.
      {repeat("20000", "-1", 20000), "int64: 1"},
      {repeat("2", "*1", 20000), "int64: 2"},
      {repeat("1", "+2*3", 20000), "int64: 119995"},
      {repeat("R.color", "&&R.color", 20000), "bool: true"},
      {repeat("\"a\"", "+\"a\"", 3), "string: aaa"},
      // A failed operand is the value of its level, which the levels above take in.
      {repeat("db.Nosuch()", "+1", 3), "string: No method or field: Nosuch1"},
      {repeat("1", "+db.Nosuch()", 3), "error: No method or field: Nosuch"},
      {"1+2", "int64: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 20));
    std::string got;
    ASSERT_TRUE(testing::RunOnSmallStack([&] { got = show(c.expr); }));
    EXPECT_EQ(got, c.want);
  }
  ASSERT_TRUE(testing::RunOnSmallStack([&] { (void)eval(repeat("x=1", "+1", 20000)); }));
  EXPECT_EQ(show("x"), "int64: 20000");
  std::string concat;
  ASSERT_TRUE(testing::RunOnSmallStack([&] { concat = show(repeat("\"a\"", "+\"a\"", 20000)); }));
  EXPECT_EQ(concat, "string: " + std::string(20000, 'a'));
}

TEST_F(EvalTest, CallsByName) {
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {.expr = "db.RecurseDown(R.id,\"*∋\",-1)", .want = "string: 42/*∋/-1"},
      {"db.Three(\"a\")", "string: a,0,false"},
      {"db.Three(\"a\", 2, R.color, 4)", "string: a,2,true"},
      {"db.Three(R.id, R.n, \"True\")", "string: 42,5,true"},
      {"db.Three(db.Nosuch(1), 1)", "string: ,1,false"},  // a failed argument is null
      {"db.Three(1)", "fail: arguments do not match"},
      {"db.Nosuch(1)", "fail: No method or field: Nosuch"},
      {"db.ContainsTag(tags,\"class\")", "bool: true"},
      {"db.ContainsTag(tags,\"x\")", "bool: false"},
      {"db.Add(\"x\")", "string: added x"},
      {"two(\"a\", \"b\")", "string: a+b"},
      {"two(\"a\", db.Nosuch())", "string: a+"},  // null becomes the zero value
      {"two(\"a\", 1)", "fail: arguments do not match"},
      {"two(R.id, \"b\")", "string: 42+b"},  // simplified: the text itself
      {"two(R, \"b\")", "fail: arguments do not match"},
      {"R.id.Len()", "none"},  // a text value takes no calls
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(show(c.expr), c.want);
  }
  Graph path = NewPath("two(\"a\")");
  EXPECT_EQ(show("two(\"a\")"),
            "fail: Invalid number of arguments in function two (is 1, soll 2)\n" + path.Show());
}

TEST_F(EvalTest, NestedCallFailuresQuoteTheirPathBriefly) {
  // Every level fails with its own text: each quotes at most the start of its path.
  std::string e;
  int n = 0;
  for (; e.size() < 20000; ++n) e += "two(";
  e += "\"a\"" + std::string(static_cast<size_t>(n), ')');
  std::string got = show(e);
  const std::string head = "fail: Invalid number of arguments in function two (is 1, soll 2)\n";
  EXPECT_EQ(got.substr(0, head.size()), head);
  EXPECT_LT(got.size(), head.size() + 2100);
  EXPECT_EQ(got.substr(got.size() - 3), "...");
}

TEST_F(EvalTest, NodeReferencesTakeGraphOperations) {
  // A leaf holding a reference (Add would append the node itself).
  ctx.Add("ref").MutableOut().push_back(Graph::New(Value(ctx.Node("items").ref())));
  EXPECT_EQ(show("ref.Len()"), "int64: 2");
  EXPECT_EQ(show("ref.Node(\"i2\")"), "node: ");
  (void)eval("ref.Add(\"i3\")");
  EXPECT_EQ(show("items._len"), "int: 3");
}

TEST_F(EvalTest, RequestShape) {
  EXPECT_EQ(show("rf.fn(1, \"x\", R, db.Nosuch())"), "node: answer(1)");
  EXPECT_EQ(Dump(request), "fn(1 x R(id(42) f(edit) n(5) color(true)))");
  EXPECT_EQ(request.ThisString(), "_");
}

TEST_F(EvalTest, DocumentCallsRefuseFlaggedMethods) {
  options.documentCalls = true;
  EXPECT_EQ(show("db.Add(\"x\")"), "fail: No method or field: Add");
  EXPECT_EQ(show("db.Three(\"a\")"), "string: a,0,false");
  options = {};
  EXPECT_EQ(show("db.Add(\"x\")"), "string: added x");
}

// Every step that evaluates again (arguments of methods, functions and request calls,
// groups, indexes, selectors, operands, negation, assignments) runs under the same options.
TEST_F(EvalTest, DocumentCallsReachEveryNestedStep) {
  const char* cases[] = {
      "db.Three(db.Add(\"x\"))", "two(db.Add(\"x\"), \"b\")", "rf.fn(db.Add(\"x\"))",
      "R.(db.Add(\"x\"))",       "items[db.Add(\"x\")]",       "x.a{db.Add(\"x\")}",
      "db.Add(\"x\") + 1",        "1 + (db.Add(\"x\"))",         "!db.Add(\"x\")",
      "y = db.Add(\"x\")",        "s += db.Add(\"x\")",          "items[0 + db.Add(\"x\")]",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    store->added = 0;
    options.documentCalls = true;
    (void)eval(c);
    EXPECT_EQ(store->added, 0);
    options = {};
    (void)eval(c);
    EXPECT_EQ(store->added, 1) << "the case must reach the method";
  }
}

TEST_F(EvalTest, DocumentCallsRefuseGraphWritesAndRunTheAssignHook) {
  Graph shared = FromString("k v");
  // A leaf holding a node reference: the Graph operations of that node are callable.
  ctx.Add("ref").MutableOut().push_back(Graph::New(Value(shared.ref())));
  std::vector<std::string> targets;
  EvalOptions::AssignHook hook = [&](const Graph& context, const Graph& path) {
    EXPECT_TRUE(context.same(ctx));
    targets.push_back(Dump(path));
  };
  options.documentCalls = true;
  options.beforeAssign = &hook;
  EXPECT_EQ(show("ref.Add(\"w\")"), "fail: No method or field: Add");
  EXPECT_EQ(show("ref.Len()"), "int64: 1");
  (void)eval("u.v = 1");
  (void)eval("n += 2");
  (void)eval("w = 3");
  options = {};
  (void)eval("after = 1");
  EXPECT_EQ(targets, (std::vector<std::string>{"u v", "n", "w"}));
  EXPECT_EQ(show("ref.Add(\"w\")"), "node: ") << "templates may still write";
  EXPECT_EQ(shared.Len(), 2);
}

}  // namespace
}  // namespace qarn
