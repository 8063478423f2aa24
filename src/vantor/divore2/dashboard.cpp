// The dashboard of an item: its worksheet's events with their remaining risk and its
// checklists of actions and outcomes, read together.
//
// One read and one Navigator serve all three: the checklists walk the records and
// neighbour lists the worksheet read, from memory. The worksheet comes first and is cut to
// what the dashboard shows before the checklists are built, so the call holds the large
// worksheet and the checklists one after the other, not at once; the checklists are cut
// the same way, so the page holds a fraction of them while it prints them.
#include <algorithm>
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

using Names = std::initializer_list<std::string_view>;

bool among(Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A node of the same value with only the first child of each of `names`, in their order
// among its children: a path by one of the names reaches in it what it reached in `g`. Of
// those, the ones named in `lists` are lists whose elements keep only `elementNames` in the
// same way. A node that would keep none of its children stays whole: as a leaf it would
// read as its value.
Graph withOnly(const Graph& g, Names names, Names lists = {}, Names elementNames = {}) {
  std::vector<std::pair<Graph, std::string_view>> firsts;
  for (std::string_view name : names)
    if (Graph c = g.Node(name)) firsts.emplace_back(std::move(c), name);
  if (firsts.empty()) return g;
  Graph out = Graph::New(g.This());
  out.MutableOut().reserve(firsts.size());
  for (const Graph& c : g.Out()) {
    for (auto it = firsts.begin(); it != firsts.end(); ++it) {
      if (!c.same(it->first)) continue;
      if (among(lists, it->second)) {
        Graph list = Graph::New(c.This());
        list.MutableOut().reserve(c.Out().size());
        for (const Graph& e : c.Out()) list.MutableOut().push_back(withOnly(e, elementNames));
        out.MutableOut().push_back(list);
      } else {
        out.MutableOut().push_back(c);
      }
      firsts.erase(it);
      break;
    }
  }
  return out;
}

// The entries of a list as the dashboard shows them.
Graph shown(const Graph& entries, const char* name, Names names, Names lists, Names elementNames) {
  Graph out = Graph::New(name);
  out.MutableOut().reserve(entries.Out().size());
  for (const Graph& e : entries.Out()) out.MutableOut().push_back(withOnly(e, names, lists, elementNames));
  return out;
}

}  // namespace

Graph DashboardView::Dashboard(std::string_view id) {
  return internal::readWithUnits(
      *s_,
      [&](internal::Connection& c, internal::SubtreeUnits& units) {
        Graph dash = Graph::New("dashboard");
        Navigator nav(c);
        // The checklists walk the relations below the nodes the worksheet read besides
        // those it walked.
        nav.readTogether(internal::Dir::kDown, {internal::kComponent, internal::kOutcome, internal::kAction,
                                                internal::kEffect, internal::kEvent});
        Graph fa = internal::worksheetOn(nav, units, std::string(id), false);
        if (units.refused()) return dash;
        dash.MutableOut().push_back(shown(fa, "_FA", {"id", "x1", "EVENTS"}, {"EVENTS"}, {"id", "x1", "_risk"}));
        fa = Graph();
        nav.shareEqualFields(false);
        Graph checks = internal::checklistAllOn(nav, units, id, true, true);
        dash.MutableOut().push_back(shown(checks, "checks", {"id", "x1", "ACTIONS", "OUTCOMES"},
                                          {"ACTIONS", "OUTCOMES"},
                                          {"_status", "id", "x1", "_upperX1", "_upperItemX1"}));
        return dash;
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New("dashboard");
      });
}

}  // namespace divore2
