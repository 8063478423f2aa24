#include "qarn/graph.h"

#include <re2/re2.h>

#include <unordered_set>

#include "qarn/internal/context_names.h"
#include "qarn/internal/on_path.h"

namespace qarn {

namespace internal {

namespace {

// Freeing the node's children frees nothing below them: each is a leaf, or a node that
// others hold too (its data is not looked at then).
inline bool onlyLeavesBelow(const NodeData& n) {
  if (n.value.isNode()) return false;
  for (const Graph& c : n.out) {
    const auto& p = c.data();
    if (p && p.use_count() == 1 && (!p->out.empty() || p->value.isNode())) return false;
  }
  return true;
}

// Freeing the node's children frees at most their leaves (a store record: names over their
// values), so the ordinary destruction goes two levels down at the most.
inline bool onlyLeavesTwoBelow(const NodeData& n) {
  if (n.value.isNode()) return false;
  for (const Graph& c : n.out) {
    const auto& p = c.data();
    if (p && p.use_count() == 1 && !onlyLeavesBelow(*p)) return false;
  }
  return true;
}

// Frees the subtrees below a node however deep they go, without recursion.
[[gnu::noinline]] void freeDeepBelow(NodeData& node) noexcept {
  // Every list of a node this one owns alone is emptied before the list holding that node,
  // so that freeing a list frees only nodes with nothing below them: a loop, however deep
  // the graph. Node values owned alone wait in `values` and are emptied the same way.
  struct Frame {
    ChildList* list;
    size_t next;
  };
  std::vector<Frame> frames;
  ChildList values;
  auto takeValue = [&](NodeData& n) {
    if (auto r = n.value.get<NodeRef>(); r && r->p) {
      values.emplace_back(r->p);
      n.value = Value();
    }
  };
  auto empty = [&](ChildList& list) {
    frames.push_back({&list, 0});
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.list->size()) {
        f.list->clear();
        frames.pop_back();
        continue;
      }
      const auto& p = (*f.list)[f.next++].data();
      if (!p || p.use_count() != 1) continue;
      takeValue(*p);
      if (!p->out.empty()) frames.push_back({&p->out, 0});
    }
  };
  takeValue(node);
  empty(node.out);
  while (!values.empty()) {
    Graph g = std::move(values.back());
    values.pop_back();
    const auto& p = g.data();
    if (!p || p.use_count() != 1) continue;
    takeValue(*p);
    if (!p->out.empty()) empty(p->out);
  }
}

}  // namespace

void NodeData::freeBelow() noexcept {
  // Children and grandchildren that end there go with the lists: the children's lists here,
  // so that freeing each child does not look below it again (a store record's names).
  if (onlyLeavesTwoBelow(*this)) {
    for (const Graph& c : out) {
      if (const auto& p = c.data(); p && p.use_count() == 1) p->out.clear();
    }
    return;
  }
  freeDeepBelow(*this);
}

}  // namespace internal

namespace {
const Value kNone;
const ChildList kNoChildren;
}  // namespace

const Value& Graph::This() const { return p_ ? p_->value : kNone; }

namespace internal {
namespace {
thread_local uint64_t renameCount = 0;
}  // namespace
uint64_t renames() { return renameCount; }
void noteRename() { ++renameCount; }
}  // namespace internal

void Graph::SetThis(Value v) const {
  if (!p_) return;
  internal::noteRename();
  p_->value = std::move(v);
}

const ChildList& Graph::Out() const { return p_ ? p_->out : kNoChildren; }

std::string Graph::ThisType() const {
  if (!p_) return "";
  return std::string(KindName(p_->value.kind()));
}

