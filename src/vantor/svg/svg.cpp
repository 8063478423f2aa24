/*
 * Reads month/day/year dates into seconds since 1970 and draws the child events of a graph as rows
 * of SVG text and rectangles. TimelineTime checks the ten-character date and passes year, month
 * and day to daysFromCivil. Timeline reads each event, orders the events by start and lays out one
 * row per event. methods() publishes Timeline to templates as markup.
 */
#include "vantor/svg/svg.h"

#include <algorithm>

#include "qarn/format.h"
#include "qarn/guarded.h"

namespace vantor::svg {
namespace {

// 0001-01-01 00:00:00 UTC.
constexpr int64_t kZeroDate = -62135596800;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that a leap day ends the year; an era is 400 years of 146097
  // days, and 719468 moves the origin to 1970-01-01. For 1970-01-01: y=1969, era=4, yoe=369,
  // doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

int64_t TimelineTime(std::string_view text) {
  // Ten characters or fewer give 0, not the zero date, so an empty time reads as 1970-01-01.
  if (text.size() <= 10) return 0;
  std::string_view d = text.substr(0, 10);
  if (d[2] != '/' || d[5] != '/' || !digits(d.substr(0, 2)) || !digits(d.substr(3, 2)) ||
      !digits(d.substr(6, 4))) {
    return kZeroDate;
  }
  int month = number(d.substr(0, 2)), day = number(d.substr(3, 2)), year = number(d.substr(6, 4));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month is checked first, so kDays is indexed only with 1 to 12; kDays allows a 29th of
  // February, which is then rejected outside leap years, so "02/29/2023" gives the zero date.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap)) {
    return kZeroDate;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
}

const qarn::MethodTable& Svg::methods() const {
  static const qarn::MethodTable t(qarn::Guarded("Svg", {
      qarn::Bind<&Svg::Timeline>("Timeline", qarn::kMarkup),
  }));
  return t;
}

std::string Svg::Timeline(qarn::Graph g) const {
  Events events;
  events.reserve(g.Out().size());
  for (const qarn::Graph& c : g.Out()) {
    event e;
    e.title = c.Node("x1").String();
    e.t0 = TimelineTime(c.Node("t0").String());
    e.t1 = TimelineTime(c.Node("t1").String());
    e.td = e.t1 - e.t0;
    events.push_back(std::move(e));
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const event& a, const event& b) { return a.t0 < b.t0; });
  std::string out;
  if (events.empty()) return out;
  int64_t base = events.front().t0, y = 10;
  for (const event& e : events) {
    // Division truncates toward zero. Two one-day events two days apart give start 48 and hours 24
    // for the second, so its bar is drawn at x 448 with width 24.
    int64_t hours = e.td / 3600, start = (e.t0 - base) / 3600;
    out += qarn::Sprintf(
        "<text x='%d' y='%d' font-size='13' font-family='arial' not-font-weight='bold'>%s</text>\n",
        int64_t{10}, y + 15, qarn::EscapeXML(e.title));
    out += qarn::Sprintf(
        "<text x='%d' y='%d' font-size='13' font-family='arial' not-font-weight='bold'>%s</text>\n",
        int64_t{200}, y + 15, qarn::Sprintf("%d %d", hours, start));
    out += qarn::Sprintf(
        "<rect x='%d' y='%d' rx='0' ry='0' width='%d'  height='%d' "
        "style='fill:#90cff1;stroke-width:0.3;stroke:#5176b7'/>\n",
        400 + start, y + 5, hours, int64_t{10});
    y += 15;
  }
  return out;
}

}  // namespace vantor::svg
