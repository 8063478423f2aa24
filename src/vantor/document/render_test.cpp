/*
 * Checks the three HTML renderers against exact output strings. Each case parses its input with
 * New, renders it with the renderer its R value selects and compares the whole result, so the
 * blanks and line ends between tags matter. The cases cover header ids and numbering, inline
 * replacements, blocks, lists, tables and documents without a graph.
 */
#include <gtest/gtest.h>

#include "vantor/document/document.h"

namespace vantor::document {
namespace {

enum class R { Html, Links, NoHeader };

struct HtmlCase {
  const char* name;
  const char* in;
  R renderer;
  const char* html;
};

std::string render(const Document& d, R r) {
  switch (r) {
    case R::Html: return Html(d);
    // The base /base is why every link case expects hrefs that start with /base/.
    case R::Links: return HtmlWithLinks(d, "/base");
    case R::NoHeader: return HtmlNoHeader(d);
  }
  // This is reached only for a value outside the enum.
  return "";
}

void checkHtml(const std::vector<HtmlCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(New(c.in), c.renderer), c.html);
  }
}

// Five headers on two levels; each id chains the keys of the enclosing headers, so E under D gives
// d/e/.
constexpr const char* kFive = "# A\n## B\n## C\n# D\n## E\n";

// In NoHeader mode the first header and the .nh, .var and .bp commands leave no trace, while later
// headers keep only their own key as id; a header whose level is not a number from 1 to 10 writes
// nothing.
TEST(Render, Headers) {
  // With .nh first, every header is numbered: 1., 1.1., 1.2., 2. and 2.1.
  std::string numbered = std::string(".nh\n") + kFive;
  checkHtml({
      {"numbered after .nh", numbered.c_str(), R::Html,
       "<h1 id=\"a/\">1. A</h1>\n<h2 id=\"a/b/\">1.1. B</h2>\n<h2 id=\"a/c/\">1.2. C</h2>\n"
       "<h1 id=\"d/\">2. D</h1>\n<h2 id=\"d/e/\">2.1. E</h2>\n"},
      {"same ids without .nh", kFive, R::Html,
       "<h1 id=\"a/\">A</h1>\n<h2 id=\"a/b/\">B</h2>\n<h2 id=\"a/c/\">C</h2>\n"
       "<h1 id=\"d/\">D</h1>\n<h2 id=\"d/e/\">E</h2>\n"},
      {"links below the base", numbered.c_str(), R::Links,
       "<h1 id=\"a/\"><a href='/base/a/'>1. A</a></h1>\n<h2 id=\"a/b/\"><a href='/base/a/b/'>1.1. B</a></h2>\n"
       "<h2 id=\"a/c/\"><a href='/base/a/c/'>1.2. C</a></h2>\n<h1 id=\"d/\"><a href='/base/d/'>2. D</a></h1>\n"
       "<h2 id=\"d/e/\"><a href='/base/d/e/'>2.1. E</a></h2>\n"},
      {"a type gives two blanks before id", "# T {!req}", R::Html,
       "<h1 data-type=\"req\"  id=\"t/\">T</h1>\n"},
      {"title and subtitle take no number", ".nh\n#! Big *Title*\n##! Sub\n# One", R::Html,
       "<div class='title'>Big <em>Title</em></div>\n<div class='subtitle'>Sub</div>\n<h1 id=\"one/\">1. One</h1>\n"},
      {"a skipped level counts 0", ".nh\n# A\n### X", R::Html,
       "<h1 id=\"a/\">1. A</h1>\n<h3 id=\"a//x/\">1.0.1. X</h3>\n"},
      {"no section header: the first header goes, the rest keep bare keys",
       "## Sec\ntext\n### Sub {#s1}\n.nh\n.var x\n.bp", R::NoHeader,
       "<p>text</p>\n<h3 id=\"s1\">Sub</h3>\n"},
      {"a level that is no digit writes nothing", "########## Ten\n# One", R::NoHeader,
       "<h1 id=\"one\">One</h1>\n"},
  });
}

