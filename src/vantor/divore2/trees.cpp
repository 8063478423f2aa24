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
// The walk draws each node in place, in the child list of its parent.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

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

// The nodes of an item's overlay list: its events, then those of its types, up the type
// chain, that no event listed before implements. Each type is read once. eventsOf(node)
// gives the records of a node's effects, then of its events.
template <class EventsOf>
std::vector<Graph> overlay(Navigator& nav, const std::string& id, EventsOf&& eventsOf) {
  std::vector<Graph> list;
  std::unordered_set<std::string> seen;
  internal::walkPaths(id, [&](const std::string& node) {
    std::vector<std::string> types;
    if (!seen.insert(node).second) return types;
    for (Graph& e : eventsOf(node)) {
      if (idOf(e).empty()) continue;
      bool implemented = std::any_of(list.begin(), list.end(),
                                     [&](const Graph& l) { return nav.implements(l, e); });
      if (!implemented) list.push_back(std::move(e));
    }
    types = nav.relatedIds(Dir::kUp, node, internal::kTypeOf);
    nav.prefetch(Dir::kDown, {internal::kEffect, internal::kEvent}, types);
    nav.prefetch(Dir::kUp, internal::kTypeOf, types);
    return types;
  });
  return list;
}

class TreeBuilder {
 public:
  TreeBuilder(Navigator& nav, internal::SubtreeUnits& units, Tree tree, int depth)
      : nav_(nav), units_(units), tree_(tree), depth_(depth) {
    // The type tests of thousands of events name a few types: one parse of each.
    nav_.shareTypeRecords();
  }

