/*
 * Table-driven tests of documents read as data: the data and structure trees built from headers
 * and tables, structure comparison against a reference, sections cut by a path, the first
 * paragraph, and the two key normalizers. Each case parses its text with New and compares a Dump
 * of the result, where a key's children follow it in parentheses. The section tests share one
 * parsed document, so the first Part call builds its section index and every later call reuses it.
 */
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "vantor/document/document.h"

namespace vantor::document {
namespace {

using qarn::testing::Dump;

// In the "both headers" case the first header cell, item, is the root key. Each row's first cell
// sits below it, with each other header key below that and the row's value under the key, so
// Valve, lacking a third cell, gets mass with no child.
TEST(Data, Trees) {
  struct Case {
    const char* name;
    const char* in;
    const char* data;
    const char* structure;
  } cases[] = {
      {.name = "header row table below its header",
       .in = "# Parameters\n| Name | Value |\n|---|---|\n| speed | 10 |\n| load | 5 |",
       .data = "parameters(name(speed load) value(10 5))", .structure = "parameters"},
      {"header column only, no separator", "# P\n|| Speed | 10 | x\n|| Load | 5",
       "p(speed(10 x) load(5))", "p"},
      {"both headers", "# P\n.csv hv\nitem, cost, mass\nPump, 10, 3\nValve, 4",
       "p(item(pump(cost(10) mass(3)) valve(cost(4) mass)))", "p"},
      {"no header: nothing", "# P\n| a | b |\n| c | d |", "p", "p"},
      {"a table before any header sits at the root", "| K | V |\n|---|---|\n| 1 | 2 |\n# H",
       "k(1) v(2) h", "h"},
      {"header rows missing cells contribute nothing", "| A | B |\n|---|---|\n| 1 |\n| 2 | 3 |",
       "a(1 2) b(3)", ""},
      {"nesting, types and anchors",
       "# Intro {#MyIntro} {!chapter}\n## Scope\n### Detail\n## Goals\n# Next",
       "MyIntro(_type(chapter) scope(detail) goals) next", "MyIntro(_type(chapter) scope(detail) goals) next"},
      {"same key twice at one level", "# A\n## X\n# A\n## Y", "a(x) a(y)", "a(x) a(y)"},
      {"a level-2 header at the start is left out", "## Lost\n### Gone\n# Kept", "kept", "kept"},
      {"titles are no section: their tables go to the root", "# A\n#! T {!t}\n| K |\n|---|\n| 1 |",
       "a k(1)", "a"},
      {"a paragraph reading !h is no header", "!h\n\n!tb\n\n# A", "a", "a"},
      {"a header row found late keys the first row by the rule", "| Name X | B |\n| 1 | 2 |\n|---|\n| 3 | 4 |",
       "name_x(1 3) b(2 4)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = New(c.in);
    EXPECT_EQ(Dump(Data(d)), c.data);
    // Structure reads headers only, so a table before any header adds keys to the data tree but
    // nothing to the structure tree.
    EXPECT_EQ(Dump(Structure(d)), c.structure);
    EXPECT_EQ(Dump(Data(d)), c.data) << "the cursor is rewound";
  }
}

// Only the reference's keys are looked for. Each key missing from the document adds "key not
// found", and a found key is compared again one level down, so {!x} against {!y} reaches _type and
// reports y.
TEST(Data, CompareStructure) {
  struct Case {
    const char* name;
    const char* doc;
    const char* ref;
    bool ok;
    const char* msg;
  } cases[] = {
      {.name = "itself", .doc = "# A\n## B {!t}\n# C", .ref = "# A\n## B {!t}\n# C", .ok = true,
       .msg = ""},
      {"a missing key, also when a sibling matches", "# B\n## X", "# A\n# B\n## X", false, "a not found\n"},
      {"no descent below a missing key", "# Z", "# A\n## B", false, "a not found\n"},
      {"another type reports the reference type", "# A {!x}", "# A {!y}", false, "y not found\n"},
      {"extra keys in the document are fine", "# A\n# B", "# A", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = New(c.doc), r = New(c.ref);
    auto [ok, msg] = CompareStructure(d, r);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(msg, c.msg);
  }
}

// Titles (#!) have no level number and count as level 0, so neither Book nor Appendix can be a
// path, and the Appendix title ends section Two.
constexpr const char* kSections =
    "#! Book\n"
    "# One\nintro\n## Scope\nscope text\n### Detail {#d}\ndetail\n## Goals\ngoals\n"
    "# Two\n## Scope\nother scope\n.var x\n"
    "#! Appendix\ntail\n";

TEST(Data, Part) {
  struct Case {
    const char* path;
    const char* tree;
  } cases[] = {
      {.path = "one.scope",
       .tree = "!h(2 Scope #scope !) !p(\"scope text\") !h(3 Detail #d !) !p(detail)"},
      {"one.scope.d", "!h(3 Detail #d !) !p(detail)"},
      {"two", "!h(1 Two #two !) !h(2 Scope #scope !) !p(\"other scope\") !var(x)"},
      {"two.scope", "!h(2 Scope #scope !) !p(\"other scope\") !var(x)"},
      {"one.nosuch", "<null>"},
      {"book", "<null>"},
      {"", "<null>"},
      {"one.(\"nosuch\")", "<null>"},
      {".one", "<null>"},
  };
  Document d = New(kSections);
  // A fresh context node lets each section be checked for sharing the document's context by
  // identity, not by content.
  d.Context = qarn::Graph::New();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Document s = Part(d, c.path);
    EXPECT_EQ(s.g ? Dump(s.g) : "<null>", c.tree);
    if (s.g) {
      EXPECT_TRUE(s.Context.same(d.Context));
    }
  }
  // The path rules of Get: quoted keys, a trailing ".", an empty step.
  struct Same {
    const char* path;
    const char* as;
  } same[] = {
      {.path = "one.", .as = "one"},
      {"one.scope.", "one.scope"},
      {"one.(\"scope\")", "one.scope"},
      {"(\"two\").scope", "two.scope"},
      {"one..scope", "one"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.path);
    Document a = Part(d, c.path), b = Part(d, c.as);
    ASSERT_TRUE(a.g);
    EXPECT_EQ(Dump(a.g), Dump(b.g));
  }
  Document s = Part(d, "one.scope");
  // Index 3 of the top nodes is the Scope header, after the Book title, the One header and its
  // intro paragraph.
  EXPECT_TRUE(s.g.Out()[0].same(Raw(d).Out()[3])) << "sections share the nodes";
  // A level-2 section starts a fresh numbering: key slot 0 is empty.
  EXPECT_EQ(Html(s), "<h2 id=\"/scope/\">Scope</h2>\n<p>scope text</p>\n<h3 id=\"/scope/d/\">Detail</h3>\n<p>detail</p>\n");
  EXPECT_EQ(HtmlNoHeader(s), "<p>scope text</p>\n<h3 id=\"d\">Detail</h3>\n<p>detail</p>\n");
  EXPECT_EQ(Para1(s), "scope text");
  // A section is cut again from its own nodes; below level 1 its keys have no parent.
  Document two = Part(d, "two");
  EXPECT_EQ(Dump(Part(two, "two.scope").g), "!h(2 Scope #scope !) !p(\"other scope\") !var(x)");
  EXPECT_FALSE(Part(s, "scope").g);

  // A path that reaches nothing gives a document with no tree, and every renderer and Para1 give
  // an empty text for it.
  Document empty = Part(d, "nosuch");
  EXPECT_EQ(Html(empty), "");
  EXPECT_EQ(HtmlNoHeader(empty), "");
  EXPECT_EQ(Para1(empty), "");
}

// Para1 gives the text of the first paragraph node, or an empty text when there is none.
TEST(Data, Para1) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // The empty line after a list starts the paragraph.
      {.in = "# H\n- list\n\nFirst *para*\nline 2\n\nsecond", .want = "\nFirst *para*\nline 2"},
      {"# H\nFirst\n\nsecond", "First"},
      {"# H only", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Para1(New(c.in)), c.want);
  }
}

// Accents fold to plain letters, and each run of other characters, an invalid byte included,
// becomes one underscore. Surrounding spaces and trailing punctuation are dropped, while a leading
// bracket stays as an underscore. A text of non-Latin letters only gives an empty key.
TEST(Keys, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = "Chapter 1", .want = "chapter_1"},
      {"Überblick & Ziele", "uberblick_ziele"},
      {"(Scope)", "_scope"},
      {"  Élan vital!  ", "elan_vital"},
      {"a__b--c", "a_b_c"},
      {"   ", ""},
      {"\xCC\x81\xCC\x88", ""},  // combining marks only
      {"Ωμέγα", ""},
      {"x\xFFy", "x_y"},
      {"İstanbul", "istanbul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

// Like Normalize it folds Ü, yet it keeps ß and Greek letters (lowered) and inner punctuation,
// trimming punctuation and spaces only at both ends.
TEST(Keys, CleanToLower) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = "  «Überblick»! ", .want = "uberblick"},
      {"--Straße, Nord--", "straße, nord"},
      {"ΑΒΓ.", "αβγ"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanToLower(c.in), c.want);
  }
}

}  // namespace
}  // namespace vantor::document
