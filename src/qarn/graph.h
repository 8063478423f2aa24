// Graph: the ordered tree node every part of the system exchanges.
//
// A Graph is a null-safe handle over a shared node: a value (`This`) and an ordered list of
// child nodes (`Out`). `Graph{}` is the null node; every operation accepts it and answers
// with the default or does nothing. Handles are cheap to copy and share the node, so the
// same node may be the child of several parents. `const` applies to the handle, not to the
// node: a const handle may still change the node it designates.
//
// Thread safety: a node carries no lock. A graph reached by several threads must be only
// read, or guarded by its owner (a session's context under the session's request lock).
//
// Deep graphs: nesting from any input is capped at kMaxDepth by the readers, destruction is
// iterative, and the deep walks here are iterative or stop at kMaxDepth.
//
// Hostile shapes: operator chains are evaluated in a loop (no depth limit of their own);
// conversions follow node references at most `kMaxDepth` steps; writers and copies do not enter a
// node already on their path (`internal::OnPath`); an assignment that would put a node below itself
// stores nothing; `Clone` gives the null node and `Equals` false past `kMaxDepth` (never a partial
// copy); `CheckedBinary` refuses what the binary form cannot hold, and the record log and `qarnrf`
// write only checked records; `$for` iterates the children its list had at the start; `int`
// parameters refuse values outside 32 bits ("arguments do not match"); document `Part` paths follow
// `Get`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qarn/value.h"

namespace qarn {

inline constexpr int kMaxDepth = 10000;
// How far past the end of a child list Set may grow it.
inline constexpr int64_t kMaxIndexGrowth = 100000;

class ChildList;
namespace internal {
struct NodeData;
class NodeArena;
// Gives back a child list's room carved from an arena block (qarn/internal/node_arena.h).
void releaseCarved(void* block) noexcept;
}  // namespace internal

class Graph {
 public:
  Graph() = default;
  explicit Graph(internal::NodePtr p) : p_(std::move(p)) {}
  explicit Graph(const NodeRef& r) : p_(r.p) {}

  // A new node without children.
  static Graph New();
  static Graph New(Value v);

  bool isNull() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Identity: both handles designate the same node (or both are null).
  bool same(const Graph& o) const { return p_ == o.p_; }
  // The node as a value (a node reference).
  operator Value() const { return Value(NodeRef{p_}); }  // NOLINT
  NodeRef ref() const { return NodeRef{p_}; }
  const internal::NodePtr& data() const { return p_; }

  // ---- node (value and children)
  const Value& This() const;
  void SetThis(Value v) const;
  const ChildList& Out() const;
  // The child list itself; the node must not be null.
  ChildList& MutableOut() const;

  // ---- structure
  int64_t Len() const;
  std::string ThisType() const;
  // Same values in the same shape; false for graphs nested deeper than kMaxDepth (no
  // answer can be given). Reference cycles end.
  bool Equals(const Graph& c) const;
  Graph Add(Value v) const;
  Graph AddNodes(const Graph& g2) const;
  // Appends copies of c's children, down to kMaxDepth; a node below itself (a reference
  // cycle) is copied once a path, without its children again.
  void Copy(const Graph& c) const;
  // A deep copy of the node (shared children are copied once per parent); the null node
  // when the graph nests deeper than kMaxDepth or holds a reference cycle.
  Graph Clone() const;
  Graph Node(std::string_view name) const;
  Graph NodeOrNew(std::string_view name) const;
  Graph NodeSet(std::string_view name, Value v) const;
  Graph Create(std::string_view name) const;
  Graph GetAt(int64_t i) const;
  void Delete(const Value& v) const;
  void Clear() const;
  void DeleteAt(int64_t i) const;
  void Substitute(std::string_view name, const Value& v) const;
  void Merge(const Graph& src) const;
  Result<Graph> Find(std::string_view re) const;
  Graph addEqualNodes(const Graph& g2, std::string_view name, bool recursive) const;

  // ---- typed getters: the plain ones read the first child, the This ones the own value
  std::string String(std::string_view def = {}) const;
  std::string ThisString(std::string_view def = {}) const;
  std::vector<std::string> Strings() const;
  std::string StringCSV(std::string_view def = {}) const;
  std::string StringTxt(std::string_view def = {}) const;
  int64_t Int64(int64_t def = 0) const;
  double Float64(double def = std::numeric_limits<double>::quiet_NaN()) const;
  bool Bool(bool def = false) const;
  std::string Bytes() const;
  std::string ThisBytes() const;
  std::pair<int64_t, bool> ThisInt64() const;
  std::pair<double, bool> ThisFloat64() const;
  qarn::Value Number() const;
  qarn::Value ThisNumber() const;
  qarn::Value Scalar() const;
  qarn::Value ThisScalar() const;
  qarn::Value Interface() const;

