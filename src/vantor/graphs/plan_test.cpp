/*
 * Tests scheduling, completion and both writers on plans built with add. Each test builds a plan,
 * runs internal::Schedule, Completions or a writer, and checks starts, durations, list order,
 * coordinates, texts or golden files. The Plan fixture routes the log into log_ for each test so
 * tests can search it; TearDown resets the sink.
 */
#include "vantor/graphs/plan.h"

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "qarn/testing.h"
#include "vantor/graphs/internal/schedule.h"
#include "vantor/graphs/testing.h"

namespace vantor::graphs {
namespace {

using testing::ExpectGolden;
using testing::XMLError;
using testing::XMLText;

constexpr int64_t kHour = 3600, kDay = 86400, kWeek = 7 * kDay;

// The returned pointer stays valid while the schedule sorts the list, since the list owns the
// action through a unique_ptr.
Action* add(ActionList& list, std::string id, int64_t duration, int completed = 0,
            std::vector<Action*> prev = {}) {
  auto a = std::make_unique<Action>();
  a->Id = id;
  a->Name = "Action " + id;
  a->Link = "/item/" + id;
  a->Duration = duration;
  a->Completed = completed;
  a->Prev = std::move(prev);
  list.push_back(std::move(a));
  return list.back().get();
}

// Ids in list order, used to check sorting by start.
std::vector<std::string> ids(const ActionList& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a->Id);
  return out;
}

// Quiet log for the calls that log.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    qarn::logging::SetSink([this](std::string_view line) { log_ += line; });
  }
  // Resetting the sink stops the log from writing into a finished fixture's log_.
  void TearDown() override { qarn::logging::SetSink({}); }
  std::string log_;
};

TEST_F(Plan, EmptyPlan) {
  ActionList none;
  EXPECT_EQ(Gantt(none, 0),
            "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
            "viewBox='0.000000 0.000000 1230.000000 35.000000' preserveAspectRatio='xMidYMin "
            "slice'>\n"
            "<rect x='0.000000' y='0.000000' width='1230.000000' height='35.000000' "
            "fill='white'/>\n"
            "<line x1='1.000000' y1='30.000000' x2='1231.000000' y2='30.000000' stroke='#ccc' "
            "stroke-width='0.5'/>\n"
            "</svg>");
  // Gantt logs the number of actions even when it is zero.
  EXPECT_NE(log_.find("actions length 0"), std::string::npos) << log_;
  EXPECT_EQ(ActionsToXML(none, 0),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Project "
            "xmlns=\"http://schemas.microsoft.com/project\"><Tasks>\n</Tasks>\n\n</Project>");
}

TEST_F(Plan, ChildrenRollUpAndFollowTheirPredecessors) {
  ActionList top;
  Action* first = add(top, "first", 2 * kDay);
  Action* parent = add(top, "parent", kHour, 0, {first});
  Action* a = add(parent->Actions, "a", kDay);
  Action* b = add(parent->Actions, "b", 2 * kDay, 0, {a});
  // first lasts 2 days, so parent starts at day 2. Its children chain a (1 day) and b (2 days),
  // raising parent from an hour to 3 days, and the plan ends at 2 + 3 = 5 days.
  EXPECT_EQ(internal::Schedule(top), 5 * kDay);
  EXPECT_EQ(parent->Duration, 3 * kDay);
  EXPECT_EQ(parent->Start, 2 * kDay);
  EXPECT_EQ(a->Start, 2 * kDay);
  EXPECT_EQ(b->Start, 3 * kDay);
}

