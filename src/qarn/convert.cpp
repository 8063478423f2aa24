// Value conversions and the typed getters of Graph.
#include <cmath>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace qarn {

namespace {

// Joins the items with single spaces inside brackets and appends to out without clearing it:
// {"a","b"} gives "[a b]", and an empty list gives "[]".
void appendList(const std::vector<std::string>& items, std::string& out) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
}

// Default text form of the kinds that are not text, bytes or node references.
void appendDefault(const Value& v, std::string& out) {
  // Every case returns. None, Node and Floats append nothing. Uint64 is read through its own type,
  // while the other integer kinds go through integer().
  switch (v.kind()) {
    case Kind::None: return;
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Markup: out += v.textView(); return;
    case Kind::Uint64: out += std::to_string(*v.get<uint64_t>()); return;
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Int:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32: out += std::to_string(v.integer()); return;
    case Kind::Float32: out += FormatFloat32(*v.get<float>()); return;
    case Kind::Float64: out += FormatFloat(*v.get<double>()); return;
    case Kind::Bool: out += *v.get<bool>() ? "true" : "false"; return;
    case Kind::Node: return;  // handled by the callers
    case Kind::Callable: {
      const auto& c = *v.get<CallablePtr>();
      out += "func ";
      out += c ? c->name() : "<nil>";
      return;
    }
    case Kind::Object: {
      const auto& o = *v.get<ObjectPtr>();
      out += "&";
      out += o ? o->typeName() : "<nil>";
      return;
    }
    case Kind::Error: out += v.get<Error>()->text; return;
    case Kind::Strings: appendList(v.get<qarn::Strings>()->items, out); return;
    case Kind::Table: {
      out.push_back('[');
      const auto& rows = v.get<Table>()->rows;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i) out.push_back(' ');
        appendList(rows[i], out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Floats: return;  // no value has it
  }
}

// First child's value, or null when there is none.
const Value* firstValue(const Graph& g) {
  // The node's "string" is the value of its first child, not its own value.
  const auto& out = g.Out();
  return out.empty() ? nullptr : &out.front().This();
}

}  // namespace

// Node references may form a cycle (a node whose first child refers back to it): the
// conversions follow a chain of references kMaxDepth steps at most and then give nothing.
void AppendString(const Value& v, std::string& out) {
  // Each reference step moves to the value of the first child of the node it designates. A null
  // reference, a node without children, or reaching kMaxDepth appends nothing at all. For example,
  // a reference to a node whose first child holds "x" appends "x".
  const Value* cur = &v;
  for (int steps = 0; const NodeRef* r = cur->get<NodeRef>(); ++steps) {
    if (!r->p || r->p->out.empty() || steps == kMaxDepth) return;
    cur = &r->p->out.front().This();
  }
  appendDefault(*cur, out);
}

// Follows the same chain as AppendString, so it gives false exactly where AppendString would
// append nothing.
bool IsMarkup(const Value& v) {
  const Value* cur = &v;
  for (int steps = 0; const NodeRef* r = cur->get<NodeRef>(); ++steps) {
    if (!r->p || r->p->out.empty() || steps == kMaxDepth) return false;
    cur = &r->p->out.front().This();
  }
  return cur->isMarkup();
}

namespace {
// The first value along a chain of node references through the nodes' own values that is
// not itself a reference; null for a null reference or a chain that does not end.
const Value* ownValue(const Value& v) {
  // Unlike AppendString, this follows each node's own value and ignores its children, so a node
  // with no children still yields its value.
  const Value* cur = &v;
  for (int steps = 0; const NodeRef* r = cur->get<NodeRef>(); ++steps) {
    if (!r->p || steps == kMaxDepth) return nullptr;
    cur = &r->p->value;
  }
  return cur;
}
}  // namespace

// Text is returned directly. Every other kind goes through AppendString, so references resolve
// through first children.
std::string _string(const Value& v) {
  if (v.isText()) return *v.get<std::string>();
  std::string out;
  AppendString(v, out);
  return out;
}

