/*
 * Tests the path and lookup reads of RecordView on a store fixture: walking a node's in field up
 * to a path string, finding a node by path or by tag, building a breadcrumb of links, and
 * comparing document headings. It also tests Db::CopyTree copying a subtree. Each test builds its
 * nodes with the fixture's AddNode, AddItem and AddLink, then runs a table of cases under
 * SCOPED_TRACE so a failure names its case. GetByTag is checked again after its tag_words table is
 * dropped and the store reopened, and after saves through a second connection, a failing Together
 * block and Close. The last test checks which of these methods the store's method table publishes
 * and which it marks notFromDocuments.
 */
#include <gtest/gtest.h>

#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::LogCapture;
using testing::Record;
using testing::Titles;

class PathsTest : public testing::StoreTest {
 protected:
  // Puts code into x0, title into x1, kind into y and the given parent id into in, and returns the
  // id AddNode gives the node; the default empty title leaves x1 blank.
  std::string Coded(const char* code, const char* kind, const std::string& in,
                    const char* title = "") {
    return AddNode(Record({{"x0", code}, {"x1", title}, {"y", kind}, {"in", in.c_str()}}));
  }
};

TEST_F(PathsTest, PathFollowsTheInFields) {
  // The chain built here: a sits under the root id "1", b under a, the ✓ node under b, and one
  // more node under the ✓ node, so the expected paths show where each walk stops.
  std::string a = Coded("a", "m", "1");
  std::string b = Coded("b", "a", a);
  std::string sig = Coded("s", "✓", b);
  std::string below = Coded("c", "e", sig);
  // An empty in leaves the node without a parent, so its path is its own code alone.
  std::string loose = Coded("x", "i", "");
  // A chain of in fields that returns to itself.
  std::string p = Coded("p", "m", "");
  std::string q = Coded("q", "m", p);
  // The update runs only after q exists, and it sets p's in to q, closing the loop p, q, p; the
  // case expects the walk to give "/p/q" instead of running on.
  ASSERT_TRUE(db_->Update(Record({{"id", p.c_str()}, {"in", q.c_str()}})).ok());

  struct Case {
    const char* name;
    std::string id;
    const char* path;
  } cases[] = {
      {.name = "the root", .id = "1", .path = "/home"},
      {"below the root", b, "/home/a/b"},
      {"a signature ends the walk", sig, ""},
      {"above a signature", below, "/c"},
      {"no in field", loose, "/x"},
      {"the trash kind ends it", "3", ""},
      {"a cycle ends", q, "/p/q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Paths are built from the x0 codes along the chain: the root id "1" gives "/home", b gives
    // "/home/a/b", and a node cut off by the signature starts at "/" with its own code.
    EXPECT_EQ(recordView().Path(c.id), c.path);
  }
}

TEST_F(PathsTest, GetFirstByPath) {
  // Three levels under the root: a, then b, then a node whose code is e.
  std::string a = Coded("a", "m", "1");
  std::string b = Coded("b", "m", a);
  std::string empty = Coded("e", "m", b);
  struct Case {
    const char* path;
    std::string id;
  } cases[] = {
      {.path = "a/b", .id = b}, {"/a/b", b},   {"/a/b/", b}, {"a/b/e", empty}, {"a", a},        {"a/c", "?"},
      {"b", "?"}, {"a//b", "?"}, {"", "1"},    {"/", "1"},       {"a/b'--", "?"},
  };
  // The cases expect leading and trailing slashes to be ignored, an empty path or "/" to give the
  // root id "1", and "?" whenever a step is missing or empty, as in "a//b" or a path holding a
  // quote.
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(recordView().GetFirstByPath(c.path), c.id);
  }
  // At least one of the lookups must have logged a line holding "item " followed by b's id.
  EXPECT_TRUE(log.contains("item " + b));
}

