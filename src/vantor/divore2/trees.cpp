// The trees of an item drawn as tree SVG: the component tree, the failure tree and the item
// fault tree, and the overlay list of events the item fault tree shows under a node.
//
// A walk step draws a node under its parent unless the parent already has a child of that
// id or the node lies below the depth limit, then adds the node's children by the rules of
// the tree. A node already on the current path is drawn but not followed, so a ring of
// links (two events that cause each other) ends where it closes. A node whose children were
// drawn before (shared by several parents) is drawn again without them, its name marked
// " (see above)": the drawing grows with the links, not with the paths.
//
// The walk draws each node in place, in the child list of its parent, from the few fields
// of its record that a drawing shows.
#include <algorithm>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/navigator.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/internal/units.h"
#include "vantor/divore2/views.h"
#include "vantor/graphs/tree.h"
#include "vantor/strings/text.h"

namespace divore2 {

using internal::Dir;
using internal::idOf;
using internal::Navigator;
using qarn::Graph;
using vantor::graphs::TreeNode;

namespace {

enum class Tree : char { kComponents, kFailure, kItemFault };

constexpr std::string_view kComponentPasses[] = {"m", "a", "i"};

// A word of the first value under tags is "class".
bool isClass(const Graph& record) {
  std::string buf;
  std::string_view first = internal::textOf(record.Node("tags").GetAt(0), buf);
  for (std::string_view w : vantor::strings::Fields(first))
    if (w == "class") return true;
  return false;
}

std::string kindOf(const Graph& record) { return record.Node("y").String(); }

// What the overlay walk reads of a node: its events (its effects, then its events) that
// have an id, and the ids of its types (overlayTypes).
template <class Event>
struct OverlayStep {
  std::vector<Event> events;
  std::vector<std::string> types;
};

// The ids of a node's types, whose events and types the overlay walk reads next: read for
// all of them at once.
std::vector<std::string> overlayTypes(Navigator& nav, const std::string& node) {
  std::vector<std::string> types = nav.relatedIds(Dir::kUp, node, internal::kTypeOf);
  nav.prefetch(Dir::kDown, {internal::kEffect, internal::kEvent}, types);
  nav.prefetch(Dir::kUp, internal::kTypeOf, types);
  return types;
}

// The nodes of an item's overlay list: its events, then those of its types, up the type
// chain, that no event listed before implements. Each type is read once. step(node) gives
// the node's OverlayStep; implements(l, e) tells whether the listed l implements e.
template <class Step, class Implements>
auto overlay(const std::string& id, Step&& step, Implements&& implements) {
  std::remove_cvref_t<decltype(step(id).events)> list;
  std::unordered_set<std::string> seen;
  internal::walkPaths(id, [&](const std::string& node) {
    if (!seen.insert(node).second) return std::vector<std::string>();
    auto&& s = step(node);
    for (const auto& e : s.events) {
      bool implemented =
          std::any_of(list.begin(), list.end(), [&](const auto& l) { return implements(l, e); });
      if (!implemented) list.push_back(e);
    }
    return s.types;
  });
  return list;
}

class TreeBuilder {
 public:
  TreeBuilder(Navigator& nav, internal::SubtreeUnits& units, Tree tree, int depth)
      : nav_(nav), units_(units), tree_(tree), depth_(depth) {}

  TreeNode build(const std::string& id) {
    if (tree_ == Tree::kComponents && depth_ != 1) nav_.subtree({id}, depth_ > 0 ? depth_ - 1 : 0);
    if (tree_ == Tree::kItemFault && !prefetchItemFault(id)) return {};
    // The hidden starting node holds nothing but the item, so the item is simply the root.
    // It is walked as the id asked for, and shows its record's own.
    Graph record = nav_.record(id);
    Drawn& top = drawn_.emplace_back(fieldsOf(record));
    const std::string shownId = std::move(top.id);
    top.id = id;
    if (!id.empty()) top.node = nav_.number(id);
    top.state = &top.own;
    top_ = &top;
    Child item{&top, false, false};
    TreeNode root = makeNode(item);
    root.Id = shownId;
    std::vector<Frame> stack;
    open(item, root, 1, stack);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.children.size()) {
        f.state->onPath = false;
        stack.pop_back();
        continue;
      }
      const Child c = f.children[f.next++];
      TreeNode& n = f.node->Out.emplace_back(makeNode(c));
      open(c, n, f.level + 1, stack);
    }
    return root;
  }

