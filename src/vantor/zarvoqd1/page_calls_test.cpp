// The calls of the shipped pages against what is bound for them: a call of a name that no
// object answers prints nothing, so a typo in a page would fail silently. Every page
// template, fragment and configured template is compiled, and each call of a page object's
// method, of a global function and of a fragment through T must find its target; the
// misses that are meant are listed with their reason, which stands beside the call.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"
#include "qarn/template.h"
#include "qarn/testing.h"
#include "qarn/text.h"
#include "tessim/server.h"
#include "vantor/divore2/db.h"
#include "vantor/tessim/context/context.h"
#include "vantor/zarvoqd1/assets.h"

namespace vantor::zarvoqd1 {
namespace {

using qarn::Graph;
using vantor::fn::FileTree;

// Calls that find nothing on purpose: the page keeps them, and the reason as a note beside
// the call (a `#` line above a fragment, `$("...")` in a page).
struct IntendedMiss {
  const char* call;    // as the checker names it: object.Method, function(), T(fragment)
  const char* source;  // the file that holds the call and the note
  const char* reason;
};
constexpr IntendedMiss kIntendedMisses[] = {
    {.call = "db.Trash",
     .source = ".conf/context.qarn",
     .reason = "the store has no Trash: rows go to the trash through the move dialog"},
    {.call = "db.TypeTree",
     .source = "item/_id/tt.htm",
     .reason = "the store has no TypeTree: this page, linked from nowhere, draws no tree"},
    {.call = "fmexa.TagsOptions",
     .source = "edit/_id/index.htm",
     .reason = "no object fmexa is bound: the tag selector of a document offers no tags"},
};

// What the pages can reach: the registry's functions and objects, the store, the fragments.
struct Bound {
  std::map<std::string, const qarn::MethodTable*, std::less<>> objects;
  std::set<std::string, std::less<>> functions;
  std::set<std::string, std::less<>> fragments;
};

std::string_view text(const Graph& g) {
  return g.This().isTextual() ? g.This().textView() : std::string_view();
}
bool isName(const Graph& g) {
  std::string_view t = text(g);
  return !t.empty() && t[0] != '!' && g.Len() == 0;
}

// The name a T argument gives when it is a plain name ("header" in T(_this,header)).
std::string_view fragmentName(const Graph& arg) {
  if (text(arg) != "!e" || arg.Len() != 1) return {};
  Graph p = arg.Out()[0];
  if (text(p) != "!p" || p.Len() != 1 || !isName(p.Out()[0])) return {};
  return text(p.Out()[0]);
}

// Every call below `node` that finds nothing, as "object.Method", "function()" or
// "T(fragment)".
void misses(const Graph& node, const Bound& bound, std::set<std::string>& out) {
  if (text(node) == "!p" && node.Len() >= 2 && isName(node.Out()[0])) {
    const auto& e = node.Out();
    std::string_view first = text(e[0]);
    if (text(e[1]) == "!a") {
      if (!bound.functions.count(first)) out.insert(std::string(first) + "()");
      if (first == "T" && e[1].Len() >= 2) {
        std::string_view f = fragmentName(e[1].Out()[1]);
        if (!f.empty() && !bound.fragments.count(f)) out.insert("T(" + std::string(f) + ")");
      }
    } else if (isName(e[1])) {
      auto object = bound.objects.find(first);
      bool called = e.size() >= 3 && text(e[2]) == "!a";
      if (object != bound.objects.end()) {
        if (!object->second->find(text(e[1]))) out.insert(std::string(first) + "." + std::string(text(e[1])));
      } else if (called && !bound.fragments.count(first)) {
        // The pages call methods of the bound objects only: another receiver is a typo.
        out.insert(std::string(first) + "." + std::string(text(e[1])));
      }
    }
  }
  for (const Graph& c : node.Out()) misses(c, bound, out);
}

// Each template the server renders, by its source: page files of the template kinds, the
// fragments of context.qarn and the configured templates of config.qarn.
std::map<std::string, std::vector<std::string>> shippedTemplates() {
  std::map<std::string, std::vector<std::string>> out;
  std::vector<const FileTree::Entry*> todo = {PagesTree()->Find("")};
  while (!todo.empty()) {
    const FileTree::Entry* e = todo.back();
    todo.pop_back();
    for (const FileTree::Entry* c : e->children) todo.push_back(c);
    if (e->dir || e->data.empty()) continue;
    for (std::string_view ext : ::tessim::TplExtensions) {
      if (e->path.ends_with(ext)) {
        out[e->path].emplace_back(e->data);
        break;
      }
    }
  }
  Graph context = qarn::FromString(StaticTree()->Find(".conf/context.qarn")->data);
  for (const Graph& c : context.Out()) {
    if (c.Len() == 1) out[".conf/context.qarn"].emplace_back(text(c.Out()[0]));
  }
  Graph config = qarn::FromString(StaticTree()->Find(".conf/config.qarn")->data);
  for (const Graph& c : config.Node("templates").Out()) {
    if (c.Len() == 1) out[".conf/config.qarn"].emplace_back(text(c.Out()[0]));
  }
  return out;
}

class PageCalls : public ::testing::Test {
 protected:
  // Making a store hashes its administrator's password: once for the suite.
  static void SetUpTestSuite() {
    dir_ = new qarn::testing::TempDir("qd-page-calls");
    divore2::CreateDb(dir_->path(), "secret-of-the-test");
    auto opened = divore2::Open(dir_->file("empty.db"));
    ASSERT_TRUE(opened.ok()) << opened.errorText();
    db_ = opened.value;
  }
  static void TearDownTestSuite() {
    db_.reset();
    delete dir_;
  }

