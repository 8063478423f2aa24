// Path access of Graph: Get, Set, the path getters and sorting by a field path.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "qarn/eval.h"
#include "qarn/expression.h"
#include "qarn/internal/markers.h"
#include "qarn/path_writer.h"

namespace qarn {

namespace {

// One step of Set: a name, or an index step (the "!i" element).
struct Step {
  std::string_view name;
  Graph index;
};

// Plain dotted names ("a.b.c" of ASCII letters, digits and "_") need no compiled form.
bool splitSimple(std::string_view path, std::vector<std::string_view>* names) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '.') {
      if (i == start) return false;
      names->push_back(path.substr(start, i - start));
      start = i + 1;
      continue;
    }
    char c = path[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_'))
      return false;
  }
  return true;
}

// The nodes a walk has met: open addressing over their addresses, a power of two in size.
// A node set of the standard library allocates an entry per node, which was most of the
// time of a walk over a dashboard's shared records.
class SeenNodes {
 public:
  // False when the node was met before.
  bool insert(const internal::NodeData* n) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    size_t i = slotOf(n);
    for (; slots_[i]; i = (i + 1) & (slots_.size() - 1))
      if (slots_[i] == n) return false;
    slots_[i] = n;
    ++count_;
    return true;
  }

 private:
  // The high bits of the address times the golden ratio: the low bits of node addresses
  // are alike.
  size_t slotOf(const internal::NodeData* n) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(n) * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void grow() {
    std::vector<const internal::NodeData*> old(slots_.empty() ? 64 : 2 * slots_.size());
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (const internal::NodeData* n : old) {
      if (!n) continue;
      size_t i = slotOf(n);
      while (slots_[i]) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = n;
    }
  }

  std::vector<const internal::NodeData*> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;
};

// True when `target` is one of the start nodes or lies below one, through children or
// node references. Only nodes with more than one owner are remembered: a node held once
// is met once, through its one holder, and a checklist of 10,000 items assigned to a page
// variable is a million such nodes (a set of them took half a second).
bool reaches(std::vector<const internal::NodeData*> starts, const Graph& target) {
  struct Pending {
    const internal::NodeData* node;
    bool shared;
  };
  std::vector<Pending> pending;
  pending.reserve(starts.size());
  for (const internal::NodeData* n : starts) pending.push_back({n, true});
  SeenNodes seen;
  auto add = [&](const internal::NodePtr& p) {
    pending.push_back({p.get(), p.use_count() > 1});
  };
  while (!pending.empty()) {
    const Pending n = pending.back();
    pending.pop_back();
    if (!n.node || (n.shared && !seen.insert(n.node))) continue;
    if (n.node == target.data().get()) return true;
    if (auto r = n.node->value.get<NodeRef>()) add(r->p);
    for (const Graph& c : n.node->out) add(c.data());
  }
  return false;
}

// The children of `node` become v: a referenced node's children (shared) or one new leaf.
Graph store(const Graph& node, Value v) {
  if (auto r = v.get<NodeRef>(); r && r->p) {
    Graph g(*r);
    ChildList children = g.Out();  // a copy: g may be node itself
    node.MutableOut() = std::move(children);
    return g;
  }
  node.Clear();
  if (v.isNone()) return {};
  Graph leaf = Graph::New(std::move(v));
  node.MutableOut().push_back(leaf);
  return leaf;
}

// The child at the index step becomes a leaf holding v; *old is the child it replaced (null
// for a new position).
Graph storeAt(const Graph& node, const Graph& indexStep, Value v, size_t* at, Graph* old) {
  int64_t i = indexStep.Int64(0);
  auto& out = node.MutableOut();
  auto size = static_cast<int64_t>(out.size());
  // A far index (a form field x[100000000000]) must not allocate the gap.
  if (i < 0 || i - size > kMaxIndexGrowth) return {};
  // The gap holds value-less nodes, never null entries.
  while (static_cast<int64_t>(out.size()) <= i) out.push_back(Graph::New());
  Graph leaf = Graph::New(std::move(v));
  *at = static_cast<size_t>(i);
  if (i < size) *old = out[*at];
  out[*at] = leaf;
  return leaf;
}

// True when storing a reference to g at the steps from `from` on, below `cur`, would put
// `cur` below itself.
bool makesCycle(const Graph& cur, const Graph& g, const std::vector<Step>& steps, size_t from) {
  bool index = false;
  for (size_t k = from; k < steps.size() && !index; ++k) index = static_cast<bool>(steps[k].index);
  // A leaf holding the reference, or the referenced node's children shared.
  if (index) return reaches({g.data().get()}, cur);
  bool created = from < steps.size();
  if (g.same(cur)) return created;  // x = x keeps its children; x.y = x would hold x
  std::vector<const internal::NodeData*> below;
  below.reserve(g.Out().size());
  for (const Graph& c : g.Out()) below.push_back(c.data().get());
  return reaches(std::move(below), cur);
}