 private:
  // The walk's state of an id.
  struct State {
    bool onPath = false;
    bool walked = false;       // its children were drawn where the walk first met it
    bool hasChildren = false;  // and there were some
    uint32_t listed = 0;       // the last list of children it was put in, by number
  };
  // What the drawing takes of a record: each record is parsed once where the walk first
  // meets it, and only these fields are kept (a parsed record holds about 1.5 KB, and the
  // fault tree of 10,000 items meets 30,000).
  struct Drawn {
    std::string id;  // the record's id
    uint32_t node = 0;  // the number of id in nav_ (when not empty): the walk reads by it
    std::string title;
    std::string kind;
    bool off = false;      // tags hold "off"
    bool isClass = false;  // for the component tree
    // The walk's state of its id: its own, or the walk's first node's when it has that id.
    // Kept beside the fields rather than in a map of all ids, which at 10,000 items is far
    // from the caches.
    State own;
    State* state = nullptr;
    // Filled as the walk needs them.
    mutable bool typesRead = false;  // types is filled (for the type tests)
    mutable std::vector<std::string> types;
    mutable bool prefetched = false;  // what its own step reads was asked for
  };
  struct Child {
    const Drawn* node;
    bool off = false;
    bool asType = false;
  };
  // An open node: its list of children was reserved for all of them, so the nodes below,
  // which the frames above point to, stay where they are while it grows.
  struct Frame {
    TreeNode* node;
    State* state;
    int level;
    std::vector<Child> children;
    size_t next = 0;
  };

  Drawn fieldsOf(const Graph& record) {
    Drawn d;
    if (!record) return d;
    d.id = idOf(record);
    d.title = record.Node("x1").String();
    d.kind = kindOf(record);
    if (tree_ == Tree::kFailure) d.off = internal::itemOff(record);
    if (tree_ == Tree::kComponents) d.isClass = isClass(record);
    // A record that holds its own type list is tested with it.
    if (Graph types = record.Node("_types")) {
      d.types = types.Strings();
      d.typesRead = true;
    }
    return d;
  }

  // The neighbours that have a record, in the order of the relation.
  std::vector<const Drawn*> related(Dir dir, const Drawn& from, std::string_view rel) {
    std::vector<const Drawn*> out;
    if (from.id.empty()) return out;
    for (uint32_t node : nav_.relatedNodes(dir, from.node, rel, true)) out.push_back(&drawnOf(node));
    return out;
  }
  std::vector<const Drawn*> down(const Drawn& from, std::string_view rel) {
    return related(Dir::kDown, from, rel);
  }
  std::vector<const Drawn*> up(const Drawn& from, std::string_view rel) {
    return related(Dir::kUp, from, rel);
  }
  // What the drawing keeps of a node that has a record, parsed where the walk first meets it.
  Drawn& drawnOf(uint32_t node) {
    if (node >= byNode_.size()) byNode_.resize(node + 1, nullptr);
    Drawn*& d = byNode_[node];
    if (!d) {
      d = &drawn_.emplace_back(fieldsOf(nav_.nodeRecord(node)));
      // The walk goes on from the id its record holds, which a save writes as its row's.
      d->node = d->id.empty() || d->id == nav_.id(node) ? node : nav_.number(d->id);
      d->state = d->id == top_->id ? top_->state : &d->own;
    }
    return *d;
  }

  // Opens the frame of the node drawn at `level` when its children are to be walked.
  void open(const Child& c, TreeNode& n, int level, std::vector<Frame>& stack) {
    const bool below = depth_ <= 0 || level < depth_;
    State& s = *c.node->state;
    if (!below || stack.size() >= static_cast<size_t>(qarn::kMaxDepth) || s.onPath) return;
    if (s.walked) {
      // Drawn in full where the walk first reached it.
      if (s.hasChildren) n.Name += internal::kRepeatedMark;
      return;
    }
    s.walked = s.onPath = true;
    std::vector<Child> children = childrenOf(c);
    s.hasChildren = !children.empty();
    // A node listed twice under one parent is drawn once, where it comes first.
    const uint32_t list = ++lists_;
    std::erase_if(children, [&](const Child& ch) {
      uint32_t& listed = ch.node->state->listed;
      return std::exchange(listed, list) == list;
    });
    n.Out.reserve(children.size());
    stack.push_back({&n, &s, level, std::move(children), 0});
  }

