/*
 * Checks the FA utilities: the date texts in a fixed zone, a zero time read as the present, the
 * hash splitters and other methods as templates call them, RandomString shared between threads,
 * and the shape of MemoryInfo's graph. The FixedZone fixture swaps TZ for a POSIX rule before each
 * date test and restores the old value afterwards, so the expected local times hold on any
 * machine.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <set>
#include <thread>

#include "qarn/format.h"
#include "qarn/testing_objects.h"
#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/fa/fa.h"

namespace vantor::fa {
namespace {

// A fixed zone two hours east of UTC, written as a POSIX rule (no zone files needed).
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Whether TZ was set at all is kept apart from its text, because TearDown must unset a
    // variable that was absent rather than set it to an empty value.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // In a POSIX rule the sign is inverted, so "XST-2" names a zone at UTC plus two hours; tzset
    // makes the C time functions pick up the new value.
    setenv("TZ", "XST-2", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(FixedZone, Dates) {
  FA fa;
  // "floors, not truncates": -1500 ms splits into -2 s plus 500 ms, which is 23:59:58 UTC, shown
  // as 01:59:58.500 local. Truncation would give -1 s and a negative fraction. Local midnight of
  // the first day lies at -7,200,000 ms, so one millisecond earlier falls on the previous day.
  struct {
    const char* name;
    int64_t ms;
    std::string date, millis, dateOnly;
  } cases[] = {
      {"after the epoch", 1500, "1970/01/01 02:00:01", "1970/01/01 02:00:01.500", "1970/01/01"},
      {"one millisecond before", -1, "1970/01/01 01:59:59", "1970/01/01 01:59:59.999",
       "1970/01/01"},
      {"floors, not truncates", -1500, "1970/01/01 01:59:58", "1970/01/01 01:59:58.500",
       "1970/01/01"},
      {"before the local midnight", -7200001, "1969/12/31 23:59:59", "1969/12/31 23:59:59.999",
       "1969/12/31"},
      {"store time", 1700000000123, "2023/11/15 00:13:20", "2023/11/15 00:13:20.123",
       "2023/11/15"},
      {"three digits", 1700000000007, "2023/11/15 00:13:20", "2023/11/15 00:13:20.007",
       "2023/11/15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fa.Date(c.ms), c.date);
    EXPECT_EQ(fa.DateMillis(c.ms), c.millis);
    EXPECT_EQ(fa.DateOnly(c.ms), c.dateOnly);
    EXPECT_EQ(vantor::fa::Date(c.ms), c.dateOnly);
  }
  // The ends of the range are far from any calendar, and still no crash.
  EXPECT_FALSE(fa.Date(std::numeric_limits<int64_t>::max()).empty());
  EXPECT_FALSE(fa.DateMillis(std::numeric_limits<int64_t>::min()).empty());
}

TEST_F(FixedZone, DateZeroIsNow) {
  FA fa;
  auto now = [&] {
    return fa.DateMillis(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  };
  // The text for 0 must fall between two readings of the clock. Comparing texts works because the
  // fixed-width, zero-padded form sorts in time order.
  std::string before = now();
  std::string got = fa.DateMillis(0);
  std::string after = now();
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
  qarn::Graph ctx = qarn::Graph::New();
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  // Through a template, Date(0) gives the 19-character form without milliseconds, and a year other
  // than 1970 shows that the zero did not reach the epoch.
  std::string shown = qarn::testing::Render("$fa.Date(0)", ctx);
  EXPECT_EQ(shown.size(), 19u) << shown;
  EXPECT_NE(shown.substr(0, 4), "1970");
}

TEST(FAUtilities, ThroughTemplates) {
  // The context holds cfg with nested children, a name with an accented capital and punctuation,
  // and the fa node. It has no nosuch node, which the cases use as a missing argument.
  qarn::Graph ctx = qarn::FromString("cfg\n  a 1\n  b\n    c \"x y\"\nname \"Élan vital!\"\n");
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<FA>()));
  struct {
    const char* tmpl;
    std::string want;
  } cases[] = {
      {"$fa.HashHeader(\"0123456\")", "0123456"},
      {"[$fa.HashTrailer(\"0123456\")]", "[]"},
      {"$fa.HashHeader(\"01234567\")", "0123456"},
      {"$fa.HashTrailer(\"01234567\")", "7"},
      {"$fa.HashHeader(\"0123456789abcdef0123456789abcdef\")", "0123456"},
      {"$fa.HashTrailer(\"0123456789abcdef0123456789abcdef\")", "789abcdef0123456789abcdef"},
      {"[$fa.HashHeader(\"\")]", "[]"},
      {"$fa.Type(cfg)", "*qarn.Graph"},
      {"$fa.Type(nosuch)", "*qarn.Graph"},
      {"$fa.Config(cfg)", qarn::EscapeXML(qarn::FromString("a 1\nb\n  c \"x y\"\n").Text())},
      {"[$fa.Config(nosuch)]", "[]"},
      {"$fa.Normalize(name)", "elan_vital"},
      {"[$fa.RandomString(0)]", "[]"},
      {"[$fa.RandomString(-3)]", "[]"},
  };
  // The header keeps the first seven characters and the trailer keeps the rest, so a
  // seven-character hash has an empty trailer. Brackets make an empty render visible. Config's
  // text is expected XML-escaped, as the render writes it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(qarn::testing::Render(c.tmpl, ctx), c.want);
  }
}

TEST(FAUtilities, RandomStringFromManyThreads) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  FA fa;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own vector, so the results need no lock, while the shared
    // generator takes the draws in turn.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(fa.RandomString(10));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> distinct;
  std::set<char> letters;
  for (const auto& list : got) {
    ASSERT_EQ(list.size(), size_t{kEach});
    for (const auto& s : list) {
      ASSERT_EQ(s.size(), 10u);
      for (char c : s) {
        ASSERT_NE(kLetters.find(c), std::string_view::npos) << s;
        letters.insert(c);
      }
      distinct.insert(s);
    }
  }
  // 16,000 draws reach every one of the 52 letters; 1,600 ten-letter texts do not repeat.
  EXPECT_EQ(letters.size(), kLetters.size());
  EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
}

TEST(FAUtilities, MemoryInfo) {
  FA fa;
  qarn::Graph g;
  auto lines = qarn::testing::LogLines([&] { g = fa.MemoryInfo(); });
  EXPECT_EQ(lines, std::vector<std::string>{"MemoryInfo requested"});
  EXPECT_EQ(qarn::_string(g.This()), "Memory");
  ASSERT_EQ(g.Out().size(), 2u);
  EXPECT_EQ(g.Out()[0].ThisString(), "Total");
  EXPECT_EQ(g.Out()[1].ThisString(), "Heap");
  for (const qarn::Graph& c : g.Out()) {
    SCOPED_TRACE(c.ThisString());
    ASSERT_EQ(c.Out().size(), 1u);
    const uint64_t* v = c.Out()[0].This().get<uint64_t>();
    ASSERT_NE(v, nullptr);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator reports no statistics
    EXPECT_GT(*v, 0u);
#endif
  }
  // Total can't be below Heap: both add the mapped-block bytes, and the arena bytes in use are
  // part of the arena.
  EXPECT_GE(*g.Out()[0].Out()[0].This().get<uint64_t>(), *g.Out()[1].Out()[0].This().get<uint64_t>());
}

}  // namespace
}  // namespace vantor::fa