// done lasts 1 day at 100 percent and open lasts 3 days at 0. Chained, the parent lasts 4 days at
// 25 percent; side by side, it lasts 3 days at 33.
TEST_F(Plan, Completion) {
  struct Case {
    const char* name;
    bool precedence;
    int64_t duration, completion;
    const char* bar;  // the parent's completion bar: completion x width / 100
  } cases[] = {
      {.name = "chained", .precedence = true, .duration = 4 * kDay, .completion = 25,
       .bar = "250.000000"},
      {"side by side", false, 3 * kDay, 33, "330.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionList top;
    Action* parent = add(top, "p", 0);
    Action* done = add(parent->Actions, "done", kDay, 100);
    Action* open = add(parent->Actions, "open", 3 * kDay, 0);
    if (c.precedence) open->Prev.push_back(done);
    internal::Schedule(top);
    EXPECT_EQ(parent->Duration, c.duration);
    EXPECT_EQ(internal::Completions(top).at(parent), c.completion);
    std::string svg = Gantt(top, 0);
    // The parent row is the first, at y = 31, so its bars start at y + 7 = 38 and x = 200; the
    // parent spans the plan, so its bar is 1000 wide.
    EXPECT_NE(svg.find("<rect x='200.000000' y='38.000000' width='" + std::string(c.bar) +
                       "' height='16' fill='#235099' rx='2'/>"),
              std::string::npos)
        << svg;
  }
}

TEST_F(Plan, LaterPredecessorCountsItsOwnDuration) {
  // "a" is preceded by "b", which comes later in the list and grows by its roll-up: while
  // the parent rolls up, "b" counts its own duration (0) in "a"'s chain, then 2 days.
  ActionList top;
  Action* parent = add(top, "p", 0);
  Action* a = add(parent->Actions, "a", kDay);
  Action* b = add(parent->Actions, "b", 0);
  a->Prev.push_back(b);
  add(b->Actions, "b1", 2 * kDay);
  internal::Schedule(top);
  EXPECT_EQ(b->Duration, 2 * kDay);
  EXPECT_EQ(parent->Duration, 2 * kDay);
  EXPECT_EQ(a->Start, 2 * kDay);
  EXPECT_EQ(ids(parent->Actions), (std::vector<std::string>{"b", "a"}));
}

TEST_F(Plan, StableOrderByStart) {
  ActionList top;
  Action* x = add(top, "x", kDay);
  add(top, "y", kDay, 0, {x});
  add(top, "z", kDay);
  add(top, "w", 0);
  add(top, "v", kHour, 0, {x});
  internal::Schedule(top);
  // x, z and w start at 0 and keep list order; y and v both follow x, start at one day, and keep
  // list order too.
  EXPECT_EQ(ids(top), (std::vector<std::string>{"x", "z", "w", "y", "v"}));
}

TEST_F(Plan, DensePrecedence) {
  // every action preceded by all earlier ones, in reverse list order
  ActionList top;
  Action* parent = add(top, "p", 0);
  std::vector<Action*> all;
  // Action i waits for all earlier ones, so it starts at i hours and the plan ends at 300 hours.
  for (int i = 0; i < 300; ++i) all.push_back(add(parent->Actions, std::to_string(i), kHour));
  for (int i = 0; i < 300; ++i)
    for (int j = i - 1; j >= 0; --j) all[static_cast<size_t>(i)]->Prev.push_back(all[static_cast<size_t>(j)]);
  EXPECT_EQ(internal::Schedule(top), 300 * kHour);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(all[static_cast<size_t>(i)]->Start, i * kHour);
}

TEST_F(Plan, PrecedenceCycleEnds) {
  // Three cycles: a-b-c, a self-loop, and x-y inside a parent. The SVG must stay well-formed and
  // the cycle must be logged. A self-preceded action starts at 0, and the parent lasts from one to
  // two days, depending on where the cycle is cut.
  ActionList top;
  Action* a = add(top, "a", kDay);
  Action* b = add(top, "b", kDay, 0, {a});
  Action* c = add(top, "c", kDay, 0, {b});
  a->Prev = {c};
  Action* self = add(top, "self", kDay);
  self->Prev = {self};
  Action* parent = add(top, "p", 0);
  Action* x = add(parent->Actions, "x", kDay);
  Action* y = add(parent->Actions, "y", kDay, 0, {x});
  x->Prev = {y};
  std::string svg = Gantt(top, 0);
  EXPECT_EQ(XMLError(svg), "");
  EXPECT_NE(log_.find("precedence cycle"), std::string::npos) << log_;
  EXPECT_EQ(self->Start, 0);
  EXPECT_LE(parent->Duration, 2 * kDay);
  EXPECT_GE(parent->Duration, kDay);
}

TEST_F(Plan, WeekTicks) {
  struct Case {
    int64_t span;
    std::vector<std::string> labels;
  } cases[] = {
      {.span = kWeek, .labels = {"W1"}},
      {3 * kWeek + 1, {"W1", "W2", "W3", "W4"}},
      {20 * kWeek - 1, {}},  // 20 weekly ticks, W1 to W20
      {20 * kWeek, {}},      // two-week ticks W1, W3, ... W19
      {80 * kWeek, {}},      // eight-week ticks W1, W9, ... W73
  };
  // The longer label lists are filled here rather than in the initialisers.
  cases[2].labels.clear();
  for (int w = 1; w <= 20; ++w) cases[2].labels.push_back("W" + std::to_string(w));
  for (int w = 1; w <= 19; w += 2) cases[3].labels.push_back("W" + std::to_string(w));
  for (int w = 1; w <= 73; w += 8) cases[4].labels.push_back("W" + std::to_string(w));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span);
    ActionList top;
    // With an empty title, only the tick labels begin with ">W".
    add(top, "a", c.span)->Name = "";
    std::string svg = Gantt(top, 0);
    std::vector<std::string> labels;
    for (size_t at = svg.find(">W"); at != std::string::npos; at = svg.find(">W", at + 1))
      labels.push_back(svg.substr(at + 1, svg.find('<', at) - at - 1));
    EXPECT_EQ(labels, c.labels);
  }
  // the tick of the second week: 200 + 604800 * 1000 / span in whole numbers
  ActionList top;
  add(top, "a", 3 * kWeek);
  EXPECT_NE(Gantt(top, 0).find("<line x1='533.000000' y1='1.000000' x2='533.000000'"),
            std::string::npos);
}

