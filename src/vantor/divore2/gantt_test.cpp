/*
 * Checks the plan readers and the Gantt view. Table tests pass duration and date strings straight
 * to the internal readers. The fixture tests build items, actions and links in a store and run
 * Gantt through PlanView. They compare the rows it returns with what it prints to standard output
 * while pushing starts along precedence links. The cases cover pushing along shared chains,
 * duration units and scaling, the order in which actions are collected below items, events and
 * components, cycles, and the same view reached through the store's method table.
 */
#include <gtest/gtest.h>

#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/plan.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"
#include "vantor/graphs/testing.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::LogCapture;

// Each text is trimmed and must end in d or h. An error case expects value 0 too, so an error and
// a zero duration differ only in the error text.
TEST(PlanFields, Durations) {
  struct Case {
    const char* text;
    int64_t seconds;
    const char* error;
  } cases[] = {
      {.text = "2d", .seconds = 172800, .error = ""},
      {"36h", 129600, ""},
      {"8h", 28800, ""},
      {"1.5d", 129600, ""},
      {" 2d ", 172800, ""},
      {"0.0001h", 0, ""},  // cut to whole seconds
      {"-1h", -3600, ""},
      {"2w", 0, "fmt not ok"},
      {"d", 0, "fmt not ok"},
      {"", 0, "fmt not ok"},
      {"  ", 0, "fmt not ok"},
      {"2", 0, "fmt not ok"},
      {"xd", 0, "invalid number \"x\""},
      {" d", 0, "invalid number \"\""},
      {"infd", 0, "duration out of range \"inf\""},
      {"1e300h", 0, "duration out of range \"1e300\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Worked numbers: "1.5d" is 1.5 × 86400 = 129600. " d" trims to "d" and leaves an empty
    // number. "1e300h" stays finite but is past 9.2e18 seconds.
    auto d = internal::getDuration(c.text);
    EXPECT_EQ(d.value, c.seconds);
    EXPECT_EQ(d.errorText(), c.error);
  }
}

// Dates read as seconds from 1970 with no time zone applied. planTime gives 0 for any rejected
// text, the same as the epoch itself, so 1969-12-31 23:59:59 giving -1 shows that negative times
// are kept. Worked: 2024-01-01 counts as a month of 2023 from March (yoe 23, day 306), which is
// 19723 days, times 86400 = 1704067200.
TEST(PlanFields, Dates) {
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {.text = "2024-01-01 00:00:00", .seconds = 1704067200},
      {"2024-02-29 12:30:15", 1709209815},
      {"1969-12-31 23:59:59", -1},
      {"2000-03-01 00:00:00", 951868800},
      {"2023-02-29 00:00:00", 0},
      {"2024-13-01 00:00:00", 0},
      {"2024-04-31 00:00:00", 0},
      {"2024-01-01 24:00:00", 0},
      {"2024-1-01 00:00:00", 0},
      // The forms' date fields: "T" between date and time, seconds left out.
      {"2024-01-01T00:00:00", 1704067200},
      {"2024-02-29T12:30", 1709209800},
      {"2024-02-29 12:30", 1709209800},
      {"2024-02-29T12:30:", 0},
      {"2024-02-29t12:30", 0},
      {"2024-01-01 00:00:00Z", 0},
      {"2024-01-01", 0},
      {"", 0},
  };
  // Rejected shapes are lengths other than 16 or 19, a lowercase t, a trailing colon or zone, a
  // one-digit month, and days or hours past the calendar such as 2023-02-29 or 24:00.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::planTime(c.text), c.seconds);
  }
}

// "name@start+duration unit (upperId, indent)" per row.
std::string PlanRows(const Graph& plan) {
  // Rows are joined with " | ". A row without scaledDuration had no positive duration, so its
  // duration and unit are left out as well.
  std::string s;
  for (const Graph& r : plan.Out()) {
    if (!s.empty()) s += " | ";
    s += r.Node("name").String() + " <" + r.Node("upperId").String() + "> " +
         r.Node("indent").String() + r.Node("scaledStart").String();
    if (r.Node("scaledDuration"))
      s += "+" + r.Node("scaledDuration").String() + " " + r.Node("duration").String() +
           r.Node("durationUnit").String();
  }
  return s;
}

