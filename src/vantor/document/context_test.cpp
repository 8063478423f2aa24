// ".var" lines: evaluated against a document context that holds only the names documents
// may see, refuses methods not allowed from documents, and never writes into the caller's
// context.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "qarn/budget.h"
#include "qarn/calls.h"
#include "qarn/logging.h"
#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/document/document.h"

namespace vantor::document {
namespace {

// A store-like object: reads are allowed, writes and SQL text are not.
class FakeDb : public qarn::Object {
 public:
  std::string_view typeName() const override { return "FakeDb"; }
  const qarn::MethodTable& methods() const override {
    static const qarn::MethodTable t{{
        qarn::Bind<&FakeDb::GetId>("GetId"),
        qarn::Bind<&FakeDb::Pair>("Pair"),
        qarn::Bind<&FakeDb::Add>("Add", qarn::kNotFromDocuments),
        qarn::Bind<&FakeDb::Query>("Query", qarn::kNotFromDocuments),
    }};
    return t;
  }
  std::string GetId(std::string id) { return "item " + id; }
  std::string Pair(std::string a, std::string b) { return a + "," + b; }
  std::string Add(std::string x) {
    ++writes;
    return "added " + x;
  }
  std::string Query(std::string_view sql, qarn::VarTexts) {
    ++writes;
    return std::string(sql);
  }
  int writes = 0;
};

// A page object with one method, and the sql object whose every method would run.
class FakePage : public qarn::Object {
 public:
  explicit FakePage(std::string kind) : kind_(std::move(kind)) {}
  std::string_view typeName() const override { return kind_; }
  const qarn::MethodTable& methods() const override {
    static const qarn::MethodTable t{{qarn::Bind<&FakePage::Icon>("Icon", qarn::kMarkup)}};
    return t;
  }
  std::string Icon(std::string name) {
    ++calls;
    return "<img src='" + name + ".svg'>";
  }
  int calls = 0;

 private:
  std::string kind_;
};

class DocumentContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = qarn::FromString(
        "R\n  id 42\n  f edit\n  q \"<script>x</script>\"\n"
        "user\n  name jane\n  acl edit\n"
        "theme light\n"
        "ritem\n  x1 Pump\n  tags\n    done\n"
        "a\n  b\n    c 1\n");
    db = std::make_shared<FakeDb>();
    fa = std::make_shared<FakePage>("fa");
    sql = std::make_shared<FakePage>("sql");
    ctx.Add("db").Add(qarn::ObjectPtr(db));
    ctx.Add("fa").Add(qarn::ObjectPtr(fa));
    ctx.Add("sql").Add(qarn::ObjectPtr(sql));
    ctx.Add("files").Add(qarn::ObjectPtr(std::make_shared<FakePage>("files")));
    ctx.Add("T").Add(qarn::BindFunction("T", [this](qarn::Graph, std::string) {
      ++templateCalls;
      return std::string("template");
    }));
    ctx.Add("toExcel").Add(qarn::BindFunction("toExcel", [this](std::string) {
      ++templateCalls;
      return std::string("xlsx");
    }));
    ctx.Add("secret").Add("key");
    shared = qarn::FromString("k v");
    // A leaf holding a node reference: the Graph operations of that node are callable.
    ctx.Add("title").MutableOut().push_back(qarn::Graph::New(qarn::Value(shared.ref())));
    before = ctx.Clone();
  }

  std::string html(std::string_view text) {
    Document d = New(text);
    d.Context = ctx;
    return Html(d);
  }

  qarn::Graph ctx, before, shared;
  std::shared_ptr<FakeDb> db;
  std::shared_ptr<FakePage> fa, sql;
  int templateCalls = 0;
};

TEST_F(DocumentContextTest, Values) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = ".var 1 + 2", .want = "3"},
      {".var 7 / 2.0", "3.5"},
      {".var R.id", "42"},
      {".var ritem", "x1"},
      {".var ritem.x1", "Pump"},
      {".var R.f == \"edit\"", "true"},
      {".var \"*not* inline\"", "*not* inline"},
      {".var nosuch", ""},
      {".var db.GetId(R.id)", "item 42"},
      {".var fa.Icon(\"pump\")", "<img src='pump.svg'>"},  // markup of a page object
      {".var R.q", "&lt;script&gt;x&lt;/script&gt;"},    // any other text is text
      {".var db.GetId(R.q)", "item &lt;script&gt;x&lt;/script&gt;"},
      {"text\n.var x = 5\n.var x + 1", "<p>text</p>\n6"},  // an assignment prints nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(html(c.in), c.want);
  }
  EXPECT_TRUE(ctx.Equals(before));
}