  TreeNode build(const std::string& id) {
    if (tree_ == Tree::kComponents && depth_ != 1) nav_.subtree({id}, depth_ > 0 ? depth_ - 1 : 0);
    if (tree_ == Tree::kItemFault && !prefetchItemFault(id)) return {};
    // The hidden starting node holds nothing but the item, so the item is simply the root.
    Child item{id, nav_.sharedRecord(id), false, false};
    TreeNode root = makeNode(item);
    std::vector<Frame> stack;
    std::unordered_set<std::string> onPath;
    open(item, root, 1, stack, onPath);
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.children.size()) {
        onPath.erase(f.id);
        stack.pop_back();
        continue;
      }
      Child c = std::move(f.children[f.next++]);
      if (!f.drawn.insert(c.id).second) continue;
      TreeNode& n = f.node->Out.emplace_back(makeNode(c));
      open(c, n, f.level + 1, stack, onPath);
    }
    return root;
  }

 private:
  struct Child {
    std::string id;
    Graph record;  // null: the id has no record
    bool off = false;
    bool asType = false;
  };
  // An open node: its list of children was reserved for all of them, so the nodes below,
  // which the frames above point to, stay where they are while it grows.
  struct Frame {
    TreeNode* node;
    std::string id;
    int level;
    std::vector<Child> children;
    size_t next = 0;
    std::unordered_set<std::string> drawn;  // ids of the children drawn so far
  };

  // Opens the frame of the node drawn at `level` when its children are to be walked.
  void open(const Child& c, TreeNode& n, int level, std::vector<Frame>& stack,
            std::unordered_set<std::string>& onPath) {
    const bool below = depth_ <= 0 || level < depth_;
    if (!below || stack.size() >= static_cast<size_t>(qarn::kMaxDepth) || onPath.count(c.id))
      return;
    auto [walked, first] = walked_.try_emplace(c.id, false);
    if (!first) {
      // Drawn in full where the walk first reached it.
      if (walked->second) n.Name += internal::kRepeatedMark;
      return;
    }
    onPath.insert(c.id);
    std::vector<Child> children = childrenOf(c);
    walked->second = !children.empty();
    n.Out.reserve(children.size());
    stack.push_back({&n, c.id, level, std::move(children), 0, {}});
  }

  TreeNode makeNode(const Child& c) {
    const std::string kind = kindOf(c.record);
    TreeNode n(c.record.Node("x1").String(), idOf(c.record), kind, c.off);
    if (tree_ == Tree::kComponents) {
      if (isClass(c.record)) n.Type += "_c";
      return n;
    }
    if (c.asType) n.Name += " [T]";
    if (kind != "e") n.Name += " nok*";
    if (tree_ == Tree::kFailure && kind == "e")
      for (const Graph& i : nav_.down(c.id, internal::kTypeOf))
        n.Notes.emplace_back(i.Node("x1").String(), c.id, "");
    return n;
  }

  // The tree only reads the records it draws: each is parsed once, however often drawn.
  std::vector<Graph> down(const std::string& id, std::string_view rel) {
    return nav_.sharedRelated(Dir::kDown, id, rel);
  }
  std::vector<Graph> up(const std::string& id, std::string_view rel) {
    return nav_.sharedRelated(Dir::kUp, id, rel);
  }

  std::vector<Child> childrenOf(const Child& c) {
    std::vector<Child> out;
    const bool event = kindOf(c.record) == "e";
    auto take = [&](std::vector<Graph> records, bool offByTags, bool asType) {
      for (Graph& r : records) {
        std::string id = idOf(r);
        if (id.empty()) continue;
        bool off = offByTags && internal::itemOff(r);
        out.push_back({std::move(id), std::move(r), off, asType});
      }
    };
    auto components = [&](bool byPasses) {
      std::vector<Graph> all = down(c.id, internal::kComponent);
      if (!byPasses) return take(std::move(all), false, false);
      for (std::string_view pass : kComponentPasses) {
        std::vector<Graph> some;
        for (const Graph& r : all)
          if (kindOf(r) == pass) some.push_back(r);
        take(std::move(some), false, false);
      }
    };
    switch (tree_) {
      case Tree::kComponents:
        components(true);
        break;
      case Tree::kFailure:
        if (event) {
          take(up(c.id, internal::kEffect), true, false);
          break;
        }
        take(down(c.id, internal::kEvent), true, false);
        components(true);
        take(up(c.id, internal::kTypeOf), false, true);
        take(down(c.id, internal::kAction), false, false);
        break;
      case Tree::kItemFault:
        if (event) {
          take(up(c.id, internal::kEffect), false, false);
          break;
        }
        take(overlay(nav_, c.id,
                     [&](const std::string& node) {
                       std::vector<Graph> evs = down(node, internal::kEffect);
                       std::vector<Graph> more = down(node, internal::kEvent);
                       evs.insert(evs.end(), more.begin(), more.end());
                       return evs;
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
    std::vector<std::string> items =
        depth_ == 2 ? std::vector<std::string>{id} : nav_.subtree({id}, depth_ > 0 ? depth_ - 2 : 0);
    // A drawing of a whole subtree holds about 20 KB an item while its page renders.
    if (!units_.take(static_cast<int64_t>(items.size()))) return false;
    nav_.prefetch(Dir::kDown, {internal::kEffect, internal::kEvent}, items);
    // The subtree read the components of all but its last level: a statement of its own,
    // so that those rows are not read twice.
    nav_.prefetch(Dir::kDown, internal::kComponent, items);
    nav_.prefetch(Dir::kUp, internal::kTypeOf, items);
    std::vector<std::string> events;
    for (const std::string& item : items)
      for (std::string_view rel : {internal::kEffect, internal::kEvent})
        for (std::string& e : nav_.relatedIds(Dir::kDown, item, rel)) events.push_back(std::move(e));
    nav_.prefetch(Dir::kUp, {internal::kEffect, internal::kTypeOf}, events);
    return true;
  }

  // What the children's own steps read, in one statement per relation for all siblings.
  void prefetchBelow(const std::vector<Child>& children) {
    if (tree_ == Tree::kComponents || children.empty()) return;
    std::vector<std::string> events, others;
    for (const Child& c : children) (kindOf(c.record) == "e" ? events : others).push_back(c.id);
    nav_.prefetch(Dir::kUp, internal::kEffect, events);
    nav_.prefetch(Dir::kUp, internal::kTypeOf, others);
    if (tree_ == Tree::kFailure) {
      nav_.prefetch(Dir::kDown, internal::kTypeOf, events);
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
  // Nodes whose children were drawn, and whether they have any: a node's children are
  // the same wherever the walk meets it.
  std::unordered_map<std::string, bool> walked_;
};

std::string drawTree(internal::Store& s, std::string_view id, Tree tree, bool embed, int depth) {
  return internal::readWithUnits(
      s,
      [&](internal::Connection& c, internal::SubtreeUnits& units) {
        Navigator nav(c);
        TreeNode root = TreeBuilder(nav, units, tree, depth).build(std::string(id));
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
          list.MutableOut() = overlay(nav, std::string(id), [&](const std::string& node) { return nav.events(node); });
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
