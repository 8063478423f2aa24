/*
 * Tests how Values splits a field for each kind, and how Index lists, removes and finds positions,
 * raises its counter and keeps the first kind of a field. Each record is built with an id, an
 * optional uid and one field whose children are the given texts.
 */
#include "vantor/divore/index/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace divore::index {
namespace {

qarn::Graph record(std::string id, std::string uid, std::string field,
                   std::vector<std::string> values) {
  qarn::Graph g = qarn::Graph::New();
  g.Add("id").Add(id);
  // An empty uid leaves the record without a "uid" node.
  if (!uid.empty()) g.Add("uid").Add(uid);
  qarn::Graph f = g.Add(field);
  for (auto& v : values) f.Add(v);
  return g;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  // Words are joined by "|", so having no values and having one empty value both give "".
  for (auto& w : v) s += (s.empty() ? "" : "|") + w;
  return s;
}

// Kind "exact" takes only "Red Car" and not "x", while "t" splits all the children. In "u", "A" is
// dropped for being one byte long. In "u2", "ab" is dropped for being two bytes, and "ÉTÉ" becomes
// "ete". An empty text under "exact" gives no value.
TEST(Values, EachKind) {
  struct Case {
    const char* kind;
    std::vector<std::string> values;
    const char* want;
  } cases[] = {
      {.kind = "exact", .values = {"Red Car", "x"}, .want = "Red Car"},
      {"i", {"12"}, "12"},
      {"exact", {""}, ""},
      {"t", {"Red  Car", "Done"}, "Red|Car|Done"},
      {"t", {"a\tb\nc"}, "a|b|c"},
      {"u", {"Élan, A vital!"}, "elan|vital"},
      {"u", {"ab Xy"}, "ab|xy"},
      {"u2", {"ab Xyz", "ÉTÉ"}, "xyz|ete"},
      {"t", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + (c.values.empty() ? "" : c.values[0]));
    EXPECT_EQ(joined(Values(record("n1", "", "f", c.values), "f", c.kind)), c.want);
  }
  // A key missing from the record gives no values.
  EXPECT_TRUE(Values(record("n1", "", "f", {"x"}), "g", "exact").empty());
}

// "a a b" lists 10 once under "a". Adding n3 twice at 5 lists 5 once, after 10 and 20, which keeps
// the order added.
TEST(Index, PositionsOncePerValueInOrderAdded) {
  Index ix;
  ix.AddIndex("tags", "t");
  ix.Add(record("n1", "u1", "tags", {"a a b"}), 10);
  ix.Add(record("n2", "u2", "tags", {"b"}), 20);
  ix.Add(record("n3", "u3", "tags", {"b"}), 5);
  ix.Add(record("n3", "u3", "tags", {"b"}), 5);
  const SingleIndex* si = ix.index("tags");
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(*si->find("a"), (Positions{10}));
  EXPECT_EQ(*si->find("b"), (Positions{10, 20, 5}));
  EXPECT_EQ(si->find("c"), nullptr);
  EXPECT_EQ(ix.index("x1"), nullptr);
}

// Delete removes n1 and "a", but the uid u1 still answers 0. The two saves of n1 stay after the
// Delete, and saves are kept under ids, not uids.
TEST(Index, IdListsRevisionIdsThatDeleteKeeps) {
  Index ix;
  ix.AddIndex("id", "exact");
  ix.AddIndex("y", "exact");
  qarn::Graph r1 = record("n1", "u1", "y", {"a"});
  ix.Add(r1, 0);
  EXPECT_EQ(ix.Last("id", "n1"), 0);
  EXPECT_EQ(ix.Last("id", "u1"), 0);
  ix.Delete(r1, 0);
  EXPECT_EQ(ix.Last("id", "n1"), -1);
  EXPECT_EQ(ix.Last("y", "a"), -1);
  EXPECT_EQ(ix.Last("id", "u1"), 0);
  ix.Add(record("n1", "u2", "y", {"e"}), 40);
  EXPECT_EQ(ix.Last("id", "n1"), 40);
  ASSERT_NE(ix.saves("n1"), nullptr);
  EXPECT_EQ(ix.saves("n1")->size(), 2u);
  EXPECT_EQ(ix.saves("u1"), nullptr);
}

// A negative position and a record without an id are ignored by Delete. Adding that id-less record
// at 9 lists nothing. Deleting position 4, which was never listed under "a", leaves 3 in place.
TEST(Index, DeleteIgnoresNegativePositionsAndRecordsWithoutId) {
  Index ix;
  ix.AddIndex("y", "exact");
  qarn::Graph r = record("n1", "u1", "y", {"a"});
  ix.Add(r, 3);
  ix.Delete(r, -1);
  qarn::Graph noId = qarn::Graph::New();
  noId.Add("y").Add("a");
  ix.Delete(noId, 3);
  EXPECT_EQ(ix.Last("y", "a"), 3);
  ix.Add(noId, 9);
  EXPECT_EQ(ix.Last("y", "a"), 3);
  // Removing a position that is not listed changes nothing.
  ix.Delete(record("n2", "", "y", {"a"}), 4);
  EXPECT_EQ(ix.Last("y", "a"), 3);
}

// Only the kind-"i" field x0 moves the counter. "3" and "title" leave it at 7, and 99 in the
// "exact" field n does not count.
TEST(Index, CounterIsTheHighestIntegerOfKindI) {
  Index ix;
  ix.AddIndex("x0", "i");
  ix.AddIndex("n", "exact");
  struct Case {
    const char* field;
    const char* value;
    int64_t want;
  } cases[] = {{.field = "x0", .value = "7", .want = 7}, {"x0", "3", 7}, {"x0", "title", 7}, {"n", "99", 7},
               {"x0", "100002", 100002}};
  int64_t pos = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    ix.Add(record("n" + std::to_string(pos), "", c.field, {c.value}), pos);
    ++pos;
    EXPECT_EQ(ix.counter(), c.want);
  }
}

TEST(Index, AddIndexKeepsTheFirstKind) {
  Index ix;
  ix.AddIndex("tags", "t");
  ix.AddIndex("tags", "exact");
  // The second AddIndex, asking for "exact", is ignored.
  EXPECT_EQ(ix.index("tags")->typ(), "t");
}

}  // namespace
}  // namespace divore::index