  // ---- paths: dotted paths of the expression language (qarn/expression.h)
  // The node the path reaches (with index steps, selectors and calls), or null.
  Graph Get(std::string_view path) const;
  // Stores v at the path, creating missing nodes: the node reached loses its children and
  // gets v as its one new child (a node's children, shared, for a node reference); returns
  // the new leaf, the referenced node, or null. An index step [n] replaces that child by a
  // leaf holding v; an index more than kMaxIndexGrowth past the end is refused (null).
  Graph Set(std::string_view path, qarn::Value v) const;
  // The first child of the node at the path, converted directly; with an empty path the
  // plain getter of this node. Errors: "not found", "Get() design error: not subnodes",
  // "incompatible type", "not a number", "not a boolean".
  Result<std::string> GetString(std::string_view path) const;
  Result<std::string> GetBytes(std::string_view path) const;
  Result<int64_t> GetInt64(std::string_view path) const;
  Result<double> GetFloat64(std::string_view path) const;
  Result<bool> GetBool(std::string_view path) const;
  // Reorder the children by String (byte order) or Int64 of the node at `field` below each.
  void Sort(std::string_view field) const;
  void SortAsString(std::string_view field) const;
  void SortAsInt(std::string_view field) const;

  // ---- text form
  // Qarn text of the children (the node's own value is not written). Values Qarn text
  // cannot hold (control bytes other than TAB, LF, CR) are written as they are; a node
  // below itself (a reference cycle) is written once a path, without its children again.
  std::string Text() const;
  // The same, refusing values and shapes that would not read back exactly.
  Result<std::string> CheckedText() const;
  // Qarn text of the node itself and its subtree; value-less nodes shown as "_".
  std::string Show() const;

  // ---- binary form (qarn/binary.h)
  // The record of the children (the node's own value is not written); empty for null.
  // Values the form cannot hold (a 00 byte, a leading 01 byte) are written as they are.
  std::string Binary() const;
  // The same, refusing values and shapes that would not read back exactly: a 00 byte, a
  // leading 01 byte, nesting deeper than kMaxDepth, a reference cycle.
  Result<std::string> CheckedBinary() const;

  // ---- views
  std::string JSON() const;
  std::string Html(std::string_view path) const;
  // This node is the schema; true, or false and a message.
  std::pair<bool, std::string> Check(const Graph& data) const;

 private:
  internal::NodePtr p_;
};

// The children of a node: the operations of a vector of them, with room for one child in
// place, so that the most common inner node (a name over its one value) allocates no list.
// Elements keep their places while the list grows within its capacity; moving a whole list
// moves a child held in place. As with a vector, a range inserted or assigned must not be
// of the list itself.
class ChildList {
  // Ranges counted before they are copied: by the iterator's category, which a move
  // iterator takes from the iterator it wraps (its concept is only an input iterator's).
  template <class It>
  static constexpr bool multiPass =
      std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>;

