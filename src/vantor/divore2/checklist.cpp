// Checklists: an item and its component subtree against the actions or outcomes that a
// type (or each of the item's types) and the type's components expect.
//
// The type side and the item side are each a list of entries, the subtree in depth-first
// order, each node once; every entry holds its elements (ACTIONS, OUTCOMES or both, read in
// one walk). fillIn then matches each type entry with the item entries that implement it.
// Elements a type expects and the item lacks are the type's own element nodes, shared into
// the item entry with _status "missing"; a type entry without implementing item joins the
// result itself.
#include <algorithm>
#include <unordered_map>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/item_views.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/internal/units.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"

namespace divore2 {

using internal::Connection;
using internal::Dir;
using internal::idOf;
using internal::Navigator;
using internal::NodeMarks;
using qarn::Graph;

namespace {

constexpr const char* kActions = "ACTIONS";
constexpr const char* kOutcomes = "OUTCOMES";

class Checker {
 public:
  Checker(Navigator& nav, internal::SubtreeUnits& units, bool actions, bool outcomes)
      : nav_(nav), units_(units), actions_(actions), outcomes_(outcomes) {}

  // Appends `id` and its component subtree to `list`, each node once; false (nothing
  // appended) when the subtree's units are not free.
  bool chk(const std::string& id, const Graph& list, NodeMarks& entries, bool typeMode) {
    // The whole subtree's reads first, in batches, the records' texts last; the walk then
    // reads from memory.
    nav_.deferTexts();
    std::vector<uint32_t> subtree = subtreeOf(id);
    if (!units_.take(static_cast<int64_t>(subtree.size()))) {
      nav_.readDeferredTexts();
      return false;
    }
    prefetchFor(subtree, typeMode);
    nav_.readDeferredTexts();
    std::vector<uint32_t> pending{nav_.number(id)};
    while (!pending.empty()) {
      const uint32_t node = pending.back();
      pending.pop_back();
      if (!entries.mark(node)) continue;
      if (Graph rec = nav_.nodeRecord(node)) {
        list.MutableOut().push_back(rec);
        chk1(nav_.id(node), rec, typeMode);
      }
      std::vector<uint32_t> components =
          nav_.relatedNodes(Dir::kDown, node, internal::kComponent, false);
      pending.insert(pending.end(), components.rbegin(), components.rend());
    }
    return true;
  }

  // The elements of `id` merged into the item entry; in type mode those of its type chain
  // too.
  void chk1(const std::string& id, const Graph& item, bool typeMode) {
    Graph actions = actions_ ? item.NodeOrNew(kActions) : Graph{};
    Graph outcomes = outcomes_ ? item.NodeOrNew(kOutcomes) : Graph{};
    auto enter = [&](const std::string& node) {
      if (actions) {
        Graph src = internal::emptyList();
        nav_.addAllActions(node, src);
        mergeLists(actions, src);
      }
      if (outcomes) {
        Graph src = internal::emptyList();
        nav_.addOutcomes(node, src);
        mergeLists(outcomes, src);
      }
      std::vector<std::string> types;
      if (typeMode)
        for (const Graph& t : nav_.sharedRelated(Dir::kUp, node, internal::kTypeOf))
          types.push_back(idOf(t));
      return types;
    };
    // Without the type chain the walk enters the node alone.
    if (typeMode) {
      internal::walkPaths(id, enter);
    } else {
      enter(id);
    }
  }

