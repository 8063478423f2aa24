/*
 * Exercises the binder and the call path through Probe, an object kind with one method per
 * parameter shape, and through bound functions. The tests check the kinds Bind derives from
 * signatures, convert's table case by case, and how CallMethod pads, drops, gathers variadic texts
 * and refuses ints that do not fit. Further cases cover which result a call passes on,
 * BindFunction with and without a leading EvalOptions, Table parameters, Graph operations called
 * by name, and agreement of StringIs with _string. The helpers method and call look methods up in
 * one shared Probe table and copy the argument list, since CallMethod consumes it.
 */
#include "qarn/calls.h"

#include <gtest/gtest.h>

#include <cmath>

#include "qarn/format.h"
#include "qarn/text.h"

namespace qarn {
namespace {

// A small object kind with one method per parameter shape.
class Probe : public Object {
 public:
  std::string_view typeName() const override { return "Probe"; }
  // Each name binds one member; Query alone carries kNotFromDocuments, and the table is built once
  // for every Probe.
  const MethodTable& methods() const override {
    static const MethodTable t{{
        Bind<&Probe::Three>("Three"),
        Bind<&Probe::Query>("Query", kNotFromDocuments),
        Bind<&Probe::Kinds>("Kinds"),
        Bind<&Probe::Lookup>("Lookup"),
        Bind<&Probe::Touch>("Touch"),
        Bind<&Probe::First>("First"),
        Bind<&Probe::Same>("Same"),
    }};
    return t;
  }

  std::string Three(const std::string& a, int64_t b, bool c) const {
    // As the expected strings show, text prints quoted and bool as true or false, so the output
    // reveals the conversion each argument took.
    return Sprintf("%q %d %t", a, b, c);
  }
  // VarTexts as the last parameter makes Query variadic; each gathered text is appended after a
  // bar, so with no rest the result is the query alone.
  std::string Query(std::string_view sql, VarTexts rest) {
    std::string out(sql);
    for (auto& r : rest.items) out += "|" + r;
    return out;
  }
  // One parameter per converter: int for the 32-bit check, double, a list, and a node whose null
  // prints as null.
  std::string Kinds(int i, double f, std::vector<std::string> list, Graph g) {
    return Sprintf("%d %v %v %v", i, f, Strings{list}, g.isNull() ? "null" : g.ThisString());
  }
  // Result<Graph> declares Node and Error; an empty id returns an error, which the call path drops
  // in favour of the value.
  Result<Graph> Lookup(std::string id) {
    if (id.empty()) return Error{"empty id"};
    return Graph::New(Value(id));
  }
  // Counts calls so a test can tell whether the method ran.
  void Touch() { ++touched; }
  std::vector<std::string> First(Graph g) const { return g.Strings(); }
  // A Value parameter and result take any kind unchanged.
  Value Same(Value v) const { return v; }

