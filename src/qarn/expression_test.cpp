/*
 * Checks the compiled forms that NewPath and NewExpression build from source text, by comparing
 * each graph's root value and its Dump text against the expected form. They also check where
 * ExpressionParser::Path stops reading, and that Args reports an unclosed parenthesis. Very deep
 * nesting must still return a graph with the right root.
 */
#include "qarn/expression.h"

#include <gtest/gtest.h>

#include "qarn/testing.h"

namespace qarn {
namespace {

using testing::Dump;

TEST(NewPath, CompiledForms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {.text = "a.b.c", .want = "a b c"},
      {"a[0].b", "a !i(0) b"},
      {"f(1, \"x\")", "f !a(!e(1) !e(!string(x)))"},
      {"a.(x)", "a !g(!e(!p(x)))"},
      {"(x)", "!g(!e(!p(x)))"},
      {"a.", "a"},
      {"a b", "a"},
      {"f()", "f !a"},
      {"f(a,)", "f !a(!e(!p(a)))"},
      {"f(a,\n  b)", "f !a(!e(!p(a)) !e(!p(b)))"},
      {"\"a b\".c", "\"a b\" c"},
      {"x.a{1}", "x a !s(1)"},
      {"x.a{}", "x a !s"},
      {"db.GetId(R.id)", "db GetId !a(!e(!p(R id)))"},
      {"5", "5"},
      {"f(a", "f !a(!e(!p(a)))"},  // missing ")": the path ends, what was read stays
      {"", ""},
      {" a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case, even empty text or text starting with a blank, yields a graph rooted at "!p".
    // Whatever was read hangs below that root, so an unreadable start gives an empty Dump.
    Graph g = NewPath(c.text);
    EXPECT_EQ(g.ThisString(), "!p");
    EXPECT_EQ(Dump(g), c.want);
  }
}

TEST(NewExpression, NestsByPrecedence) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {.text = "1+2*3", .want = "+(1 *(2 3))"},
      {"a-b-c", "-(-(!p(a) !p(b)) !p(c))"},
      {"a=b=c", "=(=(!p(a) !p(b)) !p(c))"},
      {"x=-1", "!p(x) =- 1"},
      {"-5", "-5"},
      {"+5", "5"},
      {"-x", "!p(x)"},
      {"!x", "!(!p(x))"},
      {"f(a b)", "!p(f !a(!e(!p(a))))"},
      {"f(a+b)", "!p(f !a(!e(+(!p(a) !p(b)))))"},
      {"a[i+1]", "!p(a !i(+(!p(i) 1)))"},
      {"R.f!=\"print\"", "!=(!p(R f) !string(print))"},
      {"m=m+\" [type]\"", "=(!p(m) +(!p(m) !string(\" [type]\")))"},
      {"a && b || c", "||(&&(!p(a) !p(b)) !p(c))"},
      {"n += 1", "+=(!p(n) 1)"},
      {"a\n+b", "!p(a)"},  // an expression ends at a line break
      {"(a)", "!g(!p(a))"},
      {"\"open", ""},  // unterminated quote: no operand
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Graph g = NewExpression(c.text);
    // Here the root is always "!e". Leading signs fold into numbers: "-5" becomes -5 and "+5"
    // becomes 5.
    EXPECT_EQ(g.ThisString(), "!e");
    EXPECT_EQ(Dump(g), c.want);
  }
}

TEST(ExpressionParser, StopsWhereThePathEnds) {
  struct Case {
    const char* text;
    size_t pos;
  } cases[] = {
      {.text = "a.", .pos = 2}, {"a b", 1}, {"R.id.x!", 6}, {"a[1", 3}, {"f(a}", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpressionParser p(c.text);
    EXPECT_TRUE(p.Path());
    // pos() is the byte offset where Path stopped. For "a b" that is 1, just before the blank. For
    // "R.id.x!" it is 6, before the "!" that no path step takes.
    EXPECT_EQ(p.pos(), c.pos);
  }
  ExpressionParser open("(a");
  // Args(true) on "(a" reaches the end without a ")", so value is false and the error text names
  // the missing parenthesis.
  Result<bool> r = open.Args(true);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.errorText(), "missing )");
}

TEST(ExpressionParser, DeepNestingIsCut) {
  // A hundred thousand unclosed parentheses: the only check is that reading returns a graph rooted
  // at "!e".
  std::string deep(100000, '(');
  Graph g = NewExpression(deep + "a");
  EXPECT_EQ(g.ThisString(), "!e");  // read without exhausting the stack
  Graph p = NewPath(std::string(100000, '[') + "1");
  EXPECT_EQ(p.ThisString(), "!p");
}

}  // namespace
}  // namespace qarn