bool Graph::Equals(const Graph& c) const {
  if (!p_ || !c.p_) return !p_ && !c.p_;
  using Data = internal::NodeData;
  if (p_ == c.p_) return true;
  if (!SameValue(p_->value, c.p_->value) || p_->out.size() != c.p_->out.size()) return false;
  // Depth first, one frame per level. A pair met again on its own path (both graphs hold
  // the same reference cycle) is taken as equal there; deeper than kMaxDepth no answer can
  // be given, and the graphs count as different.
  struct Frame {
    const Data* a;
    const Data* b;
    size_t i;
  };
  struct PairHash {
    size_t operator()(const std::pair<const Data*, const Data*>& k) const {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  std::vector<Frame> frames{{p_.get(), c.p_.get(), 0}};
  std::unordered_set<std::pair<const Data*, const Data*>, PairHash> onPath{
      {p_.get(), c.p_.get()}};
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.i == f.a->out.size()) {
      onPath.erase({f.a, f.b});
      frames.pop_back();
      continue;
    }
    const Data* a = f.a->out[f.i].p_.get();
    const Data* b = f.b->out[f.i].p_.get();
    ++f.i;
    if (a == b) continue;
    if (!SameValue(a->value, b->value) || a->out.size() != b->out.size()) return false;
    if (a->out.empty() || onPath.count({a, b})) continue;
    if (frames.size() >= static_cast<size_t>(kMaxDepth)) return false;
    onPath.insert({a, b});
    frames.push_back({a, b, 0});
  }
  return true;
}

Graph Graph::Add(Value v) const {
  if (!p_ || v.isNone()) return {};
  if (auto r = v.get<NodeRef>(); r && r->p) {
    Graph g(r->p);
    p_->out.push_back(g);
    return g;
  }
  Graph g = New(std::move(v));
  p_->out.push_back(g);
  return g;
}

Graph Graph::AddNodes(const Graph& g2) const {
  if (!p_ || !g2.p_) return {};
  if (g2.p_ == p_) {
    auto copy = p_->out;
    p_->out.insert(p_->out.end(), copy.begin(), copy.end());
  } else {
    p_->out.insert(p_->out.end(), g2.p_->out.begin(), g2.p_->out.end());
  }
  return *this;
}

void Graph::Copy(const Graph& c) const {
  if (!p_ || !c.p_) return;
  // Depth-first in the order of the recursive definition: a child's subtree is copied
  // before its next sibling, which matters when copies meet in a referenced node.
  struct Frame {
    Graph dest;
    ChildList src;  // snapshot: the destination may be one of the sources
    size_t i = 0;
  };
  std::vector<Frame> stack;
  internal::OnPath path;  // one entry per frame: a node below itself is copied once a path
  path.enter(c.p_.get());
  stack.push_back({*this, c.p_->out});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.src.size()) {
      stack.pop_back();
      path.leave();
      continue;
    }
    const Graph n = f.src[f.i++];
    Graph added = f.dest.Add(n.This());
    if (added && !n.Out().empty() && stack.size() < static_cast<size_t>(kMaxDepth) &&
        path.enter(n.p_.get()))
      stack.push_back({added, n.Out()});
  }
}

Graph Graph::Clone() const {
  if (!p_) return {};
  Graph root = New(p_->value);
  struct Frame {
    internal::NodeData* dest;
    const internal::NodeData* src;
    size_t i;
  };
  std::vector<Frame> frames{{root.p_.get(), p_.get(), 0}};
  internal::OnPath path;  // one entry per frame
  path.enter(p_.get());
  root.p_->out.reserve(p_->out.size());
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.i == f.src->out.size()) {
      frames.pop_back();
      path.leave();
      continue;
    }
    const Graph& child = f.src->out[f.i++];
    Graph copy = New(child.p_->value);
    f.dest->out.push_back(copy);
    if (child.p_->out.empty()) continue;
    // A copy cut short would silently differ from its original.
    if (frames.size() >= static_cast<size_t>(kMaxDepth) || !path.enter(child.p_.get()))
      return {};
    copy.p_->out.reserve(child.p_->out.size());
    frames.push_back({copy.p_.get(), child.p_.get(), 0});
  }
  return root;
}

namespace {

// Name comparison without building the name when the value is text.
bool nameEquals(const Graph& g, std::string_view name) {
  const Value& v = g.This();
  if (v.isTextual()) return v.textView() == name;
  return StringIs(v, name);
}

}  // namespace

Graph Graph::Node(std::string_view name) const {
  if (!p_) return {};
  for (const Graph& c : p_->out)
    if (nameEquals(c, name)) return c;
  return {};
}

Graph Graph::NodeOrNew(std::string_view name) const {
  if (!p_) return {};
  if (Graph n = Node(name)) return n;
  Graph n = New(Value(name));
  p_->out.push_back(n);
  return n;
}