  int touched = 0;
};

const Method& method(std::string_view name) {
  // Only a holder: methods() returns the same static table for every Probe.
  static Probe probe;
  const Method* m = probe.methods().find(name);
  EXPECT_NE(m, nullptr) << name;
  return *m;
}

// args is taken by value because CallMethod resizes and rewrites the vector it is given.
Result<Value> call(Probe& p, std::string_view name, std::vector<Value> args) {
  return CallMethod(p, method(name), args);
}

TEST(Bind, DerivesKindsFromTheSignature) {
  struct Case {
    std::string_view name;
    std::vector<Kind> params, results;
    bool variadic, notFromDocuments;
  } cases[] = {
      {.name = "Three", .params = {Kind::Text, Kind::Int64, Kind::Bool}, .results = {Kind::Text},
       .variadic = false, .notFromDocuments = false},
      {"Query", {Kind::Text, Kind::Strings}, {Kind::Text}, true, true},
      {"Kinds", {Kind::Int, Kind::Float64, Kind::Strings, Kind::Node}, {Kind::Text}, false, false},
      {"Lookup", {Kind::Text}, {Kind::Node, Kind::Error}, false, false},
      {"Touch", {}, {}, false, false},
      {"First", {Kind::Node}, {Kind::Strings}, false, false},
      {"Same", {kAnyKind}, {kAnyKind}, false, false},
  };
  // Every Method field Bind fills is compared, including the variadic flag and the document flag
  // taken from kNotFromDocuments.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Method& m = method(c.name);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.params, c.params);
    EXPECT_EQ(m.results, c.results);
    EXPECT_EQ(m.variadicTexts, c.variadic);
    EXPECT_EQ(m.notFromDocuments, c.notFromDocuments);
  }
  Probe p;
  // An unknown name is no error: find gives null.
  EXPECT_EQ(p.methods().find("Nosuch"), nullptr);
}

TEST(Convert, FollowsTheConversionTable) {
  Graph node = FromString("port 80\nflag true\nlist a b");
  Graph port = node.Node("port"), flag = node.Node("flag");
  Graph list = FromString("a\nb");
  struct Case {
    const char* what;
    Value arg;
    Kind param;
    Value want;  // none: no conversion
  } cases[] = {
      {.what = "own kind", .arg = Value("x"), .param = Kind::Text, .want = Value("x")},
      {"any", Value(int64_t{3}), kAnyKind, Value(int64_t{3})},
      {"int64 to int", Value(int64_t{-1}), Kind::Int, Value(Int{-1})},
      {"int64 to float", Value(int64_t{2}), Kind::Float64, Value(2.0)},
      {"text 1 to bool", Value("1"), Kind::Bool, Value(true)},
      {"text True to bool", Value("True"), Kind::Bool, Value(true)},
      {"text yes to bool", Value("yes"), Kind::Bool, Value(false)},
      {"text to int64", Value("42"), Kind::Int64, Value(int64_t{42})},
      {"bad text to int64", Value("4x"), Kind::Int64, Value(int64_t{0})},
      {"text to float", Value("2.5"), Kind::Float64, Value(2.5)},
      {"bad text to float", Value("x"), Kind::Float64, Value(0.0)},
      {"float to int", Value(-2.9), Kind::Int, Value(Int{-2})},
      {"float to int64", Value(2.9), Kind::Int64, Value(int64_t{2})},
      {"node to int", port, Kind::Int, Value(Int{80})},
      {"node to int64", port, Kind::Int64, Value(int64_t{80})},
      {"node to bool", flag, Kind::Bool, Value(true)},
      {"node 80 to bool", port, Kind::Bool, Value(false)},
      {"node to text", port, Kind::Text, Value("80")},
      {"node to float", port, Kind::Float64, Value(80.0)},
      {"node to list", list, Kind::Strings, Value(Strings{{"a", "b"}})},
      {"empty ref to int64", Value(NodeRef{}), Kind::Int64, Value(int64_t{0})},
      {"empty ref to text", Value(NodeRef{}), Kind::Text, Value("")},
      {"text to int", Value("1"), Kind::Int, Value()},
      {"int64 to text", Value(int64_t{1}), Kind::Text, Value()},
      {"float to text", Value(1.5), Kind::Text, Value()},
      {"int to int64", Value(2), Kind::Int64, Value()},
      {"bool to text", Value(true), Kind::Text, Value()},
      {"text to node", Value("x"), Kind::Node, Value()},
  };
  // A want of none means convert has no conversion for the pair; text reaches Int64 but not Int,
  // and an Int value does not become Int64.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(SameValue(convert(c.arg, c.param), c.want))
        << Sprintf("got %v (%v)", convert(c.arg, c.param), KindName(convert(c.arg, c.param).kind()));
  }
  // An empty reference converted to Float64 gives NaN, checked with isnan apart from the table.
  Value nan = convert(Value(NodeRef{}), Kind::Float64);
  ASSERT_TRUE(nan.get<double>());
  EXPECT_TRUE(std::isnan(*nan.get<double>()));
}

TEST(CallMethod, ConvertsPadsAndDrops) {
  Probe p;
  Graph rec = FromString("id abc\nn 7");
  struct Case {
    const char* what;
    const char* method;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {.what = "exact", .method = "Three", .args = {Value("a"), Value(int64_t{2}), Value(true)},
       .want = "\"a\" 2 true"},
      {"missing become zero", "Three", {Value("a")}, "\"a\" 0 false"},
      {"null becomes zero", "Three", {Value(), Value(), Value("t")}, "\"\" 0 true"},
      {"extra dropped", "Three", {Value("a"), Value(int64_t{1}), Value(false), Value("x")},
       "\"a\" 1 false"},
      {"node arguments", "Three", {rec.Node("id"), rec.Node("n"), Value("1")}, "\"abc\" 7 true"},
      {"variadic takes the rest", "Query",
       {Value("q"), Value("x"), Value(int64_t{5}), Value(1.5), rec.Node("id"), Value()},
       "q|x|5|1.5|abc|"},
      {"variadic empty", "Query", {Value("q")}, "q"},
      {"kinds", "Kinds", {Value(int64_t{3}), Value(int64_t{2}), FromString("a\nb"), rec},
       "3 2 [a b] _"},
      {"kinds zero", "Kinds", {}, "0 0 [] null"},
  };
  // In node arguments, the id node becomes text abc, n becomes int64 7 and text 1 becomes true; in
  // kinds, int64 2 reads as double 2 and FromString("a\nb") as the list [a b]; with no arguments
  // every parameter gets its zero value.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call(p, c.method, c.args);
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(_string(r.value), c.want);
  }
}

