// Checklists: an item and its component subtree against the actions or outcomes that a
// type (or each of the item's types) and the type's components expect.
//
// The type side and the item side are each a list of entries, the subtree in depth-first
// order, each node once; every entry holds its elements (ACTIONS or OUTCOMES). fillIn then
// matches each type entry with the item entries that implement it. Elements a type expects
// and the item lacks are the type's own element nodes, shared into the item entry with
// _status "missing"; a type entry without implementing item joins the result itself.
#include <unordered_set>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"

namespace divore2 {

using internal::Connection;
using internal::Dir;
using internal::idOf;
using internal::Navigator;
using qarn::Graph;

namespace {

constexpr const char* kActions = "ACTIONS";
constexpr const char* kOutcomes = "OUTCOMES";

class Checker {
 public:
  Checker(Navigator& nav, std::string_view cls) : nav_(nav), actions_(cls == "a") {}

  // Appends `id` and its component subtree to `list`, each node once.
  void chk(const std::string& id, const Graph& list, std::unordered_set<std::string>& entries,
           bool typeMode) {
    std::vector<std::string> pending{id};
    while (!pending.empty()) {
      std::string node = std::move(pending.back());
      pending.pop_back();
      if (!entries.insert(node).second) continue;
      if (Graph rec = nav_.record(node)) {
        list.MutableOut().push_back(rec);
        chk1(node, rec, typeMode);
      }
      std::vector<Graph> components = nav_.down(node, internal::kComponent);
      prefetchFor(components, typeMode);
      for (auto it = components.rbegin(); it != components.rend(); ++it)
        pending.push_back(idOf(*it));
    }
  }

  // The elements of `id` merged into the item entry; in type mode those of its type chain
  // too.
  void chk1(const std::string& id, const Graph& item, bool typeMode) {
    Graph dest = item.NodeOrNew(actions_ ? kActions : kOutcomes);
    internal::walkPaths(id, [&](const std::string& node) {
      Graph src = internal::emptyList();
      if (actions_) {
        nav_.addAllActions(node, src);
      } else {
        nav_.addOutcomes(node, src);
      }
      mergeLists(dest, src);
      std::vector<std::string> types;
      if (typeMode) {
        for (const Graph& t : nav_.up(node, internal::kTypeOf)) types.push_back(idOf(t));
        prefetchFor(types, true);
      }
      return types;
    });
  }

  // An element replaces the elements of its types; one that is a type of an element
  // already there, or has the id of one, is not added.
  void mergeLists(const Graph& dest, const Graph& src) {
    nav_.prefetch(Dir::kUp, internal::kTypeOf, src.Out());
    for (const Graph& s : src.Out()) {
      std::erase_if(dest.MutableOut(), [&](const Graph& e) { return nav_.isInstanceOf(s, e); });
      bool keep = true;
      std::string sid = idOf(s);
      for (const Graph& e : dest.Out())
        if (nav_.isInstanceOf(e, s) || idOf(e) == sid) keep = false;
      if (keep) dest.MutableOut().push_back(s);
    }
  }

  void fillIn(const Graph& base, const Graph& data) {
    // Entries joined from the type side count as items for the type entries after them.
    for (const Graph& t : base.Out()) {
      bool implemented = false;
      for (size_t i = 0; i < data.Out().size(); ++i) {
        Graph d = data.Out()[i];
        if (!nav_.implements(d, t)) continue;
        implemented = true;
        mergeElements(kActions, d, t);
        mergeElements(kOutcomes, d, t);
      }
      if (implemented) continue;
      t.NodeSet("_status", "na?");
      t.NodeSet("x1", t.Node("x1").String() + " [T]");
      setElementsStatus("na?", t);
      data.MutableOut().push_back(t);
    }
  }

  void mergeElements(const char* name, const Graph& dest, const Graph& src) {
    Graph from = src.Node(name);
    if (!from) return;
    Graph to = dest.NodeOrNew(name);
    for (const Graph& e : to.Out()) {
      // A mark from an earlier type entry is no status of the item's own: keep it.
      std::string status = e.Node("_status").String();
      if (status == "missing" || status == "na?") continue;
      e.NodeSet("_status", internal::itemStatus(e));
    }
    for (const Graph& e : from.Out()) {
      bool found = false;
      for (const Graph& x : to.Out())
        if (nav_.implements(x, e)) {
          found = true;
          break;
        }
      if (found) continue;
      e.NodeSet("_status", "missing");
      to.MutableOut().push_back(e);
    }
  }

  static void setElementsStatus(const char* status, const Graph& item) {
    for (const char* name : {kActions, kOutcomes})
      for (const Graph& e : item.Node(name).Out()) e.NodeSet("_status", status);
  }

 private:
  // Everything chk and chk1 will read for these nodes, in a few statements.
  void prefetchFor(const std::vector<std::string>& ids, bool typeMode) {
    if (ids.empty()) return;
    nav_.prefetch(Dir::kDown, internal::kComponent, ids);
    if (!actions_) nav_.prefetch(Dir::kDown, internal::kOutcome, ids);
    for (std::string_view rel : {internal::kAction, internal::kEffect, internal::kEvent})
      nav_.prefetch(Dir::kDown, rel, ids);
    if (typeMode) nav_.prefetch(Dir::kUp, internal::kTypeOf, ids);
  }
  void prefetchFor(const std::vector<Graph>& records, bool typeMode) {
    std::vector<std::string> ids;
    for (const Graph& r : records) ids.push_back(idOf(r));
    prefetchFor(ids, typeMode);
  }

  Navigator& nav_;
  bool actions_;
};

}  // namespace

Graph Db::Checklist(std::string_view id, std::string_view typeId, std::string_view cls) {
  return s_->read(
      [&](Connection& c) {
        Navigator nav(c);
        Checker k(nav, cls);
        Graph base = Graph::New(), data = Graph::New();
        std::unordered_set<std::string> baseEntries, dataEntries;
        if (!typeId.empty()) k.chk(std::string(typeId), base, baseEntries, true);
        if (!id.empty()) k.chk(std::string(id), data, dataEntries, false);
        k.fillIn(base, data);
        return data;
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New();
      });
}

Graph Db::ChecklistAll(std::string_view id, std::string_view cls) {
  return s_->read(
      [&](Connection& c) {
        Navigator nav(c);
        Checker k(nav, cls);
        Graph base = Graph::New(), data = Graph::New();
        std::unordered_set<std::string> baseEntries, dataEntries;
        if (!id.empty()) {
          for (const Graph& t : nav.up(id, internal::kTypeOf))
            k.chk(idOf(t), base, baseEntries, true);
          k.chk(std::string(id), data, dataEntries, false);
        }
        k.fillIn(base, data);
        return data;
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New();
      });
}

}  // namespace divore2
