#include <gtest/gtest.h>

#include "qarn/lexer.h"
#include "qarn/testing.h"

namespace qarn {
namespace {

TEST(Lexer, ByteAtEndAndPushBack) {
  Lexer l("a");
  EXPECT_EQ(l.Byte(), 'a');
  EXPECT_EQ(l.Byte(), 0);
  EXPECT_TRUE(l.eos());
  EXPECT_EQ(l.Byte(), 0);
  l.UnreadByte();  // back to the end, then once more onto "a"
  l.UnreadByte();
  EXPECT_EQ(l.Byte(), 'a');
  Lexer empty("");
  empty.UnreadByte();
  EXPECT_EQ(empty.pos(), 0u);
}

TEST(Lexer, Tokens) {
  struct Case {
    const char* name;
    const char* in;
    std::string (*read)(Lexer&);
    const char* want;  // token, then "|" and the rest of the input
  } cases[] = {
      {"token8 letters digits underscore", "ab_9 x", [](Lexer& l) { return l.Token8().first; }, "ab_9| x"},
      {"token8 unicode", "größe.x", [](Lexer& l) { return l.Token8().first; }, "größe|.x"},
      {"number with sign", "-12.5x", [](Lexer& l) { return l.Number().first; }, "-12.5|x"},
      {"number plus dropped", "+5)", [](Lexer& l) { return l.Number().first; }, "5|)"},
      {"number second point stops", "1.2.3", [](Lexer& l) { return l.Number().first; }, "1.2|.3"},
      {"sign alone is consumed", "-x", [](Lexer& l) { return l.Number().first; }, "|x"},
      {"operator run", "!=-1", [](Lexer& l) { return std::string(l.Operator().first); }, "!=-|1"},
      {"template text", "ab\tc$R", [](Lexer& l) { return std::string(l.TemplateText().first); }, "ab\tc|$R"},
      {"template text stops at control", "ab\x01z", [](Lexer& l) { return std::string(l.TemplateText().first); }, "ab|\x01z"},
      {"string stops at blank", "a(b),c d", [](Lexer& l) { return std::string(l.String().first); }, "a(b),c| d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lexer l(c.in);
    std::string got = c.read(l);
    got += "|";
    got += std::string(l.input().substr(std::min(l.pos(), l.input().size())));
    EXPECT_EQ(got, c.want);
  }
}

TEST(Lexer, BlanksAndBreaks) {
  Lexer l(" \t x");
  auto [n, kind] = l.Space();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(kind, kMixedBlanks);
  Lexer tabs("\t\tx");
  EXPECT_EQ(tabs.Space().second, '\t');
  Lexer limited("     x");
  EXPECT_EQ(limited.SpaceMax(2).first, 2);
  Lexer zero("  x");
  EXPECT_EQ(zero.SpaceMax(0).first, 1);  // still takes one blank

  Lexer crlf("\r\nx");
  EXPECT_TRUE(crlf.Break());
  EXPECT_EQ(crlf.Byte(), 'x');
  Lexer cr("\rx");
  EXPECT_FALSE(cr.Break());
  EXPECT_EQ(cr.Byte(), 'x');  // the lone CR stays consumed

  Lexer ctrl("\x02y");
  EXPECT_TRUE(ctrl.End());
  EXPECT_EQ(ctrl.Byte(), 'y');
  Lexer tab("\ty");
  EXPECT_FALSE(tab.End());

  Lexer comment("# note\nx");
  EXPECT_TRUE(comment.Comment());
  EXPECT_EQ(comment.Byte(), 'x');
  Lexer notComment("#note");
  EXPECT_FALSE(notComment.Comment());
  EXPECT_EQ(notComment.pos(), 0u);
}

TEST(EventHandler, TreeDropsOrphansAndAttachesToLatest) {
  SimpleEventHandler ev;
  ev.AddAt("a", 0);
  ev.AddAt("b", 1);
  ev.AddAt("orphan", 3);  // nothing at level 2 yet
  ev.AddAt("c", 2);
  ev.AddAt("d", 0);
  ev.AddAt("e", 2);  // the most recent level-1 node is still b
  EXPECT_EQ(testing::Dump(ev.Tree()), "a(b(c e)) d");
  EXPECT_EQ(testing::Dump(ev.Tree()), "a(b(c e)) d");  // may be called again
  ev.Delete();
  EXPECT_EQ(testing::Dump(ev.Tree()), "a(b(c)) d");
}

}  // namespace
}  // namespace qarn