TEST_F(PathsTest, GetByTag) {
  AddItem("b menu", "i", {"topmenu"});
  AddItem("a menu", "i", {"x", "TopMenu"});
  AddItem("other", "i", {"safety"});
  AddItem("spaced", "i", {"two words"});
  // The tags a node had before a save or its deletion are no longer found.
  std::string renamed = AddItem("renamed", "i", {"before"});
  Graph now = Record({{"id", renamed.c_str()}});
  now.Add("tags").Add("after");
  ASSERT_TRUE(db_->Update(now).ok());
  std::string gone = AddItem("gone", "i", {"gone"});
  ASSERT_TRUE(db_->DeleteId(gone).ok());
  std::string untagged = AddItem("untagged", "i", {"cleared"});
  // A tags field with no entries clears every tag of the node.
  Graph cleared = Record({{"id", untagged.c_str()}});
  cleared.Add("tags");
  ASSERT_TRUE(db_->Update(cleared).ok());
  struct Case {
    const char* tag;
    const char* titles;
  } cases[] = {
      {.tag = "topmenu", .titles = "a menu b menu"},
      {"menu", "a menu b menu"},  // a piece of a tag, in any case
      {"safe", "other"},
      {"top_enu", "a menu b menu"},  // "_" matches any character
      {"x top", "a menu"},           // across two tags of the column
      {"o w", "spaced"},             // a blank inside a tag
      {"words", "spaced"},
      {"after", "renamed"},
      {"before", ""},
      {"gone", ""},
      {"cleared", ""},
      {"none", ""},
      {"' or 1=1 --", ""},
  };
  // Each result is a list whose this is "_", ordered by title, as "a menu b menu" shows even
  // though b menu was added first.
  auto check = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tag);
      Graph list = recordView().GetByTag(c.tag);
      EXPECT_EQ(list.ThisString(), "_");
      EXPECT_EQ(Titles(list), c.titles);
    }
  };
  check();
  // A file whose words were never collected (made by an older writer) finds the same.
  ASSERT_TRUE(db_->Close().ok());
  // Close first, then drop tag_words so only the tags column is left; after reopening into db_,
  // check expects the same answers.
  ASSERT_TRUE(Exec("drop table tag_words"));
  auto reopened = Open(file_);
  ASSERT_TRUE(reopened.ok()) << reopened.errorText();
  db_ = reopened.value;
  check();
}

