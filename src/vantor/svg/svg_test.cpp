/*
 * Tests the date reading, the timeline markup and the publication of Timeline to templates. text
 * and rect rebuild the expected elements and must match the format strings of Svg::Timeline
 * character for character.
 */
#include "vantor/svg/svg.h"

#include <gtest/gtest.h>

#include "qarn/testing.h"
#include "qarn/testing_objects.h"
#include "qarn/text.h"

namespace vantor::svg {
namespace {

std::string text(int x, int y, const std::string& s) {
  return "<text x='" + std::to_string(x) + "' y='" + std::to_string(y) +
         "' font-size='13' font-family='arial' not-font-weight='bold'>" + s + "</text>\n";
}

// The height is always 10, and the two blanks before it follow the format string.
std::string rect(int64_t x, int64_t y, int64_t w) {
  return "<rect x='" + std::to_string(x) + "' y='" + std::to_string(y) +
         "' rx='0' ry='0' width='" + std::to_string(w) +
         "'  height='10' style='fill:#90cff1;stroke-width:0.3;stroke:#5176b7'/>\n";
}

// A date is read from the first ten characters only when more characters follow; malformed or
// impossible dates give the year-1 zero date.
TEST(Svg, TimelineTime) {
  struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"01/01/1970 00:00", 0},
      {"01/02/1970 ", 86400},
      {"03/01/2024 and more", 1709251200},
      {"02/29/2024 x", 1709164800},
      {"12/31/1969 x", -86400},
      {"02/29/2023 x", -62135596800},  // no such day
      {"13/01/2024 x", -62135596800},
      {"00/10/2024 x", -62135596800},
      {"1/1/2024 xxxx", -62135596800},
      {"2024-03-01 00:00", -62135596800},
      {"01/01/1970", 0},  // ten characters: not read
      {"", 0},
      {"01/01/0001 x", -62135596800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TimelineTime(c.text), c.want);
  }
}

// Each "e" child is one event. Without t1 the end reads as 0, so a start of "01/02/1970" gives td
// -86400, the text "-24 0" and a rect of width -24.
TEST(Svg, Timeline) {
  struct {
    const char* name;
    const char* events;
    std::string want;
  } cases[] = {
      {"none", "", ""},
      {"two, second after 48 hours for 24",
       "e\n  x1 Second\n  t0 \"01/03/2024 00:00\"\n  t1 \"01/04/2024 00:00\"\n"
       "e\n  x1 First\n  t0 \"01/01/2024 00:00\"\n  t1 \"01/02/2024 00:00\"\n",
       text(10, 25, "First") + text(200, 25, "24 0") + rect(400, 15, 24) +
           text(10, 40, "Second") + text(200, 40, "24 48") + rect(448, 30, 24)},
      {"no end: negative duration",
       "e\n  x1 Open\n  t0 \"01/02/1970 00:00\"\n",
       text(10, 25, "Open") + text(200, 25, "-24 0") + rect(400, 15, -24)},
      {"titles are text", "e\n  x1 \"<b>a</b>\"\n",
       text(10, 25, "&lt;b&gt;a&lt;/b&gt;") + text(200, 25, "0 0") + rect(400, 15, 0)},
  };
  Svg svg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svg.Timeline(qarn::FromString(c.events)), c.want);
  }
  // A default graph has no children, so no rows are drawn.
  EXPECT_EQ(svg.Timeline({}), "");
}

// Clock times are not read: both dates are the same day, so the 12-hour event has duration 0 and a
// bar of width 0.
TEST(Svg, ThroughTemplates) {
  qarn::Graph ctx = qarn::FromString(
      "plan\n  e\n    x1 A\n    t0 \"01/01/2024 00:00\"\n    t1 \"01/01/2024 12:00\"\n");
  ctx.Add("svg").Add(qarn::ObjectPtr(std::make_shared<Svg>()));
  EXPECT_EQ(qarn::testing::Render("$svg.Timeline(plan)", ctx),
            text(10, 25, "A") + text(200, 25, "0 0") + rect(400, 15, 0));
  qarn::testing::ExpectPublished(Svg(), {{"Timeline", {qarn::Kind::Node}, qarn::Kind::Markup}});
}

}  // namespace
}  // namespace vantor::svg
