#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "qarn/lexer.h"
#include "qarn/text.h"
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
      {"long template text keeps TAB, LF and CR", "<td>\tx\r\n  y=\"1\">\n  Maße €$R.id",
       [](Lexer& l) { return std::string(l.TemplateText().first); }, "<td>\tx\r\n  y=\"1\">\n  Maße €|$R.id"},
      {"long template text stops at control", "<td class=\"a\">\x1f$x",
       [](Lexer& l) { return std::string(l.TemplateText().first); }, "<td class=\"a\">|\x1f$x"},
      {"long template text to the end", "<td class=\"a\">x</td>",
       [](Lexer& l) { return std::string(l.TemplateText().first); }, "<td class=\"a\">x</td>|"},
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

namespace qarn {
namespace {

// The builder places items as the collector does, also when items jump levels, come
// without a parent, or return to a node that has been left.
TEST(TreeBuilder, PlacesItemsAsTheCollector) {
  struct Case {
    const char* name;
    std::vector<int> levels;
  } cases[] = {
      {.name = "flat", .levels = {0, 0, 0}},
      {"a chain", {0, 1, 2, 3, 4}},
      {"back to the top", {0, 1, 2, 0, 1}},
      {"a left node gets more children", {0, 1, 2, 0, 2, 2, 1, 2}},
      {"orphans dropped", {2, 0, 3, 1, -1, kMaxDepth, 1}},
      {"many siblings below one", {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleEventHandler collector;
    TreeBuilder builder;
    int n = 0;
    for (int level : c.levels) {
      std::string name = "n" + std::to_string(n++);
      collector.AddAt(name, level);
      builder.AddAt(Value(name), level);
    }
    Graph built = builder.root();
    EXPECT_EQ(testing::Dump(built), testing::Dump(collector.Tree()));
    EXPECT_EQ(built.ThisString(), "_");
    // Items after a first look still join the graph.
    builder.AddAt(Value("late"), 0);
    EXPECT_EQ(builder.root().Out().back().ThisString(), "late");
  }
}

TEST(TreeBuilder, RandomLevelsAsTheCollector) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    SimpleEventHandler collector;
    TreeBuilder builder;
    int items = static_cast<int>(rng() % 300);
    for (int i = 0; i < items; ++i) {
      int level = static_cast<int>(rng() % 6) - 1;
      collector.AddAt(std::to_string(i), level);
      builder.AddAt(Value(std::to_string(i)), level);
    }
    ASSERT_EQ(testing::Dump(builder.root()), testing::Dump(collector.Tree()));
  }
}

// Nodes carved together outlive the builder and the rest of their graph, in any order and
// on any thread, and stay shared nodes like any other.
TEST(TreeBuilder, NodesOutliveTheirGraph) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "f" + std::to_string(i) + " v" + std::to_string(i) + "\n";
  std::vector<Graph> kept;
  {
    Graph g = FromString(text);
    ASSERT_EQ(g.Len(), 3000);
    for (int i = 0; i < 3000; i += 7) kept.push_back(g.GetAt(i));
    Graph other = Graph::New();
    other.Add(kept.front());
    EXPECT_TRUE(other.GetAt(0).same(kept.front()));
  }
  std::mt19937 rng(5);
  std::shuffle(kept.begin(), kept.end(), rng);
  std::vector<Graph> half(kept.begin() + static_cast<long>(kept.size() / 2), kept.end());
  kept.resize(kept.size() / 2);
  std::thread other([half = std::move(half)]() mutable {
    for (const Graph& g : half) EXPECT_EQ(g.String(), "v" + g.ThisString().substr(1));
    half.clear();
  });
  for (const Graph& g : kept) EXPECT_EQ(g.String(), "v" + g.ThisString().substr(1));
  kept.clear();
  other.join();
}

// Told the number of nodes or not, and told too few or too many: every node keeps its value
// after the arena and half the others are gone.
TEST(NodeArena, LargeValuesAndManyBlocks) {
  for (size_t told : {size_t{0}, size_t{1}, size_t{11}, size_t{12}, size_t{4999}, size_t{20000}}) {
    SCOPED_TRACE(told);
    std::vector<Graph> nodes;
    {
      internal::NodeArena arena(told);
      for (int i = 0; i < 5000; ++i)
        nodes.push_back(arena.New(Value(std::string(static_cast<size_t>(i % 100), 'x'))));
    }
    for (size_t i = 0; i < nodes.size(); i += 2) nodes[i] = Graph();
    for (size_t i = 1; i < nodes.size(); i += 2) EXPECT_EQ(nodes[i].ThisString().size(), i % 100);
    nodes[1].Add("child");
    EXPECT_EQ(nodes[1].String(), "child");
  }
}

// A small text sizes its nodes by its lines; lines of several words, quoted texts over
// several lines and comments make more or fewer nodes than that, and read the same.
TEST(TreeBuilder, TextsOfMoreOrFewerNodesThanLines) {
  std::string words, quoted;
  for (int i = 0; i < 40; ++i) words += "a" + std::to_string(i) + " b c d e\n";
  for (int i = 0; i < 40; ++i) quoted += "q" + std::to_string(i) + "\n  \"x\n  y\n  z\"\n# note\n";
  for (const std::string& text : {words, quoted}) {
    Graph g = FromString(text);
    ASSERT_EQ(g.Len(), 40);
    EXPECT_EQ(FromString(g.Text()).Text(), g.Text());
    EXPECT_EQ(g.GetAt(39).Out().size(), 1u);
  }
  EXPECT_EQ(FromString(words).GetAt(39).Get("b.c.d").String(), "e");
  EXPECT_EQ(FromString(quoted).GetAt(39).String(), "x\ny\nz");
}

}  // namespace
}  // namespace qarn
