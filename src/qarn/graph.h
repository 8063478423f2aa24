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

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/value.h"

namespace qarn {

inline constexpr int kMaxDepth = 10000;
// How far past the end of a child list Set may grow it.
inline constexpr int64_t kMaxIndexGrowth = 100000;

class Graph;

namespace internal {
struct NodeData {
  Value value;
  std::vector<Graph> out;

  // Defined below Graph: the child list's constructors need a complete Graph.
  NodeData();
  explicit NodeData(Value&& v);
  explicit NodeData(const Value& v);
  // A text value built in place.
  NodeData(std::in_place_t, std::string_view text);
  ~NodeData();  // frees deep subtrees without recursion
};
}  // namespace internal

class Graph {
 public:
  Graph() = default;
  explicit Graph(std::shared_ptr<internal::NodeData> p) : p_(std::move(p)) {}
  explicit Graph(const NodeRef& r) : p_(r.p) {}

  // A new node without children.
  static Graph New() { return Graph(std::make_shared<internal::NodeData>()); }
  static Graph New(Value v) { return Graph(std::make_shared<internal::NodeData>(std::move(v))); }

  bool isNull() const { return p_ == nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Identity: both handles designate the same node (or both are null).
  bool same(const Graph& o) const { return p_ == o.p_; }
  // The node as a value (a node reference).
  operator Value() const { return Value(NodeRef{p_}); }  // NOLINT
  NodeRef ref() const { return NodeRef{p_}; }
  const std::shared_ptr<internal::NodeData>& data() const { return p_; }

  // ---- node (value and children)
  const Value& This() const;
  void SetThis(Value v) const;
  const std::vector<Graph>& Out() const;
  // The child list itself; the node must not be null.
  std::vector<Graph>& MutableOut() const { return p_->out; }

  // ---- structure
  int64_t Len() const { return p_ ? static_cast<int64_t>(p_->out.size()) : -1; }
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
  std::shared_ptr<internal::NodeData> p_;
};

inline internal::NodeData::NodeData() = default;
inline internal::NodeData::NodeData(Value&& v) : value(std::move(v)) {}
inline internal::NodeData::NodeData(const Value& v) : value(v) {}
inline internal::NodeData::NodeData(std::in_place_t, std::string_view text) : value(text) {}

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
// Whether the text _string gives is markup: a Markup value, or a node whose first value is.
bool IsMarkup(const Value& v);

}  // namespace qarn