 public:
  using value_type = Graph;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Graph&;
  using const_reference = const Graph&;
  using pointer = Graph*;
  using const_pointer = const Graph*;
  using iterator = Graph*;
  using const_iterator = const Graph*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  ChildList() noexcept {}  // NOLINT: the place stays raw while the list is empty
  ChildList(const ChildList& o) { append(o.begin(), o.end()); }
  ChildList(ChildList&& o) noexcept { take(o); }
  ChildList(std::initializer_list<Graph> l) { append(l.begin(), l.end()); }
  explicit ChildList(const std::vector<Graph>& v) { append(v.begin(), v.end()); }
  explicit ChildList(std::vector<Graph>&& v) {
    append(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.clear();
  }
  ~ChildList() { release(); }

  ChildList& operator=(const ChildList& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  // The old children go only after the new ones are taken: they may hold the list moved in.
  ChildList& operator=(ChildList&& o) noexcept {
    if (this != &o) {
      ChildList old(std::move(*this));
      take(o);
    }
    return *this;
  }
  ChildList& operator=(const std::vector<Graph>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
  ChildList& operator=(std::vector<Graph>&& v) {
    assign(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
    v.clear();
    return *this;
  }
  ChildList& operator=(std::initializer_list<Graph> l) {
    assign(l.begin(), l.end());
    return *this;
  }

  explicit operator std::vector<Graph>() const& { return std::vector<Graph>(begin(), end()); }
  explicit operator std::vector<Graph>() && {
    std::vector<Graph> v(std::make_move_iterator(begin()), std::make_move_iterator(end()));
    clear();
    return v;
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_ ? cap_ : 1; }

  Graph* data() noexcept { return cap_ ? room_ : reinterpret_cast<Graph*>(slot_); }
  const Graph* data() const noexcept {
    return cap_ ? room_ : reinterpret_cast<const Graph*>(slot_);
  }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  Graph& operator[](size_t i) noexcept { return data()[i]; }
  const Graph& operator[](size_t i) const noexcept { return data()[i]; }
  Graph& at(size_t i) {
    if (i >= size_) throw std::out_of_range("ChildList::at");
    return data()[i];
  }
  const Graph& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("ChildList::at");
    return data()[i];
  }
  Graph& front() noexcept { return data()[0]; }
  const Graph& front() const noexcept { return data()[0]; }
  Graph& back() noexcept { return data()[size_ - 1]; }
  const Graph& back() const noexcept { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity()) relocate(n);
  }
  void shrink_to_fit() {}
  void clear() noexcept {
    destroy(0);
  }

  void push_back(const Graph& g) {
    if (size_ < capacity()) {
      new (data() + size_) Graph(g);
      ++size_;
    } else {
      grown(Graph(g));
    }
  }
  void push_back(Graph&& g) {
    if (size_ < capacity()) {
      new (data() + size_) Graph(std::move(g));
      ++size_;
    } else {
      grown(std::move(g));
    }
  }
  template <class... A>
  Graph& emplace_back(A&&... a) {
    if (size_ < capacity()) {
      new (data() + size_) Graph(std::forward<A>(a)...);
      ++size_;
    } else {
      grown(Graph(std::forward<A>(a)...));
    }
    return back();
  }
  void pop_back() noexcept { destroy(size_ - 1); }

  void resize(size_t n) {
    if (n <= size_) {
      destroy(n);
      return;
    }
    reserve(n);
    while (size_ < n) {
      new (data() + size_) Graph();
      ++size_;
    }
  }
  void resize(size_t n, const Graph& g) {
    if (n <= size_) {
      destroy(n);
      return;
    }
    Graph copy(g);
    reserve(n);
    while (size_ < n) {
      new (data() + size_) Graph(copy);
      ++size_;
    }
  }

  iterator insert(const_iterator pos, Graph g) {
    const size_t i = static_cast<size_t>(pos - begin());
    push_back(std::move(g));
    std::rotate(begin() + i, end() - 1, end());
    return begin() + i;
  }
  template <class It>
    requires std::input_iterator<It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t i = static_cast<size_t>(pos - begin());
    const size_t before = size_;
    append(first, last);
    std::rotate(begin() + i, begin() + before, end());
    return begin() + i;
  }
  iterator insert(const_iterator pos, std::initializer_list<Graph> l) {
    return insert(pos, l.begin(), l.end());
  }
  template <class... A>
  iterator emplace(const_iterator pos, A&&... a) {
    return insert(pos, Graph(std::forward<A>(a)...));
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    Graph* f = begin() + (first - begin());
    Graph* l = begin() + (last - begin());
    if (f != l) destroy(static_cast<size_t>(std::move(l, end(), f) - begin()));
    return f;
  }

  // As a vector assigns: over the old children while they fit, else into new room, the old
  // children going only after the new ones are in.
  template <class It>
    requires std::input_iterator<It>
  void assign(It first, It last) {
    if constexpr (multiPass<It>) {
      const auto n = static_cast<size_t>(std::distance(first, last));
      if (n <= capacity()) {
        Graph* d = data();
        size_t i = 0;
        for (; i < n && i < size_; ++i, ++first) d[i] = *first;
        for (; i < n; ++i, ++first) {
          new (d + i) Graph(*first);
          ++size_;
        }
        destroy(n);
        return;
      }
      if (size_ == 0) {  // a list filled once, at its size
        relocate(n);
        construct(first, n);
        return;
      }
    }
    ChildList fresh;
    fresh.append(first, last);
    *this = std::move(fresh);
  }
  void assign(std::initializer_list<Graph> l) { assign(l.begin(), l.end()); }
  void assign(size_t n, const Graph& g) {
    ChildList fresh;
    fresh.resize(n, g);
    *this = std::move(fresh);
  }

  void swap(ChildList& o) noexcept {
    ChildList t(std::move(o));
    o.take(*this);
    take(t);
  }
  friend void swap(ChildList& a, ChildList& b) noexcept { a.swap(b); }

 private:
  template <class It>
  void append(It first, It last) {
    if constexpr (multiPass<It>) {
      // As a vector grows: to the size for an empty list, else by at least the size.
      const auto n = static_cast<size_t>(std::distance(first, last));
      if (size_ + n > capacity()) relocate(size_ + std::max<size_t>(size_, n));
      construct(first, n);
    } else {
      for (; first != last; ++first) emplace_back(*first);
    }
  }
  // Constructs n children from first on past the last one, in room already there.
  template <class It>
  void construct(It first, size_t n) {
    Graph* d = data() + size_;
    for (size_t i = 0; i < n; ++i, ++first) new (d + i) Graph(*first);
    size_ += static_cast<uint32_t>(n);
  }
  // Takes o's children into this empty list; o is empty after. A child in place moves by
  // its bytes: a Graph (a counted pointer) holds nothing that points into itself.
  void take(ChildList& o) noexcept {
    std::memcpy(static_cast<void*>(slot_), static_cast<const void*>(o.slot_), sizeof slot_);
    size_ = o.size_;
    cap_ = o.cap_;
    o.size_ = 0;
    o.cap_ = 0;
  }
  // Destroys the children from n on.
  void destroy(size_t n) noexcept {
    Graph* d = data();
    while (size_ > n) d[--size_].~Graph();
  }
  void release() noexcept {
    destroy(0);
    if (cap_) freeRoom();
    cap_ = 0;
  }
  void relocate(size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("ChildList: too many children");
    void* room = ::operator new(kRoomHead + n * sizeof(Graph));
    *static_cast<void**>(room) = nullptr;  // from the heap
    moveTo(reinterpret_cast<Graph*>(static_cast<char*>(room) + kRoomHead), n);
  }
  // The children go to room for n of them, whose head is written.
  void moveTo(Graph* to, size_t n) noexcept {
    if (size_ > 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(data()), size_ * sizeof(Graph));
    if (cap_) freeRoom();
    room_ = to;
    cap_ = static_cast<uint32_t>(n);
  }
  void freeRoom() noexcept {
    void** head = reinterpret_cast<void**>(reinterpret_cast<char*>(room_) - kRoomHead);
    if (*head) {
      internal::releaseCarved(*head);
    } else {
      ::operator delete(head, kRoomHead + cap_ * sizeof(Graph));
    }
  }
  // Appends g past the capacity (taken before the move: it may be one of the children).
  void grown(Graph g) {
    relocate(std::max<size_t>(2 * capacity(), size_ + 1));
    new (room_ + size_) Graph(std::move(g));
    ++size_;
  }

  friend class internal::NodeArena;

  // Room out of the list starts with a head: the arena block it was carved from, or null
  // for the heap.
  static constexpr size_t kRoomHead = sizeof(void*);
  union {  // NOLINT
    Graph* room_;
    alignas(Graph) unsigned char slot_[sizeof(Graph)];
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // 0: the one place in slot_; else room_ holds cap_ places
};

namespace internal {
struct NodeData : NodeHead {
  Value value;
  ChildList out;

  NodeData() = default;
  explicit NodeData(Value&& v) : value(std::move(v)) {}
  explicit NodeData(const Value& v) : value(v) {}
  // A text value built in place.
  NodeData(std::in_place_t, std::string_view text) : value(text) {}
  // A leaf, most nodes of a freed graph, goes without the call.
  ~NodeData() {
    if (!out.empty() || value.isNode()) freeBelow();
  }

 private:
  void freeBelow() noexcept;  // frees deep subtrees without recursion
};
}  // namespace internal

inline internal::NodeData* internal::NodePtr::get() const noexcept { return static_cast<NodeData*>(n_); }
inline internal::NodeData* internal::NodePtr::operator->() const noexcept { return get(); }
inline internal::NodeData& internal::NodePtr::operator*() const noexcept { return *get(); }

inline Graph Graph::New() { return Graph(internal::NodePtr::adopt(new internal::NodeData())); }
inline Graph Graph::New(Value v) {
  return Graph(internal::NodePtr::adopt(new internal::NodeData(std::move(v))));
}
inline ChildList& Graph::MutableOut() const { return p_->out; }
inline int64_t Graph::Len() const { return p_ ? static_cast<int64_t>(p_->out.size()) : -1; }
static_assert(sizeof(internal::NodeData) == 64, "a node stays within a cache line's bytes");

// ---- value conversions
// Text of a value; a node reference gives String of the referenced node.
std::string _string(const Value& v);
// Bytes of a value; a node reference gives the text of the referenced node's own value.
std::string _bytes(const Value& v);
// Text of a value for output; a node reference gives the Qarn text of the node.
std::string _text(const Value& v);
std::pair<int64_t, bool> _int64f(const Value& v);
std::pair<double, bool> _float64f(const Value& v);
std::pair<bool, bool> _boolf(const Value& v);
// A 64-bit integer or float value, or none.
Value number(const Value& v);
bool isInteger(std::string_view s);
bool isNumber(std::string_view s);

// Appends the text of a value (as _string gives it) to out.
void AppendString(const Value& v, std::string& out);
// Whether _string(v) is `text`, without building the text of a function or an object: a
// context's names are compared with each page object and function it holds.
bool StringIs(const Value& v, std::string_view text);
// Whether the text _string gives is markup: a Markup value, or a node whose first value is.
bool IsMarkup(const Value& v);

}  // namespace qarn
