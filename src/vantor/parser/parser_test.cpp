/*
 * Checks the parser by running one rule on a text with an EventHandler as sink, dumping the graph
 * with qarn::testing::Dump and comparing both the tree and the unread rest with expected texts.
 * Further tests cover the byte and character cursor, the lexeme readers, blank kinds and token
 * lists. They also check that deep, random and cyclic input ends.
 */
#include "vantor/parser/parser.h"

#include <gtest/gtest.h>

#include <random>

#include "qarn/testing.h"

namespace vantor::parser {
namespace {

using eventhandler::EventHandler;

enum class Read { Path, Expression };

// The compiled tree of the text read by one grammar rule, with or without Ast, and the
// unread rest of the buffer.
struct Compiled {
  std::string tree;
  std::string rest;
};

// Ast runs on the handler's graph only when asked, so a tree without ast shows the flat lists as
// Parser reports them. rest is everything from the final Ix on.
Compiled compile(std::string_view text, Read what, bool ast) {
  EventHandler h;
  Parser p{.Ix = 0, .Buf = text, .ev = &h};
  if (what == Read::Path) {
    p.Path();
  } else {
    p.Expression();
  }
  qarn::Graph g = h.Graph();
  if (ast) Ast(g);
  return {qarn::testing::Dump(g), std::string(text.substr(p.Ix))};
}

// In the expected trees a node's children follow it in parentheses. "a.b.c rest" shows that a path
// stops before a blank, "a." that a trailing dot is consumed, and "f(a" that an unclosed list
// keeps its items and leaves nothing unread.
TEST(Parser, CompiledForms) {
  // In the lone lead byte case the argument fails, so only the empty list marker remains and the
  // byte stays unread. The backslash case shows that quoted text ends at the next quote byte.
  // "x=-1" reads "=-" as one operator, which Ast leaves flat, and "-5 +3" keeps the sign in the
  // number.
  struct Case {
    const char* in;
    Read what;
    bool ast;
    const char* tree;
    const char* rest;
  } cases[] = {
      {.in = "f(a, \"b\")", .what = Read::Path, .ast = false,
       .tree = "f !a(!a(!p(a)) !a(!string(b)))", .rest = ""},
      {"x.(y)", Read::Path, false, "x \"!(\"(!a(!p(y)))", ""},
      {"x{1}", Read::Path, false, "x !{(1)", ""},
      {"a[0].b", Read::Path, false, "a !i(0) b", ""},
      {"a.b.c rest", Read::Path, false, "a b c", " rest"},
      {"a.", Read::Path, false, "a", ""},
      {"(x)", Read::Path, false, "\"!(\"(!a(!p(x)))", ""},
      {"f()", Read::Path, false, "f !a", ""},
      {"f(a,)", Read::Path, false, "f !a(!a(!p(a)))", ""},
      {"f(a b)", Read::Path, false, "f !a(!a(!p(a) !a(!p(b))))", ""},
      {"f(a", Read::Path, false, "f !a(!a(!p(a)))", ""},
      {"f(\xC3 b)", Read::Path, false, "f !a", "\xC3 b)"},  // a lone lead byte is no name
      {"'q r'.x", Read::Path, false, "\"q r\" x", ""},
      {"größe.x", Read::Path, false, "größe x", ""},
      {"a - b - c", Read::Expression, true, "-(-(!p(a) !p(b)) !p(c))", ""},
      {"1 + 2 * 3", Read::Expression, true, "+(1 *(2 3))", ""},
      {"x = 1 + 2 == 3", Read::Expression, true, "=(!p(x) ==(+(1 2) 3))", ""},
      {"x==1 && y==2 && z==3", Read::Expression, true,
       "&&(&&(==(!p(x) 1) ==(!p(y) 2)) ==(!p(z) 3))", ""},
      {"((x))", Read::Expression, true, "!p(x)", ""},
      {"((x))", Read::Expression, false, "!g(!g(!p(x)))", ""},
      {"-(a+b)*2", Read::Expression, true, "- *(+(!p(a) !p(b)) 2)", ""},
      {"!x", Read::Expression, true, "! !p(x)", ""},
      {"x=-1", Read::Expression, true, "!p(x) =- 1", ""},
      {"-5 +3", Read::Expression, false, "-5 + 3", ""},
      {"\"a\\\"b\"", Read::Expression, false, "!string(\"a\\\\\")", "b\""},
      {"a +", Read::Expression, false, "!p(a) +", ""},
      {"f(a)[1]", Read::Expression, true, "!p(f !a(!a(!p(a))) !i(1))", ""},
      {"db.FT(R.id)", Read::Expression, true, "!p(db FT !a(!a(!p(R id))))", ""},
  };
  // SCOPED_TRACE labels each failure with its input, since all cases run in one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Compiled got = compile(c.in, c.what, c.ast);
    EXPECT_EQ(got.tree, c.tree);
    EXPECT_EQ(got.rest, c.rest);
  }
}

// At the end the final Byte returns 0 without moving, so Ix must equal the size and not one past
// it.
TEST(Parser, PathAtTheEndOfTheBuffer) {
  EventHandler h;
  std::string_view text = "a.b";
  Parser p{.Ix = 0, .Buf = text, .ev = &h};
  EXPECT_TRUE(p.Path());
  EXPECT_EQ(p.Ix, text.size());
}

// The open list fails with the error, yet the level is back at 0, so later items would not land
// inside the unclosed list.
TEST(Parser, ArgsReportsAnOpenList) {
  EventHandler h;
  Parser p{.Ix = 0, .Buf = "(a, b", .ev = &h};
  auto [ok, err] = p.Args(false);
  EXPECT_FALSE(ok);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "missing )");
  EXPECT_EQ(h.Level(), 0);
}