TEST_F(Plan, RowTexts) {
  struct Case {
    const char* name;
    int64_t duration;
    int level;
    std::string title;
    std::string want;  // the shown texts of the drawn row
  } cases[] = {
      {.name = "hours", .duration = 36 * kHour, .level = 0, .title = "t", .want = "t36.00h"},
      {"days", 3 * kDay, 0, "t", "t3.0d"},
      {"just under three days", 3 * kDay - 1, 0, "t", "t72.00h"},
      {"milestone", 0, 0, "m", "m♦"},
      {"cut at level 0", kDay, 0, std::string(50, 'a'), std::string(38, 'a') + "...24.00h"},
      {"cut at level 2", kDay, 2, std::string(50, 'b'), std::string(36, 'b') + "...24.00h"},
      {"cut counts characters", kDay, 2, std::string(40, 'c') + "é",
       std::string(36, 'c') + "...24.00h"},
      {"38 characters at level 0 stay", kDay, 0, std::string(38, 'd'),
       std::string(38, 'd') + "24.00h"},
      {"no room at level 38", kDay, 38, "deep", "...24.00h"},
      {"reserved characters", kDay, 0, "<a & 'b'>", "<a & 'b'>24.00h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionList top;
    ActionList* list = &top;
    // Each wrapping parent has a zero duration and rolls up to its child's. Its row comes first,
    // with an empty title, so each case checks only the end of the text.
    for (int l = 0; l < c.level; ++l) list = &add(*list, "up" + std::to_string(l), 0)->Actions;
    Action* a = add(*list, "a", c.duration);
    a->Name = c.title;
    std::string svg = Gantt(top, 0);
    ASSERT_EQ(XMLError(svg), "") << svg;
    std::string text = XMLText(svg);
    // rows of the enclosing actions come first: blank titles, their duration labels
    EXPECT_TRUE(text.ends_with(c.want)) << text;
  }
}

TEST_F(Plan, LevelLimit) {
  ActionList top;
  // p rolls up c1 (1 day) then c2 (2 days) to 3 days. At level 1 only p's row is drawn, 31 + 30 +
  // 4 = 65 high, with a bar of all 1000 units.
  Action* p = add(top, "p", 0);
  Action* c1 = add(p->Actions, "c1", kDay);
  add(add(p->Actions, "c2", 2 * kDay, 0, {c1})->Actions, "g", kHour);
  std::string one = Gantt(top, 1);
  // one row, its bar spanning the children's plan
  EXPECT_EQ(XMLText(one), "W1Action p3.0d");
  EXPECT_NE(one.find("viewBox='0.000000 0.000000 1230.000000 65.000000'"), std::string::npos);
  EXPECT_NE(one.find("width='1000.000000' height='16' fill='#94BEEB'"), std::string::npos);
  EXPECT_EQ(XMLText(Gantt(top, 2)), "W1Action p3.0dAction c124.00hAction c248.00h");
  EXPECT_EQ(XMLText(Gantt(top, 0)), "W1Action p3.0dAction c124.00hAction c248.00hAction g1.00h");
  EXPECT_EQ(XMLText(Gantt(top, -1)), XMLText(Gantt(top, 0)));
}

TEST_F(Plan, GoldenPlan) {
  // build follows design and release follows build, so the top list keeps its order. review's name
  // holds reserved characters, build has no link, and release's long title is cut.
  ActionList top;
  Action* design = add(top, "design", 0, 0);
  Action* draft = add(design->Actions, "draft", 3 * kDay, 100);
  Action* review = add(design->Actions, "review", 36 * kHour, 50, {draft});
  review->Name = "Review <draft> & \"sign\"";
  Action* build = add(top, "build", 10 * kDay, 20, {design});
  build->Link = "";
  Action* release = add(top, "release", 0, 0, {build});
  release->Name = "Release milestone with a rather long title that is cut";
  add(build->Actions, "parts", 2 * kDay, 100);
  ExpectGolden("plan.svg", Gantt(top, 0));
  ExpectGolden("plan.xml", ActionsToXML(top, 0));
  EXPECT_EQ(ids(top), (std::vector<std::string>{"design", "build", "release"}));
}

TEST_F(Plan, DeepPlan) {
  // 10000 nested levels, each one hour long. Both writers and the freeing of the plan must finish
  // on a small stack, and the top still lasts one hour.
  ActionList top;
  Action* a = add(top, "0", kHour);
  for (int i = 1; i < 10000; ++i) a = add(a->Actions, std::to_string(i), kHour);
  std::string svg, xml;
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] {
    svg = Gantt(top, 0);
    xml = ActionsToXML(top, 0);
  }));
  EXPECT_EQ(XMLError(svg), "");
  EXPECT_EQ(XMLError(xml), "");
  EXPECT_EQ(top.front()->Duration, kHour);
  ASSERT_TRUE(qarn::testing::RunOnSmallStack([&] { top.clear(); }));
}

}  // namespace
}  // namespace vantor::graphs