// Children found by walking the child list; changes need no notice.
struct WalkedChildren {
  Graph find(const Graph& g, std::string_view name) { return g.Node(name); }
  void replaced(const Graph&) {}
  void replacedAt(const Graph&, size_t, const Graph&) {}
};

template <class Children>
Graph setSteps(Graph cur, const std::vector<Step>& steps, Value v, Children& children) {
  if (cur.isNull()) return {};
  size_t i = 0;
  for (; i < steps.size(); ++i) {
    if (steps[i].index) break;
    Graph child = children.find(cur, steps[i].name);
    if (child.isNull()) break;
    cur = std::move(child);
  }
  // A node is never put below itself: such a reference cycle would never be freed, and
  // walks over it end only by their caps.
  if (auto r = v.get<NodeRef>(); r && r->p && makesCycle(cur, Graph(*r), steps, i)) return {};
  for (; i < steps.size(); ++i) {
    if (steps[i].index) {
      size_t at = 0;
      Graph old;
      Graph leaf = storeAt(cur, steps[i].index, std::move(v), &at, &old);
      if (old) children.replacedAt(cur, at, old);
      return leaf;
    }
    cur = cur.Add(Value(steps[i].name));
  }
  Graph leaf = store(cur, std::move(v));
  children.replaced(cur);
  return leaf;
}

Graph setSteps(Graph cur, const std::vector<Step>& steps, Value v) {
  WalkedChildren walked;
  return setSteps(std::move(cur), steps, std::move(v), walked);
}

// Get's walk for plain names; false when a missing name would be a call, which only the
// full walk makes.
template <class Children>
bool getSimple(Graph cur, const std::vector<std::string_view>& names, Graph* out, Children& children) {
  for (std::string_view name : names) {
    Graph child = children.find(cur, name);
    if (child.isNull()) {
      if (!cur.Out().empty()) {
        Kind k = cur.Out().front().This().kind();
        if (k == Kind::Callable || k == Kind::Object || k == Kind::Node) return false;
      }
      *out = Graph();
      return true;
    }
    cur = std::move(child);
  }
  *out = cur;
  return true;
}

Graph getCompiled(const Graph& from, const Graph& path) {
  Result<Graph> r = getPath(from, path, {});
  return r.ok() ? r.value : Graph();
}

}  // namespace

namespace {

// The steps of a compiled path; names may point into holders.
std::vector<Step> stepsOf(const Graph& path, std::vector<std::string>& holders) {
  std::vector<Step> steps;
  holders.reserve(path.Out().size());
  for (const Graph& e : path.Out()) {
    if (internal::markerOf(e) == internal::Marker::Index) {
      steps.push_back({{}, e});
    } else {
      // Any other element kind counts as a name: its own text.
      holders.emplace_back();
      steps.push_back({internal::textOf(e.This(), holders.back()), Graph()});
    }
  }
  return steps;
}

}  // namespace

Graph setPath(const Graph& root, const Graph& path, Value v) {
  std::vector<std::string> holders;
  return setSteps(root, stepsOf(path, holders), std::move(v));
}

Graph Graph::Get(std::string_view path) const {
  if (!p_ || path.empty()) return {};
  std::vector<std::string_view> names;
  if (splitSimple(path, &names)) {
    Graph found;
    WalkedChildren walked;
    if (getSimple(*this, names, &found, walked)) return found;
  }
  return getCompiled(*this, NewPath(path));
}

Graph Graph::Set(std::string_view path, qarn::Value v) const {
  if (!p_) return {};
  std::vector<std::string_view> names;
  if (path.empty() || splitSimple(path, &names)) {
    std::vector<Step> steps;
    steps.reserve(names.size());
    for (std::string_view n : names) steps.push_back({n, Graph()});
    return setSteps(*this, steps, std::move(v));
  }
  return setPath(*this, NewPath(path), std::move(v));
}

namespace {

// The first value at the path, or the error of the path getters.
Result<Value> firstAt(const Graph& g, std::string_view path) {
  Graph n = g.Get(path);
  if (n.isNull()) return Error{std::string(kErrNotFound)};
  if (n.Out().empty()) return Error{"Get() design error: not subnodes"};
  return n.Out().front().This();
}

}  // namespace

Result<std::string> Graph::GetString(std::string_view path) const {
  if (path.empty()) return String();
  auto v = firstAt(*this, path);
  if (!v.ok()) return *v.error;
  return _string(v.value);
}

Result<std::string> Graph::GetBytes(std::string_view path) const {
  if (path.empty()) return Bytes();
  auto v = firstAt(*this, path);
  if (!v.ok()) return *v.error;
  return _bytes(v.value);
}

Result<int64_t> Graph::GetInt64(std::string_view path) const {
  if (path.empty()) return Int64();
  auto v = firstAt(*this, path);
  if (!v.ok()) return *v.error;
  auto [x, ok] = _int64f(v.value);
  if (!ok) return Error{"incompatible type"};
  return x;
}

