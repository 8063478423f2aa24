// Relations and navigation: one-step views, the tree walk, types, collecting walks, type
// links from codes, and the status tests on tags.
#include <sqlite3.h>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"
#include "vantor/strings/text.h"

namespace divore2 {

using internal::Connection;
using internal::Dir;
using internal::field;
using internal::Navigator;
using qarn::Graph;

namespace {

Graph logEmptyList(const std::string& error) {
  QLOG(error);
  return internal::emptyList();
}

Graph logEmptyNamed(const std::string& error, const char* name) {
  QLOG(error);
  return Graph::New(name);
}

// One step from `id`, as RelatedDown and RelatedUp define it; `kind` (bound) keeps only
// nodes of that kind.
Graph relatedList(Connection& c, Dir dir, std::string_view id, std::string_view rel,
                  std::string_view kind, std::string_view order) {
  Graph list = internal::emptyList();
  if (id.empty()) return list;
  std::string column;
  if (!order.empty()) {
    column = internal::orderColumn(order);
    if (column.empty()) {
      QLOGF("Related %s: order %q is no column of current", id, order);
      return list;
    }
  }
  auto st =
      c.prepare(internal::relatedStatement(dir, rel.empty() ? 0 : 1, !kind.empty(), column, 1));
  // A failure fails the whole read (Store::read), which logs it.
  if (!st.ok()) return list;
  int p = 1;
  if (!rel.empty()) st.value.bind(p++, rel);
  st.value.bind(p++, id);
  if (!kind.empty()) st.value.bind(p++, kind);
  int rc;
  while ((rc = st.value.step()) == SQLITE_ROW) {
    Graph r = internal::addRecord(list, st.value.columnText(1), st.value, 4);
    if (r && !rel.empty() && !r.Node("_linkId")) r.Add("_linkId").Add(st.value.columnText(2));
  }
  if (rc != SQLITE_DONE) return internal::emptyList();
  return list;
}

// RelatedDown and RelatedUp as pages call them.
Graph pageRelated(internal::Store& s, Dir dir, std::string_view id, std::string_view rel,
                  std::string_view cond, std::string_view order) {
  // Conditions are SQL text; only the store's own code may add one (SidebarDocs).
  if (!cond.empty()) {
    QLOGF("Related %s: conditions are not accepted: %q", id, cond);
    return internal::emptyList();
  }
  return s.readOne([&](Connection& c) { return relatedList(c, dir, id, rel, "", order); },
                   logEmptyList);
}

}  // namespace

Graph NavigationView::RelatedDown(std::string_view id, std::string_view rel, std::string_view cond,
                      std::string_view order) {
  return pageRelated(*s_, Dir::kDown, id, rel, cond, order);
}

Graph NavigationView::RelatedUp(std::string_view id, std::string_view rel, std::string_view cond,
                    std::string_view order) {
  return pageRelated(*s_, Dir::kUp, id, rel, cond, order);
}

Graph NavigationView::Components(std::string_view id) {
  return RelatedDown(id, internal::kComponent, "", "x1");
}
Graph NavigationView::Actions(std::string_view id) { return RelatedDown(id, internal::kAction, "", "x1"); }
Graph NavigationView::Outcomes(std::string_view id) { return RelatedDown(id, internal::kOutcome, "", "x1"); }
Graph NavigationView::Instances(std::string_view id) { return RelatedDown(id, internal::kTypeOf, "", "x1"); }
Graph NavigationView::SidebarItems(std::string_view id) { return RelatedDown(id, internal::kPlain, "", "x1"); }
Graph NavigationView::EventsUp(std::string_view id) { return RelatedUp(id, internal::kEffect, "", "x1"); }
Graph NavigationView::Types(std::string_view id) { return RelatedUp(id, internal::kTypeOf, "", "x1"); }

Graph NavigationView::SidebarDocs(std::string_view id) {
  return s_->read(
      [&](Connection& c) { return relatedList(c, Dir::kDown, id, internal::kPlain, "i", "x1"); },
      logEmptyList);
}

Graph NavigationView::Events(std::string_view id) {
  return s_->read(
      [&](Connection& c) {
        // Both relations in one statement, split by relation in the order of titles: a
        // statement reads all the links of the item, whichever relation it keeps.
        Graph effects = internal::emptyList(), events = internal::emptyList();
        if (id.empty()) return effects;
        auto st = c.prepare(internal::relatedStatement(Dir::kDown, 2, false, "c1.x1", 1));
        if (!st.ok()) return effects;
        st.value.bind(1, internal::kEffect).bind(2, internal::kEvent).bind(3, id);
        int rc;
        while ((rc = st.value.step()) == SQLITE_ROW) {
          const Graph& list = st.value.columnText(5) == internal::kEffect ? effects : events;
          Graph r = internal::addRecord(list, st.value.columnText(1), st.value, 4);
          if (r && !r.Node("_linkId")) r.Add("_linkId").Add(st.value.columnText(2));
        }
        if (rc != SQLITE_DONE) return internal::emptyList();
        for (const Graph& e : events.Out()) effects.MutableOut().push_back(e);
        return effects;
      },
      logEmptyList);
}

Graph NavigationView::RecurseDown(std::string_view id, std::string_view rel, int depth) {
  return s_->read([&](Connection& c) { return Navigator(c).recurseDown(id, rel, depth); },
                  [](const std::string& e) {
                    QLOG(e);
                    return Graph::New();
                  });
}

// ---- types

Graph NavigationView::AddTypes(const Graph& item) {
  return s_->read([&](Connection& c) { return Navigator(c).addTypes(item); },
                  [](const std::string& e) { return logEmptyNamed(e, "_types"); });
}

Graph NavigationView::GetTypes(std::string_view id) {
  return s_->read([&](Connection& c) { return Navigator(c).getTypes(id); },
                  [](const std::string& e) { return logEmptyNamed(e, "_types"); });
}

bool NavigationView::IsInstanceOf(const Graph& i, const Graph& t) {
  return s_->read([&](Connection& c) { return Navigator(c).isInstanceOf(i, t); },
                  [](const std::string& e) {
                    QLOG(e);
                    return false;
                  });
}

bool NavigationView::Implements(const Graph& i, const Graph& t) {
  return s_->read([&](Connection& c) { return Navigator(c).implements(i, t); },
                  [](const std::string& e) {
                    QLOG(e);
                    return false;
                  });
}

std::vector<Graph> NavigationView::InstancesInList(std::string_view typeId, const Graph& list) {
  return s_->read([&](Connection& c) { return Navigator(c).instancesInList(typeId, list); },
                  [](const std::string& e) {
                    QLOG(e);
                    return std::vector<Graph>{};
                  });
}

std::vector<Graph> NavigationView::InstancesAndSiblings(const Graph& upper, const Graph& list) {
  return s_->read([&](Connection& c) { return Navigator(c).instancesAndSiblings(upper, list); },
                  [](const std::string& e) {
                    QLOG(e);
                    return std::vector<Graph>{};
                  });
}

// ---- collecting walks

namespace {

// A collecting walk into the caller's list; after a failed read the list is as it was.
template <class Walk>
void collectInto(internal::Store& s, const Graph& list, Walk&& walk) {
  if (!list) return;
  std::vector<Graph> before = list.Out();
  s.read([&](Connection& c) { walk(Navigator(c)); },
         [&](const std::string& e) {
           QLOG(e);
           list.MutableOut() = std::move(before);
         });
}

}  // namespace

void NavigationView::AddActions(std::string_view id, const Graph& list, bool root) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addActions(id, list, root, false); });
}

