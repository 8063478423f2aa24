/*
 * Checks that New turns markup text into the expected block tree by comparing qarn::testing::Dump
 * of the document graph with one string per case. Each TEST hands a table of named cases to
 * checkTrees, which parses every input afresh, so the cases share no state. In the expected
 * strings a block is a node such as !h, !p, !ul, !tb or !pre, with its parts in parentheses.
 */
#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "vantor/document/document.h"

namespace vantor::document {
namespace {

using qarn::testing::Dump;

// tree is the whole expected dump; it is empty when the input gives no blocks.
struct TreeCase {
  const char* name;
  std::string_view in;
  const char* tree;
};

// EXPECT rather than ASSERT lets the remaining cases run after a failure, and each failure is
// labelled with its case name.
void checkTrees(const std::vector<TreeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = New(c.in);
    // The root carries no value, and every block hangs below it as a child.
    EXPECT_TRUE(d.g.This().isNone());
    EXPECT_EQ(Dump(d.g), c.tree);
  }
}

// A header dumps as level, title, #key and !type, with a bare ! when there is no type. Without an
// anchor the key comes from the title, lower-cased with blanks as underscores, so "Chapter 1"
// gives chapter_1. Level 0 marks a #! title and h marks a ##! subtitle.
TEST(Reader, Headers) {
  checkTrees({
      {"anchor and type", "# Chapter 1 {#chapter1} {!type}", "!h(1 \"Chapter 1\" #chapter1 !type)"},
      {"type before the anchor drops the anchor", "# Chapter 1 {!type} {#chapter1}",
       "!h(1 \"Chapter 1\" #chapter_1 !type)"},
      {"levels by the run of #", "### Deep Down\n", "!h(3 \"Deep Down\" #deep_down !)"},
      {"title line", "#! The Title", "!h(0 \"The Title\" #the_title !)"},
      {"subtitle line", "##! Sub", "!h(h Sub #sub !)"},
      {"blanks and tabs before the title", "#  \t Spaced", "!h(1 Spaced #spaced !)"},
      {"a letter right after # is no header", "#word here", "!p(\"#word here\")"},
      {"#! without a blank is no header", "#!x\n", "!p(#!x)"},
      {"a lone # before a line end", "#\nnext", "!p(\"#\\nnext\")"},
      {"text ending inside the run", "para\n\n###", "!p(para)"},
      {"ten # give a level that is no digit", "########## Ten", "!h(: Ten #ten !)"},
      {"CR stays out of title and key", "# T\r\nbody", "!h(1 T #t !) !p(body)"},
  });
}

// A paragraph is broken mid-way only by a list line or a ! line, while + and { lines join it. With
// CR LF endings each line becomes its own paragraph, and a zero byte where a block would start
// ends all reading.
TEST(Reader, ParagraphsAndQuotes) {
  checkTrees({
      {"lines join with LF", "a\nb\n\nc", "!p(\"a\\nb\") !p(c)"},
      {"final LF dropped", "para\n", "!p(para)"},
      {"a list line ends the paragraph", "para\n- item", "!p(para) !ul(!li(1 item item))"},
      {"a + line is swallowed", "para\n+ more", "!p(\"para\\n+ more\")"},
      {"a { line is swallowed", "para\n{x", "!p(\"para\\n{x\")"},
      {"a ! line starts its own paragraph", "para\n!bang", "!p(para) !p(!bang)"},
      {"CR LF makes every paragraph one line", "a\r\nb\r\n", "!p(a) !p(b)"},
      {"a control byte ends the paragraph", "a\x01" "b", "!p(a) !p(b)"},
      {"a zero byte at a block start ends the text", std::string_view("a\n\n\0b", 5), "!p(a)"},
      {"quotes keep their marker, each line its own", "> q1\n> q2", "!q(\"> q1\") !q(\"> q2\")"},
      {"empty lines give nothing", "\n\n\n", ""},
  });
}

// An item dumps as level, text and key. The level moves by one per change of indentation whatever
// its width, so six blanks after two still give level 3, and it never drops below 1. A different
// list sign starts a new list.
TEST(Reader, Lists) {
  checkTrees({
      {"nesting by indentation, one level per change",
       "- a\n  - b\n      - c\n  - d\n- e",
       "!ul(!li(1 a a) !li(2 b b) !li(3 c c) !li(2 d d) !li(1 e e))"},
      {"numbered list", "+ one\n+ two {#second}", "!ol(!li(1 one one) !li(1 two second))"},
      {"task marks stay in the text", "- [x] done it", "!ul(!li(1 \"[x] done it\" _x_done_it))"},
      {"three dashes", "---", "!ul(!li(1 -- \"\"))"},
      {"an empty item is dropped but its indentation counts", "- a\n  -\n  - b",
       "!ul(!li(1 a a) !li(2 b b))"},
      {"another sign ends the list", "- a\n+ b", "!ul(!li(1 a a)) !ol(!li(1 b b))"},
      {"CR kept in the line, trimmed from text and key", "- x\r\n- y", "!ul(!li(1 x x) !li(1 y y))"},
      {"levels never drop below 1", "- a\n    - b\n  - c\n- d\n- e",
       "!ul(!li(1 a a) !li(2 b b) !li(1 c c) !li(1 d d) !li(1 e e))"},
  });
}

// Code keeps its lines, blanks included, after a class taken from the fence, or code when the
// fence has none. A data block joins its lines with nothing between them, and a dot command that
// is not recognised stays as its raw text.
TEST(Reader, CodeDataAndCommands) {
  checkTrees({
      {"code with a class", "```js\nvar x;\n  y();\n```\nafter", "!pre(js \"var x;\" \"  y();\") !p(after)"},
      {"backquotes alone give code", "```\nx\n\ny", "!pre(code x) !p(y)"},
      {"code to the end of the text", "``` sh \nls", "!pre(sh ls)"},
      {"data block joined without line ends", "{\na\nb\n}\nafter", "!g(ab) !p(after)"},
      {"data block to the end", "{ x\nonly", "!g(only)"},
      {"var", ".var  db.FT(R.id) ", "!var(\"db.FT(R.id)\")"},
      {"page break", ".bp", "\"<div class='pagebreak'></div>\""},
      {"page break with a blank is a plain command", ".bp ", "\".bp \""},
      {"numbering", ".nh\n# A", ".nh !h(1 A #a !)"},
      {"CR spoils .nh", ".nh\r\n", "\".nh\\r\""},
  });
}

// Cells of a header row or column carry a key in parentheses, and the !hrow and !hcol markers
// follow the rows. For .csv, no mode gives a header row, v a header column, hv both, and any other
// mode neither.
TEST(Reader, Tables) {
  checkTrees({
      {"pipe table with a header row", "| Name | Value |\n|---|---|\n| speed | 10 |\n| load | 5 |",
       "!tb(!tr(Name(name) Value(value)) !tr(speed 10) !tr(load 5) !hrow)"},
      {"separator with a colon", "| A | B |\n|:---|---|\n| 1 | 2 |", "!tb(!tr(A(a) B(b)) !tr(1 2) !hrow)"},
      {"header column with ||", "|| Speed | 10\n|| Load | 5",
       "!tb(!tr(Speed(speed) 10(10)) !tr(Load(load) 5) !hcol)"},
      {"both headers", "| x | A | B |\n|---|---|---|\n|| r1 | 1 | 2",
       "!tb(!tr(x(x) A(a) B(b)) !tr(r1(r1) 1 2) !hcol !hrow)"},
      {"first cells in a header column: empty, verbatim", "|| K | V\n|| | 1\n|| _Raw Key | 2\n|| Next {#n} | 3",
       "!tb(!tr(K(k) V(v)) !tr(_(_) 1) !tr(\"Raw Key\"(\"Raw Key\") 2) !tr(\"Next {#n}\"(\"Next {#n}\") 3) !hcol)"},
      {"no header: plain cells", "| a | b |\n| c | d |", "!tb(!tr(a b) !tr(c d))"},
      {"short lines are skipped", "| a | b |\n|x\n| c | d |", "!tb(!tr(a b) !tr(c d))"},
      {"a lone row is kept", "| a | b |", "!tb(!tr(a b))"},
      {"a lone header row is kept", "| A | B |\n|---|---|", "!tb(!tr(A(a) B(b)) !hrow)"},
      {"csv with the default header row", ".csv\nName, Value\nspeed, 10\n\nafter",
       "!tb(!tr(Name(name) Value(value)) !tr(speed 10) !hrow) !p(after)"},
      {"csv hv", ".csv hv\nA,B\nr1,5", "!tb(!tr(A(a) B(b)) !tr(r1(r1) 5) !hrow !hcol)"},
      {"csv v", ".csv v\nA,B\nr1,5", "!tb(!tr(A(a) B(b)) !tr(r1(r1) 5) !hcol)"},
      {"csv other mode: no markers, comments skipped", ".csv x y\n# note\nA,B\nr1,\"5,6\"",
       "!tb(!tr(A(a) B(b)) !tr(r1 5,6))"},
  });
}

}  // namespace
}  // namespace vantor::document