TEST_F(DocumentContextTest, RefusedAndHidden) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = ".var db.Add(\"x\")", .want = ""},
      {".var db.Query(\"delete from nodes\")", ""},
      {".var sql.Icon(\"x\")", ""},
      {".var files.Icon(\"x\")", ""},
      {".var T(_this, \"x\")", ""},
      {".var title.Add(\"w\")", ""},
      {".var title.Clear()", ""},
      {".var title.Len()", "1"},
      {".var toExcel(x)", ""},
      {".var secret", ""},
      {".var R.(\"sql\").Icon(\"x\")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(html(c.in), c.want);
  }
  EXPECT_EQ(db->writes, 0);
  EXPECT_EQ(sql->calls, 0);
  EXPECT_EQ(templateCalls, 0);
  EXPECT_EQ(qarn::testing::Dump(shared), "k(v)");
  EXPECT_TRUE(ctx.Equals(before));
  // Outside documents the same calls run.
  EXPECT_EQ(db->Add("y"), "added y");
}

// Assignments land in the document's own copies: the document reads what it wrote, the
// caller's context keeps every node and value it had.
TEST_F(DocumentContextTest, AssignmentsNeverReachTheCaller) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {.name = "a new name", .in = ".var fresh = 1\n.var fresh", .want = "1"},
      {"a shared leaf value", ".var theme = \"dark\"\n.var theme", "dark"},
      {"a session variable", ".var user.name = \"admin\"\n.var user.acl = \"admin\"\n.var user.name",
       "admin"},
      {"deep in a shared subtree", ".var a.b.c = 2\n.var a.b.c", "2"},
      {"a new name below a shared node", ".var a.b.d = 3\n.var a.b.d", "3"},
      {"a whole shared node", ".var R = 1\n.var R", "1"},
      {"compound", ".var R.id += 1\n.var R.id", "421"},
      {"an index step", ".var ritem[0] = \"Valve\"\n.var ritem", "Valve"},
      {"a node taken over, then written through",
       ".var copy = R\n.var copy.id = 9\n.var copy.id", "id9"},
      {"two assignments in one line", ".var db.Pair(y = R, y.id = 3)\n.var y.id", "id,3"},
      {"the tags of the current item", ".var ritem.tags = \"open\"\n.var ritem.tags", "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html(c.in), c.want);
    EXPECT_TRUE(ctx.Equals(before)) << qarn::testing::Dump(ctx);
  }
}

TEST_F(DocumentContextTest, HostileLinesEnd) {
  auto chain = [](int terms) {
    std::string line = ".var 1";
    for (int i = 1; i < terms; ++i) line += "+1";
    return line;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {.name = "a long flat chain", .in = chain(100000), .want = "100000"},
      {"a node below itself", ".var x = _this\n.var x\n.var R.id", "42"},
      {"a child referring to its parent", ".var a = 1\n.var a[0] = a._this\n.var a", "1"},
      {"through a second name", ".var a = 1\n.var b = a._this\n.var a.c = b._this\n.var a.c[0] = a._this\n.var R.f",
       "11edit"},  // the two assignments of b print its first value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { out = html(c.in); }));
    EXPECT_EQ(out, c.want);
    EXPECT_TRUE(ctx.Equals(before));
  }
}

TEST_F(DocumentContextTest, TheDocumentContextIsFreedAfterEachView) {
  std::optional<qarn::testing::FreedWatch> seen;
  // A function that watches what it is given, under a name documents see.
  ctx.Add("strings").Add(qarn::BindFunction("keep", [&](qarn::Graph g) {
    seen.emplace(g);
    return std::string();
  }));
  EXPECT_EQ(html(".var strings(_this)\n.var x = _this\n.var y.z = _this\n.var R.id"), "42");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->freed()) << "a reference cycle keeps the context alive";
}

TEST_F(DocumentContextTest, EveryRenderStartsAfresh) {
  Document d = New(".var n += 1\n.var n");
  d.Context = ctx;
  EXPECT_EQ(Html(d), "1");
  EXPECT_EQ(Html(d), "1");
  EXPECT_EQ(HtmlWithLinks(d, "/b"), "1");
  EXPECT_EQ(HtmlNoHeader(d), "");
  EXPECT_FALSE(ctx.Node("n"));
}

TEST_F(DocumentContextTest, SectionsKeepTheContext) {
  Document d = New("# A\n.var R.id\n# B\n.var R.f");
  d.Context = ctx;
  EXPECT_EQ(Html(Part(d, "b")), "<h1 id=\"b/\">B</h1>\nedit");
}

