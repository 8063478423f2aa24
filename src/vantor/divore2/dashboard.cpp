// The dashboard of an item: its worksheet's events with their remaining risk and its
// checklists of actions and outcomes, read together.
//
// One read and one Navigator serve all three: the checklists walk the records and
// neighbour lists the worksheet read, from memory. The worksheet comes first and is cut to
// what the dashboard shows before the checklists are built, so the call holds the large
// worksheet and the checklists one after the other, not at once.
#include <utility>
#include <vector>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/item_views.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/internal/units.h"
#include "vantor/divore2/views.h"

namespace divore2 {

using internal::Navigator;
using qarn::Graph;

namespace {

// A node of the same value with only the first child of each of the names (in their order
// among its children): what a path by one of those names reaches in `g`, it reaches there.
// `replace` stands in for the child of the name `replaced`.
Graph withOnly(const Graph& g, std::initializer_list<std::string_view> names,
               std::string_view replaced = {}, const Graph& replace = {}) {
  std::vector<std::pair<Graph, std::string_view>> firsts;
  for (std::string_view name : names)
    if (Graph c = g.Node(name)) firsts.emplace_back(std::move(c), name);
  Graph out = Graph::New(g.This());
  out.MutableOut().reserve(firsts.size());
  for (const Graph& c : g.Out()) {
    for (auto it = firsts.begin(); it != firsts.end(); ++it) {
      if (!c.same(it->first)) continue;
      out.MutableOut().push_back(!replaced.empty() && it->second == replaced ? replace : c);
      firsts.erase(it);
      break;
    }
  }
  return out;
}

// The worksheet's entries as the dashboard shows them: id, x1 and EVENTS, each event with
// its id, x1 and _risk.
Graph shownRisk(const Graph& fa) {
  Graph out = Graph::New(fa.This());
  out.MutableOut().reserve(fa.Out().size());
  for (const Graph& entry : fa.Out()) {
    Graph events = entry.Node("EVENTS");
    Graph shown;
    if (events) {
      shown = Graph::New(events.This());
      shown.MutableOut().reserve(events.Out().size());
      for (const Graph& ev : events.Out()) shown.MutableOut().push_back(withOnly(ev, {"id", "x1", "_risk"}));
    }
    out.MutableOut().push_back(withOnly(entry, {"id", "x1", "EVENTS"}, "EVENTS", shown));
  }
  return out;
}

}  // namespace

Graph DashboardView::Dashboard(std::string_view id) {
  return internal::readWithUnits(
      *s_,
      [&](internal::Connection& c, internal::SubtreeUnits& units) {
        Graph dash = Graph::New("dashboard");
        Navigator nav(c);
        // The checklists hand out again what the worksheet handed out, and walk the
        // relations below the nodes it read besides those it walked.
        nav.keepTexts();
        nav.readTogether(internal::Dir::kDown, {internal::kComponent, internal::kOutcome, internal::kAction,
                                                internal::kEffect, internal::kEvent});
        Graph fa = internal::worksheetOn(nav, units, std::string(id), false);
        if (units.refused()) return dash;
        dash.MutableOut().push_back(shownRisk(fa));
        fa = Graph();
        nav.shareEqualFields(false);
        Graph entries = internal::checklistAllOn(nav, units, id, true, true);
        Graph checks = Graph::New("checks");
        checks.MutableOut() = std::move(entries.MutableOut());
        dash.MutableOut().push_back(checks);
        return dash;
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New("dashboard");
      });
}

}  // namespace divore2