// Byte and Rune on the two bytes of "é". Rune takes both and UnreadRune returns to 0. Byte at the
// end leaves nothing to push back, and Rune at position 1 meets a lone continuation byte and gives
// U+FFFD.
TEST(Parser, Bytes) {
  Parser p{.Ix = 0, .Buf = "é", .ev = nullptr};
  EXPECT_EQ(p.Rune(), U'é');
  EXPECT_EQ(p.Ix, 2u);
  p.UnreadRune();
  EXPECT_EQ(p.Ix, 0u);
  p.Ix = 2;
  EXPECT_EQ(p.Byte(), 0);  // at the end: no move, and nothing to push back
  p.UnreadByte();
  EXPECT_EQ(p.Ix, 2u);
  p.Ix = 1;
  EXPECT_EQ(p.Byte(), 0xA9);
  p.UnreadByte();
  EXPECT_EQ(p.Ix, 1u);
  EXPECT_EQ(p.Rune(), U'\uFFFD');  // a lone continuation byte
}

// Each want is the result, a bar, and the unread rest, so one string checks both what was returned
// and where Ix ended.
TEST(Parser, Tokens) {
  struct Case {
    const char* name;
    const char* in;
    std::string (*read)(Parser&);
    const char* want;  // result, "|", the rest
  } cases[] = {
      {"token stops before the rejected character", "ab_9é+x",
       [](Parser& p) { return p.Token(isUnicodeTokenChar); }, "ab_9é|+x"},
      {"token of letters only", "ab1", [](Parser& p) { return p.Token(isLetter); }, "ab|1"},
      {"number keeps minus", "-12.5x", [](Parser& p) { return p.Number().first; }, "-12.5|x"},
      {"number drops plus", "+5)", [](Parser& p) { return p.Number().first; }, "5|)"},
      {"second point ends the number", "1.2.3", [](Parser& p) { return p.Number().first; }, "1.2|.3"},
      {"a sign without digits reads nothing", "-x", [](Parser& p) { return p.Number().first; }, "|-x"},
      {"operator run", "!=-1", [](Parser& p) { return p.Operator(); }, "!=-|1"},
      {"quoted without escapes", "'a\\'b", [](Parser& p) { return p.Quoted(0); }, "a\\|b"},
      {"back quote", "`x y`z", [](Parser& p) { return p.Quoted(0); }, "x y|z"},
      {"unterminated quote reads nothing", "\"abc", [](Parser& p) { return p.Quoted(0); }, "|\"abc"},
      {"empty quote reads it", "\"\"x", [](Parser& p) { return p.Quoted(0); }, "|x"},
      {"no quote", "abc", [](Parser& p) { return p.Quoted(0); }, "|abc"},
      {"indentation keeps the blanks beyond n", "\"a\n    b\n\tc\n \td\"",
       [](Parser& p) { return p.Quoted(2); }, "a\n  b\nc\nd|"},
  };
  // In the indentation case with n 2, four spaces keep two, while one tab and a space-tab mix keep
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventHandler h;
    Parser p{.Ix = 0, .Buf = c.in, .ev = &h};
    std::string got = c.read(p);
    got += "|" + std::string(p.Buf.substr(p.Ix));
    EXPECT_EQ(got, c.want);
  }
}

