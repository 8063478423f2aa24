// Failure-analysis lists: the worksheet of an item and its component subtree (ItemFA) or of
// the item alone (ItemFA1).
//
// The list "_FA" gets one entry per item, in the order the walk first reaches it: the
// item's record with its ACTIONS, a flat EVENTS list and _indent. Each type of an item is
// walked as an entry of its own (marked _instance, dropped at the end) and then merged into
// the item, so a type chain reaches the item through the types between.
//
// What a type hands to an item is a copy of the type's event or action: the item marks it
// "missing" and may replace it by its own implementing action, and the type's own entry
// (shown when the type is also a component) or a second instance of the type in the same
// worksheet must not see those changes. Only what those steps change is copied (the node,
// its actions, their tags and annotations); the record fields and type lists are shared
// with the type's entry, as read-only nodes. The entries of _types lists share the fields
// of their type's record, equal risk annotations are one node, and records share their
// equal short fields (a kind, a risk input): a field is replaced (setOwnField) or made the
// record's own (ownField) before it changes, never changed where it is shared.
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "qarn/graph.h"
#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/item_views.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/internal/units.h"
#include "vantor/divore2/views.h"
#include "vantor/risk/risk.h"

namespace divore2 {

using internal::Dir;
using internal::idOf;
using internal::Navigator;
using internal::NodeMarks;
using internal::ownField;
using internal::setOwnField;
using qarn::Graph;

namespace {

constexpr std::string_view kTypeLabel = "T";

class Worksheet {
 public:
  Worksheet(Navigator& nav, internal::SubtreeUnits& units)
      : nav_(nav), units_(units), list_(Graph::New("_FA")) {}

  Graph build(const std::string& id, bool alone) {
    if (id.empty()) return list_;
    if (!prefetch(id, alone)) return list_;
    walk(id, alone ? kTypeLabel : "");
    // Type entries leave; every remaining entry gets the remaining risk of its events.
    Graph result = Graph::New("_FA");
    for (const Graph& e : list_.Out())
      if (!e.Node("_instance")) result.MutableOut().push_back(e);
    if (auto ctx = vantor::risk::Ctx()) {
      vantor::risk::Annotations shared;
      for (const Graph& e : result.Out()) ctx->RiskRemaining(e, &shared);
    }
    return result;
  }

 private:
  struct ItemFrame {
    Graph item;
    std::string id;
    int64_t n = 0;
    std::string_view label;
    std::vector<std::string> components;
    size_t nextComponent = 0;
    std::vector<std::string> types;
    size_t nextType = 0;
    bool merging = false;  // types[nextType] was walked and waits for its merge
  };

  // Lists an item with its actions and events and opens its frame for its components and
  // types. False when the list already holds it or it has no record.
  bool enter(const std::string& id, int64_t n, std::string_view label, const std::string& iid,
             std::vector<ItemFrame>& stack) {
    if (id.empty() || entries_.count(id) || stack.size() >= static_cast<size_t>(qarn::kMaxDepth))
      return false;
    Graph item = nav_.record(id);
    if (!item) return false;
    list_.MutableOut().push_back(item);
    entries_.emplace(id, item);
    nav_.addActions(id, item, true, true);
    if (!label.empty())
      setOwnField(item, "x1", item.Node("x1").String() + " [" + std::string(label) + "]");
    setShared(item, "_indent", n);
    if (!iid.empty()) setOwnField(item, "_instance", iid);
    addEventTree(item, id);

    ItemFrame f{item, id, n, label, {}, 0, {}, 0, false};
    if (label != kTypeLabel) f.components = nav_.relatedIds(Dir::kDown, id, internal::kComponent);
    f.types = nav_.relatedIds(Dir::kUp, id, internal::kTypeOf);
    stack.push_back(std::move(f));
    return true;
  }

  void walk(const std::string& id, std::string_view label) {
    std::vector<ItemFrame> stack;
    enter(id, 0, label, "", stack);
    while (!stack.empty()) {
      ItemFrame& f = stack.back();
      if (f.nextComponent < f.components.size()) {
        std::string c = f.components[f.nextComponent++];
        enter(c, f.n + 1, f.label, "", stack);
        continue;
      }
      if (f.merging) {
        f.merging = false;
        Graph from = entry(f.types[f.nextType++]);
        Graph target = f.item;
        if (Graph into = f.item.Node("_mergedInto"))
          if (Graph e = entry(into.String())) target = e;
        mergeItem(from, target);
        continue;
      }
      if (f.nextType < f.types.size()) {
        f.merging = true;
        std::string type = f.types[f.nextType], instance = f.id;
        int64_t n = f.n + 1;
        enter(type, n, kTypeLabel, instance, stack);
        continue;
      }
      stack.pop_back();
    }
  }

