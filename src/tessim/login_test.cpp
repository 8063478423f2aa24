/*
 * Checks IsLocalRedirect against a table of targets: only a path starting with a single "/"
 * passes, while empty, relative, scheme and protocol-relative targets, and forms with a backslash,
 * tab, newline, space or NUL after the first slash, are refused.
 */
#include "tessim/login.h"

#include <gtest/gtest.h>

namespace tessim {
namespace {

TEST(IsLocalRedirect, OnlyPathsOfThisServer) {
  struct Case {
    std::string target;
    bool want;
  } cases[] = {
      {.target = "/", .want = true},
      {"/item/1", true},
      {"/item/1?t=raw&m=x#top", true},
      {"/a/b//c", true},
      {"", false},
      {"item/1", false},
      {"//evil.example/x", false},
      {"/\\evil.example/x", false},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {"\\\\evil.example", false},
      {"/\t/evil.example", false},
      {"/\n/evil.example", false},
      {"/ /evil.example", false},
      {std::string("/\0/x", 4), false},
      {" /item/1", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the failing target, since one test loops over every case.
    SCOPED_TRACE(c.target);
    EXPECT_EQ(IsLocalRedirect(c.target), c.want);
  }
}

}  // namespace
}  // namespace tessim
