/*
 * Tests the Qarn text reader and writer. Table-driven cases parse a string with FromString and
 * compare Dump of the graph with an expected string, or compare a graph's Text() with the expected
 * text. Byte sweeps vary word lengths from 0 or 1 up to 24 so that a word's end falls at every
 * offset of the reader's several-bytes-at-a-time scan. A seeded random round trip writes graphs
 * with CheckedText and requires the reread graph to be Equals to the original. Smaller tests cover
 * files, refused control bytes and the depth cap.
 */
#include <random>

#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/text.h"

namespace qarn {
namespace {

using testing::Dump;

TEST(QarnText, Parse) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {.name = "words nest", .in = "a b c", .want = "a(b(c))"},
      {"deeper line under first word", "a b\n  c", "a(b c)"},
      {"any deeper step opens one level", "a\n    b\n  c", "a(b c)"},
      {"shallower than base ends", "    a\n    b\n  c", "a b"},
      {"empty line closes blocks", "a\n  b\n    c\n\n      d", "a(b(c) d)"},
      {"empty line ends a parse based above 0", "  a\n\n  b", "a"},
      {"comma inside word", "port, 80", "port,(80)"},
      {"leading comma skipped", ", x", "x"},
      {"comment", "x # note", "x"},
      {"hash without blank is a word", "x #note", "x(#note)"},
      {"comment line", "# head\na", "a"},
      {"continuation keeps deeper blanks", "a\n  \"b\n    c\"", "a(\"b\\n  c\")"},
      {"escaped quote", "a \"x\\\"y\"", "a(\"x\\\"y\")"},
      {"backslash before other byte", "a \"x\\ny\"", "a(\"x\\\\ny\")"},
      {"two backslashes before x", "a \"\\\\x\"", "a(\"\\\\x\")"},
      {"backslash run", "a \"\\\\\\\\\"", "a(\"\\\\\\\\\")"},
      {"level 0 continuation loses one blank", "\"a\n  b\"", "\"a\\n b\""},
      {"apostrophe quote", "a 'x y'", "a(\"x y\")"},
      {"backquote quote", "a `x\"y`", "a(\"x\\\"y\")"},
      {"empty quoted", "a \"\"", "a(\"\")"},
      {"unterminated quote reads on", "a \"b c", "a"},
      {"quoted then words", "a \"x y\" b", "a(\"x y\"(b))"},
      {"other quotes inside", "a \"it's `b`\"", "a(\"it's `b`\")"},
      {"quoted line then next", "\"x y\"\nb", "\"x y\" b"},
      {"quote closed on a later line", "a \"x\n  y\" b", "a(\"x\\n y\"(b))"},
      {"control byte inside quote", "a \"x\x01y\" b", "a(\"y\\\"\"(b))"},
      {"block", "templates\n  log \\\n    <p>\n      x\n  next", "templates(log(\"<p>\\nx\") next)"},
      {"block ends at empty line", "t\n  log \\\n    a\n\n    b", "t(log(a) b)"},
      {"lone CR is a blank", "a\rb", "a(b)"},
      {"CRLF", "a\r\n  b\r\n  c", "a(b c)"},
      {"comment before CRLF", "a\r\n  b # c\r\n  d", "a(b d)"},
      {"control byte ends base", "a\x01 b\nc", "a"},
      {"control byte ends inner block", "a\n  b\x01\nc", "a(b) c"},
      {"mixed first line", " \ta\nb", ""},
      {"empty", "", ""},
      {"tabs count one", "a\n\tb\n\tc", "a(b c)"},
      {"utf8 words", "größe 5 µm", "größe(5(µm))"},
  };
  // Every parse, even of empty input, yields a root valued "_"; the empty input's expected dump is
  // "", a root with no children.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = FromString(c.in);
    EXPECT_EQ(g.ThisString(), "_");
    EXPECT_EQ(Dump(g), c.want);
  }
}

