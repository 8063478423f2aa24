/*
 * Table tests for Split and ReadString, each case labelled with SCOPED_TRACE so that a failing row
 * names its input.
 */
#include "vantor/csv/csv.h"

#include <gtest/gtest.h>

namespace vantor::csv {
namespace {

using Fields = std::vector<std::string>;

// In "\"last\"  " the closing quote is not the line's last byte, so the field runs from after the
// opening quote up to, but not including, that last byte, giving `last" `.
TEST(Split, Cases) {
  struct Case {
    const char* in;
    Fields want;
  } cases[] = {
      {.in = "a,\"b,c\", d", .want = {"a", "b,c", " d"}},
      {"x\"ab\"", {"ab"}},
      {"", {""}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {" a , b ", {" a ", " b "}},
      {"pre\"q\"post,z", {"q", "z"}},                  // text around a quoted part is lost
      {"\"a\\\"b\",c", {"a\\\"b", "c"}},               // escaped quote stays open
      {"\"open, never closed", {"\"open, never closed"}},
      {"\"last\"", {"last"}},
      {"\"last\"  ", {"last\" "}},                     // up to the line's last byte
      {"\"\"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Split(c.in), c.want);
  }
}

// "\"\\\"" never closes its quoted part, so Split returns it whole and ReadString's outer-quote
// strip leaves the backslash; a lone quote strips to nothing, and the row stays empty.
TEST(ReadString, Rows) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<Row> want;
  } cases[] = {
      {.name = "header and rows", .in = "id,name\n1,\"Pump A\"\n2,\n",
       .want = {{{"id", "1"}, {"name", "Pump A"}}, {{"id", "2"}}}},
      {"trimmed names and cells", " id , name \r\n 1 ,  x  \r\n", {{{"id", "1"}, {"name", "x"}}}},
      {"comments skipped", "# export\nid\n#1\n2", {{{"id", "2"}}}},
      {"quoted cell trimmed", "a,b\n\" x \",y", {{{"a", "x"}, {"b", "y"}}}},
      {"surrounding quotes of an open quoted part", "a\n\"\\\"", {{{"a", "\\"}}}},
      {"single quote cell is empty", "a\n \" ", {{}}},
      {"extra fields dropped", "a\n1,2,3", {{{"a", "1"}}}},
      {"empty line is an empty row", "a\n\n1", {{}, {{"a", "1"}}}},
      {"no header", "# only\n# comments", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadString(c.in);
    // ASSERT stops the case before rows of a failed read are compared.
    ASSERT_TRUE(r.ok()) << r.errorText();
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(ReadString, LongLineFails) {
  // A 70000-byte line is past the 65536-byte limit, and even the header line read before it yields
  // no rows.
  auto r = ReadString("a\n" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.value.empty());
  EXPECT_EQ(r.errorText(), "line longer than 65536 bytes");
}

}  // namespace
}  // namespace vantor::csv