  Bound bound() {
    Bound b;
    context_ = Graph::New();
    vantor::context::BindGlobal(context_, ::tessim::AppPaths(dir_->path()));
    context_.NodeSet("db", qarn::ObjectPtr(db_));
    for (const Graph& n : context_.Out()) {
      const qarn::Value& v = n.Out().at(0).This();
      if (auto* o = v.get<qarn::ObjectPtr>()) b.objects.emplace(text(n), &(*o)->methods());
      if (v.get<qarn::CallablePtr>()) b.functions.emplace(text(n));
    }
    // The page handler sets these for each request beside nonce.
    b.functions.emplace("staticURL");
    Graph fragments = qarn::FromString(StaticTree()->Find(".conf/context.qarn")->data);
    for (const Graph& c : fragments.Out()) b.fragments.emplace(text(c));
    return b;
  }

  static inline qarn::testing::TempDir* dir_;
  static inline std::shared_ptr<divore2::Db> db_;
  Graph context_;
};

TEST_F(PageCalls, EveryCallOfTheShippedPagesFindsItsTarget) {
  Bound b = bound();
  // The objects and functions the pages are checked against.
  for (const char* object : {"db", "fa", "html", "strings", "svg", "files", "sql", "reliability"}) {
    EXPECT_TRUE(b.objects.count(object)) << object;
  }
  for (const char* function : {"T", "DOC", "DOCV", "DocLinks", "DocLinksV", "docPartV", "toExcel"}) {
    EXPECT_TRUE(b.functions.count(function)) << function;
  }
  EXPECT_TRUE(b.fragments.count("header"));

  auto templates = shippedTemplates();
  ASSERT_GT(templates.size(), 60u);
  std::map<std::string, std::set<std::string>> found;  // miss -> sources
  for (const auto& [source, texts] : templates) {
    for (const std::string& t : texts) {
      std::set<std::string> m;
      misses(qarn::NewTemplate(t), b, m);
      for (const std::string& call : m) found[call].insert(source);
    }
  }
  std::map<std::string, std::set<std::string>> intended;
  for (const IntendedMiss& miss : kIntendedMisses) intended[miss.call].insert(miss.source);
  // Any other miss is a typo in a page; an intended one that is gone leaves the list.
  EXPECT_EQ(found, intended);
}

// The checker itself, on calls of each kind that find their target and that do not.
TEST_F(PageCalls, TheCheckerTellsEachKindOfMiss) {
  Bound b = bound();
  struct Case {
    const char* page;
    std::set<std::string> misses;
  } cases[] = {
      {.page = "$db.GetId(R.id)$html.Escape(x)$T(_this,header)$DOC(x)$R.id$it[0].x1", .misses = {}},
      {.page = "$db.GetID(R.id)", .misses = {"db.GetID"}},
      {.page = "$db.Nothing", .misses = {"db.Nothing"}},
      {.page = "$if(fa.Indnet(x)==\"\")$end", .misses = {"fa.Indnet"}},
      {.page = "$for(e,db.RelatedDown(R.id,html.Escap(x)))$end", .misses = {"html.Escap"}},
      {.page = "$(x=docDataV(y))", .misses = {"docDataV()"}},
      {.page = "$T(_this,deleteDialog)$T(_this,header)", .misses = {"T(deleteDialog)"}},
      {.page = "$fmexa.TagsOptions(\"doc\",ritem.tags)", .misses = {"fmexa.TagsOptions"}},
      {.page = "$header.x$\"db.Nothing()\"", .misses = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::set<std::string> m;
    misses(qarn::NewTemplate(c.page), b, m);
    EXPECT_EQ(m, c.misses);
  }
}

TEST(PageCallsNotes, EachIntendedMissHasItsReasonBesideIt) {
  for (const IntendedMiss& miss : kIntendedMisses) {
    SCOPED_TRACE(miss.call);
    const FileTree::Entry* e = miss.source[0] == '.' ? StaticTree()->Find(miss.source)
                                                     : PagesTree()->Find(miss.source);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->data.find(miss.reason), std::string_view::npos) << miss.source;
  }
}

}  // namespace
}  // namespace vantor::zarvoqd1