// The rows of a tag are kept from one read to the next until the file changes: every save
// shows at once, also one made through another connection to the file, and no reader gets
// what a save's own transaction saw.
TEST_F(PathsTest, GetByTagSeesEverySave) {
  // Reads the titles that GetByTag finds for "menu", joined by spaces.
  auto menu = [&] { return Titles(recordView().GetByTag("menu")); };
  EXPECT_EQ(menu(), "");
  std::string a = AddItem("a", "i", {"menu"});
  EXPECT_EQ(menu(), "a");
  // A caller's changes to its list are its own.
  Graph list = recordView().GetByTag("menu");
  // The returned list is changed in place, with one title rewritten and an entry added; the next
  // read must still show only "a".
  list.Out().front().NodeSet("x1", "changed");
  list.Add(Record({{"x1", "added"}}));
  EXPECT_EQ(menu(), "a");

  ASSERT_TRUE(db_->Update(Record({{"id", a.c_str()}, {"x1", "a2"}})).ok());
  EXPECT_EQ(menu(), "a2");
  std::string b = AddItem("b", "i", {"menu"});
  EXPECT_EQ(menu(), "a2 b");
  // Inside a save its own rows show; a save that fails leaves what was there.
  Status failed = db_->Together([&] {
    AddItem("c", "i", {"menu"});
    EXPECT_EQ(menu(), "a2 b c");
    return Status(qarn::Error{"refused"});
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(menu(), "a2 b");
  ASSERT_TRUE(db_->DeleteId(b).ok());
  EXPECT_EQ(menu(), "a2");
  {
    // other is a second store opened on the same file; its Add must show through db_'s reads at
    // once, before other is closed.
    auto other = Open(file_);
    ASSERT_TRUE(other.ok()) << other.errorText();
    Graph d = Record({{"x1", "d"}, {"y", "i"}});
    d.Add("tags").Add("menu");
    ASSERT_TRUE(other.value->Add(d).ok());
    EXPECT_EQ(menu(), "a2 d");
    ASSERT_TRUE(other.value->Close().ok());
  }
  // A closed store serves nothing it kept.
  ASSERT_TRUE(db_->Close().ok());
  LogCapture log;
  // After Close the read expects no titles; the log capture takes whatever failure lines the
  // closed store writes.
  EXPECT_EQ(menu(), "");
  db_.reset();
}

TEST_F(PathsTest, Breadcrumb) {
  // Links built: root ∋ Doc, Doc ∋ Part, B <other> ∋ Part, Menu & more * Part, and Lone with no
  // links at all.
  std::string doc = AddItem("Doc");
  AddLink("1", "∋", doc);
  std::string part = AddItem("Part");
  AddLink(doc, "∋", part);
  std::string other = AddItem("B <other>");
  AddLink(other, "∋", part);
  std::string menu = AddItem("Menu & more");
  AddLink(menu, "*", part);
  std::string lone = AddItem("Lone");

  // The end of Part's breadcrumb after its parents: a grey separator, a link to Part with its
  // title, then an empty second link, closed by a newline.
  const std::string tail = [](const std::string& id, const std::string& x1) {
    return "<span style='color:#999;'>&nbsp; / &nbsp;</span>  <a href='/item/" + id + "'>" + x1 +
           "</a>  &nbsp;&nbsp; <a href='/item/" + id + "'></a>\n";
  }(part, "Part");
  struct Case {
    const char* name;
    std::string id, x1, want;
  } cases[] = {
      {.name = "no parents: the title alone", .id = lone, .x1 = "Lone", .want = "Lone"},
      {"no parents, escaped", lone, "<b>Lone</b>", "&lt;b&gt;Lone&lt;/b&gt;"},
      {"a component of the root", doc, "Doc",
       "<a href='/'>Home</a><span style='color:#999;'>&nbsp; / &nbsp;</span>  <a "
       "href='/item/" +
           doc + "'>Doc</a>  &nbsp;&nbsp; <a href='/item/" + doc + "'></a>\n"},
      // Component parents win over the action's; escaped titles, by title.
      {"two parents", part, "Part",
       "<a href='/item/" + other + "'>B &lt;other&gt;</a>, &nbsp;<a href='/item/" + doc +
           "'>Doc</a>" + tail},
      {"empty id", "", "x", ""},
  };
  // In the two-parents case the ∋ parents are joined by ", &nbsp;" in title order, B before Doc,
  // and the * link from Menu is left out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordView().Breadcrumb(c.id, c.x1), c.want);
  }
  // A plain parent comes first; an id is escaped too.
  AddLink(menu, "-", part);
  EXPECT_EQ(recordView().Breadcrumb(part, "Part"),
            "<a href='/item/" + menu + "'>Menu &amp; more</a>" + tail);
  // An id holding a quote must come out as &#39; inside the href.
  std::string odd = AddNode(Record({{"id", "a'b"}, {"x1", "Odd"}}));
  AddLink("1", "-", odd);
  EXPECT_NE(recordView().Breadcrumb(odd, "Odd").find("href='/item/a&#39;b'"), std::string::npos);
}

TEST_F(PathsTest, CopyTree) {
  // Source tree: pump with components Seal and Shaft, Ring inside Seal, and one * link to a node
  // of kind a that the copy must leave behind.
  std::string dest = AddItem("Dest");
  std::string src = AddNode(Record({{"x0", "pump"}, {"x1", "Pump"}, {"y", "m"}, {"u", "ann"}}));
  std::string c1 = AddItem("Seal");
  std::string c2 = AddItem("Shaft");
  AddLink(src, "∋", c1);
  AddLink(src, "∋", c2);
  std::string leaf = AddItem("Ring");
  AddLink(c1, "∋", leaf);
  AddLink(src, "*", AddItem("Not copied", "a"));

  LogCapture log;
  // The copy goes under dest through a ∋ link and each title gains "New "; the new nodes carry bob
  // as user while u keeps ann.
  db_->CopyTree(dest, src, "∋", "bob", "New");
  EXPECT_TRUE(log.contains("divore.CopyTree " + dest + " from " + src + ", link ∋"));
  Graph top = navigationView().Components(dest);
  ASSERT_EQ(Titles(top), "New Pump");
  // Only one component, New Pump; it is a new node, and its in field is absent because the link to
  // dest is a node of its own.
  Graph copy = top.GetAt(0);
  EXPECT_NE(copy.ThisString(), src);
  EXPECT_EQ(copy.Node("x0").String(), "pump");
  EXPECT_EQ(copy.Node("u").String(), "ann");
  EXPECT_EQ(copy.Node("user").String(), "bob");
  EXPECT_FALSE(copy.Node("in"));
  // The copy is tied to its source as its type, so Types gives the source's title, Pump.
  EXPECT_EQ(Titles(navigationView().Types(copy.ThisString())), "Pump");
  Graph parts = navigationView().Components(copy.ThisString());
  EXPECT_EQ(Titles(parts), "New Seal New Shaft");
  EXPECT_EQ(Titles(navigationView().Types(parts.GetAt(0).ThisString())), "Seal");
  EXPECT_EQ(Titles(navigationView().Components(parts.GetAt(0).ThisString())), "New Ring");
  EXPECT_EQ(navigationView().Actions(copy.ThisString()).Len(), 0);
  // Four prefixed titles, from Pump, Seal, Shaft and Ring; the node reached through the * link is
  // not among them.
  EXPECT_EQ(Count("select count(*) from current where x1 like 'New %'"), 4);

  // Without a link the copy's own in names the destination; without prefix the titles stay.
  db_->CopyTree(dest, c2, "", "bob", "");
  Graph byIn = navigationView().RelatedDown(dest, "", "", "x1");
  // Ordered by x1: the ∋ link node of the first copy, which has an out and no x1, comes before the
  // plain copy titled "Shaft".
  ASSERT_EQ(byIn.Len(), 2);  // the link of the first copy and the second copy
  EXPECT_TRUE(byIn.GetAt(0).Node("out"));
  EXPECT_EQ(byIn.GetAt(1).Node("x1").String(), "Shaft");
  // A missing source copies nothing.
  int64_t rows = Count("select count(*) from current");
  db_->CopyTree(dest, "nope", "∋", "bob", "X");
  EXPECT_EQ(Count("select count(*) from current"), rows);
}

TEST_F(PathsTest, CopyTreeEndsOnCycles) {
  std::string a = AddItem("A");
  std::string b = AddItem("B");
  AddLink(a, "∋", b);
  // The expected count of two shows the copy stops rather than following the loop between a and b.
  AddLink(b, "∋", a);  // a component that contains its ancestor
  db_->CopyTree("1", a, "∋", "bob", "C");
  EXPECT_EQ(Count("select count(*) from current where x1 like 'C %'"), 2);

  // Into its own subtree: the source is read before the copy is saved.
  std::string s = AddItem("S");
  std::string t = AddItem("T");
  AddLink(s, "∋", t);
  db_->CopyTree(t, s, "∋", "bob", "D");
  EXPECT_EQ(Count("select count(*) from current where x1 like 'D %'"), 2);
  std::string u = AddItem("U");
  AddLink(u, "∋", AddItem("V"));
  // u is copied into itself, so u then holds both V and E U; E U comes first by title, and it
  // holds E V.
  db_->CopyTree(u, u, "∋", "bob", "E");
  EXPECT_EQ(Count("select count(*) from current where x1 like 'E %'"), 2);
  Graph inside = navigationView().Components(u);
  ASSERT_EQ(inside.Len(), 2);
  EXPECT_EQ(inside.GetAt(0).Node("x1").String(), "E U");
  EXPECT_EQ(Titles(navigationView().Components(inside.GetAt(0).ThisString())), "E V");
}

TEST_F(PathsTest, DocCompare) {
  // The reference's headings are Scope, Risks and Causes; Same adds only body text, and Less lacks
  // Scope and Causes.
  std::string ref = AddNode(Record({{"x1", "Ref"}, {"doc", "# Scope\n\n# Risks\n## Causes\n"}}));
  std::string same =
      AddNode(Record({{"x1", "Same"}, {"doc", "# Scope\ntext\n# Risks\n## Causes\n"}}));
  std::string less = AddNode(Record({{"x1", "Less"}, {"doc", "# Risks\n"}}));
  struct Case {
    const char* name;
    std::string ref, id, want;
  } cases[] = {
      {.name = "same structure", .ref = ref, .id = same, .want = "ok"},
      {"missing keys", ref, less, "scope not found\ncauses not found\n"},
      {"missing id", ref, "<b>", "[error] id not found &lt;b&gt;"},
      {"missing reference", "no'pe", less, "[error] id not found no&#39;pe"},
      {"both missing: the id first", "r", "i", "[error] id not found i"},
  };
  // Missing headings are listed lowercase, one per line; unknown ids come back escaped, and when
  // both are unknown only the id is reported, not the reference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordView().DocCompare(c.ref, c.id), c.want);
  }
}

TEST_F(PathsTest, PublishedForTemplates) {
  // Each listed read must be in the method table and not marked notFromDocuments; CopyTree must be
  // there too, but marked.
  const qarn::MethodTable& t = db_->methods();
  for (const char* name : {"Path", "GetFirstByPath", "GetByTag", "Breadcrumb", "DocCompare",
                           "Checklist", "ChecklistAll"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(t.find(name));
    EXPECT_FALSE(t.find(name)->notFromDocuments);
  }
  ASSERT_TRUE(t.find("CopyTree"));
  EXPECT_TRUE(t.find("CopyTree")->notFromDocuments);
}

}  // namespace
}  // namespace divore2
