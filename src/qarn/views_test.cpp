/*
 * Tests the JSON, HTML and schema-check views of graphs, built mostly from indented text with
 * FromString. A null graph gives empty JSON and HTML and passes a check.
 */
#include <gtest/gtest.h>

#include "qarn/text.h"

namespace qarn {
namespace {

TEST(Views, JSON) {
  struct Case {
    const char* name;
    Graph in;
    const char* want;
  } cases[] = {
      {.name = "object of fields", .in = FromString("name x\nport 80"),
       .want = "{ \"name\" : \"x\" , \"port\" : \"80\" }"},
      {"list", FromString("_\n  x\n  y"), "[ \"x\" , \"y\" ]"},
      {"numbers", [] {
         Graph g = Graph::New();
         g.Add("n").Add(7);
         g.Add("f").Add(0.5);
         return g;
       }(), "{ \"n\" : 7 , \"f\" : 0.500000 }"},
      {"quote escaped", FromString("k 'a\"b'"), "\"k\" : \"a\\\"b\" "},
      {"leaf", Graph::New("v"), "\"v\" "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.in.JSON(), c.want);
  }
  // A null graph has no data, so JSON() writes nothing.
  EXPECT_EQ(Graph().JSON(), "");
}

TEST(Views, Html) {
  EXPECT_EQ(FromString("a b").Html("/data"),
            "<a href='/data/a'>a</a><br>\n&nbsp;&nbsp;b<br>");
  EXPECT_EQ(FromString("a 'x y'").Html("/d"),
            "<a href='/d/a'>a</a><br>\n&nbsp;&nbsp;\"x y\"<br>");
  EXPECT_EQ(Graph().Html("/x"), "");
}

TEST(Views, Check) {
  // The schema requires two children in order: a value that converts to an integer, then the exact
  // text "x".
  Graph schema = FromString("!int\nx");
  struct Case {
    const char* data;
    bool ok;
    const char* msg;
  } cases[] = {
      {.data = "5\nx", .ok = true, .msg = ""},
      {"five\nx", false, "want !int, got five"},
      {"5\ny", false, "want x, got y"},
      {"5", false, "want x, got "},
      {"5\nx\nextra", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Each data text is parsed fresh and checked against the same schema. Both the verdict and the
    // first mismatch message are compared.
    auto [ok, msg] = schema.Check(FromString(c.data));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(msg, c.msg);
  }
  // The first two children pass: "true" converts to a bool and "s" is text. The third fails
  // because "!nope" is not a known type.
  auto [ok, msg] = FromString("a\n  !bool\n  !string\n  !nope").Check(FromString("a\n  true\n  s\n  z"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg, "want !nope, got z");
  EXPECT_TRUE(Graph().Check(Graph()).first);
}

}  // namespace
}  // namespace qarn
