// The Gantt SVG and the project-schedule XML of a scheduled plan.
#include <algorithm>

#include "qarn/logging.h"
#include "vantor/graphs/internal/schedule.h"
#include "vantor/graphs/internal/writer.h"
#include "vantor/strings/text.h"

namespace vantor::graphs {

using internal::appendEscaped;
using internal::appendf;

namespace {

// Base tick interval of the time axis, one week in seconds.
constexpr int64_t kWeek = 604800;
// Durations below this are labelled in hours, longer ones in days.
constexpr int64_t kThreeDays = 3 * 86400;
// Title room at level 0; each level of nesting takes one character off.
constexpr int kTitleChars = 38;
// Bar fill by level; level 4 and deeper share the last colour.
constexpr const char* kBarColors[] = {"#94BEEB", "#43c6d0", "#47ccb1", "#98c94a", "#C4EB6A"};

// 200 + t * 1000 / span in whole numbers.
double scaled(int64_t t, int64_t span) {
  // A zero-length plan puts every start at the left edge of the time area.
  if (span == 0) return 200;
  // The product is taken in 128 bits so t * 1000 cannot overflow, and the division truncates.
  // Example: t = 604800 in a 1814400-second span gives 200 + 333 = 533.
  return static_cast<double>(200 + static_cast<int64_t>(static_cast<__int128>(t) * 1000 / span));
}

void line(std::string& out, double x1, double y1, double x2, double y2) {
  appendf(out, "<line x1='%f' y1='%f' x2='%f' y2='%f' stroke='#ccc' stroke-width='0.5'/>\n",
          {x1, y1, x2, y2});
}

// The name cut to `room` characters and "..." when it is longer.
std::string title(const std::string& name, int room) {
  // Steps by DecodeRune's byte count per character, so "é" counts as one character; a room of 0 or
  // less keeps none.
  size_t bytes = 0;
  for (int chars = 0; bytes < name.size() && chars < room; ++chars)
    bytes += strings::DecodeRune(name, bytes).second;
  // Escaping after the cut keeps a reference such as &amp; whole.
  std::string out = internal::escaped(std::string_view(name).substr(0, bytes));
  if (bytes < name.size()) out += "...";
  return out;
}

void row(std::string& out, const Action& a, int level, double y, int64_t span,
         int64_t completion) {
  std::string text = title(a.Name, kTitleChars - level);
  // Titles are indented 10 units per level.
  double tx = 10.0 * level + 3, ty = y + 20;
  if (a.Link.empty()) {
    appendf(out,
            "<text x='%f' y='%f' fill='black' font-size='10' font-family='open sans, arial'>%s"
            "</text>\n",
            {tx, ty, text});
  } else {
    out += "<a href='";
    appendEscaped(out, a.Link);
    out += "'>";
    if (level == 0) {
      appendf(out,
              "<text x='%f' y='%f' fill='#366088' font-size='10' font-weight='bold' "
              "font-family='open sans, arial'>%s</text>\n",
              {tx, ty, text});
    } else {
      appendf(out,
              "<text x='%f' y='%f' fill='#366088' font-size='10' font-family='open sans, "
              "arial'>%s</text>\n",
              {tx, ty, text});
    }
    out += "</a>";
  }
  line(out, 1, y + 30, 1231, y + 30);

  double x = scaled(a.Start, span);
  int64_t d = a.Duration;
  // A zero duration is drawn as a diamond at its start, with no bar or label.
  if (d == 0) {
    appendf(out,
            "<text x='%f' y='%f' fill='black' font-size='10' font-family='open sans, arial'>%s"
            "</text>\n",
            {x, y + 10, "♦"});
    return;
  }
  // Width is the duration's share of 1000 units and is not rounded, unlike the start: one day of a
  // four-day plan is 250.
  double w = span == 0 ? 0 : static_cast<double>(d) / static_cast<double>(span) * 1000;
  const char* color = kBarColors[std::min(level, 4)];
  appendf(out, "<rect x='%f' y='%f' width='%f' height='16' fill='%s' rx='2'/>\n",
          {x, y + 7, w, color});
  // The completion bar overlays the first bar from the same x: 25 percent of 1000 is 250.
  appendf(out, "<rect x='%f' y='%f' width='%f' height='16' fill='%s' rx='2'/>\n",
          {x, y + 7, static_cast<double>(completion) * w / 100, "#235099"});
  std::string label;
  // 36 hours gives "36.00h", 3 days "3.0d", and one second under three days "72.00h".
  if (d < kThreeDays) {
    appendf(label, "%.2fh", {static_cast<double>(d) / 3600});
  } else {
    appendf(label, "%.1fd", {static_cast<double>(d) / 86400});
  }
  appendf(out,
          "<text x='%f' y='%f' fill='black' font-weight='bold' font-size='8' "
          "font-family='open sans, arial'>%s</text>\n",
          {x + 4, y + 18, label});
}

}  // namespace

std::string Gantt(ActionList& actions, int level) {
  QLOG("actions length", static_cast<int64_t>(actions.size()));
  // Scheduling sets starts and durations and reorders the lists, so completions and rows must be
  // read after it.
  int64_t span = internal::Schedule(actions);
  auto completions = internal::Completions(actions);
  std::vector<internal::Placed> rows = internal::Preorder(actions);
  // A positive level drops rows at that depth or deeper; 0 or less keeps all.
  if (level > 0)
    std::erase_if(rows, [level](const internal::Placed& p) { return p.level >= level; });

  // A 31-unit header band, 30 per row and 4 below: an empty plan is 35 high.
  double height = 31 + 30.0 * static_cast<double>(rows.size()) + 4;
  std::string out;
  out.reserve(1024 + rows.size() * 700);
  appendf(out,
          "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
          "viewBox='%f %f %f %f' preserveAspectRatio='xMidYMin slice'>\n",
          {0.0, 0.0, 1230.0, height});
  appendf(out, "<rect x='%f' y='%f' width='%f' height='%f' fill='%s'/>\n",
          {0.0, 0.0, 1230.0, height, "white"});

  line(out, 1, 30, 1231, 30);
  int64_t interval = kWeek, step = 1;
  // The interval doubles until fewer than 20 fit the span, and week labels advance by the same
  // factor. Example: a 20-week span gets two-week ticks W1, W3, ... W19.
  while (span / interval >= 20) {
    interval *= 2;
    step *= 2;
  }
  int64_t week = 1;
  // The first tick is at 0, so a positive span always shows W1; a zero span shows no ticks.
  for (int64_t t = 0; t < span; t += interval, week += step) {
    double x = scaled(t, span);
    line(out, x, 1, x, height);
    appendf(out,
            "<text x='%f' y='%f' fill='black' font-weight='bold' font-size='10' "
            "font-family='open sans, arial'>W%d</text>\n",
            {x + 4, 20.0, week});
    // Stops before t += interval could pass INT64_MAX.
    if (t > INT64_MAX - interval) break;
  }

  double y = 31;
  for (const internal::Placed& p : rows) {
    row(out, *p.a, p.level, y, span, completions[p.a]);
    y += 30;
  }
  out += "</svg>";
  return out;
}

std::string ActionsToXML(ActionList& actions, int /*level*/) {
  // Called only to set the order of the lists; no times are written.
  internal::Schedule(actions);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Project xmlns=\"http://schemas.microsoft.com/project\"><Tasks>\n";
  for (const internal::Placed& p : internal::Preorder(actions)) {
    out += "<Task><UID>";
    appendEscaped(out, p.a->Id);
    out += "</UID><Name>";
    appendEscaped(out, p.a->Name);
    out += "</Name>\n";
    for (const Action* prev : p.a->Prev) {
      // Null predecessors are skipped.
      if (!prev) continue;
      out += "<PredecessorLink><PredecessorUID>";
      appendEscaped(out, prev->Id);
      out += "</PredecessorUID></PredecessorLink>\n";
    }
    out += "</Task>\n";
  }
  out += "</Tasks>\n\n</Project>";
  return out;
}

}  // namespace vantor::graphs