class GanttTest : public testing::StoreTest {
 protected:
  // An empty t0 or t1 reads as time 0 and an unreadable td as no duration; the tests use this for
  // actions without dates.
  std::string Act(const char* id, const char* title, const char* t0, const char* td,
                  const char* t1 = "") {
    return AddNode(testing::Record(
        {{"id", id}, {"x1", title}, {"y", "a"}, {"t0", t0}, {"td", td}, {"t1", t1}}));
  }
  // Runs Gantt and keeps what it writes to standard output.
  Graph Plan(const std::string& id, const char* op = "*") {
    ::testing::internal::CaptureStdout();
    // Gantt does not read its first argument, so an empty Graph is passed.
    Graph g = PlanView(*db_).Gantt(Graph{}, id, op);
    // out keeps only the output of the latest Plan call, so each check of out belongs to the Plan
    // just before it.
    out = ::testing::internal::GetCapturedStdout();
    return g;
  }
  std::string out;
};

TEST_F(GanttTest, FollowersStartAfterTheirPredecessors) {
  AddItemAs("pump", "pump", "m");
  Act("a", "first", "2024-01-01 00:00:00", "2d");
  Act("b", "second", "2024-01-01 00:00:00", "36h");
  AddLink("pump", "*", "a");
  AddLink("pump", "*", "b");
  AddLink("a", "≺", "b");
  Graph plan = Plan("pump");
  // a starts at 1704067200 and lasts 2d, so b is pushed to 1704067200 + 172800 = 1704240000. The
  // arrow line prints for every applied link; the move line prints only when a start grows.
  EXPECT_EQ(out,
            "- a->b: 1704240000\n"
            "action second start moved from 1704067200 to 1704240000\n");
  ASSERT_EQ(plan.Len(), 2);
  EXPECT_EQ(testing::FieldNames(plan.GetAt(0)),
            "id upperId name indent scaledStart scaledDuration duration durationUnit");
  EXPECT_EQ(plan.GetAt(0).ThisString(), "-");
  // tmax is the second's end: 1704240000 + 129600.
  const double tmax = 1704240000.0 + 129600;
  // Rows are sorted by start, so the pushed b comes second. Its 36h is above 8 hours and is shown
  // as 36 / 24 = 1.5 days.
  Graph second = plan.GetAt(1);
  EXPECT_EQ(second.Node("id").String(), "b");
  EXPECT_EQ(second.Node("scaledStart").GetAt(0).This().kind(), qarn::Kind::Float32);
  EXPECT_FLOAT_EQ(second.Node("scaledStart").Float64(),
                  static_cast<float>(1704240000.0 * 100 / tmax));
  EXPECT_FLOAT_EQ(second.Node("scaledDuration").Float64(),
                  static_cast<float>(129600.0 * 100 / tmax));
  EXPECT_EQ(second.Node("duration").String(), "1.5");
  EXPECT_EQ(second.Node("durationUnit").String(), "d");

  // Nothing follows: nothing moves, nothing is written.
  EXPECT_EQ(Plan("a").Len(), 0);  // an action has no actions of its own by "*"
  EXPECT_EQ(out, "");
  // An unknown id and an empty id both give an empty list; the empty id returns before any read.
  EXPECT_EQ(Plan("nope").Len(), 0);
  EXPECT_EQ(Plan("").Len(), 0);
}

TEST_F(GanttTest, DurationsAndUnits) {
  AddItemAs("pump", "pump", "m");
  struct Case {
    const char* id;
    const char* td;
    const char* shown;  // duration and unit, "" without a duration
  } cases[] = {{.id = "a1", .td = "36h", .shown = "1.5d"}, {"a2", "8h", "8h"}, {"a3", "9h", "0.375d"}, {"a4", "2w", ""},
               {"a5", "d", ""},       {"a6", "30m", ""},  {"a7", "0.5h", "0h"}};
  // Every start is empty and so 0, and the sort by start is stable, so rows keep the order in
  // which they were linked.
  for (const Case& c : cases) {
    Act(c.id, c.id, "", c.td);
    AddLink("pump", "*", c.id);
  }
  Graph plan = Plan("pump");
  // 30m and 2w fail the unit and d lacks a number, so those rows get no duration fields. 9h is
  // above 8 hours and is shown as 9 / 24 = 0.375d. 0.5h is 1800 seconds, positive but 0 whole
  // hours, so it is shown as 0h.
  ASSERT_EQ(plan.Len(), static_cast<int64_t>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].td);
    Graph r = plan.GetAt(static_cast<int64_t>(i));
    EXPECT_EQ(r.Node("id").String(), cases[i].id);
    EXPECT_EQ(r.Node("duration").String() + r.Node("durationUnit").String(), cases[i].shown);
    EXPECT_EQ(r.Node("scaledStart").Float64(), 0);
  }
}

