/*
 * Tests the registry's bindings and the template functions as pages call them. The free tests
 * check BindGlobal, BindHost and ContextService directly: the order of the names, a name already
 * present keeping its place, what hosts share or get fresh, null contexts, and each server's own
 * folders. The Pages fixture builds a context the way a session sees it (fixed values, the global
 * bindings for a temporary folder, and a store opened once per suite); each case renders a
 * template against it through render. TemplateCompiles and DocumentRenders count for the whole
 * process, so tests compare differences from a value read just before.
 */
#include "vantor/tessim/context/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "qarn/budget.h"
#include "qarn/calls.h"
#include "qarn/log.h"
#include "qarn/template.h"
#include "qarn/text.h"
#include "qarn/testing.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/document/document.h"
#include "vantor/sqlobj/sqlobj.h"

namespace vantor::context {
namespace {

using qarn::Graph;
using ::testing::HasSubstr;

// Gives a context's children in order by their text, with "?" for a child whose value is not text,
// so a comparison sees every child and its place.
std::vector<std::string> names(const Graph& g) {
  std::vector<std::string> out;
  for (const Graph& c : g.Out()) out.push_back(c.This().isText() ? std::string(c.This().textView()) : "?");
  return out;
}

template <class A>
std::vector<std::string> strings(const A& a) {
  return std::vector<std::string>(a.begin(), a.end());
}

// A binding is the name's node with the value as its first child; this reads that value.
const qarn::Value& bound(const Graph& context, std::string_view name) {
  return context.Node(name).Out().at(0).This();
}

// The function or object a binding holds, as an address.
const void* boundPtr(const Graph& context, std::string_view name) {
  // Comparing these addresses tells an object shared by every context from one made new for each
  // context; a value that is neither gives nullptr.
  const qarn::Value& v = bound(context, name);
  if (auto* f = v.get<qarn::CallablePtr>()) return f->get();
  if (auto* o = v.get<qarn::ObjectPtr>()) return o->get();
  return nullptr;
}

// Every binding must hold exactly one child, and that child must be a function or an object.
TEST(BindGlobal, BindsTheNamesInOrder) {
  Graph c = Graph::New();
  BindGlobal(c, {});
  EXPECT_EQ(names(c), strings(kGlobalNames));
  for (const Graph& n : c.Out()) {
    SCOPED_TRACE(names(n).empty() ? "" : std::string(n.This().textView()));
    ASSERT_EQ(n.Len(), 1);
    const qarn::Value& v = n.Out()[0].This();
    EXPECT_TRUE(v.get<qarn::CallablePtr>() || v.get<qarn::ObjectPtr>());
  }
}

// "svg" already holds a value and a child of its own: after binding it stays second with the
// object as its only child, the new names follow "user", and "a" keeps its value.
TEST(BindGlobal, NameThatExistsKeepsItsPlace) {
  Graph c = Graph::New();
  c.NodeSet("a", "1");
  c.NodeSet("svg", "<svg>fragment</svg>").Add("below");
  c.NodeSet("user", "nobody");
  BindGlobal(c, {});
  std::vector<std::string> want = {"a", "svg", "user"};
  for (std::string_view n : kGlobalNames)
    if (n != "svg") want.emplace_back(n);
  EXPECT_EQ(names(c), want);
  ASSERT_EQ(c.Node("svg").Len(), 1);
  const qarn::ObjectPtr* o = bound(c, "svg").get<qarn::ObjectPtr>();
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)->typeName(), "Svg");
  EXPECT_EQ(c.Node("a").String(), "1");
}