// A document whose line renders a document holding the same line ends after a bounded
// number of levels.
TEST_F(DocumentContextTest, NestingIsCapped) {
  int renders = 0;
  ctx.Add("DOCV").Add(qarn::BindFunction(
      "DOCV", [&renders](const qarn::EvalOptions& o, qarn::Graph context, std::string text) {
        ++renders;
        Document inner = New(text);
        inner.Context = context;
        return qarn::Bytes{Html(inner, o)};
      }));
  ctx.Node("R").Add("self").Add(".var DOCV(_this, R.self)");
  std::string out = html(".var DOCV(_this, R.self)");
  EXPECT_EQ(out, "");
  EXPECT_EQ(renders, 16);
}

// A stored document that doubles a text line by line ends at the size cap with the error
// in place of its output, logged; the caller's context keeps nothing of it.
TEST_F(DocumentContextTest, ADoublingDocumentEndsAtTheSizeCap) {
  qarn::RenderLimits saved = qarn::CurrentRenderLimits();
  qarn::RenderLimits small = saved;
  small.valueBytes = 4096;
  qarn::SetRenderLimits(small);
  std::string log;
  qarn::logging::SetSink([&](std::string_view line) { log += std::string(line) + "\n"; });
  std::string text = "# Title\n\n.var s=\"ab\"\n";
  for (int i = 0; i < 24; ++i) text += ".var s=s+s\n";
  text += "\nafter\n";
  Document d = New(text);
  d.Context = ctx;
  std::string html = Html(d);
  std::string links = HtmlWithLinks(d, "/doc/1");
  qarn::logging::SetSink({});
  qarn::SetRenderLimits(saved);
  EXPECT_EQ(html, "render stopped: a text of more than 4096 bytes");
  EXPECT_EQ(links, html);
  EXPECT_NE(log.find("document: render stopped: a text of more than 4096 bytes"), std::string::npos) << log;
  EXPECT_TRUE(ctx.Equals(before));
}

// Every name and method a document can reach. A page object, a function or a method
// added to what pages see stays hidden from documents until it is listed here and in
// kDocumentNames.
TEST_F(DocumentContextTest, ReachableNames) {
  for (std::string_view name : {"html", "strings", "reliability", "svg", "DOC",
                                "DOCV", "DocLinks", "DocLinksV", "DocLinksNumbered",
                                "docData", "docDataPath", "docDataHtml", "docPart",
                                "docPartV", "docPartNoHeader", "docPartP1", "mime", "path",
                                "header", "Query"})
    ctx.Add(name).Add(qarn::ObjectPtr(std::make_shared<FakePage>(std::string(name))));
  std::vector<std::string> want = {
      "DOC",          "DOC.Icon",         "DOCV",          "DOCV.Icon",
      "DocLinks",     "DocLinks.Icon",    "DocLinksNumbered", "DocLinksNumbered.Icon",
      "DocLinksV",    "DocLinksV.Icon",   "R",             "db",
      "db.GetId",     "db.Pair",          "docData",       "docData.Icon",
      "docDataHtml",  "docDataHtml.Icon", "docDataPath",   "docDataPath.Icon",
      "docPart",      "docPart.Icon",     "docPartNoHeader", "docPartNoHeader.Icon",
      "docPartP1",    "docPartP1.Icon",   "docPartV",      "docPartV.Icon",
      "fa",           "fa.Icon",          "html",          "html.Icon",
      "reliability",  "reliability.Icon", "ritem",         "strings",
      "strings.Icon", "svg",              "svg.Icon",      "theme",
      "title",        "user",
  };
  EXPECT_EQ(Reachable(ctx), want);
  std::ranges::sort(want);
  EXPECT_EQ(Reachable(ctx), want) << "sorted";

  // Functions are listed as calls; a context without any allowed name shows nothing.
  qarn::Graph functions = qarn::FromString("other 1");
  functions.Add("DOC").Add(qarn::BindFunction("DOC", [](std::string t) { return t; }));
  EXPECT_EQ(Reachable(functions), std::vector<std::string>{"DOC()"});
  EXPECT_EQ(Reachable(qarn::FromString("sql 1\nfiles 2\nT 3")), std::vector<std::string>{});
}

TEST_F(DocumentContextTest, AFaultInCalledCodeEndsTheRenderOnly) {
  ctx.Add("DOC").Add(qarn::BindFunction("DOC", []() -> std::string { throw std::runtime_error("fault"); }));
  EXPECT_THROW(html(".var DOC()"), std::runtime_error);
  // The restrictions ended with the render.
  EXPECT_EQ(html(".var db.GetId(\"1\")"), "item 1");
}

}  // namespace
}  // namespace vantor::document