  Graph entry(const std::string& id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? Graph{} : it->second;
  }

  // The item's EVENTS: its effects and events, each followed by its own effects (label
  // "_effect") and then its causes ("_cause"), depth first; each event once, which also
  // ends cycles.
  void addEventTree(const Graph& item, const std::string& id) {
    Graph events = ownField(item, "EVENTS");
    std::unordered_set<std::string> listed;
    for (const Graph& e : events.Out()) listed.insert(idOf(e));
    struct Frame {
      std::string id;
      int64_t n;
      std::string_view label;
      bool up;
      size_t source = 0;  // in kUpSources or kDownSources
      size_t next = 0;
    };
    // Effects and events below a node (as Navigator::events lists them), causes above it.
    // Each record is handed out once its turn comes and only if not listed by then: most
    // candidates are listed before (an effect is also an event of the item).
    struct Source {
      Dir dir;
      std::string_view rel;
    };
    static constexpr Source kDownSources[] = {{Dir::kDown, internal::kEffect},
                                              {Dir::kDown, internal::kEvent}};
    static constexpr Source kUpSources[] = {{Dir::kUp, internal::kEffect}};
    std::vector<Frame> stack;
    stack.push_back({id, 1, "", false, 0, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::span<const Source> sources(f.up ? std::span<const Source>(kUpSources)
                                                 : std::span<const Source>(kDownSources));
      if (f.source == sources.size()) {
        stack.pop_back();
        continue;
      }
      const Source& from = sources[f.source];
      if (f.next == nav_.relatedCount(from.dir, f.id, from.rel)) {
        ++f.source;
        f.next = 0;
        continue;
      }
      const size_t at = f.next++;
      std::string cid(nav_.relatedRecordId(from.dir, f.id, from.rel, at));
      if (cid.empty() || !listed.insert(cid).second) continue;
      Graph c = nav_.relatedRecord(from.dir, f.id, from.rel, at);
      c.SetThis(cid);
      setOwnField(c, "_upperId", f.id);
      setShared(c, "_indent", f.n);
      setShared(c, "_label", std::string(f.label));
      nav_.addTypes(c);
      events.MutableOut().push_back(c);
      nav_.addActions(cid, c, true, true);
      if (stack.size() >= static_cast<size_t>(qarn::kMaxDepth)) continue;
      int64_t n = f.n + 1;
      // Causes after effects: the frame on top runs first.
      stack.push_back({cid, n, "_cause", true, 0, 0});
      stack.push_back({std::move(cid), n, "_effect", false, 0, 0});
    }
  }

  // NodeSet of a field that thousands of events have with the same few values (the depth
  // number, the label): one node for each value, shared read-only. A field's values are of
  // one type, so their text tells them apart.
  void setShared(const Graph& g, std::string_view name, qarn::Value v) {
    if (g.Node(name)) {
      setOwnField(g, name, std::move(v));
      return;
    }
    std::string& key = sharedKey_;
    key.assign(name).push_back('\0');
    qarn::AppendString(v, key);
    auto [it, added] = sharedFields_.try_emplace(key);
    if (added) {
      it->second = Graph::New(qarn::Value(name));
      it->second.Add(std::move(v));
    }
    g.MutableOut().push_back(it->second);
  }

  // The entries of `list` whose direct types include typeId.
  std::vector<Graph> instancesIn(const std::string& typeId, const Graph& list) {
    std::vector<Graph> out;
    if (typeId.empty()) return out;
    for (const Graph& g : list.Out())
      if (internal::hasType(nav_.addTypes(g), typeId)) out.push_back(g);
    return out;
  }

  // The events of `from` join those of `to`: into the events that instantiate them, or as
  // events of their own.
  void mergeItem(const Graph& from, const Graph& to) {
    if (!from || !to || from.same(to)) return;
    Graph fromEvents = from.Node("EVENTS");
    if (fromEvents.Out().empty()) return;
    setOwnField(from, "_mergedInto", idOf(to));
    Graph eventsTo = ownField(to, "EVENTS");
    Graph itemActions = to.Node("ACTIONS");
    const qarn::ChildList typeEvents = fromEvents.Out();
    for (const Graph& t : typeEvents) {
      std::vector<Graph> instances = instancesIn(idOf(t), eventsTo);
      if (!instances.empty()) {
        for (const Graph& e : instances)
          mergeActions(ownField(e, "ACTIONS"), t.Node("ACTIONS"), itemActions);
        continue;
      }
      Graph copy = handedDown(t);
      eventsTo.MutableOut().push_back(copy);
      updateActions(copy.Node("ACTIONS"), itemActions, "missing", true);
    }
  }

  // A type's event or action as an item receives it: a node of its own whose children are
  // the original's, except the ones the merge and the risk pass change (its actions, their
  // tags list, the annotations), which are copies. Whatever else a later step sets on the
  // copy goes into its own child list. Actions below actions and the tags themselves are
  // shared: nothing changes them.
  static Graph handedDown(const Graph& g, bool withActions = true) {
    Graph copy = Graph::New(g.This());
    qarn::ChildList& out = copy.MutableOut();
    out.reserve(g.Out().size() + 1);
    for (const Graph& c : g.Out()) {
      const qarn::Value& name = c.This();
      std::string_view n = name.isTextual() ? name.textView() : std::string_view();
      if (n == "ACTIONS" && withActions) {
        Graph actions = Graph::New(name);
        actions.MutableOut().reserve(c.Out().size());
        for (const Graph& a : c.Out()) actions.MutableOut().push_back(handedDown(a, false));
        out.push_back(actions);
      } else if (n == "tags") {
        // A list of its own (marks change it), of the same tags.
        Graph own = Graph::New(name);
        own.MutableOut().reserve(c.Out().size() + 1);
        own.MutableOut() = c.Out();
        out.push_back(own);
      } else if (n == "_risk") {
        // Null past kMaxDepth: such a field is left out.
        if (Graph own = c.Clone()) out.push_back(own);
      } else {
        out.push_back(c);
      }
    }
    return copy;
  }

  // The type actions of `src` that no action of `dest` instantiates join it as "missing".
  void mergeActions(const Graph& dest, const Graph& src, const Graph& todo) {
    if (src.Out().empty()) return;
    const qarn::ChildList typeActions = src.Out();
    for (const Graph& a : typeActions) {
      if (!instancesIn(idOf(a), dest).empty()) continue;
      Graph copy = handedDown(a);
      if (Graph tags = copy.Node("tags")) mark(tags, "missing");
      dest.MutableOut().push_back(copy);
    }
    updateActions(dest, todo, "", false);
  }

  // Marks `actions` with defStatus, then takes over what the item's actions that
  // instantiate them say: all their fields (overwrite) or their tags.
  void updateActions(const Graph& actions, const Graph& todo, std::string_view defStatus,
                     bool overwrite) {
    if (!actions) return;
    if (!defStatus.empty()) setStatus(defStatus, actions);
    if (!todo) return;
    for (const Graph& a : actions.Out()) {
      const std::string typeId = idOf(a);
      const std::string typeX1 = a.Node("x1").String();
      for (const Graph& ia : instancesIn(typeId, todo)) {
        if (overwrite) {
          a.Clear();
          a.Copy(ia);
          a.NodeSet("_implementsId", typeId);
          a.NodeSet("_implementsX1", typeX1);
          continue;
        }
        Graph itemTags = ia.Node("tags");
        if (!a.Node("tags") || !itemTags) continue;
        Graph tags = ownField(a, "tags");
        tags.Clear();
        tags.Copy(itemTags);
      }
    }
  }

  void setStatus(std::string_view status, const Graph& items) {
    for (const Graph& n : items.Out()) mark(ownField(n, "tags"), status);
  }

  // Tags without "done" and with the status; a type event handed down a type chain is
  // marked at every step, and its status is listed once. The status is one node for all
  // the tags it marks, read-only like the other tags.
  void mark(const Graph& tags, std::string_view status) {
    Graph& tag = statusTags_[std::string(status)];
    if (!tag) tag = Graph::New(std::string(status));
    tags.Delete(qarn::Value("done"));
    for (const Graph& t : tags.Out())
      if (qarn::SameValue(t.This(), tag.This())) return;
    tags.MutableOut().push_back(tag);
  }

  // Reads what the walk will read, level by level in batched statements: the component
  // subtree, the type chains, the actions with their types, and the events, effects and
  // causes below every item with their actions and types. Nodes go by the Navigator's
  // numbers: a subtree of 10,000 items meets some 70,000 nodes, and sets of their ids cost a
  // copy and a look-up of each.
  // False when the subtree's units are not free.
  bool prefetch(const std::string& id, bool alone) {
    // The walks below go by number and read no record.
    nav_.deferTexts();
    NodeMarks seen;
    std::vector<uint32_t> items = alone ? std::vector{nav_.number(id)} : subtree(id, seen);
    if (!units_.take(static_cast<int64_t>(items.size()))) {
      nav_.readDeferredTexts();
      return false;
    }
    if (alone) seen.mark(items[0]);
    for (std::vector<uint32_t> level = items; !level.empty();) {
      nav_.prefetch(Dir::kUp, {internal::kTypeOf}, level);
      std::vector<uint32_t> next;
      for (uint32_t i : level)
        for (uint32_t t : nav_.relatedNodes(Dir::kUp, i, internal::kTypeOf, false))
          if (seen.mark(t)) next.push_back(t);
      items.insert(items.end(), next.begin(), next.end());
      level = std::move(next);
    }
    prefetchElements(items);
    std::vector<uint32_t> level;
    for (uint32_t i : items) pushEvents(i, seen, level);
    for (size_t depth = 0; !level.empty() && depth < static_cast<size_t>(qarn::kMaxDepth);
         ++depth) {
      nav_.prefetch(Dir::kUp, {internal::kEffect, internal::kTypeOf}, level);
      prefetchElements(level);
      std::vector<uint32_t> next;
      for (uint32_t e : level) {
        pushEvents(e, seen, next);
        for (uint32_t c : nav_.relatedNodes(Dir::kUp, e, internal::kEffect, false))
          if (seen.mark(c)) next.push_back(c);
      }
      level = std::move(next);
    }
    nav_.readDeferredTexts();
    return true;
  }

  // By number, as Navigator::subtree lists it: the item and the nodes below it by
  // components, level by level, each once; all marked in `seen`.
  std::vector<uint32_t> subtree(const std::string& id, NodeMarks& seen) {
    std::vector<uint32_t> all, level;
    if (const uint32_t top = nav_.number(id); !id.empty() && seen.mark(top)) level.push_back(top);
    for (int depth = 0; !level.empty(); ++depth) {
      if (depth == qarn::kMaxDepth) {
        all.insert(all.end(), level.begin(), level.end());
        break;
      }
      nav_.prefetch(Dir::kDown, {internal::kComponent}, level);
      std::vector<uint32_t> next;
      for (uint32_t n : level)
        for (uint32_t c : nav_.relatedNodes(Dir::kDown, n, internal::kComponent, false))
          if (!nav_.id(c).empty() && seen.mark(c)) next.push_back(c);
      all.insert(all.end(), level.begin(), level.end());
      level = std::move(next);
    }
    return all;
  }

  // Actions with their types, effects and events of the nodes.
  void prefetchElements(const std::vector<uint32_t>& nodes) {
    nav_.prefetch(Dir::kDown, {internal::kAction, internal::kEffect, internal::kEvent}, nodes);
    std::vector<uint32_t> actions;
    for (uint32_t n : nodes)
      for (uint32_t a : nav_.relatedNodes(Dir::kDown, n, internal::kAction, false))
        actions.push_back(a);
    nav_.prefetch(Dir::kUp, {internal::kTypeOf}, actions);
  }

  void pushEvents(uint32_t node, NodeMarks& seen, std::vector<uint32_t>& out) {
    for (std::string_view rel : {internal::kEffect, internal::kEvent})
      for (uint32_t e : nav_.relatedNodes(Dir::kDown, node, rel, false))
        if (seen.mark(e)) out.push_back(e);
  }

  Navigator& nav_;
  internal::SubtreeUnits& units_;  // of the subtree
  Graph list_;
  std::unordered_map<std::string, Graph> entries_;
  std::string sharedKey_;
  std::unordered_map<std::string, Graph> sharedFields_;  // by name and value
  std::unordered_map<std::string, Graph> statusTags_;
};

Graph worksheet(internal::Store& s, std::string_view id, bool alone) {
  return internal::readWithUnits(
      s,
      [&](internal::Connection& c, internal::SubtreeUnits& units) {
        Navigator nav(c);
        return internal::worksheetOn(nav, units, std::string(id), alone);
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New("_FA");
      });
}

}  // namespace

Graph internal::worksheetOn(Navigator& nav, SubtreeUnits& units, const std::string& id,
                            bool alone) {
  nav.shareTypeRecords();
  nav.shareEqualFields();
  return Worksheet(nav, units).build(id, alone);
}

Graph WorksheetView::ItemFA(std::string_view id) { return worksheet(*s_, id, false); }

Graph WorksheetView::ItemFA1(std::string_view id) { return worksheet(*s_, id, true); }

}  // namespace divore2