TEST(CallMethod, IntParametersTakeOnlyValuesThatFit) {
  Probe p;
  // large holds the largest int64, which converts to Int64 and then fails the 32-bit check.
  Graph rec = FromString("small 12\nlarge 9223372036854775807");
  const std::string kRefused = "arguments do not match";
  struct Case {
    Value arg;
    std::string want;
  } cases[] = {
      {.arg = Value(int64_t{2147483647}), .want = "2147483647 0 [] null"},
      {Value(int64_t{-2147483648LL}), "-2147483648 0 [] null"},
      {Value(int64_t{0}), "0 0 [] null"},
      {rec.Node("small"), "12 0 [] null"},
      {Value(int64_t{2147483648LL}), kRefused},
      {Value(int64_t{-2147483649LL}), kRefused},
      {Value(int64_t{4294967296LL + 5}), kRefused},  // was cut to 5
      {rec.Node("large"), kRefused},
      {Value(1e12), kRefused},
  };
  // Only the first argument is given, so the rest of Kinds gets zero values, hence the 0 [] null
  // tail; 2147483647 and -2147483648 pass, one past either is refused, and 1e12 truncates to an
  // int64 that is refused too.
  for (auto& c : cases) {
    SCOPED_TRACE(_string(c.arg));
    auto r = call(p, "Kinds", {c.arg});
    EXPECT_EQ(r.ok() ? _string(r.value) : r.errorText(), c.want);
  }
}

TEST(CallMethod, ResultsAndFailures) {
  Probe p;
  // Int64 has no conversion to Text, so Three fails before running.
  auto mismatch = call(p, "Three", {Value(int64_t{1})});
  EXPECT_EQ(mismatch.errorText(), "arguments do not match");
  EXPECT_EQ(p.touched, 0);

  // Only the first result counts; the method's own error is not looked at.
  auto found = call(p, "Lookup", {Value("x1")});
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found.value.isNode());
  EXPECT_EQ(Graph(*found.value.get<NodeRef>()).ThisString(), "x1");
  // With no argument the id is padded to empty text, Lookup returns its error, and the call still
  // succeeds with a null node as its value.
  auto failed = call(p, "Lookup", {});
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed.value.isNode());
  EXPECT_TRUE(Graph(*failed.value.get<NodeRef>()).isNull());

  // The extra argument is dropped; the void method runs once and gives none.
  auto none = call(p, "Touch", {Value("ignored")});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.isNone());
  EXPECT_EQ(p.touched, 1);

  auto list = call(p, "First", {FromString("a\nb")});
  EXPECT_TRUE(SameValue(list.value, Value(Strings{{"a", "b"}})));
  // Bytes pass through a Value parameter and back unchanged.
  auto any = call(p, "Same", {Value(Bytes{"b"})});
  EXPECT_TRUE(SameValue(any.value, Value(Bytes{"b"})));
}

TEST(BindFunction, LambdasAndFreeFunctions) {
  // A lambda goes through FunctionOf on its operator(); a Bytes result declares Kind::Bytes.
  CallablePtr join = BindFunction("join", [](Graph ctx, const std::string& text) {
    return Bytes{ctx.ThisString() + ":" + text};
  });
  EXPECT_EQ(join->name(), "join");
  EXPECT_EQ(join->params(), (std::vector<Kind>{Kind::Node, Kind::Text}));
  EXPECT_EQ(join->results(), (std::vector<Kind>{Kind::Bytes}));
  // Two parameters, so not the request shape.
  EXPECT_FALSE(join->isRequestShape());
  std::vector<Value> args{Graph::New("c"), Value("t")};
  // {} builds default EvalOptions for the call.
  EXPECT_TRUE(SameValue((*join)({}, args), Value(Bytes{"c:t"})));

  CallablePtr remote =
      BindFunction("rf", [](Graph req) -> Result<Graph> { return req.GetAt(0); });
  // One Graph parameter with Result<Graph> gives params Node and results Node, Error: the request
  // shape.
  EXPECT_TRUE(remote->isRequestShape());

  // The cast to a function pointer exercises the plain function specialisation rather than a
  // lambda's operator().
  CallablePtr free = BindFunction("abs", static_cast<int64_t (*)(int64_t)>(
                                             [](int64_t x) { return x < 0 ? -x : x; }));
  std::vector<Value> neg{Value(int64_t{-4})};
  EXPECT_TRUE(SameValue((*free)({}, neg), Value(int64_t{4})));

  // The options of the calling evaluation are no template argument.
  CallablePtr nested = BindFunction("nested", [](const EvalOptions& o, std::string text) {
    return text + ":" + std::to_string(o.templates) + (o.documentCalls ? "d" : "");
  });
  // The leading EvalOptions is left out of params; the call hands o through, so templates 3 and
  // documentCalls make t:3d.
  EXPECT_EQ(nested->params(), (std::vector<Kind>{Kind::Text}));
  EvalOptions o;
  o.templates = 3;
  o.documentCalls = true;
  std::vector<Value> text{Value("t")};
  EXPECT_TRUE(SameValue((*nested)(o, text), Value("t:3d")));
}