// Store records (names at the margin over one value each) and the shapes next to them.
TEST(QarnText, RecordsAndShapesNextToThem) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {"names over values", "a\n  b\nc\n  d", "a(b) c(d)"},
      {"names without values", "a\nb\n  c\nd", "a b(c) d"},
      {"blanks before line ends", "a \n  b \t\nc", "a(b) c"},
      {"values quoted on their line", "a\n  \"x y\"\nb\n  ''", "a(\"x y\") b(\"\")"},
      {"value quoted over lines", "a\n  \"x\n  y\n  \"\nb", "a(\"x\\ny\\n\") b"},
      {"quote closed by a line indented less", "a\n  \"x\nb", "a(\"x\\n\"(b))"},
      {"escaped quote in a value", "a\n  \"x\\\"y\"\nb", "a(\"x\\\"y\") b"},
      {"second value line", "a\n  b\n  c\nd", "a(b c) d"},
      {"line below the value", "a\n  b\n    c", "a(b(c))"},
      {"two words on a value line", "a\n  b c\nd", "a(b(c)) d"},
      {"two words on a name line", "a b\nc", "a(b) c"},
      {"value line of blanks", "a\n   \nb", "a b"},
      {"CRLF record", "a\r\n  b\r\nc", "a(b) c"},
      {"comma before a value", "a\n  , b\nc", "a(b) c"},
      {"comment for a value", "a\n  # c\nb", "a b"},
      {"hash word value", "a\n  #c\nb", "a(#c) b"},
      {"trailing LF", "a\n  b\n", "a(b)"},
      {"indented first line", "  a\n    b", "a(b)"},
      {"a field over a field in between", "a\n  b\ndata\n  k\n    v\nc\n  d", "a(b) data(k(v)) c(d)"},
      {"two levels down below a name without value", "a\n  x\nb\n \n    p\nc", "a(x(p)) b c"},
      {"a comment line, then a value", "a\n  x\n# c\n  y\nb", "a(x y) b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = FromString(c.in);
    EXPECT_EQ(g.ThisString(), "_");
    EXPECT_EQ(Dump(g), c.want);
  }
  // 150 records, each a name at the margin over one value, all ending in LF.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "n" + std::to_string(i) + "\n  v" + std::to_string(i) + "\n";
  // The second pass appends a 151st record whose value has a child, to check that a deeper line
  // after many records still lands under the last value.
  for (const char* tail : {"", "n150\n  v150\n    w\n"}) {
    Graph g = FromString(many + tail);
    // *tail is non-zero only for the non-empty tail, so 151 records are expected then and 150
    // otherwise.
    ASSERT_EQ(g.Len(), *tail ? 151 : 150);
    for (int i = 0; i < g.Len(); ++i) {
      EXPECT_EQ(g.GetAt(i).ThisString(), "n" + std::to_string(i));
      EXPECT_EQ(g.GetAt(i).String(), "v" + std::to_string(i));
    }
    if (*tail) EXPECT_EQ(Dump(g.GetAt(150)), "v150(w)");
  }
}

// Plain words are scanned several bytes at a time: each length ends at its first byte at or
// below 0x20, wherever it falls, and bytes from 0x7F up stay in the word.
TEST(QarnText, PlainWordsEndAtTheirFirstLowByte) {
  // Ten bytes mixing printable ASCII with bytes from 0x7F up, none at or below 0x20, so every word
  // built from them is one plain word.
  const std::string kBytes = "a\x7f\x80\xff!~\xc3\xa9Z0";
  // Each end but the last begins with a byte at or below 0x20; "\x20\x21" puts a printable byte
  // right after the blank, and "" makes the word end the input.
  const char* kEnds[] = {" ", "\t", "\n", "\r\n", "\x01", "\x20\x21", ""};
  for (size_t len = 1; len <= 24; ++len) {
    std::string word;
    // (i * 7 + len) % 10 gives each length its own byte order, e.g. len 3 takes indices 3, 0 and
    // 7.
    for (size_t i = 0; i < len; ++i) word.push_back(kBytes[(i * 7 + len) % kBytes.size()]);
    for (const char* end : kEnds) {
      SCOPED_TRACE(::testing::Message() << "length " << len << ", end byte " << int{end[0]});
      // A non-empty end is followed by "x" so that the word is not the last thing in the input;
      // the empty end leaves the word at the end of the input.
      Graph g = FromString(word + end + (*end ? "x" : ""));
      ASSERT_GE(g.Len(), 1);
      EXPECT_EQ(g.GetAt(0).ThisString(), word);
    }
  }
}

