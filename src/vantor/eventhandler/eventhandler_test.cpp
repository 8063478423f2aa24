/*
 * Checks how EventHandler links levelled items into a tree, and how its level counter, item access
 * and Delete behave.
 */
#include "vantor/eventhandler/eventhandler.h"

#include <gtest/gtest.h>

#include "qarn/testing.h"

namespace vantor::eventhandler {
namespace {

// In the first case d at level 0 has no level-1 child, so e at level 2 joins b, the latest level-1
// item, giving a(b(c e)) d.
TEST(EventHandler, TreeTakesTheLatestItemOneLevelUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> items;
    const char* want;
  } cases[] = {
      {.name = "levels 0 1 2 0 2: the last deep item joins the older branch",
       .items = {{"a", 0}, {"b", 1}, {"c", 2}, {"d", 0}, {"e", 2}},
       .want = "a(b(c e)) d"},
      {"a first item below level 0 is dropped", {{"x", 1}, {"y", 0}}, "y"},
      {"a jump of two levels with nothing between is dropped", {{"a", 0}, {"b", 2}}, "a"},
      {"negative levels are dropped", {{"a", -1}, {"b", 0}}, "b"},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventHandler h;
    for (auto [text, level] : c.items) h.AddAt(text, level);
    qarn::Graph g = h.Graph();
    EXPECT_TRUE(g.This().isNone());
    EXPECT_EQ(qarn::testing::Dump(g), c.want);
  }
}

// max keeps the highest level reached by Inc, SetLevel or AddAt even after the level drops. c is
// added at level 1 after Dec, and after d is deleted the tree is a(b c).
TEST(EventHandler, LevelsAndItems) {
  EventHandler h;
  h.Dec();  // never below 0
  EXPECT_EQ(h.Level(), 0);
  h.Add("a");
  h.Inc();
  h.Add("b");
  h.Inc();
  EXPECT_EQ(h.max(), 2);
  h.Dec();
  h.Add("c");
  h.SetLevel(5);
  EXPECT_EQ(h.max(), 5);
  h.SetLevel(0);
  h.AddAt("d", 7);
  EXPECT_EQ(h.max(), 7);
  EXPECT_EQ(h.Len(), 4u);
  EXPECT_EQ(h.Item(2), (std::pair<std::string_view, int>{"c", 1}));
  EXPECT_EQ(h.Item(4), (std::pair<std::string_view, int>{"", -1}));
  EXPECT_EQ(h.Item(-1), (std::pair<std::string_view, int>{"", -1}));
  h.Delete();
  EXPECT_EQ(h.Len(), 3u);
  EXPECT_EQ(qarn::testing::Dump(h.Graph()), "a(b c)");

  EventHandler empty;
  empty.Delete();
  EXPECT_EQ(empty.Len(), 0u);
}

}  // namespace
}  // namespace vantor::eventhandler