// The pump's own "*" actions come first, with their "∋" sub-actions indented by one "&nbsp; " per
// level. Then come the actions of its event items, then those of its components and theirs. note
// and odd are left out because they are not of kind a or e.
TEST_F(GanttTest, CollectsActionsOfEventsAndComponentsWithTheirSubActions) {
  AddItemAs("pump", "pump", "m");
  Act("z", "z check", "", "");
  Act("z1", "z1 step", "", "");
  Act("z11", "z11 detail", "", "");
  AddLink("pump", "*", "z");
  AddLink("z", "∋", "z1");
  AddLink("z1", "∋", "z11");
  AddItemAs("note", "a note", "m");
  AddLink("pump", "*", "note");  // no action
  AddItemAs("leak", "leak", "e");
  AddLink("pump", "[", "leak");
  Act("fix", "fix", "", "");
  AddLink("leak", "*", "fix");
  AddItemAs("odd", "odd", "m");
  AddLink("pump", "[", "odd");  // no event
  Act("odd1", "odd action", "", "");
  AddLink("odd", "*", "odd1");
  AddItemAs("seal", "seal", "m");
  AddLink("pump", "∋", "seal");
  Act("s1", "seal check", "", "");
  AddLink("seal", "*", "s1");
  AddItemAs("lip", "lip", "m");
  AddLink("seal", "∋", "lip");
  Act("l1", "lip check", "", "");
  AddLink("lip", "*", "l1");

  LogCapture log;
  Graph plan = Plan("pump");
  EXPECT_EQ(PlanRows(plan),
            "z check <pump> 0 | z1 step <z> &nbsp; 0 | z11 detail <z1> &nbsp; &nbsp; 0 | "
            "fix <leak> 0 | seal check <seal> 0 | lip check <lip> 0");
  // getActionsId logs the entry count when a node's own actions or an action's sub-actions are
  // done. That gives 3 after pump's z subtree and after z11, and 6 after lip. Gantt then logs the
  // total of 6.
  EXPECT_TRUE(log.contains("getActionsId pump 3"));
  EXPECT_TRUE(log.contains("getActionsId z11 3"));
  EXPECT_TRUE(log.contains("getActionsId lip 6"));
  EXPECT_TRUE(log.contains("Gantt pump 6"));
  // Another relation finds other actions.
  AddLink("pump", "⇒", "s1");
  // With "⇒" only s1 is reached, directly below pump. Events and components are still walked but
  // hold no "⇒" actions.
  EXPECT_EQ(PlanRows(Plan("pump", "⇒")), "seal check <pump> 0");
}

TEST_F(GanttTest, EachPrecedenceOnceAlongEveryChain) {
  // a precedes b and c, both precede d; d is listed twice (under the item and under its
  // component), so both of its entries move.
  AddItemAs("pump", "pump", "m");
  AddItemAs("seal", "seal", "m");
  AddLink("pump", "∋", "seal");
  Act("a", "a", "2024-01-01 00:00:00", "1d");
  Act("b", "b", "2024-01-01 00:00:00", "1d");
  Act("c", "c", "2024-01-01 00:00:00", "3d");
  // d is linked below both pump and seal, so it has two entries. Its stored end, t0 + 29 days,
  // becomes tmax.
  Act("d", "d", "2024-01-02 00:00:00", "1d", "2024-01-30 00:00:00");
  for (const char* a : {"a", "b", "c", "d"}) AddLink("pump", "*", a);
  AddLink("seal", "*", "d");
  AddLink("a", "≺", "b");
  AddLink("a", "≺", "c");
  AddLink("b", "≺", "d");
  AddLink("c", "≺", "d");
  Graph plan = Plan("pump");
  const int64_t day = 86400, t0 = 1704067200;
  auto line = [&](const char* from, const char* to, int64_t t) {
    return std::string("- ") + from + "->" + to + ": " + std::to_string(t) + "\n";
  };
  auto moved = [&](const char* name, int64_t from, int64_t to) {
    return std::string("action ") + name + " start moved from " + std::to_string(from) + " to " +
           std::to_string(to) + "\n";
  };
  // The depth-first walk from a reaches b, then both d entries, then c. The reverse finishing
  // order a, c, b, d, d puts c's pushes before b's. c moves each d to its start t0 + 1 day plus 3
  // days, and b's later t0 + 2 days moves neither.
  EXPECT_EQ(out, line("a", "b", t0 + day) + moved("b", t0, t0 + day) + line("a", "c", t0 + day) +
                     moved("c", t0, t0 + day) + line("c", "d", t0 + 4 * day) +
                     moved("d", t0 + day, t0 + 4 * day) + line("c", "d", t0 + 4 * day) +
                     moved("d", t0 + day, t0 + 4 * day) + line("b", "d", t0 + 2 * day) +
                     line("b", "d", t0 + 2 * day));
  std::string ids;
  for (const Graph& r : plan.Out()) ids += r.Node("id").String() + r.Node("upperId").String() + " ";
  // The stable sort by start keeps entry order: a, then b and c at t0 + 1 day, then both d entries
  // at t0 + 4 days.
  EXPECT_EQ(ids, "apump bpump cpump dpump dseal ");
  // tmax is d's stored end, after every computed end.
  EXPECT_FLOAT_EQ(plan.GetAt(3).Node("scaledStart").Float64(),
                  static_cast<float>((t0 + 4.0 * day) * 100 / (t0 + 29.0 * day)));
}