TEST(BindFunction, TableParameters) {
  CallablePtr rows = BindFunction("rows", [](const Table& t) { return int64_t(t.rows.size()); });
  EXPECT_EQ(rows->params(), (std::vector<Kind>{Kind::Table}));
  struct Case {
    const char* name;
    Value arg;
    int64_t want;
  } cases[] = {
      {.name = "a table", .arg = Value(Table{{{"a", "b"}, {"c"}}}), .want = 2},
      {"no table", Value("a,b"), 0},
      {"none", Value(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> args{c.arg};
    // Callables skip convert, so tableArg replaces text or none by an empty table and rows reports
    // 0.
    EXPECT_TRUE(SameValue((*rows)(EvalOptions{}, args), Value(c.want)));
    // convert reaches Table only from a Table, through the own-kind path.
    EXPECT_EQ(convert(c.arg, Kind::Table).kind() == Kind::Table, c.want > 0);
  }
}

TEST(GraphObject, NodeOperationsByName) {
  GraphObject g(FromString("a 1\nb 2\na 3"));
  const MethodTable& t = g.methods();
  std::vector<Value> none;
  // Len counts all three children, repeated names included.
  auto len = CallMethod(g, *t.find("Len"), none);
  EXPECT_TRUE(SameValue(len.value, Value(int64_t{3})));
  std::vector<Value> name{Value("b")};
  auto b = CallMethod(g, *t.find("Node"), name);
  ASSERT_TRUE(b.value.isNode());
  EXPECT_EQ(Graph(*b.value.get<NodeRef>()).String(), "2");
  std::vector<Value> del{Value("a")};
  // Delete carries kNotFromDocuments yet runs here, since CallMethod does not look at that flag;
  // removing a takes both a children, leaving one.
  ASSERT_TRUE(CallMethod(g, *t.find("Delete"), del).ok());
  EXPECT_EQ(g.graph.Len(), 1);
}

// The text of a function or an object is compared without being built: it must agree with
// _string for every kind a context's child may hold.
TEST(StringIs, AgreesWithTheTextOfEveryKind) {
  std::vector<Value> values = {Value(),
                               Value(std::string("db")),
                               Value(Bytes{"raw"}),
                               Value(Markup{"<b>"}),
                               Value(42),
                               Value(int64_t{-7}),
                               Value(2.5),
                               Value(true),
                               Value(BindFunction("staticURL", [](const std::string& s) { return s; })),
                               Value(BindFunction("DocLinksNumbered", [](const std::string& s) { return s; })),
                               Value(CallablePtr{}),
                               Value(ObjectPtr(std::make_shared<Probe>())),
                               Value(ObjectPtr{}),
                               Value(Error{"failed"})};
  std::vector<std::string> texts = {"", "db", "raw", "<b>", "42", "-7", "2.5", "true", "func staticURL",
                                    "func DocLinksNumbered", "func <nil>", "&Probe", "&<nil>", "failed",
                                    "func ", "&", "&Prob", "func staticURLs", "Probe", "staticURL"};
  // Every pair of value and text is checked; texts include near misses such as prefixes, a longer
  // name and a name without func.
  for (const Value& v : values) {
    for (const std::string& t : texts) {
      EXPECT_EQ(StringIs(v, t), _string(v) == t) << _string(v) << " vs " << t;
    }
  }
  // Names are looked up past such children as before.
  Graph root = Graph::New();
  // Children holding an object or a function are named by their text, &Probe or func f, so a
  // lookup of f alone finds nothing while R still resolves.
  root.Add(Value(ObjectPtr(std::make_shared<Probe>()))).Add("object");
  root.Add(Value(BindFunction("f", [](const std::string& s) { return s; }))).Add("function");
  root.Add("R").Add("request");
  EXPECT_EQ(root.Node("&Probe").String(), "object");
  EXPECT_EQ(root.Node("func f").String(), "function");
  EXPECT_EQ(root.Node("R").String(), "request");
  EXPECT_TRUE(root.Node("f").isNull());
}

}  // namespace
}  // namespace qarn
