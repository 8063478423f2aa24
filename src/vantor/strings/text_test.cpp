/*
 * Table tests for the shared text helpers. TrimSpace and Fields are checked against ASCII and
 * multi-byte white space and against stray bytes. LineScanner is driven through a helper that
 * collects every line and reports whether the scan ended in an error.
 */
#include "vantor/strings/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantor::strings {
namespace {

TEST(TrimSpace, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = "", .want = ""},
      {"   ", ""},
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xC3\xA9", "\xC3\xA9"},        // a letter is kept whole
      {"x\x80", "x\x80"},              // a stray continuation byte is not a space
      {"\x80 ", "\x80"},
  };
  // SCOPED_TRACE labels a failure with its input, since every case shares one assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Fields, Cases) {
  struct Case {
    const char* in;
    std::vector<std::string_view> want;
  } cases[] = {
      {.in = "", .want = {}},
      {" \t ", {}},
      {"a", {"a"}},
      {" topmenu  done\n", {"topmenu", "done"}},
      {"A\xC2\xA0" "B\xE3\x80\x80" "C", {"A", "B", "C"}},  // no-break and ideographic spaces
      {"x\x80 y", {"x\x80", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

// Calls Next until it returns false, so the lines read before an error are still returned; failed
// is set only when a pointer is given.
std::vector<std::string> lines(std::string_view text, bool* failed = nullptr) {
  LineScanner s(text);
  std::vector<std::string> out;
  std::string_view l;
  while (s.Next(&l)) out.emplace_back(l);
  if (failed) *failed = s.error().has_value();
  return out;
}

TEST(LineScanner, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {.name = "empty", .in = "", .want = {}},
      {"LF and CR LF", "a\nb\r\nc", {"a", "b", "c"}},
      {"trailing line end", "a\n", {"a"}},
      {"empty lines kept", "\n\na", {"", "", "a"}},
      {"lone CR stays", "a\rb\n", {"a\rb"}},
      {"longest line", std::string(kMaxLine, 'x') + "\r\ny", {std::string(kMaxLine, 'x'), "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts true so that the check below proves lines() cleared it.
    bool failed = true;
    EXPECT_EQ(lines(c.in, &failed), c.want);
    EXPECT_FALSE(failed);
  }

  // A line of kMaxLine + 1 bytes: "a" comes back, the scan stops there with an error and "b" is
  // never read.
  bool failed = false;
  EXPECT_EQ(lines("a\n" + std::string(kMaxLine + 1, 'x') + "\nb", &failed),
            std::vector<std::string>{"a"});
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vantor::strings
