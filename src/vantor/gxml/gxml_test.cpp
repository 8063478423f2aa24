/*
 * Checks FromXML through qarn's Dump notation. Well-formed documents map to the expected trees,
 * and broken ones keep what was read before the error. Hostile nesting or entity expansion stops
 * with bounded output.
 */
#include "vantor/gxml/gxml.h"

#include <gtest/gtest.h>

#include "qarn/testing.h"

namespace vantor::gxml {
namespace {

using qarn::Graph;
using qarn::kMaxDepth;
using qarn::testing::Dump;

// Notable expectations: xmlns:D becomes the attribute @D because only the local name is kept.
// Attribute names keep '-' and accents while element names lose them. Latin-1 input comes out as
// UTF-8.
TEST(FromXML, Documents) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {.name = "element, attribute, text", .in = "<list><entry kind=\"file\">a.txt</entry></list>",
       .want = "list(entry(@kind(file) a.txt))"},
      {"names cleaned", "<date-\xC3\xA9>x</date-\xC3\xA9>", "date_e(x)"},
      {"attribute names kept", "<a data-x=\"1\" \xC3\xA9=\"2\"/>", "a(@data-x(1) @\xC3\xA9(2))"},
      {"attribute values unchanged", "<a v=\" x &amp; y \"/>", "a(@v(\" x & y \"))"},
      {"local names", "<D:log xmlns:D=\"DAV:\" D:k=\"v\"><D:item/></D:log>",
       "log(@D(DAV:) @k(v) item)"},
      {"entities decoded", "<a>x &amp; y &#233;&lt;</a>", "a(\"x & y \xC3\xA9<\")"},
      {"text trimmed, blank runs dropped", "<a>\n  <b>  t  </b>\n</a>", "a(b(t))"},
      {"mixed content in order", "<a>t1<b/>t2</a>", "a(t1 b t2)"},
      {"comment splits text", "<a>x<!-- c -->y</a>", "a(x y)"},
      {"CDATA", "<a><![CDATA[<raw> ]]></a>", "a(<raw>)"},
      {"declarations and instructions left out",
       "<?xml version=\"1.0\"?><!DOCTYPE a><?pi x?><a><?pi y?>t</a>", "a(t)"},
      {"attribute order", "<a z=\"1\" b=\"2\"><c/></a>", "a(@z(1) @b(2) c)"},
      {"empty attribute", "<a b=\"\"/>", "a(@b(\"\"))"},
      {"Latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>",
       "a(\xC3\xA9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = FromXML(c.in);
    ASSERT_FALSE(g.isNull());
    // The root carries no value; the document element is its first child.
    EXPECT_TRUE(g.This().isNone());
    EXPECT_EQ(Dump(g), c.want);
  }
}

// Each expected tree is what the handlers had added before expat reported the error, plus text
// flushed at the end, as in "a(b(hel))".
TEST(FromXML, MalformedInputKeepsWhatWasRead) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  } cases[] = {
      {.name = "breaks off", .in = "<list><entry kind=\"file\">a.txt</entry><entry kind=",
       .want = "list(entry(@kind(file) a.txt))"},
      {"breaks off in text", "<a><b>hel", "a(b(hel))"},
      {"unmatched end tag", "<a><b></a><c/>", "a(b)"},
      {"second root", "<a/><b/>", "a"},
      {"undefined entity", "<a>x<b/>&nope;<c/></a>", "a(x b)"},
      {"invalid UTF-8", "<a>x<b>\xFF</b><c/></a>", "a(x b)"},
      {"not XML", "just text", ""},
      {"empty", "", ""},
      {"external entity not fetched",
       "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = FromXML(c.in);
    ASSERT_FALSE(g.isNull());
    EXPECT_EQ(Dump(g), c.want);
  }
}

TEST(FromXML, HostileInputStops) {
  // Nesting past kMaxDepth stops the reader without exhausting the stack.
  std::string deep;
  // 3·kMaxDepth unclosed <a> tags; the reader must stop after kMaxDepth of them.
  for (int i = 0; i < 3 * kMaxDepth; ++i) deep += "<a>";
  Graph g = FromXML(deep);
  int depth = 0;
  // Counts nodes that have a first child, from the root down. The root and kMaxDepth-1 nested a's
  // have one, and the innermost a has none, giving kMaxDepth.
  for (Graph n = g; n.Len() > 0; n = n.GetAt(0)) ++depth;
  EXPECT_EQ(depth, kMaxDepth);

  // Entity expansion bombs end at the tokenizer's amplification limit.
  std::string bomb = "<!DOCTYPE a [<!ENTITY e0 \"lollollollollollollollollollol\">";
  // e0 is 30 bytes and each e_i holds ten references to e_{i-1}, so a full expansion of e9 would
  // be 30·10^9 bytes.
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&e" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><a>&e9;</a>";
  Graph b = FromXML(bomb);
  // The cap is 64 MiB, 67108864 bytes, far below that full expansion.
  EXPECT_LE(b.Text().size(), size_t{64} << 20);
}

}  // namespace
}  // namespace vantor::gxml
