/*
 * Table tests for the Subversion text helpers: request-path splitting, path cleaning, URL
 * escaping, tree listings, and tracing a file's name back through a log with a rename and a folder
 * move. Part lists and tree entries are flattened to one string each, so empty elements and
 * leading blanks stay visible in a failure.
 */
#include "vantor/svn/internal/parse.h"

#include <gtest/gtest.h>

#include "qarn/format.h"
#include "vantor/gxml/gxml.h"

namespace vantor::svn::internal {
namespace {

// Brackets make empty elements visible: "@7/docs" gives "[][docs]".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += "[" + p + "]";
  return out;
}

TEST(ParseWalk, ElementsRevisionAndLog) {
  struct Case {
    const char* rest;
    const char* parts;
    const char* revision;
    bool log;
  } cases[] = {
      {.rest = "", .parts = "", .revision = "", .log = false},
      {"/", "", "", false},
      {"docs/guide.md", "[docs][guide.md]", "", false},
      {"/docs/guide.md", "[docs][guide.md]", "", false},
      {"docs/guide.md@12", "[docs][guide.md]", "12", false},
      {"docs/guide.md@", "[docs][guide.md]", "", true},
      {"docs/guide.md@12@", "[docs][guide.md]", "12", true},
      {"docs@3/guide.md", "[docs][guide.md]", "3", false},
      {"docs@HEAD/guide.md", "[docs][guide.md]", "HEAD", false},
      {"docs@/a@b.txt", "[docs][a@b.txt]", "", false},
      {"@7/docs", "[][docs]", "7", false},
      // Only the first element naming a revision is split.
      {"a@1/b@2", "[a][b@2]", "1", false},
      // Text after "@" that is no revision leaves the name whole.
      {"docs/a@b.txt", "[docs][a@b.txt]", "", false},
      {"docs/a@b.txt@", "[docs][a@b.txt]", "", true},
      {"docs/a@b.txt@4@", "[docs][a@b.txt@4]", "", true},
      {"x@-r", "[x@-r]", "", false},
      {"x@1234567890123456789", "[x@1234567890123456789]", "", false},
      {"-x/f.txt", "[-x][f.txt]", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    Walk w = ParseWalk(c.rest);
    EXPECT_EQ(joined(w.parts), c.parts);
    EXPECT_EQ(w.revision, c.revision);
    EXPECT_EQ(w.log, c.log);
  }
}

// A ".." never climbs above the root, and "..b" is an ordinary name.
TEST(CleanPath, StaysInsideTheRepository) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {.in = "", .out = "/"},          {"/", "/"},           {"//a//b/", "/a/b"},  {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../..", "/"},      {"/a/../../..", "/"}, {"a", "/a"},
      {"/-x", "/-x"},     {"/a/..b", "/a/..b"}, {"/a b/c", "/a b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

// "@" and most sub-delimiters stay as they are. ";", "%", "#", "?", brackets, braces, the bytes of
// "é", backslash, TAB and DEL are percent-encoded, and an empty revision still ends the URL in
// "@".
TEST(URLs, EscapedAsSvnWritesThem) {
  struct Case {
    const char* root;
    const char* path;
    const char* revision;
    const char* url;
  } cases[] = {
      {.root = "/srv/repo", .path = "/", .revision = "", .url = "file:///srv/repo@"},
      {"/srv/repo", "/docs/guide.md", "12", "file:///srv/repo/docs/guide.md@12"},
      {"/srv/my repo", "/with blank.md", "HEAD", "file:///srv/my%20repo/with%20blank.md@HEAD"},
      {"/r", "/a@b.txt", "", "file:///r/a@b.txt@"},
      {"/r", "/p!$&'()*+,;=~:%#?[]{}\xc3\xa9^`|<>\"x", "",
       "file:///r/p!$&'()*+,%3B=~:%25%23%3F%5B%5D%7B%7D%C3%A9%5E%60%7C%3C%3E%22x@"},
      {"/r", "/a\\b\t\x7f-_.Z9", "", "file:///r/a%5Cb%09%7F-_.Z9@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileURL(c.root, c.path, c.revision), c.url);
  }
  // Malformed escapes such as "%zz" and a cut-off "%4" are kept as they stand.
  EXPECT_EQ(qarn::PercentDecode("/a%20b/%25%C3%A9%zz%4"), "/a b/%\xc3\xa9%zz%4");
}

TEST(ParseTree, KindAndListing) {
  struct Case {
    const char* out;
    bool dir;
    const char* entries;
  } cases[] = {
      {.out = "guide.md\n", .dir = false, .entries = ""},
      {"docs/\n", true, ""},
      {"/\n -x/\n docs/\n notes.txt\n", true, "-x/ docs/ notes.txt "},
      // svnlook's order is not relied on; a name may begin with a blank.
      {"d/\n z.md\n  lead\n a b/\n", true, " lead a b/ z.md "},
      {"d/\n x\n  deeper/\n", true, " deeper/ x "},
      {"", false, ""},
      {"d/\n\n \n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // In the fourth case " lead" sorts first because a blank precedes letters in byte order, and
    // "a b" is a directory whose name holds a blank. Empty and blank-only lines are skipped.
    Tree t = ParseTree(c.out);
    EXPECT_EQ(t.dir, c.dir);
    std::string entries;
    for (const TreeEntry& e : t.entries) entries += e.name + (e.dir ? "/ " : " ");
    EXPECT_EQ(entries, c.entries);
  }
}

// What `svn log -v --xml` wrote for a file that was renamed (r3) and whose folder was
// moved (r4).
constexpr const char* kLog = R"(<?xml version="1.0" encoding="UTF-8"?>
<log>
<logentry revision="5"><author>ann</author><date>d5</date>
<paths><path action="M" kind="file">/doc2/manual.md</path></paths><msg>edit</msg></logentry>
<logentry revision="4"><author>ann</author><date>d4</date>
<paths><path action="A" kind="dir" copyfrom-path="/docs" copyfrom-rev="3">/doc2</path>
<path action="D" kind="dir">/docs</path></paths><msg>move dir</msg></logentry>
<logentry revision="3"><author>ann</author><date>d3</date>
<paths><path action="D" kind="file">/docs/guide.md</path>
<path action="A" kind="file" copyfrom-path="/docs/guide.md" copyfrom-rev="2">/docs/manual.md</path>
<path action="A" kind="file" copyfrom-path="/other" copyfrom-rev="2">/docs/manual.mdx</path>
</paths><msg>rename</msg></logentry>
<logentry revision="2"><author>bob</author><date>d2</date>
<paths><path action="M" kind="file">/docs/guide.md</path></paths><msg>second</msg></logentry>
<logentry revision="1"><author>bob</author><date>d1</date>
<paths><path action="A" kind="dir">/docs</path>
<path action="A" kind="file">/docs/guide.md</path></paths><msg>first</msg></logentry>
</log>
)";

// r5 and r4 keep "/doc2/manual.md". r4's copy of "/docs" to "/doc2" makes it "/docs/manual.md" for
// r3. r3's copy of "/docs/guide.md" to "/docs/manual.md" makes it "/docs/guide.md" for r2 and r1,
// while "/docs/manual.mdx" is no ancestor of the name and is passed over.
TEST(AddLogDetails, TracesTheNameThroughCopies) {
  qarn::Graph log = vantor::gxml::FromXML(kLog).Node("log");
  AddLogDetails(log, "/doc2/manual.md", "/srv/my repo");
  struct Row {
    const char* revision;
    const char* urlRel;
  } rows[] = {
      {.revision = "5", .urlRel = "/doc2/manual.md"}, {"4", "/doc2/manual.md"}, {"3", "/docs/manual.md"},
      {"2", "/docs/guide.md"},  {"1", "/docs/guide.md"},
  };
  // There are five entries, newest first, as written in kLog; each row is checked at the same
  // index.
  ASSERT_EQ(log.Len(), 5);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].revision);
    qarn::Graph e = log.GetAt(static_cast<int64_t>(i));
    EXPECT_EQ(e.Node("@revision").String(), rows[i].revision);
    EXPECT_EQ(e.Node("urlRel").String(), rows[i].urlRel);
    // The blank in the root is escaped as %20 in url and urlBase alike.
    EXPECT_EQ(e.Node("url").String(), std::string("file:///srv/my%20repo") + rows[i].urlRel);
    EXPECT_EQ(e.Node("urlBase").String(), "/srv/my%20repo");
  }
}

TEST(AddLogDetails, RootAndEscapedNames) {
  qarn::Graph root = vantor::gxml::FromXML(kLog).Node("log");
  // No copy target equals "/" or is an ancestor of it, so the root keeps its name in every
  // revision, and its URL has no trailing "/".
  AddLogDetails(root, "/", "/r");
  EXPECT_EQ(root.GetAt(0).Node("urlRel").String(), "/");
  EXPECT_EQ(root.GetAt(0).Node("url").String(), "file:///r");
  EXPECT_EQ(root.GetAt(4).Node("urlRel").String(), "/");

  qarn::Graph odd = vantor::gxml::FromXML(kLog).Node("log");
  // A name that no copy covers keeps its text in every entry, escaped: the blank as %20 and ";" as
  // %3B.
  AddLogDetails(odd, "/a b;c.md", "/r");
  EXPECT_EQ(odd.GetAt(0).Node("urlRel").String(), "/a%20b%3Bc.md");
  EXPECT_EQ(odd.GetAt(0).Node("url").String(), "file:///r/a%20b%3Bc.md");

  // A copied parent whose name is only a prefix of the path's element is no ancestor.
  qarn::Graph sibling = vantor::gxml::FromXML(kLog).Node("log");
  // "/doc2" is a prefix of "/doc2x" but is not followed by "/", so even the oldest entry keeps
  // "/doc2x/f".
  AddLogDetails(sibling, "/doc2x/f", "/r");
  EXPECT_EQ(sibling.GetAt(4).Node("urlRel").String(), "/doc2x/f");
}

}  // namespace
}  // namespace vantor::svn::internal