  // An element replaces the elements of its types; one that is a type of an element
  // already there, or has the id of one, is not added. The entries are counted by id and
  // by type, so that a long list merges in one pass, not in one pass per element.
  void mergeLists(const Graph& dest, const Graph& src) {
    // Most nodes of a subtree add nothing to one of the lists (outcomes, mostly).
    if (src.Out().empty()) return;
    nav_.prefetch(Dir::kUp, internal::kTypeOf, src.Out());
    // Keyed by views of the Navigator's TypeInfo texts, which stay for the call.
    std::unordered_map<std::string_view, int> ids, types;
    ids.reserve(dest.Out().size() + src.Out().size());
    auto count = [&](const Graph& e, int by) {
      const Navigator::TypeInfo& info = nav_.typeInfo(e);
      ids[info.id] += by;
      for (const std::string& ty : info.types) types[ty] += by;
    };
    auto held = [](const std::unordered_map<std::string_view, int>& m, std::string_view key) {
      auto it = m.find(key);
      return it != m.end() && it->second > 0;
    };
    for (const Graph& e : dest.Out()) count(e, 1);
    for (const Graph& s : src.Out()) {
      const Navigator::TypeInfo& si = nav_.typeInfo(s);
      if (std::any_of(si.types.begin(), si.types.end(),
                      [&](const std::string& ty) { return !ty.empty() && held(ids, ty); })) {
        qarn::ChildList& out = dest.MutableOut();
        out.erase(std::remove_if(out.begin(), out.end(), [&](const Graph& e) {
          if (!nav_.isInstanceOf(s, e)) return false;
          count(e, -1);
          return true;
        }), out.end());
      }
      if (held(ids, si.id) || (!si.id.empty() && held(types, si.id))) continue;
      dest.MutableOut().push_back(s);
      count(s, 1);
    }
  }