  TreeNode makeNode(const Child& c) {
    const Drawn& d = *c.node;
    TreeNode n(d.title, d.id, d.kind, c.off);
    if (tree_ == Tree::kComponents) {
      if (d.isClass) n.Type += "_c";
      return n;
    }
    if (c.asType) n.Name += " [T]";
    if (d.kind != "e") n.Name += " nok*";
    if (tree_ == Tree::kFailure && d.kind == "e")
      for (const Graph& i : nav_.down(d.id, internal::kTypeOf))
        n.Notes.emplace_back(i.Node("x1").String(), d.id, "");
    return n;
  }

  // The types of a node as its type tests read them: the ids of its "⊃" uppers, empty for
  // one without a record.
  const std::vector<std::string>& typesOf(const Drawn& d) {
    if (!d.typesRead) {
      if (!d.id.empty()) {
        const size_t n = nav_.relatedCount(Dir::kUp, d.id, internal::kTypeOf);
        for (size_t i = 0; i < n; ++i)
          d.types.emplace_back(nav_.relatedRecordId(Dir::kUp, d.id, internal::kTypeOf, i));
      }
      d.typesRead = true;
    }
    return d.types;
  }

  // The overlay walk's step of a node, the same under every item of its type.
  using Step = OverlayStep<const Drawn*>;
  const Step& overlayStep(const std::string& id) {
    auto [it, added] = overlaySteps_.try_emplace(id);
    if (added) {
      Step& s = it->second;
      const uint32_t n = nav_.number(id);
      // A type reached upwards without a record reads as an id with no record.
      Drawn node;
      node.id = id;
      node.node = n;
      s.events = down(node, internal::kEffect);
      std::vector<const Drawn*> more = down(node, internal::kEvent);
      s.events.insert(s.events.end(), more.begin(), more.end());
      std::erase_if(s.events, [](const Drawn* e) { return e->id.empty(); });
      s.types = overlayTypes(nav_, id);
    }
    return it->second;
  }

  std::vector<Child> childrenOf(const Child& c) {
    std::vector<Child> out;
    const Drawn& node = *c.node;
    const std::string& id = node.id;
    const bool event = node.kind == "e";
    auto take = [&](const std::vector<const Drawn*>& nodes, bool offByTags, bool asType) {
      for (const Drawn* d : nodes)
        if (!d->id.empty()) out.push_back({d, offByTags && d->off, asType});
    };
    auto components = [&](bool byPasses) {
      std::vector<const Drawn*> all = down(node, internal::kComponent);
      if (!byPasses) return take(all, false, false);
      for (std::string_view pass : kComponentPasses) {
        std::vector<const Drawn*> some;
        for (const Drawn* d : all)
          if (d->kind == pass) some.push_back(d);
        take(some, false, false);
      }
    };
    switch (tree_) {
      case Tree::kComponents:
        components(true);
        break;
      case Tree::kFailure:
        if (event) {
          take(up(node, internal::kEffect), true, false);
          break;
        }
        take(down(node, internal::kEvent), true, false);
        components(true);
        take(up(node, internal::kTypeOf), false, true);
        take(down(node, internal::kAction), false, false);
        break;
      case Tree::kItemFault:
        if (event) {
          take(up(node, internal::kEffect), false, false);
          break;
        }
        take(overlay(
                 id, [&](const std::string& node) -> const Step& { return overlayStep(node); },
                 [&](const Drawn* l, const Drawn* e) {
                   return internal::implementsType(l->id, typesOf(*l), e->id, typesOf(*e));
                 }),
             false, false);
        components(false);
        break;
    }
    prefetchBelow(out);
    return out;
  }

