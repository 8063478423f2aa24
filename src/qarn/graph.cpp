#include "qarn/graph.h"

#include <re2/re2.h>

namespace qarn {

namespace internal {

NodeData::~NodeData() {
  if (out.empty() && !value.isNode()) return;
  // Take over every subtree this node owns alone, so that freeing a deep chain is a loop.
  std::vector<Graph> pending = std::move(out);
  if (auto r = value.get<NodeRef>(); r && r->p) pending.emplace_back(r->p);
  while (!pending.empty()) {
    Graph g = std::move(pending.back());
    pending.pop_back();
    const auto& p = g.data();
    if (p && p.use_count() == 1) {
      for (auto& c : p->out) pending.push_back(std::move(c));
      p->out.clear();
      if (auto r = p->value.get<NodeRef>(); r && r->p) {
        pending.emplace_back(r->p);
        p->value = Value();
      }
    }
  }
}

}  // namespace internal

namespace {
const Value kNone;
const std::vector<Graph> kNoChildren;
}  // namespace

const Value& Graph::This() const { return p_ ? p_->value : kNone; }

void Graph::SetThis(Value v) const {
  if (p_) p_->value = std::move(v);
}

const std::vector<Graph>& Graph::Out() const { return p_ ? p_->out : kNoChildren; }

std::string Graph::ThisType() const {
  if (!p_) return "";
  return std::string(KindName(p_->value.kind()));
}

bool Graph::Equals(const Graph& c) const {
  if (!p_ || !c.p_) return !p_ && !c.p_;
  std::vector<std::pair<const internal::NodeData*, const internal::NodeData*>> stack{
      {p_.get(), c.p_.get()}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a == b) continue;
    if (!SameValue(a->value, b->value) || a->out.size() != b->out.size()) return false;
    if (stack.size() > 1000000) return false;  // a cycle through shared children
    for (size_t i = 0; i < a->out.size(); ++i)
      stack.emplace_back(a->out[i].p_.get(), b->out[i].p_.get());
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
    std::vector<Graph> src;  // snapshot: the destination may be one of the sources
    size_t i = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({*this, c.p_->out});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.src.size()) {
      stack.pop_back();
      continue;
    }
    const Graph n = f.src[f.i++];
    Graph added = f.dest.Add(n.This());
    if (added && !n.Out().empty() && stack.size() < static_cast<size_t>(kMaxDepth))
      stack.push_back({added, n.Out()});
  }
}

Graph Graph::Clone() const {
  if (!p_) return {};
  Graph root = New(p_->value);
  std::vector<std::pair<Graph, const internal::NodeData*>> stack{{root, p_.get()}};
  while (!stack.empty()) {
    auto [dest, src] = stack.back();
    stack.pop_back();
    auto& out = dest.p_->out;
    out.reserve(src->out.size());
    for (const Graph& child : src->out) {
      Graph copy = New(child.p_->value);
      out.push_back(copy);
      if (!child.p_->out.empty() && stack.size() < static_cast<size_t>(kMaxDepth) * 64)
        stack.emplace_back(copy, child.p_.get());
    }
  }
  return root;
}

namespace {

// Name comparison without building the name when the value is text.
bool nameEquals(const Graph& g, std::string_view name) {
  const Value& v = g.This();
  if (v.isTextual()) return v.textView() == name;
  return _string(v) == name;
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
  std::erase_if(out, [&](const Graph& c) { return SameValue(c.This(), v); });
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
  std::vector<std::pair<const internal::NodeData*, int>> stack{{p_.get(), 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    if (depth >= kMaxDepth) continue;
    for (const Graph& c : n->out) {
      if (nameEquals(c, name)) c.p_->value = v;
      if (!c.p_->out.empty()) stack.emplace_back(c.p_.get(), depth + 1);
    }
  }
}

namespace {

void mergeInto(const Graph& dst, const Graph& src, int depth) {
  if (depth >= kMaxDepth) return;
  // A snapshot: src may share nodes with dst.
  std::vector<Graph> children = src.Out();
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
  if (g2.p_) frames.push_back({g2.p_.get(), 0, 0});
  std::vector<Graph> appended;
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.i == f.n->out.size()) {
      frames.pop_back();
      continue;
    }
    const Graph& c = f.n->out[f.i++];
    int depth = f.depth;
    if (p_ && nameEquals(c, name)) {
      for (const Graph& gc : c.p_->out) appended.push_back(gc);
    }
    if (recursive && depth + 1 < kMaxDepth && !c.p_->out.empty())
      frames.push_back({c.p_.get(), 0, depth + 1});
  }
  if (p_) p_->out.insert(p_->out.end(), appended.begin(), appended.end());
  return *this;
}

}  // namespace qarn
