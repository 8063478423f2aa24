/*
 * Table tests for name identifiers and for mark removal, with UTF-8 inputs written as escaped
 * bytes.
 */
#include "vantor/normalize/normalize.h"

#include <gtest/gtest.h>

namespace vantor::normalize {
namespace {

// The Greek word has no a-z characters, so it becomes a single "_", which is then dropped, leaving
// "".
TEST(Normalize, Cases) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {.name = "accents, blanks, punctuation", .in = "\xC3\x89lan vital!", .want = "elan_vital"},
      {"two blanks", "  ", ""},
      {"empty", "", ""},
      {"leading dash", "-abc", "_abc"},
      {"runs become one underscore", "a -- b", "a_b"},
      {"only one trailing underscore dropped", "ab!?", "ab"},
      {"surrounding white space trimmed", " \t Ab 1 \n", "ab_1"},
      {"Greek word", "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82", ""},
      {"only combining marks", "\xCC\x81\xCC\x88", ""},
      {"decomposed accent", "e\xCC\x81t\xC3\xA9", "ete"},
      {"letter outside a-z in the middle", "stra\xC3\x9F" "e", "stra_e"},
      {"upper case ASCII", "ABC Def", "abc_def"},
      {"invalid UTF-8", "a\xFF" "b", "a_b"},
      {"digits kept", "Version 2.0", "version_2_0"},
  };
  // In "decomposed accent", both the decomposed and the precomposed é lose their mark, giving
  // "ete".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
}

// The ligature stays because only canonical decomposition is used; the invalid byte comes back as
// the three-byte encoding of U+FFFD.
TEST(StripMarks, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {.in = "date-\xC3\xA9", .want = "date-e"},
      {"A\xCC\x8A", "A"},                   // decomposed ring above
      {"\xC3\x85ngstr\xC3\xB6m", "Angstrom"},
      {"\xCE\xBB", "\xCE\xBB"},            // letters without marks stay
      {"\xEF\xAC\x81", "\xEF\xAC\x81"},    // compatibility forms are not touched
      {"x\xFFy", "x\xEF\xBF\xBDy"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripMarks(c.in), c.want);
  }
}

}  // namespace
}  // namespace vantor::normalize