  void fillIn(const Graph& base, const Graph& data) {
    // Without type entries nothing is matched.
    if (base.Out().empty()) return;
    // The entries that may implement a type entry, by id and by direct type, instead of
    // testing every entry against every type entry: an entry implements t when it is t,
    // has t as a type, or has types that are all types of t.
    std::unordered_map<std::string, std::vector<size_t>> byId, byType;
    auto index = [&](size_t i) {
      const Navigator::TypeInfo& info = nav_.typeInfo(data.Out()[i]);
      byId[info.id].push_back(i);
      for (const std::string& ty : info.types) byType[ty].push_back(i);
    };
    for (size_t i = 0; i < data.Out().size(); ++i) index(i);
    std::vector<size_t> candidates;
    auto add = [&](const auto& map, const std::string& key) {
      auto it = map.find(key);
      if (it != map.end())
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    };
    // Entries joined from the type side count as items for the type entries after them.
    for (const Graph& t : base.Out()) {
      const Navigator::TypeInfo& tt = nav_.typeInfo(t);
      candidates.clear();
      if (!tt.id.empty()) {
        add(byId, tt.id);
        add(byType, tt.id);
      }
      for (const std::string& ty : tt.types) add(byType, ty);
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      bool implemented = false;
      for (size_t i : candidates) {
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
      index(data.Out().size() - 1);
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
      e.NodeSet("_status", vantor::risk::itemStatus(e));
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
  // The node and the nodes below it by components, level by level, each once, as
  // Navigator::subtree; each level's statements also read what the collecting walks read
  // of its nodes, as the same rows of the store hold both.
  std::vector<uint32_t> subtreeOf(const std::string& id) {
    std::vector<uint32_t> all, level{nav_.number(id)};
    NodeMarks seen;
    seen.mark(level[0]);
    for (int depth = 0; !level.empty(); ++depth) {
      if (depth == qarn::kMaxDepth) {
        all.insert(all.end(), level.begin(), level.end());
        break;
      }
      prefetchWalked(level);
      std::vector<uint32_t> next;
      for (uint32_t node : level)
        for (uint32_t c : nav_.relatedNodes(Dir::kDown, node, internal::kComponent, false))
          if (seen.mark(c)) next.push_back(c);
      all.insert(all.end(), level.begin(), level.end());
      level = std::move(next);
    }
    return all;
  }

  // The relations below a node that the collecting walks follow, and its components.
  void prefetchWalked(const std::vector<uint32_t>& nodes) {
    if (!outcomes_) {
      nav_.prefetch(Dir::kDown,
                    {internal::kComponent, internal::kAction, internal::kEffect, internal::kEvent},
                    nodes);
    } else {
      nav_.prefetch(Dir::kDown,
                    {internal::kComponent, internal::kOutcome, internal::kAction, internal::kEffect,
                     internal::kEvent},
                    nodes);
    }
  }

  // What chk and chk1 will read for a subtree, in batched statements, each node once: the
  // nodes' components and types (in type mode their type chains too, which chk1 walks),
  // then level by level the nodes the collecting walks enter below them with their
  // elements, and at last the elements' types. So the statements grow with the subtree
  // by the batch, not by the node.
  void prefetchFor(const std::vector<uint32_t>& subtree, bool typeMode) {
    if (subtree.empty()) return;
    NodeMarks seen;
    for (uint32_t n : subtree) seen.mark(n);
    std::vector<uint32_t> level = subtree, next, elements;
    auto reach = [&](uint32_t n) {
      if (seen.mark(n)) next.push_back(n);
    };
    nav_.prefetch(Dir::kUp, {internal::kTypeOf}, subtree);
    if (typeMode) {
      for (std::vector<uint32_t> types = subtree; !types.empty();) {
        next.clear();
        for (uint32_t n : types)
          for (uint32_t t : nav_.relatedNodes(Dir::kUp, n, internal::kTypeOf, false)) reach(t);
        nav_.prefetch(Dir::kUp, {internal::kTypeOf}, next);
        level.insert(level.end(), next.begin(), next.end());
        types = std::move(next);
      }
    }
    // The outcome walk enters the actions of a node and their components; a component is
    // read with the level of its action.
    NodeMarks actionsEntered;
    for (int depth = 0; !level.empty() && depth < qarn::kMaxDepth; ++depth) {
      prefetchWalked(level);
      next.clear();
      for (uint32_t n : level) {
        for (uint32_t a : nav_.relatedNodes(Dir::kDown, n, internal::kAction, true)) {
          if (actions_) elements.push_back(a);
          if (outcomes_) {
            actionsEntered.mark(a);
            reach(a);
          }
        }
        for (std::string_view rel : {internal::kEffect, internal::kEvent})
          for (uint32_t e : nav_.relatedNodes(Dir::kDown, n, rel, true)) reach(e);
        if (!outcomes_) continue;
        for (uint32_t o : nav_.relatedNodes(Dir::kDown, n, internal::kOutcome, true))
          elements.push_back(o);
        if (actionsEntered.marked(n))
          for (uint32_t c : nav_.relatedNodes(Dir::kDown, n, internal::kComponent, true)) reach(c);
      }
      level = std::move(next);
    }
    nav_.prefetch(Dir::kUp, {internal::kTypeOf}, elements);
  }

  Navigator& nav_;
  internal::SubtreeUnits& units_;  // of each subtree read
  bool actions_, outcomes_;
};

}  // namespace

namespace {

// The item against `types`, in order, on a Navigator of the caller's read: its actions, its
// outcomes or both.
Graph checklistOn(Navigator& nav, internal::SubtreeUnits& units, std::string_view id,
                  const std::vector<std::string>& types, bool actions, bool outcomes) {
  // The _types lists share their type's fields: a few types under thousands of elements.
  nav.shareTypeRecords();
  Checker k(nav, units, actions, outcomes);
  Graph base = Graph::New(), data = Graph::New();
  NodeMarks baseEntries, dataEntries;
  for (const std::string& type : types)
    if (!k.chk(type, base, baseEntries, true)) return data;
  if (!id.empty() && !k.chk(std::string(id), data, dataEntries, false)) return data;
  k.fillIn(base, data);
  return data;
}

// checklistOn in a read of its own, against the types that typesOf(navigator) names.
template <class TypesOf>
Graph checklist(internal::Store& s, std::string_view id, bool actions, bool outcomes,
                TypesOf typesOf) {
  return internal::readWithUnits(
      s,
      [&](Connection& c, internal::SubtreeUnits& units) {
        Navigator nav(c);
        return checklistOn(nav, units, id, typesOf(nav), actions, outcomes);
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New();
      });
}

}  // namespace

Graph internal::checklistAllOn(Navigator& nav, SubtreeUnits& units, std::string_view id,
                               bool actions, bool outcomes) {
  return checklistOn(nav, units, id, nav.relatedIds(Dir::kUp, id, kTypeOf), actions, outcomes);
}

Graph ChecklistView::Checklist(std::string_view id, std::string_view typeId,
                               std::string_view cls) {
  return checklist(*s_, id, cls == "a", cls != "a", [&](Navigator&) {
    return typeId.empty() ? std::vector<std::string>{} : std::vector{std::string(typeId)};
  });
}

Graph ChecklistView::ChecklistAll(std::string_view id, std::string_view cls) {
  return checklist(*s_, id, cls == "a", cls != "a", [&](Navigator& nav) {
    return nav.relatedIds(Dir::kUp, id, internal::kTypeOf);
  });
}

}  // namespace divore2