TEST_F(GanttTest, CyclesEnd) {
  AddItemAs("pump", "pump", "m");
  Act("a", "a", "2024-01-01 00:00:00", "1d");
  Act("b", "b", "2024-01-01 00:00:00", "1d");
  AddLink("pump", "*", "a");
  AddLink("pump", "*", "b");
  AddLink("a", "≺", "b");
  AddLink("b", "≺", "a");  // precedence in a ring
  AddLink("a", "≺", "a");
  AddLink("a", "∋", "a");        // an action that is its own sub-action
  AddLink("pump", "∋", "pump");  // and a component that is its own
  AddLink("pump", "[", "pump");
  LogCapture log;
  // The entries are a below pump, a again below itself, and b. The second a opens no frame because
  // a is already on the path, and pump's links to itself are skipped. Every link into a is cut
  // while an entry of a is on the chain, so only the two a to b links apply. The first moves b by
  // a day; the second finds it already there.
  Graph plan = Plan("pump");
  // a's link to itself is cut for both of its entries; each pushes b once.
  EXPECT_EQ(out,
            "- a->b: 1704153600\naction b start moved from 1704067200 to 1704153600\n"
            "- a->b: 1704153600\n");
  EXPECT_TRUE(log.contains("precedence cycle at a not followed"));
  std::string ids;
  for (const Graph& r : plan.Out()) ids += r.Node("id").String() + r.Node("upperId").String() + " ";
  EXPECT_EQ(ids, "apump aa bpump ");  // listed again below itself, not followed further
}

TEST_F(GanttTest, PlanThroughTheStore) {
  AddItemAs("pump", "Pump & seal", "m");
  Act("a", "design <draft>", "2024-03-04 08:00:00", "3d");
  Act("b", "build", "2024-03-04 08:00:00", "2d", "2024-03-20 00:00:00");
  Act("b1", "order parts", "2024-03-05 00:00:00", "4h");
  Act("c", "release", "", "");
  AddLink("pump", "*", "a");
  AddLink("pump", "*", "b");
  AddLink("pump", "*", "c");
  AddLink("b", "∋", "b1");
  AddLink("a", "≺", "b");
  AddLink("b", "≺", "c");
  Graph plan = Plan("pump");
  // The golden file holds the printed pushes followed by the plan text, so both the moves and
  // every row field are compared.
  vantor::graphs::testing::ExpectGolden("plan.qarn", out + plan.Text(), "src/vantor/divore2");

  const qarn::Method* m = db_->methods().find("Gantt");
  ASSERT_TRUE(m);
  // The test requires the registered Gantt method to have notFromDocuments unset.
  EXPECT_FALSE(m->notFromDocuments);
  std::vector<qarn::Value> args{qarn::Value(Graph::New()), qarn::Value("pump"), qarn::Value("*")};
  ::testing::internal::CaptureStdout();
  // The arguments follow Gantt's order: the unread graph, the item id and the relation. Its
  // printed pushes are captured and dropped. The rows match the first run's because pushed starts
  // live only in the view's memory, while the store keeps the stored dates.
  auto got = qarn::CallMethod(*db_, *m, args);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Graph(*got.value.get<qarn::NodeRef>()).Text(), plan.Text());
}

}  // namespace
}  // namespace divore2