  // What the item fault tree reads below the items whose children it draws (those above
  // the depth limit), for the whole component subtree at once: their events, components
  // and types, and the causes and types of the events. A few statements per 128 items
  // instead of a few per item.
  // False when the subtree's units are not free.
  bool prefetchItemFault(const std::string& id) {
    if (depth_ == 1) return true;
    // The walk reads components, effects and events below each item: one look-up of an
    // item and one pass over its links for all three.
    nav_.readTogether(Dir::kDown, {internal::kComponent, internal::kEffect, internal::kEvent});
    // The records' texts last, in one pass.
    nav_.deferTexts();
    std::vector<std::string> items =
        depth_ == 2 ? std::vector<std::string>{id} : nav_.subtree({id}, depth_ > 0 ? depth_ - 2 : 0);
    // A drawing of a whole subtree holds about 20 KB an item while its page renders.
    if (!units_.take(static_cast<int64_t>(items.size()))) {
      nav_.readDeferredTexts();
      return false;
    }
    // The subtree read all three below all but its last level.
    nav_.prefetch(Dir::kDown, {internal::kEffect, internal::kEvent}, items);
    nav_.prefetch(Dir::kUp, internal::kTypeOf, items);
    std::vector<std::string> events;
    for (const std::string& item : items)
      for (std::string_view rel : {internal::kEffect, internal::kEvent})
        for (std::string& e : nav_.relatedIds(Dir::kDown, item, rel)) events.push_back(std::move(e));
    nav_.prefetch(Dir::kUp, {internal::kEffect, internal::kTypeOf}, events);
    nav_.readDeferredTexts();
    return true;
  }

  // What the children's own steps read, in one statement per relation for all siblings.
  void prefetchBelow(const std::vector<Child>& children) {
    if (tree_ == Tree::kComponents || children.empty()) return;
    // A node listed under many parents (an event of a type) is asked for once.
    std::vector<uint32_t> events, others;
    for (const Child& c : children) {
      if (std::exchange(c.node->prefetched, true)) continue;
      (c.node->kind == "e" ? events : others).push_back(c.node->node);
    }
    nav_.prefetch(Dir::kUp, {internal::kEffect}, events);
    nav_.prefetch(Dir::kUp, {internal::kTypeOf}, others);
    if (tree_ == Tree::kFailure) {
      nav_.prefetch(Dir::kDown, {internal::kTypeOf}, events);
      nav_.prefetch(Dir::kDown, {internal::kEvent, internal::kComponent, internal::kAction},
                    others);
      return;
    }
    nav_.prefetch(Dir::kDown, {internal::kEffect, internal::kEvent, internal::kComponent}, others);
  }

  Navigator& nav_;
  internal::SubtreeUnits& units_;  // of the item fault tree's subtree
  Tree tree_;
  int depth_;
  std::deque<Drawn> drawn_;  // stable: states point into it
  std::vector<Drawn*> byNode_;  // by the node's number in nav_
  const Drawn* top_ = nullptr;  // the walk's first node
  uint32_t lists_ = 0;
  std::unordered_map<std::string, Step> overlaySteps_;
};

std::string drawTree(internal::Store& s, std::string_view id, Tree tree, bool embed, int depth) {
  return internal::readWithUnits(
      s,
      [&](internal::Connection& c, internal::SubtreeUnits& units) {
        TreeNode root;
        {
          // What the walk read goes before the drawing is written beside the tree.
          Navigator nav(c);
          root = TreeBuilder(nav, units, tree, depth).build(std::string(id));
        }
        if (units.refused()) return std::string();
        return vantor::graphs::TreeLayout(root, embed, tree != Tree::kComponents);
      },
      [](const std::string& e) {
        QLOG(e);
        return std::string();
      });
}

}  // namespace

std::string TreeView::CTree(std::string_view id, bool embed, int depth) {
  return drawTree(*s_, id, Tree::kComponents, embed, depth);
}

std::string TreeView::FTree(std::string_view id, std::string_view, bool embed, int depth) {
  return drawTree(*s_, id, Tree::kFailure, embed, depth);
}

std::string TreeView::ItemFTree(std::string_view id, std::string_view, bool embed,
                                int depth) {
  return drawTree(*s_, id, Tree::kItemFault, embed, depth);
}

Graph TreeView::EventsOverlay(std::string_view id) {
  return s_->read(
      [&](internal::Connection& c) {
        Navigator nav(c);
        Graph list = Graph::New();
        if (!id.empty())
          list.MutableOut() = overlay(
              std::string(id),
              [&](const std::string& node) {
                OverlayStep<Graph> s{nav.events(node), {}};
                std::erase_if(s.events, [](const Graph& e) { return idOf(e).empty(); });
                s.types = overlayTypes(nav, node);
                return s;
              },
              [&](const Graph& l, const Graph& e) { return nav.implements(l, e); });
        return list;
      },
      [](const std::string& e) {
        QLOG(e);
        return Graph::New();
      });
}

std::string TreeView::FT(std::string_view id) { return FTree(id, "", true, -1); }

std::string TreeView::ItemFT(std::string_view id) { return ItemFTree(id, "", true, -1); }

}  // namespace divore2