Result<double> Graph::GetFloat64(std::string_view path) const {
  if (path.empty()) return Float64();
  auto v = firstAt(*this, path);
  if (!v.ok()) return *v.error;
  auto [x, ok] = _float64f(v.value);
  if (!ok) return Error{"not a number"};
  return x;
}

Result<bool> Graph::GetBool(std::string_view path) const {
  if (path.empty()) return Bool();
  auto v = firstAt(*this, path);
  if (!v.ok()) return *v.error;
  auto [x, ok] = _boolf(v.value);
  if (!ok) return Error{"not a boolean"};
  return x;
}

namespace {

template <class Key, class KeyOf>
void sortBy(const Graph& g, std::string_view field, KeyOf keyOf) {
  if (g.isNull()) return;
  Graph path = NewPath(field);
  auto& out = g.MutableOut();
  std::vector<std::pair<Key, Graph>> keyed;
  keyed.reserve(out.size());
  for (const Graph& c : out) keyed.emplace_back(keyOf(getCompiled(c, path)), c);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::move(keyed[i].second);
}

}  // namespace

void Graph::Sort(std::string_view field) const { SortAsString(field); }

void Graph::SortAsString(std::string_view field) const {
  sortBy<std::string>(*this, field, [](const Graph& n) { return n.String(); });
}

void Graph::SortAsInt(std::string_view field) const {
  sortBy<int64_t>(*this, field, [](const Graph& n) { return n.Int64(0); });
}

// ---- PathWriter

namespace {

// The name Graph::Node compares a child by.
std::string nameOf(const Graph& g) {
  const Value& v = g.This();
  return v.isTextual() ? std::string(v.textView()) : _string(v);
}

// Narrow nodes are walked: an index would cost more than it saves.
constexpr size_t kIndexFrom = 16;

}  // namespace

struct PathWriter::Impl {
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The positions of a wide node's children by name, ascending; appended children are taken
  // up on the next look-up.
  struct Index {
    Graph node;  // keeps the node, and so its address, alive
    size_t seen = 0;
    std::unordered_map<std::string, std::vector<size_t>, NameHash, std::equal_to<>> at;
  };

  Index* indexOf(const Graph& g) {
    const auto& out = g.Out();
    auto it = indexes.find(g.data().get());
    if (it == indexes.end()) {
      if (out.size() < kIndexFrom) return nullptr;
      it = indexes.emplace(g.data().get(), Index{g, 0, {}}).first;
    }
    Index& x = it->second;
    for (; x.seen < out.size(); ++x.seen) x.at[nameOf(out[x.seen])].push_back(x.seen);
    return &x;
  }

  // The children interface of setSteps.
  Graph find(const Graph& g, std::string_view name) {
    Index* x = indexOf(g);
    if (!x) return g.Node(name);
    auto it = x->at.find(name);
    return it == x->at.end() || it->second.empty() ? Graph() : g.Out()[it->second.front()];
  }
  void replaced(const Graph& g) { indexes.erase(g.data().get()); }
  void replacedAt(const Graph& g, size_t i, const Graph& old) {
    auto it = indexes.find(g.data().get());
    if (it == indexes.end() || i >= it->second.seen) return;
    auto& at = it->second.at;
    std::vector<size_t>& before = at[nameOf(old)];
    auto pos = std::lower_bound(before.begin(), before.end(), i);
    if (pos != before.end() && *pos == i) before.erase(pos);
    std::vector<size_t>& now = at[nameOf(g.Out()[i])];
    now.insert(std::lower_bound(now.begin(), now.end(), i), i);
  }

  Graph root;
  std::unordered_map<const internal::NodeData*, Index> indexes;
};

PathWriter::PathWriter(Graph root) : impl_(std::make_unique<Impl>()) { impl_->root = std::move(root); }
PathWriter::~PathWriter() = default;

Graph PathWriter::Set(std::string_view path, Value v) {
  const Graph& root = impl_->root;
  if (!root) return {};
  std::vector<std::string_view> names;
  std::vector<Step> steps;
  std::vector<std::string> holders;
  Graph compiled;  // the steps' names lie in it
  if (path.empty() || splitSimple(path, &names)) {
    steps.reserve(names.size());
    for (std::string_view n : names) steps.push_back({n, Graph()});
  } else {
    compiled = NewPath(path);
    steps = stepsOf(compiled, holders);
  }
  return setSteps(root, steps, std::move(v), *impl_);
}

Graph PathWriter::Get(std::string_view path) {
  const Graph& root = impl_->root;
  if (!root || path.empty()) return {};
  std::vector<std::string_view> names;
  if (splitSimple(path, &names)) {
    Graph found;
    if (getSimple(root, names, &found, *impl_)) return found;
  }
  return root.Get(path);
}

}  // namespace qarn