// Quoted texts on one line are scanned several bytes at a time too: each ends at its quote
// wherever it falls; a backslash or a LF before it hands the text to the lexer.
TEST(QarnText, QuotedTextsEndAtTheirQuote) {
  // Adds a blank, an apostrophe and a backquote to the sweep bytes: none of them ends a text
  // quoted with '"'.
  const std::string kBytes = "a\x7f\x80\xff!~\xc3\xa9Z0 '`";
  for (size_t len = 0; len <= 24; ++len) {
    std::string word;
    for (size_t i = 0; i < len; ++i) word.push_back(kBytes[(i * 7 + len) % kBytes.size()]);
    for (const char* head : {"a\n  ", "a "}) {
      // head[1] tells the two heads apart: "a\n  " puts the quoted text on its own line, "a " puts
      // it after a word on a margin line.
      const bool ownLine = head[1] == '\n';
      SCOPED_TRACE(::testing::Message() << "length " << len << (ownLine ? " on its line" : " after a word"));
      EXPECT_EQ(FromString(head + ("\"" + word + "\"\nb")).Node("a").String(), word);
      // The C++ literal holds two backslashes before x, which read as one, so the expected value
      // ends in a single backslash and x.
      EXPECT_EQ(FromString(head + ("\"" + word + "\\\\x\"\nb")).Node("a").String(), word + "\\x");
      // The continuation line has three blanks; as in the Parse table, the text on its own line
      // (indentation 2) keeps one of them, and after a word on a margin line it keeps two.
      EXPECT_EQ(FromString(head + ("\"" + word + "\n   y\"\nb")).Node("a").String(), word + (ownLine ? "\n y" : "\n  y"));
    }
  }
}

// FromFile gives null both for a path that cannot be opened and for an empty file, unlike
// FromString(""), which gives an empty root.
TEST(QarnText, FromFileOfMissingOrEmptyFile) {
  EXPECT_TRUE(FromFile("/nonexistent/x.qarn").isNull());
  std::string path = ::testing::TempDir() + "/empty.qarn";
  FILE* f = fopen(path.c_str(), "w");
  fclose(f);
  EXPECT_TRUE(FromFile(path).isNull());
  // Reopening with "w" truncates the same file, so only "a b" is read.
  f = fopen(path.c_str(), "w");
  fputs("a b", f);
  fclose(f);
  EXPECT_EQ(Dump(FromFile(path)), "a(b)");
}

// Short name for FromString, used to build inputs in the writer cases.
Graph tree(const char* qarn) { return FromString(qarn); }

TEST(QarnText, Writer) {
  Graph g = Graph::New("root");
  Graph ab = g.Add("a b");
  ab.Add("c");
  // names that need quotes are quoted at every level, so that they read back
  EXPECT_EQ(g.Text(), "\"a b\"\n  c");
  // Show also writes the root's own value and indents the children one level deeper; Text starts
  // at the children.
  EXPECT_EQ(g.Show(), "root\n  \"a b\"\n    c");

  // A graph made without a value shows as "_", like a parsed root.
  Graph none = Graph::New();
  none.Add("x");
  EXPECT_EQ(none.Show(), "_\n  x");

  struct Case {
    const char* name;
    Graph in;
    const char* want;
  } cases[] = {
      {.name = "plain", .in = tree("a b\nc"), .want = "a\n  b\nc"},
      {"quote inside", [] { Graph n = Graph::New(); n.Add("k").Add("say \"hi\""); return n; }(),
       "k\n  \"say \\\"hi\\\"\""},
      {"multi-line at level 1", [] { Graph n = Graph::New(); n.Add("k").Add("l1\nl2"); return n; }(),
       "k\n  \"l1\n  l2\""},
      {"multi-line at level 0", [] { Graph n = Graph::New(); n.Add("l1\nl2"); return n; }(),
       "\"l1\n l2\""},
      {"trailing backslash", [] { Graph n = Graph::New(); n.Add("k").Add("a b\\"); return n; }(),
       "k\n  \"a b\\\\\""},
      {"backslash before letter stays single", [] { Graph n = Graph::New(); n.Add("k").Add("a \\n"); return n; }(),
       "k\n  \"a \\n\""},
      {"backslash alone", [] { Graph n = Graph::New(); n.Add("\\"); return n; }(), "\"\\\\\""},
      {"leading backquote", [] { Graph n = Graph::New(); n.Add("`x"); return n; }(), "\"`x\""},
      {"empty text", [] { Graph n = Graph::New(); n.Add("k").Add(""); return n; }(), "k\n  \"\""},
      {"valueless is transparent", [] {
         Graph n = Graph::New();
         Graph v = Graph::New();
         v.Add("x");
         // The child is pushed straight into the out list instead of through Add, so it carries no
         // value and Text writes its child x at the margin.
         n.MutableOut().push_back(v);
         return n;
       }(), "x"},
      {"numbers", [] { Graph n = Graph::New(); n.Add(1e6); n.Add(int64_t{-3}); n.Add(true); return n; }(),
       "1e+06\n-3\ntrue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.Text(), c.want);
  }
}

// CheckedText refuses a byte like 0x01, which the reader would end a word at, yet accepts TAB, CR
// and LF, which quoted texts carry.
TEST(QarnText, CheckedTextRefusesControlBytes) {
  Graph g = Graph::New();
  g.Add("doc").Add(std::string("a\x01") + "b");
  auto r = g.CheckedText();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.errorText(), "value cannot be written as Qarn text: control byte 0x01");
  Graph ok = Graph::New();
  ok.Add("doc").Add("tab\there\r\nline");
  EXPECT_TRUE(ok.CheckedText().ok());
}

