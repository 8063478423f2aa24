/*
 * Tests FromTar and Find on archives built in memory. entry writes one header with a correct
 * checksum plus padded data, and pax builds one extended record. One test feeds mixed ustar, GNU
 * and pax forms and checks lookups, types, data, times and child order. The other checks that
 * damaged archives are refused.
 */
#include "vantor/fn/tree.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vantor::fn {
namespace {

// One tar header block (and the padded data) as the writers of ustar, pax and GNU make them.
std::string entry(std::string name, char type, std::string data, std::string prefix = {}) {
  // Fields sit at their ustar offsets: name 0, mode 100, size 124, mtime 136, checksum 148, type
  // 156, magic 257, version 263, prefix 345.
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 7, "0000644");
  char num[16];
  // Only the 11 digits are copied; byte 135 stays NUL from the initial fill.
  std::snprintf(num, sizeof num, "%011zo", data.size());
  h.replace(124, 11, num);
  h.replace(136, 11, "14000000000");
  h[156] = type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(345, prefix.size(), prefix);
  // The field counts as eight blanks while summing, then holds six octal digits and a NUL; byte
  // 155 keeps its blank.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(num, sizeof num, "%06o", sum);
  h.replace(148, 7, std::string(num, 6) + '\0');
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return h + data;
}

// The length counts its own digits: " path=p/long name.htm\n" is 22 bytes, and 2 digits make 24.
// When the sum needs a third digit, one is added.
std::string pax(std::string key, std::string value) {
  std::string rec = " " + key + "=" + value + "\n";
  size_t len = rec.size() + 2;
  if (std::to_string(len).size() + rec.size() != len) ++len;
  return std::to_string(len) + rec;
}

TEST(FileTree, ReadsTheFormsWritersUse) {
  std::string longName = std::string(120, 'n') + ".txt";
  // Covers a "./" root header, a ustar prefix, a long name over 100 bytes, a pax path with
  // fractional mtime, and a symlink. It also has a trailing-slash directory and bytes after two
  // zero blocks, which must be ignored.
  std::string tar = entry("./", '5', "") + entry("./a/b.txt", '0', "bee") +
                    entry("c.txt", '0', "sea", "deep/er") +
                    entry("././@LongLink", 'L', "x/" + longName) +
                    entry("x/trunc", '0', "long") +
                    entry("PaxHeaders/p", 'x', pax("path", "p/long name.htm") + pax("mtime", "17.5")) +
                    entry("p/short", '0', "pax") + entry("link", '2', "") +
                    entry("z/", '5', "") + std::string(1024, '\0') + "trailing garbage";
  auto tree = FileTree::FromTar(tar);
  ASSERT_TRUE(tree.ok()) << tree.errorText();
  const FileTree& t = *tree.value;

  struct Case {
    const char* path;
    bool dir;
    const char* data;
  } cases[] = {
      {.path = "", .dir = true, .data = ""},          {".", true, ""},          {"/a", true, ""},
      {"a/b.txt", false, "bee"}, {"/a/b.txt", false, "bee"}, {"./a/b.txt", false, "bee"},
      {"deep/er/c.txt", false, "sea"}, {"deep", true, ""}, {"z", true, ""},
      {"p/long name.htm", false, "pax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileTree::Entry* e = t.Find(c.path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dir, c.dir);
    EXPECT_EQ(e->data, c.data);
  }
  ASSERT_NE(t.Find("x/" + longName), nullptr);
  EXPECT_EQ(t.Find("x/" + longName)->data, "long");
  EXPECT_EQ(t.Find("p/long name.htm")->mtime, 17);
  // The header's octal mtime is read unchanged.
  EXPECT_EQ(t.Find("a/b.txt")->mtime, 014000000000);
  EXPECT_EQ(t.Find("a/b.txt")->size, 3);
  EXPECT_EQ(t.Find("link"), nullptr);
  // Header names overridden by a pax path or long name are not indexed.
  EXPECT_EQ(t.Find("p/short"), nullptr);
  EXPECT_EQ(t.Find("nosuch"), nullptr);

  std::string names;
  for (const FileTree::Entry* e : t.Find("")->children) names += e->name + " ";
  // "a", "deep", "p" and "x" exist only as implied parents.
  EXPECT_EQ(names, "a deep p x z ");
}

TEST(FileTree, RefusesDamagedArchives) {
  std::string good = entry("a.txt", '0', "data");
  std::string badSum = good;
  // A name byte changes while the stored checksum stays the same.
  badSum[0] = 'b';
  struct Case {
    const char* name;
    std::string tar;
  } cases[] = {
      {.name = "checksum", .tar = badSum},
      {"outside", entry("../etc/passwd", '0', "x")},
      {"size", [] {
         std::string t = entry("a.txt", '0', "data");
         // An all-sevens octal size with a valid checksum claims far more data than follows.
         t.replace(124, 11, "77777777777");  // recompute the checksum for the new size
         t.replace(148, 8, "        ");
         unsigned sum = 0;
         for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(t[i]);
         char num[8];
         std::snprintf(num, sizeof num, "%06o", sum);
         t.replace(148, 7, std::string(num, 6) + '\0');
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(FileTree::FromTar(c.tar).ok());
  }
  // No header block at all still yields a tree with its root.
  auto empty = FileTree::FromTar("");
  ASSERT_TRUE(empty.ok());
  EXPECT_NE(empty.value->Find(""), nullptr);
}

}  // namespace
}  // namespace vantor::fn