void NavigationView::AddActionsWithTypes(std::string_view id, const Graph& list, bool root) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addActions(id, list, root, true); });
}

void NavigationView::AddAllActions(std::string_view id, const Graph& list) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addAllActions(id, list); });
}

void NavigationView::AddOutcomes(std::string_view id, const Graph& list) {
  collectInto(*s_, list, [&](Navigator&& nav) { nav.addOutcomes(id, list); });
}

void NavigationView::AddAllOutcomes(std::string_view id, const Graph& list) { AddOutcomes(id, list); }

Graph NavigationView::ActionList(std::string_view id, bool comps) {
  return s_->read([&](Connection& c) { return Navigator(c).actionList(id, comps); },
                  [](const std::string& e) { return logEmptyNamed(e, "ACTIONS"); });
}

Graph NavigationView::EventList(std::string_view id) {
  return s_->read([&](Connection& c) { return Navigator(c).eventList(id); },
                  [](const std::string& e) { return logEmptyNamed(e, "EVENTS"); });
}

// ---- type links from codes

Graph Db::newNode(std::string_view id, std::string_view link, std::string_view x0,
                  std::string_view x1, std::string_view y) {
  Graph rec = Graph::New();
  rec.MutableOut() = {field("y", y), field("x1", x1), field("x0", x0)};
  // A link to a node that was not saved would point at nothing.
  if (qarn::Status e = Add(rec); !e.ok()) {
    QLOG("newNode", x1, "not saved:", e.errorText());
    return {};
  }
  if (qarn::Status e = Add(internal::linkRecord(link, id, rec.Node("id").String())); !e.ok()) QLOG("newNode", x1, "link not saved:", e.errorText());
  return rec;
}

Status Db::SetTypesFromCodes(std::string_view id, std::string_view codes, std::string_view y) {
  if (id.empty()) return std::nullopt;
  std::string text(codes);
  for (char& ch : text)
    if (ch == ',') ch = ' ';
  RecordView records(*this);
  Graph master = records.GetCode("types");
  for (std::string_view code : vantor::strings::Fields(text)) {
    Graph type = records.GetCode(code);
    if (!type) {
      if (!master) master = newNode("1", internal::kPlain, "types", "Types", "i");
      if (!master) continue;
      type = newNode(master.Node("id").String(), internal::kPlain, code, code, y);
      if (!type) continue;
    }
    if (qarn::Status e = Add(internal::linkRecord(internal::kTypeOf, type.Node("id").String(), id)); !e.ok()) QLOG("SetTypesFromCodes", id, code, "not linked:", e.errorText());
  }
  return std::nullopt;
}

// ---- status tests on tags

std::string NavigationView::ItemStatus(const Graph& record) const { return vantor::risk::itemStatus(record); }

bool NavigationView::ItemOff(const Graph& record) const { return internal::itemOff(record); }

}  // namespace divore2