// Output is not escaped, so <, & and tags in the text pass through. Data blocks and a .var without
// a context write nothing, and unknown commands appear raw only in Html.
TEST(Render, Blocks) {
  checkHtml({
      {"paragraph with inline replacements",
       "See [the guide](http://x/y) and ![pic](a.png width:10px) **now** *please* ___? _ok_?", R::Html,
       "<p>See <a href=\"http://x/y\">the guide</a> and <img style=\"width:10px\" src=\"a.png\"> <b>now</b> "
       "<em>please</em> <input class='form-control' type='text'/> "
       "<input class='btn btn-primary' type='submit' value='Submit'></p>\n"},
      {"image without title takes the rest of the line", "![]( b.png  s:1 ) x)", R::Html,
       "<p><img style=\"s:1 ) x\" src=\"b.png\"></p>\n"},
      {"bare link and link icons", "[](u) [-implements](i) [-tests](t)", R::Html,
       "<p><a href=\"u\">u</a> <a href=\"i\"><img class='icon' src='/static/icons/bl/arrow-right.svg'>"
       "<img class='icon' src='/static/icons/bl/implements.svg'></a> <a href=\"t\"><img class='icon' "
       "src='/static/icons/bl/arrow-left.svg'><img class='icon' src='/static/icons/bl/tests.svg'></a></p>\n"},
      {"no escaping", "a < b & <i>c</i>", R::Html, "<p>a < b & <i>c</i></p>\n"},
      {"code is written unchanged", "```py\nif a < b: *x*\n```", R::Html,
       "<pre class='py'>\nif a < b: *x*\n</pre>\n"},
      {"quote", "> wise *words*", R::Html, "<blockquote>wise <em>words</em></blockquote>\n"},
      {"data block writes nothing", "{\nsecret\n}\n", R::Html, ""},
      {"page break and other commands in Html", ".bp\n.other", R::Html,
       "<div class='pagebreak'></div>.other"},
      {"page break dropped by the link renderer", ".bp\n.other", R::Links, ""},
      {"var without context writes nothing", ".var 1 + 2", R::Html, ""},
  });
}

// Only the three task marks change an item, so [?] stays as text. Nested lists are ul even inside
// an ol, and the last cases check that opened nested lists are closed again however far the levels
// jump.
TEST(Render, Lists) {
  checkHtml({
      {"task items", "- [ ] open\n- [/] done\n- [x] no\n- [?] plain", R::Html,
       "<ul>\n<li class='tasklist'>☐ open</li>\n<li class='tasklist'><span class='ballot-yes'>☑</span> done</li>\n"
       "<li class='tasklist'><span class='ballot-no'>☒</span> no</li>\n<li>[?] plain</li>\n</ul>\n"},
      {"numbered list with a nested item", "+ a\n  + b", R::Html,
       "<ol>\n<li>a</li>\n<ul>\n<li>b</li>\n</ul>\n</ol>\n"},
      {"closing at the end", "- a\n  - b\n    - c", R::Html,
       "<ul>\n<li>a</li>\n<ul>\n<li>b</li>\n<ul>\n<li>c</li>\n</ul>\n</ul>\n</ul>\n"},
      {"a jump over an empty item stays balanced", "- a\n  -\n    - c", R::Html,
       "<ul>\n<li>a</li>\n<ul>\n<li>c</li>\n</ul>\n</ul>\n"},
      {"a drop of two levels stays balanced", "- a\n  - b\n    - c\n  -\n- d", R::Html,
       "<ul>\n<li>a</li>\n<ul>\n<li>b</li>\n<ul>\n<li>c</li>\n</ul>\n<li>d</li>\n</ul>\n</ul>\n"},
      {"inline replacements in items", "- see [x](y)", R::Html, "<ul>\n<li>see <a href=\"y\">x</a></li>\n</ul>\n"},
  });
}

// The table class is hboth, hcol, hrow or none, chosen by the markers the reader left.
TEST(Render, Tables) {
  checkHtml({
      {"header row", "| A | B |\n|---|---|\n| 1 | *2* |", R::Html,
       "<table class='hrow'>\n<thead>\n<tr>\n<th>A</th><th>B</th></tr>\n</thead>\n<tr>\n<td>1</td><td><em>2</em></td></tr>\n"
       "</table>\n"},
      {"header column", "|| a | 1\n|| b | 2", R::Html,
       "<table class='hcol'>\n<tr>\n<th>a</th><td>1</td></tr>\n<tr>\n<th>b</th><td>2</td></tr>\n</table>\n"},
      {"both", ".csv hv\nx,A\nr,1", R::Html,
       "<table class='hboth'>\n<thead>\n<tr>\n<th>x</th><th>A</th></tr>\n</thead>\n<tr>\n<th>r</th><td>1</td></tr>\n"
       "</table>\n"},
      {"neither", "| a | b |\n| c | d |", R::Html,
       "<table>\n<tr>\n<td>a</td><td>b</td></tr>\n<tr>\n<td>c</td><td>d</td></tr>\n</table>\n"},
  });
}

TEST(Render, EmptyDocuments) {
  // A default-constructed Document has no graph, so each renderer returns at once with nothing.
  Document none;
  EXPECT_EQ(Html(none), "");
  EXPECT_EQ(HtmlWithLinks(none, "/x"), "");
  EXPECT_EQ(HtmlNoHeader(none), "");
  // Without a base the headers are plain and other commands still go.
  EXPECT_EQ(HtmlWithLinks(New("# A\n.bp"), ""), "<h1 id=\"a/\">A</h1>\n");
}

}  // namespace
}  // namespace vantor::document