// Text, callable and object kinds are compared without building a string. A callable named f
// matches "func f", and a null object matches "&<nil>". Other kinds build the text through
// _string.
bool StringIs(const Value& v, std::string_view text) {
  switch (v.kind()) {
    case Kind::None: return text.empty();
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Markup: return v.textView() == text;
    case Kind::Callable: {
      constexpr std::string_view kFunc = "func ";
      const auto& c = *v.get<CallablePtr>();
      return text.starts_with(kFunc) && text.substr(kFunc.size()) == (c ? std::string_view(c->name()) : "<nil>");
    }
    case Kind::Object: {
      const auto& o = *v.get<ObjectPtr>();
      return text.starts_with('&') && text.substr(1) == (o ? o->typeName() : std::string_view("<nil>"));
    }
    default: return _string(v) == text;
  }
}

std::string _bytes(const Value& v) {
  // A reference takes one step to the designated node's own value, not to its first child. A null
  // reference gives an empty string.
  if (auto r = v.get<NodeRef>()) return r->p ? _string(r->p->value) : std::string();
  std::string out;
  appendDefault(v, out);
  return out;
}

std::string _text(const Value& v) {
  if (auto r = v.get<NodeRef>()) return Graph(r->p).Text();
  return _string(v);
}

// References resolve through ownValue. A chain that does not end gives {0,false}.
std::pair<int64_t, bool> _int64f(const Value& value) {
  const Value* own = ownValue(value);
  if (!own) return {0, false};
  const Value& v = *own;
  if (v.isInteger()) return {v.integer(), true};
  if (v.isFloat()) {
    // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
    double f = std::trunc(v.floating());
    // Outside the 64-bit range (and NaN) there is no integer to give.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return {0, false};
    return {static_cast<int64_t>(f), true};
  }
  // Text counts only if ParseInt64 accepts it. For example, "12" gives {12,true}.
  if (v.isTextual()) {
    int64_t x;
    if (ParseInt64(v.textView(), &x)) return {x, true};
  }
  return {0, false};
}

// Uint64 is handled before isInteger and converted from its unsigned value. Anything else is
// parsed from its _string form, so references resolve through first children, unlike _int64f.
std::pair<double, bool> _float64f(const Value& v) {
  if (v.isFloat()) return {v.floating(), true};
  if (v.kind() == Kind::Uint64) return {static_cast<double>(*v.get<uint64_t>()), true};
  if (v.isInteger()) return {static_cast<double>(v.integer()), true};
  double f;
  if (ParseFloat64(_string(v), &f)) return {f, true};
  return {0, false};
}

// Among the integers, only the Int64 and Int kinds convert, with nonzero meaning true. Text must
// be exactly "true" or "false", so "True" or "1" fails.
std::pair<bool, bool> _boolf(const Value& value) {
  const Value* own = ownValue(value);
  if (!own) return {false, false};
  const Value& v = *own;
  switch (v.kind()) {
    case Kind::Int64:
    case Kind::Int: return {v.integer() != 0, true};
    case Kind::Bool: return {*v.get<bool>(), true};
    case Kind::Text:
    case Kind::Bytes:
    case Kind::Markup: {
      auto s = v.textView();
      if (s == "true") return {true, true};
      if (s == "false") return {false, true};
      return {false, false};
    }
    default: return {false, false};
  }
}

// Accepts optional spaces or tabs, an optional minus, at least one digit, then optional spaces or
// tabs. " -42\t" passes; "+1", "1.5" and "-" fail. There is no length limit, so range is left to
// the parser.
bool isInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i == s.size();
}

// Looks only at the first one or two characters: "1abc" gives true, and "-x" gives false.
bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] >= '0' && s[0] <= '9') return true;
  return s.size() >= 2 && s[0] == '-' && s[1] >= '0' && s[1] <= '9';
}

// Floats stay floats, and integers come back as int64. Empty text gives None. Text shaped as an
// integer is parsed only as int64, and a rejection gives None without trying float parsing. Any
// other text is tried as a float, so "1.5" gives 1.5.
Value number(const Value& v) {
  if (v.isFloat()) return Value(v.floating());
  if (v.isInteger()) return Value(static_cast<int64_t>(v.integer()));
  std::string text = _string(v);
  if (text.empty()) return {};
  if (isInteger(text)) {
    int64_t x;
    if (ParseInt64(text, &x)) return Value(x);
    return {};
  }
  double f;
  if (ParseFloat64(text, &f)) return Value(f);
  return {};
}

