/*
 * Table tests for NormalizePath and Extension; a nullptr want marks an input that must be refused.
 */
#include <gtest/gtest.h>

#include "vantor/fn/path.h"

namespace vantor::fn {
namespace {

// Escaped forms of "/" and "." are checked alongside literal ones, because decoding runs before
// segments are split; a leading "%2F%2F" collapses like "//".
TEST(NormalizePath, Table) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: refused
  } cases[] = {
      {.raw = "", .want = "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"a/b", "/a/b"},
      {"//file/x.htm", "/file/x.htm"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/%61%2Fb", "/a/b"},
      {"/%2F%2Ffile/x", "/file/x"},
      {"/a%20b+c", "/a b+c"},
      {"/%2e/x", "/x"},
      {"/.hidden/x", "/.hidden/x"},  // the resolver refuses it, the normaliser keeps it
      {"/a/...", "/a/..."},
      {"/..", nullptr},
      {"/a/../b", nullptr},
      {"/a/..", nullptr},
      {"..", nullptr},
      {"/%2e%2e/etc/passwd", nullptr},
      {"/%2E%2e", nullptr},
      {"/a/.%2e/b", nullptr},
      {"/a%2F..%2Fb", nullptr},
      {"/a%", nullptr},
      {"/a%4", nullptr},
      {"/a%zz", nullptr},
      {"/a%00b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = NormalizePath(c.raw);
    if (c.want == nullptr) {
      // got.value is printed only when an input that should be refused was accepted.
      EXPECT_FALSE(got.ok()) << got.value;
    } else {
      ASSERT_TRUE(got.ok()) << got.errorText();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

// Only the last component counts: a dot before the last separator of either kind gives no
// extension, and a name with a leading dot is all extension.
TEST(Extension, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {.path = "a/b.htm", .want = ".htm"}, {"b.tar.gz", ".gz"},    {"a.d/b", ""},       {"a.d\\b", ""},
      {"noext", ""},       {"/x/.hidden", ".hidden"}, {"file.", "."}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Extension(c.path), c.want);
  }
}

}  // namespace
}  // namespace vantor::fn