// ContextService binds the global context and then each entry of HostContexts; both hosts are
// checked against kHostNames.
TEST(BindHost, HostContextsHaveTheirOwnFilesAndSqlAndNoFaOrToExcel) {
  ::tessim::Server server;
  server.Context = Graph::New();
  server.HostContexts["a.example"] = Graph::New();
  server.HostContexts["b.example"] = Graph::New();
  ContextService().GlobalContext(server);
  EXPECT_EQ(names(server.Context), strings(kGlobalNames));
  const Graph& a = server.HostContexts["a.example"];
  const Graph& b = server.HostContexts["b.example"];
  for (const Graph& host : {a, b}) {
    EXPECT_EQ(names(host), strings(kHostNames));
    EXPECT_FALSE(host.Node("fa"));
    EXPECT_FALSE(host.Node("toExcel"));
  }
  // shared is true where global, a and b must hold the same address, and false for files and sql,
  // which are new in each context.
  struct Case {
    std::string_view name;
    bool shared;
  } cases[] = {{.name = "T", .shared = true},     {"DOC", true},  {"html", true},  {"strings", true},
               {"svg", true},   {"reliability", true}, {"files", false}, {"sql", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(boundPtr(a, c.name));
    EXPECT_EQ(boundPtr(a, c.name) == boundPtr(server.Context, c.name), c.shared);
    EXPECT_EQ(boundPtr(a, c.name) == boundPtr(b, c.name), c.shared);
  }
}

// bind returns at once for an empty graph, so this passes as long as neither call crashes.
TEST(BindHost, NullContextIsLeftAlone) {
  BindGlobal(Graph{}, {});
  BindHost(Graph{}, {});
}

// Two servers of one process: the objects that touch files work in each server's own
// folders, whatever the process's working directory is.
TEST(BindGlobal, ObjectsWorkInTheServersFolders) {
  // Each server gets its own Paths below one temporary folder and an "only-<name>" folder in its
  // app folder, so a listing shows which folder files works in.
  qarn::testing::TempDir dir("qd-context-paths");
  const std::filesystem::path cwd = std::filesystem::current_path();
  ::tessim::Server one, two;
  for (auto [s, name] : {std::pair{&one, "one"}, std::pair{&two, "two"}}) {
    s->Paths = ::tessim::AppPaths(dir.file(name));
    std::filesystem::create_directories(s->Paths.tmp);
    std::filesystem::create_directories(s->Paths.app + "/only-" + name);
    s->Context = Graph::New();
    s->HostContexts["h.example"] = Graph::New();
    ContextService().GlobalContext(*s);
  }
  struct Case {
    const ::tessim::Server* server;
    const Graph* context;
    std::string want;
  } cases[] = {
      {.server = &one, .context = &one.Context, .want = "only-one"},
      {&two, &two.Context, "only-two"},
      {&one, &one.HostContexts["h.example"], "only-one"},
      {&two, &two.HostContexts["h.example"], "only-two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Prints each entry's first child's n field followed by ";"; the expected ".tmp;" is the
    // server's tmp folder inside its app folder.
    auto listed = qarn::Process(qarn::NewTemplate("$for(e,files.List(\".\"))$e[0].n;$end"), *c.context);
    ASSERT_TRUE(listed.ok()) << listed.errorText();
    EXPECT_EQ(listed.value, ".tmp;" + c.want + ";");
  }
  // fa's log table reads below its server's folder; toExcel writes through its .tmp.
  {
    // Only server two has data.log, so only its fa finds "a1". Just the two global contexts are
    // checked, since hosts have no fa or toExcel.
    qarn::Log log = std::move(qarn::OpenLog(dir.file("two/data.log")).value);
    log.Add(qarn::FromString("id a1\n"));
  }
  for (const Case& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(c.want);
    auto rows = qarn::Process(qarn::NewTemplate("$fa.LogTable(\"data.log\")"), *c.context);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows.value.find("a1") != std::string::npos, c.server == &two) << rows.value;
    // With no rows toExcel still gives a workbook starting "PK", and nothing is left behind in the
    // server's .tmp.
    auto book = qarn::Process(qarn::NewTemplate("$toExcel(nothing)"), *c.context);
    ASSERT_TRUE(book.ok());
    EXPECT_TRUE(book.value.starts_with("PK"));
    EXPECT_TRUE(std::filesystem::is_empty(c.server->Paths.tmp));
  }
  // Neither binding nor the calls above may change the working directory.
  EXPECT_EQ(std::filesystem::current_path(), cwd);
}

// A context as a session sees it: the registry's names, a user, fragments and a store.
class Pages : public ::testing::Test {
 protected:
  // One store for the suite: making one hashes the administrator's password.
  static void SetUpTestSuite() {
    // CreateDb writes empty.db into the suite's folder, and the store stays open for every test of
    // the suite.
    dir_ = new qarn::testing::TempDir("qd-context");
    divore2::CreateDb(dir_->path(), "secret-of-the-test");
    auto opened = divore2::Open(dir_->file("empty.db"));
    ASSERT_TRUE(opened.ok()) << opened.errorText();
    db_ = opened.value;
  }
  // The store is released before its folder is deleted.
  static void TearDownTestSuite() {
    db_.reset();
    delete dir_;
  }

  // A fresh context for each test; db is set after BindGlobal as a value of the page, not one of
  // the registry's names.
  void SetUp() override {
    ctx_ = Graph::New();
    ctx_.NodeSet("header", "<h1>$title</h1>");
    ctx_.NodeSet("title", "Plan");
    ctx_.NodeSet("user", "ann");
    ctx_.NodeSet("doc", kDoc);
    // files, fa and toExcel work in the suite's folder, so their results do not depend on the
    // working directory.
    BindGlobal(ctx_, ::tessim::AppPaths(dir_->path()));
    ctx_.NodeSet("db", qarn::ObjectPtr(db_));
  }

  // A failed render counts as a test failure, yet its value is still returned for the case's own
  // comparison.
  std::string render(std::string_view text) {
    auto out = qarn::Process(qarn::NewTemplate(text), ctx_);
    EXPECT_TRUE(out.ok()) << out.errorText();
    return out.value;
  }

  // Sections intro, a and b nest; the ".var user" line makes DOCV show the page's user, and the
  // Data section's table gives k1 = v1.
  static constexpr std::string_view kDoc =
      "# Intro\n\nFirst para.\n\n## Part A {#a}\n\nText of A.\n\n.var user\n\n"
      "### Deep {#b}\n\nDeep text.\n\n# Data\n\n|| key | value |\n| k1 | v1 |\n";
  static inline qarn::testing::TempDir* dir_;
  static inline std::shared_ptr<divore2::Db> db_;
  Graph ctx_;
};

// Each expected value comes from calling the document library directly. docPartNoHeader and
// docPartP1 pass their path unchanged, so their "intro/a" cases expect Part with "intro/a", while
// docPart and docPartV turn "/" into ".".
TEST_F(Pages, EachFunctionAsThePagesCallIt) {
  using document::New;
  std::string doc(kDoc);
  auto withContext = [&](document::Document d) {
    d.Context = ctx_;
    return d;
  };
  document::Document parsed = New(doc);
  document::Document partA = document::Part(parsed, "intro.a");
  struct Case {
    std::string_view call;
    std::string want;
  } cases[] = {
      {.call = "$T(_this, header)", .want = "<h1>Plan</h1>"},
      // Printed whole a fragment writes into the page; anywhere else it is a value.
      {"[$T(_this, header)|${T(_this, header)}]", "[<h1>Plan</h1>|<h1>Plan</h1>]"},
      {"[$html.Escape(T(_this, header))]", "[&lt;h1&gt;Plan&lt;/h1&gt;]"},
      {"[$(h=T(_this, header))$h|$(h=T(_this, header)+\"!\")$h]", "[<h1>Plan</h1>|&lt;h1&gt;Plan&lt;/h1&gt;!]"},
      {"$DOC(doc)", document::Html(New(doc))},
      {"$DocLinks(doc, \"/doc/\" + title)", document::HtmlWithLinks(New(doc), "/doc/Plan")},
      {"$DOCV(_this, doc)", document::Html(withContext(New(doc)))},
      {"$DocLinksV(_this, doc, \"/doc/1\")", document::HtmlWithLinks(withContext(New(doc)), "/doc/1")},
      {"$DocLinksNumbered(doc, \"/doc/1\")", document::HtmlWithLinks(New(".nh\n" + doc), "/doc/1")},
      {"$docPart(doc, \"intro/a\")", document::Html(document::Part(parsed, "intro.a"))},
      {"$docPartV(_this, doc, \"intro/a\")", document::Html(withContext(document::Part(parsed, "intro.a")))},
      {"$docPartNoHeader(doc, \"intro.a\")", document::HtmlNoHeader(document::Part(parsed, "intro.a"))},
      {"$docPartNoHeader(doc, \"intro/a\")", document::HtmlNoHeader(document::Part(parsed, "intro/a"))},
      {"$docPartP1(doc, \"intro.a\")", document::Para1(document::Part(parsed, "intro.a"))},
      {"$docPartP1(doc, \"intro/a\")", document::Para1(document::Part(parsed, "intro/a"))},
      {"$docDataHtml(doc, \"\", \"/item/data/view/1\")", document::Data(parsed).Html("/item/data/view/1")},
      {"$docDataHtml(doc, \"nothing/here\", \"/x\")", ""},
      {"$fa.TypeTitle2(\"a\")", "action"},
      {"$html.Escape(\"<b>\")", "&lt;b&gt;"},
      {"$strings.HasPrefix(\"abc\", \"ab\")", "true"},
      {"$reliability.FitToMTTF(1000000000)", "1"},
      {"$sql.Query(\"select 1\")", ""},  // no handle
      {"$files.List(\"/etc\")", ""},       // refused: outside the working directory
      {"$db.GetFirstByPath(\"\")", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(render(c.call), c.want);
  }
  // The rendered context sees its own user through the document's context.
  EXPECT_THAT(render("$DOCV(_this, doc)"), HasSubstr("ann"));
  // DOC renders with no page context, so ".var user" cannot show "ann".
  EXPECT_THAT(render("$DOC(doc)"), ::testing::Not(HasSubstr("ann")));
}

TEST_F(Pages, DocumentDataByPath) {
  // docDataPath turns "/" into ".", so both spellings reach the same node; an unknown path prints
  // nothing.
  EXPECT_EQ(render("$docDataPath(doc, \"data/k1\")"), render("$docDataPath(doc, \"data.k1\")"));
  EXPECT_THAT(render("$docDataPath(doc, \"data/k1\")"), HasSubstr("v1"));
  EXPECT_EQ(render("$docDataPath(doc, \"no/such\")"), "");
  EXPECT_THAT(render("$docData(doc)"), HasSubstr("intro"));
}

TEST_F(Pages, ToExcelGivesAWorkbook) {
  // toExcel writes through the folder's .tmp, which must exist first; it must be empty once both
  // workbooks are made.
  ASSERT_TRUE(std::filesystem::create_directory(dir_->file(".tmp")));
  // The rows the page gives, or none at all: a workbook either way.
  std::string none = render("$toExcel(nothing)");
  std::string rows = render("$toExcel(fa.EventsTable(\"1\", db))");
  EXPECT_TRUE(none.starts_with("PK"));
  EXPECT_TRUE(rows.starts_with("PK"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_->file(".tmp")));
}

TEST_F(Pages, TemplatesOfTAreCompiledOnce) {
  // A header text no other test uses: the first T call compiles it, the second and the render with
  // a new title reuse it (1 in all), and the changed text compiles once more (2).
  ctx_.NodeSet("header", "<h1 class='once'>$title</h1>");
  size_t before = TemplateCompiles();
  EXPECT_EQ(render("$T(_this, header)$T(_this, header)"), "<h1 class='once'>Plan</h1><h1 class='once'>Plan</h1>");
  ctx_.NodeSet("title", "Other");
  EXPECT_EQ(render("$T(_this, header)"), "<h1 class='once'>Other</h1>");
  EXPECT_EQ(TemplateCompiles() - before, 1u);
  ctx_.NodeSet("header", "<h2>$title</h2>");
  EXPECT_EQ(render("$T(_this, header)"), "<h2>Other</h2>");
  EXPECT_EQ(TemplateCompiles() - before, 2u);
}

// A fragment that renders itself ends at the nesting cap; a document that doubles a text ends
// within the caps of the page that renders it, which gives the error in place of its output.
TEST_F(Pages, RendersInsideAPageShareItsCaps) {
  // The caps are restored before any expectation runs, so a failure cannot leave later tests with
  // small caps.
  qarn::RenderLimits saved = qarn::CurrentRenderLimits();
  qarn::RenderLimits small = saved;
  small.valueBytes = 4096;
  qarn::SetRenderLimits(small);
  ctx_.NodeSet("self", "[$T(_this, self)]");
  std::string doubling = ".var s=\"ab\"\n";
  // "ab" doubled 24 times would be 32 MiB; at 2·2^n bytes, the 12th doubling gives 8192, past the
  // 4096-byte cap.
  for (int i = 0; i < 24; ++i) doubling += ".var s=s+s\n";
  ctx_.NodeSet("d", doubling);
  auto self = qarn::Process(qarn::NewTemplate("$T(_this, self)"), ctx_);
  auto doc = qarn::Process(qarn::NewTemplate("<div>$DocLinksV(_this, d, \"/doc/1\")</div>"), ctx_);
  qarn::SetRenderLimits(saved);
  EXPECT_TRUE(self.ok()) << self.errorText();
  // The fragment that calls itself stops at the nesting cap, leaving one "[" fewer than
  // kMaxTemplateNesting, and the page still succeeds.
  EXPECT_EQ(std::count(self.value.begin(), self.value.end(), '['), qarn::kMaxTemplateNesting - 1);
  EXPECT_EQ(doc.errorText(), "render stopped: a text of more than 4096 bytes");
  // The page's output is the error text in place of what it would have rendered.
  EXPECT_EQ(doc.value, doc.errorText());
}

// A document without ".var" lines is rendered once per renderer and link base; one with them
// is rendered for every page, against that page's values.
TEST_F(Pages, DocumentsAreRenderedOnceUnlessTheyEvaluateLines) {
  // A text no other test renders, so its first renders are counted here.
  ctx_.NodeSet("plain", "# Pump {#pump}\n\nIt *moves* water.\n");
  size_t before = DocumentRenders();
  const std::string page = "$DocLinksV(_this, plain, \"/doc/7\")|$DocLinks(plain, \"/doc/7\")|$DOCV(_this, plain)|$DOC(plain)";
  const std::string once = render(page);
  const std::string links = "<h1 id=\"pump/\"><a href='/doc/7/pump/'>Pump</a></h1>\n<p>\nIt <em>moves</em> water.</p>\n";
  const std::string plain = "<h1 id=\"pump/\">Pump</h1>\n<p>\nIt <em>moves</em> water.</p>\n";
  EXPECT_EQ(once, links + "|" + links + "|" + plain + "|" + plain);
  EXPECT_EQ(render(page), once);
  // DocLinksV renders once for "/doc/7" and DocLinks reuses it; DOCV renders once and DOC reuses
  // it: 2. The repeated page adds nothing.
  EXPECT_EQ(DocumentRenders() - before, 2u);
  EXPECT_NE(render("$DocLinks(plain, \"/doc/8\")"), render("$DocLinks(plain, \"/doc/7\")"));
  // A new link base is a new key: 3. The changed text below is another: 4.
  EXPECT_EQ(DocumentRenders() - before, 3u);
  ctx_.NodeSet("plain", "# Pump {#pump}\n\nIt *stops*.\n");
  EXPECT_EQ(render("$DOC(plain)"), "<h1 id=\"pump/\">Pump</h1>\n<p>\nIt <em>stops</em>.</p>\n");
  EXPECT_EQ(DocumentRenders() - before, 4u);

  ctx_.NodeSet("shown", ".var user\n");
  EXPECT_EQ(render("$DOCV(_this, shown)"), "ann");
  ctx_.NodeSet("user", "bob");
  EXPECT_EQ(render("$DOCV(_this, shown)"), "bob");
  // A text with ".var" is rendered for every call, against the current user: 2 more, 6 in all.
  EXPECT_EQ(DocumentRenders() - before, 6u);
}

// A document's lines reach what the page shows, never what writes, runs SQL or lists files.
TEST_F(Pages, DocumentLinesCannotReachSqlFilesTOrWrites) {
  // Once the page's own sql has a handle (a false result from Open means it opened), a page can
  // query it directly while documents still cannot.
  auto* sql = dynamic_cast<sqlobj::Db*>(bound(ctx_, "sql").get<qarn::ObjectPtr>()->get());
  ASSERT_TRUE(sql);
  ASSERT_FALSE(sql->Open("sqlite", dir_->file("side.db")));
  struct Case {
    std::string line;
    std::string direct;  // what the page itself gets from the same expression
  } cases[] = {
      {.line = "sql.Query(\"select 42 as n\")", .direct = "42"},
      {"files.List(\".\")", "empty.db"},
      {"T(_this, header)", "<h1>Plan</h1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_THAT(render("$" + c.line), HasSubstr(c.direct));
    // Each expression becomes a ".var" line rendered through all three functions that take a
    // context.
    ctx_.NodeSet("d", ".var " + c.line + "\n");
    std::string html = render("$DOCV(_this, d)|$DocLinksV(_this, d, \"/doc/1\")|$docPartV(_this, d, \"\")");
    EXPECT_THAT(html, ::testing::Not(HasSubstr(c.direct)));
  }

  // A writing store method is refused; the store keeps what it had.
  std::string before = divore2::RecordView(*db_).GetId("1").Text();
  const int64_t rows = divore2::RecordView(*db_).Query("select id from current", {}).Len();
  ctx_.NodeSet("d", ".var db.Add(R)\n\n.var db.DeleteId(\"3\")\n");
  // R is the record db.Add would be given.
  ctx_.NodeSet("R", "").Add("x1").Add("from a document");
  render("$DOCV(_this, d)");
  EXPECT_EQ(divore2::RecordView(*db_).GetId("1").Text(), before);
  EXPECT_TRUE(divore2::RecordView(*db_).GetId("3"));
  EXPECT_EQ(divore2::RecordView(*db_).Query("select id from current", {}).Len(), rows);
}

// The document sees its own x = 5, but the page gets no x and its user stays "ann".
TEST_F(Pages, DocumentAssignmentsStayInTheDocument) {
  ctx_.NodeSet("d", ".var x = 5\n\n.var user = \"mallory\"\n\n.var x\n");
  std::string html = render("$DOCV(_this, d)");
  EXPECT_THAT(html, HasSubstr("5"));
  EXPECT_EQ(render("[$x]"), "[]");
  EXPECT_EQ(render("$user"), "ann");
}

}  // namespace
}  // namespace vantor::context