// ---- getters

std::string Graph::String(std::string_view def) const {
  // A null graph gives def. A graph with no children gives an empty string, not def.
  if (!p_) return std::string(def);
  const Value* v = firstValue(*this);
  return v ? _string(*v) : std::string();
}

std::string Graph::ThisString(std::string_view def) const {
  if (!p_) return std::string(def);
  return _string(p_->value);
}

// Gives one entry per child in order, and an empty vector for a null graph.
std::vector<std::string> Graph::Strings() const {
  std::vector<std::string> out;
  if (!p_) return out;
  out.reserve(p_->out.size());
  for (const Graph& c : p_->out) out.push_back(_string(c.This()));
  return out;
}

namespace {
// A child whose value resolves to nothing still gets its separator. With ", ", children "a", none
// and "b" give "a, , b".
std::string joinChildren(const Graph& g, std::string_view def, std::string_view sep) {
  if (g.isNull()) return std::string(def);
  std::string out;
  bool first = true;
  for (const Graph& c : g.Out()) {
    if (!first) out += sep;
    first = false;
    AppendString(c.This(), out);
  }
  return out;
}
}  // namespace

std::string Graph::StringCSV(std::string_view def) const { return joinChildren(*this, def, ", "); }
std::string Graph::StringTxt(std::string_view def) const { return joinChildren(*this, def, " "); }

// Parses the String() text whatever the value's kind. Text the parser rejects gives def.
int64_t Graph::Int64(int64_t def) const {
  if (!firstValue(*this)) return def;
  int64_t x;
  return ParseInt64(String(), &x) ? x : def;
}

double Graph::Float64(double def) const {
  if (!firstValue(*this)) return def;
  double f;
  return ParseFloat64(String(), &f) ? f : def;
}

// Only the exact texts "true" and "false" count. Anything else gives def.
bool Graph::Bool(bool def) const {
  if (!firstValue(*this)) return def;
  std::string s = String();
  if (s == "true") return true;
  if (s == "false") return false;
  return def;
}

std::string Graph::Bytes() const {
  const Value* v = firstValue(*this);
  return v ? _bytes(*v) : std::string();
}

std::string Graph::ThisBytes() const { return p_ ? _bytes(p_->value) : std::string(); }

std::pair<int64_t, bool> Graph::ThisInt64() const {
  if (!p_) return {0, false};
  return _int64f(p_->value);
}

// A null graph gives NaN, unlike ThisInt64, which gives 0.
std::pair<double, bool> Graph::ThisFloat64() const {
  if (!p_) return {std::nan(""), false};
  return _float64f(p_->value);
}

qarn::Value Graph::Number() const {
  const Value* v = firstValue(*this);
  return v ? number(*v) : qarn::Value();
}

qarn::Value Graph::ThisNumber() const { return p_ ? number(p_->value) : qarn::Value(); }

namespace {
// Tries number() first, then _boolf. A value neither can read comes back unchanged; for example,
// text "12" becomes the integer 12.
qarn::Value scalarOf(const Value& v) {
  qarn::Value n = number(v);
  if (!n.isNone()) return n;
  auto [b, ok] = _boolf(v);
  if (ok) return qarn::Value(b);
  return v;
}
}  // namespace

qarn::Value Graph::Scalar() const {
  const Value* v = firstValue(*this);
  return v ? scalarOf(*v) : qarn::Value();
}

// Uses the node's own value unless it is None. Only then does it fall back to the first child
// through Scalar.
qarn::Value Graph::ThisScalar() const {
  if (!p_) return {};
  if (!p_->value.isNone()) return scalarOf(p_->value);
  return Scalar();
}

// Gives the first child's value unconverted, or None when there are no children.
qarn::Value Graph::Interface() const {
  const Value* v = firstValue(*this);
  return v ? *v : qarn::Value();
}

}  // namespace qarn