Graph Graph::NodeSet(std::string_view name, Value v) const {
  Graph n = NodeOrNew(name);
  if (!n) return {};
  n.Clear();
  return n.Add(std::move(v));
}

Graph Graph::Create(std::string_view name) const {
  if (!p_) return {};
  if (Graph n = Node(name)) {
    n.Clear();
    return n;
  }
  Graph n = New(Value(name));
  p_->out.push_back(n);
  return n;
}

Graph Graph::GetAt(int64_t i) const {
  if (!p_ || i < 0 || i >= static_cast<int64_t>(p_->out.size())) return {};
  return p_->out[static_cast<size_t>(i)];
}

void Graph::Delete(const Value& v) const {
  if (!p_) return;
  auto& out = p_->out;
  out.erase(std::remove_if(out.begin(), out.end(), [&](const Graph& c) { return SameValue(c.This(), v); }),
            out.end());
}

void Graph::Clear() const {
  if (p_) p_->out.clear();
}

void Graph::DeleteAt(int64_t i) const {
  if (!p_ || i < 0 || i >= static_cast<int64_t>(p_->out.size())) return;
  p_->out.erase(p_->out.begin() + i);
}

void Graph::Substitute(std::string_view name, const Value& v) const {
  if (!p_) return;
  // Each node once: shared nodes and reference cycles are not walked again.
  std::unordered_set<const internal::NodeData*> seen{p_.get()};
  std::vector<std::pair<const internal::NodeData*, int>> stack{{p_.get(), 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth >= kMaxDepth) continue;
    for (const Graph& c : n->out) {
      if (nameEquals(c, name)) {
        internal::noteRename();
        c.p_->value = v;
      }
      if (!c.p_->out.empty() && seen.insert(c.p_.get()).second)
        stack.emplace_back(c.p_.get(), depth + 1);
    }
  }
}

namespace {

void mergeInto(const Graph& dst, const Graph& src, int depth) {
  if (depth >= kMaxDepth) return;
  // A snapshot: src may share nodes with dst.
  ChildList children = src.Out();
  for (const Graph& s : children) {
    std::string key = s.String();
    if (Graph t = dst.Node(key)) {
      t.Clear();
      mergeInto(t, s, depth + 1);
    } else {
      dst.MutableOut().push_back(s);
    }
  }
}

}  // namespace

void Graph::Merge(const Graph& src) const {
  if (!p_ || !src.p_) return;
  mergeInto(*this, src, 0);
}

Result<Graph> Graph::Find(std::string_view re) const {
  RE2 pattern(re, RE2::Quiet);
  if (!pattern.ok()) return Error{pattern.error()};
  Graph result = New(Value("_"));
  if (!p_) return result;
  for (const Graph& c : p_->out) {
    const Value& v = c.This();
    bool match = v.isTextual() ? RE2::PartialMatch(v.textView(), pattern)
                               : RE2::PartialMatch(_string(v), pattern);
    if (match) result.p_->out.push_back(c);
  }
  return result;
}

Graph Graph::addEqualNodes(const Graph& g2, std::string_view name, bool recursive) const {
  // Children are visited in order, each subtree before the next sibling.
  struct Frame {
    const internal::NodeData* n;
    size_t i;
    int depth;
  };
  std::vector<Frame> frames;
  internal::OnPath path;  // one entry per frame: a reference cycle is followed once a path
  if (g2.p_) {
    frames.push_back({g2.p_.get(), 0, 0});
    path.enter(g2.p_.get());
  }
  std::vector<Graph> appended;
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.i == f.n->out.size()) {
      frames.pop_back();
      path.leave();
      continue;
    }
    const Graph& c = f.n->out[f.i++];
    int depth = f.depth;
    if (p_ && nameEquals(c, name)) {
      for (const Graph& gc : c.p_->out) appended.push_back(gc);
    }
    if (recursive && depth + 1 < kMaxDepth && !c.p_->out.empty() && path.enter(c.p_.get()))
      frames.push_back({c.p_.get(), 0, depth + 1});
  }
  if (p_) p_->out.insert(p_->out.end(), appended.begin(), appended.end());
  return *this;
}

}  // namespace qarn