// Zero blanks report ' ' and a mix of spaces and tabs reports 0; each case must end with Ix on the
// x.
TEST(Parser, SpaceKinds) {
  struct Case {
    const char* in;
    int count;
    char kind;
  } cases[] = {{.in = "x", .count = 0, .kind = ' '}, {"  x", 2, ' '}, {"\t\tx", 2, '\t'}, {" \tx", 2, '\0'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Parser p{.Ix = 0, .Buf = c.in, .ev = nullptr};
    EXPECT_EQ(p.Space(), (std::pair<int, char>{c.count, c.kind}));
    EXPECT_EQ(p.Buf[p.Ix], 'x');
  }
}

// TokenListEv with isLetter: blanks around commas are skipped, a trailing comma ends the list, and
// a list starting with a comma reads nothing and reports nothing.
TEST(Parser, TokenLists) {
  struct Case {
    const char* in;
    bool ok;
    const char* items;
    const char* rest;
  } cases[] = {
      {.in = "a, b ,c x", .ok = true, .items = "a b c", .rest = "x"},
      {"a,", true, "a", ""},
      {"a, ;", true, "a", ";"},
      {"a b", true, "a", "b"},
      {",a", false, "", ",a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EventHandler h;
    Parser p{.Ix = 0, .Buf = c.in, .ev = &h};
    EXPECT_EQ(p.TokenListEv(isLetter), c.ok);
    EXPECT_EQ(qarn::testing::Dump(h.Graph()), c.items);
    EXPECT_EQ(std::string(p.Buf.substr(p.Ix)), c.rest);
  }
}

// Recursion stops at kMaxNesting; what lies deeper is read as arguments nested level by
// level, without recursion.
TEST(Parser, DeepNestingEndsWithoutOverflow) {
  // 100000 levels of "f(" and of "(" go far past kMaxNesting. The test passes when parsing and Ast
  // end without exhausting the stack and at least one item was reported.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "f(";
  std::string groups(100000, '(');
  for (const std::string& text : {deep, groups}) {
    EventHandler h;
    Parser p{.Ix = 0, .Buf = text, .ev = &h};
    p.Expression();
    qarn::Graph g = h.Graph();
    Ast(g);
    EXPECT_FALSE(g.Out().empty());
  }
}

TEST(Parser, RandomInputEnds) {
  // The pieces include lone UTF-8 bytes, unmatched quotes and brackets, and line ends, so partial
  // and invalid input of each kind comes up.
  static const char* kPieces[] = {"a", "_", "1", "-", "+", "*", "==", "!", "=", ".", ",", "(", ")", "[", "]",
                                  "{", "}", "\"", "'", "`", " ", "\n", "\t", "\xC3", "\xA9", "é", "f("};
  // A fixed seed gives the same 3000 texts on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int k = static_cast<int>(rng() % 30); k > 0; --k) text += kPieces[rng() % std::size(kPieces)];
    for (int rule = 0; rule < 3; ++rule) {
      EventHandler h;
      Parser p{.Ix = 0, .Buf = text, .ev = &h};
      if (rule == 0) p.Path();
      if (rule == 1) p.Expression();
      if (rule == 2) p.TokenListEv(isUnicodeTokenChar);
      // For every rule, Ix must stay within the buffer, and Ast must end on whatever tree was
      // reported.
      EXPECT_LE(p.Ix, text.size());
      Ast(h.Graph());
    }
  }
}

TEST(Ast, SharedAndCyclicNodesEnd) {
  qarn::Graph g = qarn::Graph::New();
  qarn::Graph group = g.Add("!g");
  group.MutableOut().push_back(group);  // a group whose only child is itself
  qarn::Graph list = g.Add("l");
  list.Add("1");
  list.Add("+");
  list.MutableOut().push_back(list);
  // Ast must end on both nodes: the group collapse stops after kMaxDepth steps, and the seen set
  // stops the walk through the self-listing list. The root keeps its two children.
  Ast(g);
  EXPECT_EQ(g.Out().size(), 2u);
  group.Clear();  // break the cycles so the nodes are freed
  list.Clear();
}

}  // namespace
}  // namespace vantor::parser