// Random graphs of awkward names must read back exactly from their text.
TEST(QarnText, RoundTripProperty) {
  // Pieces that stress quoting: blanks, each line end, each quote mark, backslash runs, comment
  // starts, comma, parentheses and multibyte text.
  static const std::vector<std::string> kPieces = {
      "a", "Z", "0", " ", "  ", "\t", "\n", "\r", "\r\n", "\"", "'", "`", "\\", "\\\\", "\\\"",
      "#", "# ", ",", "(", ")", "$", "ä", "€", "日本", "_", "-", "x y", "\n  ", "\\\n"};
  // Fixed seed, so a failing iteration can be replayed by its number.
  std::mt19937 rng(12345);
  auto name = [&] {
    // 0 to 5 pieces, so empty names occur too.
    int parts = static_cast<int>(rng() % 6);
    std::string s;
    for (int i = 0; i < parts; ++i) s += kPieces[rng() % kPieces.size()];
    return s;
  };
  for (int iter = 0; iter < 3000; ++iter) {
    Graph root = Graph::New("_");
    // Nodes that may still receive children, with their depth. A child is opened only while its
    // parent's depth is below 12, so random nodes reach depth 13 at most.
    std::vector<std::pair<Graph, int>> open{{root, 0}};
    int nodes = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < nodes; ++i) {
      auto [parent, depth] = open[rng() % open.size()];
      Graph c = parent.Add(name());
      if (depth < 12) open.emplace_back(c, depth + 1);
    }
    if (iter % 100 == 0) {  // a deep chain now and then
      Graph cur = root;
      for (int d = 0; d < 300; ++d) cur = cur.Add(name());
    }
    auto text = root.CheckedText();
    ASSERT_TRUE(text.ok()) << text.errorText();
    Graph back = FromString(text.value);
    // On a mismatch both graphs and the written text are printed, which shows whether the writer
    // or the reader lost the shape.
    if (!back.Equals(root)) {
      FAIL() << "iteration " << iter << "\nwant: " << testing::Dump(root)
             << "\ngot:  " << testing::Dump(back) << "\ntext:\n" << text.value;
    }
  }
}

// 30000 words on one line would nest 30000 levels deep; the reader stops at kMaxDepth, and the
// writer must still produce text for the capped tree.
TEST(QarnText, DeepInputIsCapped) {
  std::string line;
  for (int i = 0; i < 30000; ++i) line += "w ";
  Graph g = FromString(line);
  int depth = 0;
  // Counts the nodes that have a child along the first-child chain, root included: "a b" gives 2,
  // one per word kept.
  for (Graph cur = g; cur.Len() > 0; cur = cur.GetAt(0)) ++depth;
  EXPECT_EQ(depth, kMaxDepth);
  EXPECT_FALSE(g.Text().empty());
}

}  // namespace
}  // namespace qarn
