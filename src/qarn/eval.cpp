#include "qarn/eval.h"

#include <cmath>
#include <cstring>

#include "qarn/budget.h"
#include "qarn/format.h"
#include "qarn/internal/context_names.h"
#include "qarn/internal/markers.h"
#include "qarn/internal/print.h"
#include "qarn/internal/text_hash.h"

namespace qarn {

using internal::childrenOf;
using internal::ContextNames;
using internal::Marker;
using internal::markerOf;
using internal::nameIs;
using internal::textHash;
using internal::textIf;
using internal::valueOf;

namespace {

Error failure(std::string_view text) { return Error{std::string(text)}; }

// The position an index written as a plain number asks for, or -1 when it is none.
int64_t literalIndex(const Graph& element) {
  const auto& out = childrenOf(element);
  if (out.size() != 1 || !childrenOf(out.front()).empty()) return -1;
  const std::string* s = textIf(valueOf(out.front()));
  if (!s || s->empty() || s->size() > 18) return -1;
  int64_t n = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

Value nodeValue(const Graph& g) { return Value(g.ref()); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The values of operator nodes, which evalExpression hands to evalBinary.
bool isBinaryOperator(std::string_view s) {
  return !s.empty() && s.size() <= 2 && s != "!" && internal::isOperatorChar(s[0]) &&
         (s.size() == 1 || internal::isOperatorChar(s[1]));
}

// The value a path yields at the end of its walk.
Value walkResult(Graph cur, bool wrap, bool simplify) {
  if (wrap) {
    Graph w = Graph::New(Value("["));
    if (cur) {
      w.MutableOut().push_back(std::move(cur));
    } else {
      w.Add(Value(NodeRef{}));
    }
    cur = std::move(w);
  } else if (cur.isNull()) {
    return Value(NodeRef{});
  }
  const auto& out = cur.Out();
  if (simplify && out.size() == 1 && out.front().Out().empty()) return out.front().This();
  return nodeValue(cur);
}

// The special names end a walk with a value of the current node; false for other names.
bool specialName(std::string_view name, const Graph& cur, Value* out) {
  if (name == "_len") {
    *out = Value(Int{cur.Len()});
  } else if (name == "_json") {
    *out = Value(Bytes{cur.JSON()});
  } else if (name == "_this") {
    *out = nodeValue(cur);
  } else if (name == "_string") {
    *out = Value(cur.String());
  } else if (name == "_thisString") {
    *out = Value(cur.ThisString());
  } else {
    return false;
  }
  return true;
}

// The "{" node of a selector: the children of `before` named `name`, all of them (n = -1)
// or the n-th.
Graph select(const Graph& before, std::string_view name, int64_t n) {
  Graph sel = Graph::New(Value("{"));
  int64_t k = 0;
  for (const Graph& c : before.Out()) {
    if (!nameIs(c, name)) continue;
    if (n == -1) {
      sel.MutableOut().push_back(c);
    } else if (k++ == n) {
      sel.MutableOut().push_back(c);
      break;
    }
  }
  return sel;
}

// An argument list taken from the thread's spares and given back after the call: a call per
// row of a page would allocate one each time. Calls nest (in an argument, or in the method),
// so every call has a list of its own.
class ArgList {
 public:
  ArgList() {
    auto& s = spares();
    if (!s.empty()) {
      list_ = std::move(s.back());
      s.pop_back();
    }
  }
  ~ArgList() {
    list_.clear();
    auto& s = spares();
    if (s.size() < kSpares && list_.capacity() <= 16) s.push_back(std::move(list_));
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  std::vector<Value>& operator*() { return list_; }

 private:
  static constexpr size_t kSpares = 8;
  // Reserved at once: giving a list back (in a destructor) never allocates.
  static std::vector<std::vector<Value>>& spares() {
    thread_local std::vector<std::vector<Value>> s = [] {
      std::vector<std::vector<Value>> v;
      v.reserve(kSpares);
      return v;
    }();
    return s;
  }
  std::vector<Value> list_;
};

Result<Value> methodCall(const Graph& context, const Graph& path, Object& object,
                         const EvalOptions& o) {
  const auto& elements = path.Out();
  if (elements.size() < 2) return failure("No method");
  std::string holder;
  std::string_view name = internal::textOf(elements[1].This(), holder);
  const Method* m = object.methods().find(name);
  if (!m || (m->notFromDocuments && o.documentCalls))
    return Error{"No method or field: " + std::string(name)};
  ArgList list;
  std::vector<Value>& args = *list;
  if (elements.size() > 2) {
    const auto& given = elements[2].Out();
    args.reserve(given.size());
    for (const Graph& a : given) {
      // An argument that is one path is walked at once, as evalExpression would.
      const auto& inner = childrenOf(a);
      Result<Value> r = markerOf(a) == Marker::Expression && inner.size() == 1 &&
                                markerOf(inner.front()) == Marker::Path
                            ? evalPath(context, inner.front(), false, o)
                            : evalExpression(context, a, false, o);
      args.push_back(r.ok() ? std::move(r.value) : Value());
    }
  }
  return CallMethod(object, *m, args);
}

// The options of everything a call evaluates but the call itself: only the call a template
// prints whole may print in place.
const EvalOptions& notPrinted(const EvalOptions& o, EvalOptions& plain) {
  if (!o.printedInto) return o;
  plain = o;
  plain.printedInto = nullptr;
  return plain;
}

Result<Value> functionCall(const Graph& context, const Graph& path, const Callable& f,
                           const EvalOptions& printing) {
  EvalOptions plain;
  const EvalOptions& o = notPrinted(printing, plain);
  const auto& elements = path.Out();
  std::vector<Value> args;
  if (elements.size() > 1) {
    const auto& given = elements[1].Out();
    args.reserve(given.size());
    for (const Graph& a : given) {
      Result<Value> r = Eval(context, a, o);
      args.push_back(r.ok() ? std::move(r.value) : Value());
    }
  }
  const auto& params = f.params();
  for (size_t i = 0; i < args.size() && i < params.size(); ++i)
    if (args[i].isNone()) args[i] = zeroValue(params[i]);
  if (args.size() != params.size()) {
    return Error{Sprintf("Invalid number of arguments in function %s (is %d, soll %d)\n%s",
                         f.name(), static_cast<int64_t>(args.size()),
                         static_cast<int64_t>(params.size()),
                         internal::showCut(path, internal::kShownInErrors))};
  }
  for (size_t i = 0; i < args.size(); ++i)
    if (params[i] != kAnyKind && args[i].kind() != params[i])
      return failure("arguments do not match");
  return f(f.printsInPlace() ? printing : o, args);
}

// The request shape: "_" holding the function's name, which holds the argument values.
Result<Value> requestCall(const Graph& context, const Graph& path, const Callable& f,
                          const EvalOptions& o) {
  const auto& elements = path.Out();
  Graph request = Graph::New(Value("_"));
  Graph name = elements.size() > 1 ? request.Add(elements[1].This()) : Graph();
  if (name && elements.size() > 2) {
    for (const Graph& a : elements[2].Out()) {
      Result<Value> r = Eval(context, a, o);
      if (r.ok() && !r.value.isNone()) name.Add(std::move(r.value));
    }
  }
  std::vector<Value> args{nodeValue(request)};
  return f(o, args);
}

Value floatCalc(double a, double b, char op) {
  switch (op) {
    case '+': return Value(a + b);
    case '-': return Value(a - b);
    case '*': return Value(a * b);
    case '/': return Value(a / b);
    case '%': {
      auto [x, xok] = _int64f(Value(a));
      auto [y, yok] = _int64f(Value(b));
      if (!xok) x = 0;
      if (!yok || y == 0) return Value(Error{"division by zero"});
      return Value(Int{y == -1 ? 0 : x % y});
    }
    default: return {};
  }
}

Value integerCalc(int64_t a, int64_t b, char op) {
  // Overflow wraps around instead of being undefined.
  auto ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
  switch (op) {
    case '+': return Value(static_cast<int64_t>(ua + ub));
    case '-': return Value(static_cast<int64_t>(ua - ub));
    case '*': return Value(static_cast<int64_t>(ua * ub));
    case '/':
      if (b == 0) return Value(Error{"division by zero"});
      if (b == -1) return Value(static_cast<int64_t>(0 - ua));
      return Value(a / b);
    case '%':
      if (b == 0) return Value(Error{"division by zero"});
      if (b == -1) return Value(int64_t{0});
      return Value(a % b);
    default: return {};
  }
}

double floatOperand(const Value& v) {
  if (v.isFloat()) return v.floating();
  if (v.isInteger()) return static_cast<double>(v.integer());
  auto [f, ok] = _float64f(v);
  return ok ? f : 0;
}

}  // namespace

// ---- values

Result<Value> Eval(const Graph& context, const Graph& node, const EvalOptions& o) {
  switch (markerOf(node)) {
    case Marker::Expression: return evalExpression(context, node, true, o);
    case Marker::Path: return evalPath(context, node, true, o);
    default: break;
  }
  if (!node.Out().empty()) return nodeValue(node);
  return node.ThisScalar();
}

bool evalBool(const Graph& context, const Graph& node, const EvalOptions& o) {
  Result<Value> r = Eval(context, node, o);
  if (!r.ok()) return false;
  auto [b, ok] = _boolf(r.value);
  return ok && b;
}

namespace {

// The state of a path walk. `cur` borrows a handle held by the context (or by `owned`):
// borrowing saves a reference-count update per step. Before anything is evaluated that
// could change the context (an index, a group, a call), the node is held in `owned`.
struct Walk {
  const Graph* cur = nullptr;
  Graph owned;
  bool wrap = false;

  void hold() {
    if (cur && cur != &owned) {
      Graph g = *cur;
      owned = std::move(g);
      cur = &owned;
    }
  }
  void take(Graph g) {
    owned = std::move(g);
    cur = owned ? &owned : nullptr;
  }
};

// Short names are compared in line: a call of memcmp per child costs more than the bytes.
bool sameText(const std::string& s, std::string_view name) {
  if (s.size() != name.size()) return false;
  const char* a = s.data();
  const char* b = name.data();
  for (size_t i = 0; i < name.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

const Graph* childNamed(const Graph& g, std::string_view name) {
  for (const Graph& c : childrenOf(g)) {
    if (const std::string* s = textIf(valueOf(c))) {
      if (sameText(*s, name)) return &c;
    } else if (const ObjectPtr* object = valueOf(c).get<ObjectPtr>()) {
      // The node holding an object is passed at every call of one of its methods: its text
      // form, "&" and the type's name, is compared without building it.
      std::string_view type = *object ? (*object)->typeName() : std::string_view("<nil>");
      if (name.size() == type.size() + 1 && name[0] == '&' && name.substr(1) == type) return &c;
    } else if (nameIs(c, name)) {
      return &c;
    }
  }
  return nullptr;
}

// A name of the render's context through its noted places; a short list, or any other node,
// is walked.
const Graph* childNamed(const Graph& g, std::string_view name, ContextNames* names) {
  return names && childrenOf(g).size() >= ContextNames::kMinChildren ? names->find(g, name)
                                                                      : childNamed(g, name);
}

}  // namespace

namespace internal {

ContextNames::Entry* ContextNames::entry(std::string_view name) {
  for (size_t i = textHash(name) & (kSlots - 1), n = 0; n < kSlots; i = (i + 1) & (kSlots - 1), ++n) {
    Entry& e = entries_[i];
    if (!e.used) {
      // Three quarters full: the table starts again, as the names of a page are few.
      if (4 * (used_ + 1) > 3 * kSlots) {
        entries_ = {};
        used_ = 0;
        return entry(name);
      }
      e.used = true;
      e.name.assign(name);
      ++used_;
      return &e;
    }
    if (e.name == name) return &e;
  }
  return nullptr;
}

void ContextNames::follow(const ChildList& now) {
  size_t same = 0;
  const size_t n = std::min(now.size(), seen_.size());
  while (same < n && now[same].same(seen_[same])) ++same;
  seen_.resize(same);
  seen_.insert(seen_.end(), now.begin() + static_cast<std::ptrdiff_t>(same), now.end());
  for (Entry& e : entries_)
    if (e.used && e.at != kUnknown && e.at >= same) e.at = kUnknown;
}

// Whether the children up to `at` are named by their own values: the name of one holding a
// node reference is the first value of the node it designates, which changes with that node.
bool ContextNames::namedByText(const ChildList& now, size_t at) {
  for (size_t i = 0; i <= at; ++i)
    if (valueOf(now[i]).isNode()) return false;
  return true;
}

[[gnu::noinline]] const Graph* ContextNames::find(const Graph& of, std::string_view name) {
  const ChildList& now = childrenOf(of);
  if (!of.same(context_) || now.size() < kMinChildren) return childNamed(of, name);
  if (renames() != renames_) {
    renames_ = renames();
    for (Entry& e : entries_) e.at = kUnknown;
  }
  Entry* e = entry(name);
  if (!e) return childNamed(of, name);
  static_assert(sizeof(Graph) == sizeof(void*), "a handle is the node's address");
  auto unchanged = [&](size_t upTo) {
    return upTo < now.size() && upTo < seen_.size() &&
           std::memcmp(static_cast<const void*>(now.data()), static_cast<const void*>(seen_.data()),
                       (upTo + 1) * sizeof(Graph)) == 0;
  };
  if (e->at != kUnknown && unchanged(e->at)) return &now[e->at];
  follow(now);
  const Graph* found = childNamed(of, name);
  if (found && namedByText(now, static_cast<size_t>(found - now.data()))) {
    e->at = static_cast<uint32_t>(found - now.data());
  }
  return found;
}

}  // namespace internal

namespace {

// What a walk is for. kValue: the value of the path (evalPath, templates). kNode: the node
// it reaches (getPath: Get and compound assignments), where an index wraps at once (a
// following name is looked up among the wrapper's children, the element itself), a call
// must give a node and does not end the walk, an argument list on a leaf fails and there
// are no special names.
enum class WalkFor { kValue, kNode };

// The call of the first value of the node the walk stands on, for a node to walk on; true
// when it ends the walk instead.
bool callForNode(const Graph& context, const Graph& path, const EvalOptions& o, bool forNode,
                 Walk& w, Result<Value>* result) {
  w.hold();
  Result<Value> r = function(context, path, w.cur->Out().front().This(), o);
  if (!r.ok() || !r.value.isNode()) {
    *result = r.ok() && forNode ? Result<Value>(failure(kErrFunctionNoGraph)) : std::move(r);
    return true;
  }
  w.take(Graph(*r.value.get<NodeRef>()));
  w.wrap = false;
  return false;
}

// Walks the path from the context. Returns true when the walk ended with a value of its
// own (a call, a special name, a failure, or none for an empty group name) in *result;
// otherwise the node reached is in w.
bool walk(const Graph& context, const Graph& path, const EvalOptions& o, WalkFor purpose,
          Walk& w, Result<Value>* result) {
  const auto& elements = childrenOf(path);
  if (elements.empty() || context.isNull()) {
    *result = failure(kErrInvalidArgs);
    return true;
  }
  const bool forNode = purpose == WalkFor::kNode;
  w.cur = &context;
  Graph before;  // only kept when a selector follows
  std::string_view lastName;  // borrowed from the compiled path, or held in lastHeld
  std::string groupName, holder, lastHeld;
  bool hasLastName = false;
  Marker next = markerOf(elements.front());
  for (size_t i = 0; i < elements.size() && w.cur; ++i) {
    const Graph& e = elements[i];
    const Marker marker = next;
    next = i + 1 < elements.size() ? markerOf(elements[i + 1]) : Marker::None;
    if (next == Marker::Selector) before = *w.cur;
    std::string_view name;
    bool isName = false;
    bool borrowed = false;  // name points into the compiled path
    switch (marker) {
      case Marker::Args: {
        if (w.cur->Out().empty()) {
          *result = forNode ? Result<Value>(failure(kErrNotFound)) : Result<Value>(Value());
          return true;
        }
        if (callForNode(context, path, o, forNode, w, result)) return true;
        break;
      }
      case Marker::Group: {
        w.hold();
        Result<Value> r = e.Out().empty() ? Result<Value>() : Eval(context, e.Out().front(), o);
        if (!r.ok()) {
          *result = std::move(r);
          return true;
        }
        groupName = _string(r.value);
        if (groupName.empty()) {
          *result = Value();
          return true;
        }
        name = groupName;
        isName = true;
        break;
      }
      case Marker::Index: {
        int64_t n = literalIndex(e);
        if (n < 0) {
          w.hold();
          n = index(e, context, o);
        }
        if (n < 0) {
          *result = failure(kErrInvalidIndex);
          return true;
        }
        // The element is borrowed from the node it belongs to, which is still held.
        const auto& out = childrenOf(*w.cur);
        const Graph* element =
            n < static_cast<int64_t>(out.size()) ? &out[static_cast<size_t>(n)] : nullptr;
        if (forNode) {
          Graph wrapper = Graph::New(Value("["));
          if (element) {
            wrapper.MutableOut().push_back(*element);
          } else {
            wrapper.Add(Value(NodeRef{}));
          }
          w.take(std::move(wrapper));
        } else {
          w.cur = element;
          w.wrap = true;
        }
        break;
      }
      case Marker::Selector: {
        if (before.isNull() || !hasLastName) {
          *result = failure(kErrInvalidIndex);
          return true;
        }
        int64_t n = index(e, context, o);
        if (n < -1) {
          *result = failure(kErrInvalidIndex);
          return true;
        }
        w.take(select(before, lastName, n));
        w.wrap = false;
        break;
      }
      default: {
        if (const std::string* text = textIf(valueOf(e))) {
          name = *text;
          borrowed = true;
        } else {
          name = internal::textOf(valueOf(e), holder);
          borrowed = name.data() != holder.data();
        }
        if (!forNode && name.size() >= 4 && name[0] == '_') {
          if (Value special; specialName(name, *w.cur, &special)) {
            *result = std::move(special);
            return true;
          }
        }
        isName = true;
        break;
      }
    }
    if (!isName) continue;
    if (const Graph* child = childNamed(*w.cur, name, i == 0 ? o.contextNames : nullptr)) {
      w.cur = child;
      if (borrowed) {
        lastName = name;
      } else {
        lastHeld.assign(name);
        lastName = lastHeld;
      }
      hasLastName = true;
      w.wrap = false;
    } else if (w.cur->Out().empty()) {
      w.cur = nullptr;
    } else if (forNode) {
      if (callForNode(context, path, o, forNode, w, result)) return true;
    } else {
      // The call's result or failure is the path's value: nothing further is walked.
      w.hold();
      *result = function(context, path, w.cur->Out().front().This(), o);
      return true;
    }
  }
  return false;
}

// What plainWalk made of a path.
enum class Plain {
  kOther,    // not a plain path: walk() reads it
  kReached,  // the node reached (or null) is in cur
  kCall,     // a name cur does not hold: the path is a call of cur's first value
};

// The walk of a path of names and literal indexes only, the most common one, without the
// state a selector or a group needs. kOther, having changed nothing, for any other path
// (or one that would end in a special name).
Plain plainWalk(const Graph& context, const Graph& path, ContextNames* names, const Graph*& cur,
                bool& wrap) {
  const auto& elements = childrenOf(path);
  if (elements.empty() || context.isNull()) return Plain::kOther;
  const Graph* at = &context;
  bool wrapped = false;
  for (size_t i = 0; i < elements.size() && at; ++i) {
    const Graph& e = elements[i];
    switch (markerOf(e)) {
      case Marker::Index: {
        const int64_t n = literalIndex(e);
        if (n < 0) return Plain::kOther;
        const auto& out = childrenOf(*at);
        at = n < static_cast<int64_t>(out.size()) ? &out[static_cast<size_t>(n)] : nullptr;
        wrapped = true;
        break;
      }
      case Marker::None: {
        const std::string* name = textIf(valueOf(e));
        if (!name || (name->size() >= 4 && (*name)[0] == '_')) return Plain::kOther;
        if (const Graph* child = childNamed(*at, *name, i == 0 ? names : nullptr)) {
          at = child;
          wrapped = false;
        } else if (at->Out().empty()) {
          at = nullptr;
        } else {
          cur = at;
          return Plain::kCall;
        }
        break;
      }
      default: return Plain::kOther;
    }
  }
  cur = at;
  wrap = wrapped;
  return Plain::kReached;
}

// The call a plain walk ended in, its node held as walk() holds it: the call may change
// the context.
Result<Value> plainCall(const Graph& context, const Graph& path, const Graph& at,
                        const EvalOptions& o) {
  const Graph held = at;
  return function(context, path, held.Out().front().This(), o);
}

// The single leaf child that simplification yields, or null.
const Graph* simpleLeaf(const Graph& g) {
  const auto& out = childrenOf(g);
  return out.size() == 1 && childrenOf(out.front()).empty() ? &out.front() : nullptr;
}

}  // namespace

Result<Value> evalPath(const Graph& context, const Graph& path, bool simplify,
                       const EvalOptions& o) {
  const Graph* cur = nullptr;
  bool wrap = false;
  switch (plainWalk(context, path, o.contextNames, cur, wrap)) {
    case Plain::kReached: return walkResult(cur ? *cur : Graph(), wrap, simplify);
    case Plain::kCall: return plainCall(context, path, *cur, o);
    case Plain::kOther: break;
  }
  Walk w;
  Result<Value> result;
  if (walk(context, path, o, WalkFor::kValue, w, &result)) return result;
  return walkResult(w.cur ? *w.cur : Graph(), w.wrap, simplify);
}

namespace internal {

namespace {

// Into markup output every value is escaped but markup itself; into text it stands as it is.
void printText(std::string_view s, bool markup, std::string& out) {
  if (markup) {
    AppendEscapedXML(out, s);
  } else {
    out += s;
  }
}

}  // namespace

void printValue(const Value& v, std::string& out, bool markup) {
  if (const std::string* s = textIf(v)) {
    printText(*s, markup, out);
    return;
  }
  if (auto m = v.get<Markup>()) {
    out += m->html;
    return;
  }
  if (auto r = v.get<NodeRef>()) {
    if (r->p) printText(Graph(*r).Text(), markup, out);
    return;
  }
  if (v.isInteger() || v.isBool()) {  // nothing to escape
    AppendString(v, out);
    return;
  }
  std::string tmp;
  AppendString(v, tmp);
  printText(tmp, markup, out);
}

namespace {

// The callable of a path that is one call of a context name printing in place
// (`$T(_this,x)`), or null. Such a walk ends at the call, so the call stands for it.
const Value* inPlaceCall(const Graph& context, const Graph& path) {
  const auto& elements = childrenOf(path);
  if (elements.size() != 2 || markerOf(elements[1]) != Marker::Args) return nullptr;
  const std::string* name = textIf(valueOf(elements[0]));
  if (!name || name->empty() || (*name)[0] == '_' || (*name)[0] == '!') return nullptr;
  const Graph* holder = childNamed(context, *name);
  if (!holder || childrenOf(*holder).empty()) return nullptr;
  const Value& v = valueOf(childrenOf(*holder).front());
  const CallablePtr* f = v.get<CallablePtr>();
  return f && *f && (*f)->printsInPlace() && !(*f)->isRequestShape() ? &v : nullptr;
}

// What a walk reached, printed as evalPath with simplification gives it, without copying
// the value printed.
void printReached(const Graph* cur, bool wrap, bool markup, std::string& out) {
  if (!cur) return;  // the empty node reference (also inside a "[" wrapper)
  if (wrap) {
    if (cur->Out().empty()) {
      printValue(cur->This(), out, markup);
    } else {
      printValue(walkResult(*cur, true, true), out, markup);
    }
    return;
  }
  if (const Graph* leaf = simpleLeaf(*cur)) {
    printValue(valueOf(*leaf), out, markup);
  } else {
    printText(cur->Text(), markup, out);
  }
}

}  // namespace

void printPath(const Graph& context, const Graph& path, const EvalOptions& o, std::string& out) {
  const bool markup = !o.textOutput;
  if (const Value* f = inPlaceCall(context, path)) {
    EvalOptions printing = o;
    printing.printedInto = &out;
    const Value callee = *f;  // kept should the call change the node that holds it
    Result<Value> r = function(context, path, callee, printing);
    if (!r.ok()) return;
    if (!r.value.isNode()) {
      printValue(r.value, out, markup);
      return;
    }
    // A node the call gives is printed as the walk would print it.
    Graph g(*r.value.get<NodeRef>());
    if (g.isNull()) return;
    if (const Graph* leaf = simpleLeaf(g)) {
      printValue(valueOf(*leaf), out, markup);
    } else {
      printText(g.Text(), markup, out);
    }
    return;
  }
  const Graph* cur = nullptr;
  bool wrap = false;
  switch (plainWalk(context, path, o.contextNames, cur, wrap)) {
    case Plain::kReached: printReached(cur, wrap, markup, out); return;
    case Plain::kCall: {
      Result<Value> r = plainCall(context, path, *cur, o);
      if (r.ok()) printValue(r.value, out, markup);
      return;
    }
    case Plain::kOther: break;
  }
  Walk w;
  Result<Value> result;
  if (walk(context, path, o, WalkFor::kValue, w, &result)) {
    if (result.ok()) printValue(result.value, out, markup);
    return;
  }
  printReached(w.cur, w.wrap, markup, out);
}

}  // namespace internal

Result<Graph> getPath(const Graph& context, const Graph& path, const EvalOptions& o) {
  Walk w;
  Result<Value> result;
  // In a walk for a node, only a failure or an empty group name ends it early.
  if (walk(context, path, o, WalkFor::kNode, w, &result))
    return result.ok() ? failure(kErrNotFound) : *result.error;
  if (!w.cur) return failure(kErrNotFound);
  return *w.cur;
}

int64_t index(const Graph& element, const Graph& context, const EvalOptions& o) {
  const auto& out = element.Out();
  if (out.empty()) return -1;
  Result<Value> r = evalExpression(context, out.front(), true, o);
  if (!r.ok()) return -2;
  if (!r.value.isInteger()) return -3;
  int64_t n = r.value.integer();
  return n >= 0 ? n : -3;
}

Result<Value> evalExpression(const Graph& context, const Graph& node, bool simplify,
                             const EvalOptions& o) {
  const Value& v = node.This();
  if (v.isNone()) return failure(kErrNilReceiver);
  std::string holder;
  std::string_view s = internal::textOf(v, holder);
  if (s.empty()) return Value(std::string());
  if (isAsciiDigit(s[0]) || (s[0] == '-' && s.size() > 1 && isAsciiDigit(s[1]))) return number(v);
  const auto& out = node.Out();
  switch (internal::markerOf(s)) {
    case Marker::Expression:
      if (out.empty()) return Value();
      return evalExpression(context, out.front(), simplify, o);
    case Marker::Group: {
      Graph g = Graph::New(Value("!g"));
      for (const Graph& c : out) {
        Result<Value> r = evalExpression(context, c, simplify, o);
        if (!r.ok() || r.value.isNone()) continue;
        g.Add(std::move(r.value));
      }
      return nodeValue(g);
    }
    case Marker::Path: return evalPath(context, node, simplify, o);
    case Marker::String: return out.empty() ? Value(std::string()) : Value(out.front().ThisString());
    case Marker::Not:
      if (out.empty()) return Value();
      return Value(!evalBool(context, out.front(), o));
    default: break;
  }
  if (isBinaryOperator(s)) return evalBinary(context, node, o);
  auto c = static_cast<unsigned char>(s[0]);
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
  if (!letter && c != '_' && c != '"' && c != '\'') return nodeValue(node);
  if (s == "true") return Value(true);
  if (s == "false") return Value(false);
  return v;
}

namespace {

Value applyOperator(const Value& left, const Value& right, std::string_view op) {
  if (op.size() == 1) {
    switch (op[0]) {
      case '*': case '/': case '%': case '+': case '-': return calc(left, right, op[0]);
      case '<': case '>': return Value(compare(left, right, op));
      default: return {};
    }
  }
  if (op == "&&" || op == "||") return Value(logic(left, right, op));
  if (op == "==" || op == "!=" || op == "<=" || op == ">=")
    return Value(compare(left, right, op));
  return {};
}

}  // namespace

Value evalBinary(const Graph& context, const Graph& node, const EvalOptions& o) {
  // Operators nest to the left, so a chain a+b+...+z is as deep as it is long: the left
  // operands are walked down in a loop. Each level's right operand is evaluated before
  // its left one, and a failed right operand becomes the value of its level.
  struct Level {
    std::string op;
    Value right;
  };
  // Most chains are short: their levels need no allocation.
  Level first[4];
  size_t count = 0;
  std::vector<Level> more;
  const Graph* cur = &node;
  Value left;
  for (;;) {
    const auto& out = cur->Out();
    if (out.size() < 2) break;
    Result<Value> right = evalExpression(context, out[1], true, o);
    if (!right.ok()) {
      left = Value(std::move(*right.error));
      break;
    }
    std::string holder;
    std::string_view op = internal::textOf(cur->This(), holder);
    if (internal::precedence(op) == 0) {
      left = assign(context, out[0], std::move(right.value), op, o);
      break;
    }
    Level& level = count < std::size(first) ? first[count++] : more.emplace_back();
    level.op.assign(op);
    level.right = std::move(right.value);
    if (const Value& lv = out[0].This(); lv.isText() && isBinaryOperator(lv.textView())) {
      cur = &out[0];
      continue;
    }
    Result<Value> l = evalExpression(context, out[0], true, o);
    if (l.ok()) {
      left = std::move(l.value);
    } else {
      // A failed left operand is the value of its level.
      left = Value(std::move(*l.error));
      if (more.empty()) {
        --count;
      } else {
        more.pop_back();
      }
    }
    break;
  }
  for (auto it = more.rbegin(); it != more.rend(); ++it)
    left = applyOperator(left, it->right, it->op);
  while (count > 0) {
    const Level& level = first[--count];
    left = applyOperator(left, level.right, level.op);
  }
  if (o.budget) o.budget->fits(left);
  return left;
}

bool compare(const Value& left, const Value& right, std::string_view op) {
  int order;  // <0, 0, >0
  if (left.isInteger()) {
    auto [r, ok] = _int64f(right);
    if (!ok) return false;
    int64_t l = left.integer();
    order = l < r ? -1 : (l > r ? 1 : 0);
  } else if (left.isFloat()) {
    auto [r, ok] = _float64f(right);
    if (!ok) return false;
    double l = left.floating();
    if (std::isnan(l) || std::isnan(r)) return op == "!=";
    order = l < r ? -1 : (l > r ? 1 : 0);
  } else {
    bool equal;
    if (left.isTextual() && right.isTextual()) {
      equal = left.textView() == right.textView();
    } else {
      equal = _string(left) == _string(right);
    }
    if (op == "==") return equal;
    if (op == "!=") return !equal;
    return false;
  }
  if (op == "==") return order == 0;
  if (op == "!=") return order != 0;
  if (op == "<") return order < 0;
  if (op == ">") return order > 0;
  if (op == "<=") return order <= 0;
  if (op == ">=") return order >= 0;
  return false;
}

bool logic(const Value& left, const Value& right, std::string_view op) {
  auto [l, lok] = _boolf(left);
  auto [r, rok] = _boolf(right);
  if (!lok || !rok) return false;
  if (op == "&&") return l && r;
  if (op == "||") return l || r;
  return false;
}

Value calc(const Value& left, const Value& right, char op) {
  if (left.isInteger()) {
    if (right.isInteger()) return integerCalc(left.integer(), right.integer(), op);
    return floatCalc(static_cast<double>(left.integer()), floatOperand(right), op);
  }
  if (left.isFloat()) return floatCalc(left.floating(), floatOperand(right), op);
  if (right.isInteger() || right.isFloat() || op == '+') {
    std::string out = _string(left);
    AppendString(right, out);
    return Value(std::move(out));
  }
  return {};
}

namespace {

// The value of an assignment that stored `set`. An index step may have grown a list by up to
// kMaxIndexGrowth items: the list (the node before the first index step, as Set walks) is
// held to the render's cap.
Value assigned(const Graph& context, const Graph& left, const Graph& set, const EvalOptions& o) {
  if (!set) return {};
  if (o.budget) {
    Graph cur = context;
    for (const Graph& e : left.Out()) {
      if (markerOf(e) == Marker::Index) {
        if (!o.budget->fitsList(cur.Out().size())) return Value(Error{o.budget->why()});
        break;
      }
      std::string holder;
      cur = cur.Node(internal::textOf(e.This(), holder));
      if (!cur) break;
    }
  }
  return nodeValue(set);
}

}  // namespace

Value assign(const Graph& context, const Graph& left, Value v, std::string_view op,
             const EvalOptions& o) {
  // Only a path names a target; anything else would address the context root itself.
  if (markerOf(left) != Marker::Path) return {};
  if (o.beforeAssign && *o.beforeAssign) (*o.beforeAssign)(context, left);
  if (op == "=") {
    Graph set = setPath(context, left, std::move(v));
    return assigned(context, left, set, o);
  }
  Result<Graph> target = getPath(context, left, o);
  Value stored;
  if (target.ok() && !target.value.Out().empty()) {
    stored = calc(target.value.Out().front().This(), v, op[0]);
  } else {
    // A missing target (or one without a value) takes the operation's neutral result.
    switch (op[0]) {
      case '+': stored = std::move(v); break;
      case '-': stored = calc(Value(int64_t{0}), v, '-'); break;
      case '*': stored = Value(int64_t{0}); break;
      case '/': stored = Value("infinity"); break;
      case '%': stored = Value("undefined"); break;
      default: return {};
    }
  }
  if (o.budget && !o.budget->fits(stored)) return stored;
  Graph set = setPath(context, left, std::move(stored));
  return assigned(context, left, set, o);
}

// ---- calls by name

namespace {

Result<Value> call(const Graph& context, const Graph& path, const Value& value, const EvalOptions& o) {
  switch (value.kind()) {
    // Copies keep the callee alive should the call change the node that holds it.
    case Kind::Callable: {
      CallablePtr f = *value.get<CallablePtr>();
      if (!f) return failure(kErrNilReceiver);
      return f->isRequestShape() ? requestCall(context, path, *f, o)
                                 : functionCall(context, path, *f, o);
    }
    case Kind::Object: {
      ObjectPtr object = *value.get<ObjectPtr>();
      if (!object) return failure(kErrNilReceiver);
      return methodCall(context, path, *object, o);
    }
    case Kind::Node: {
      GraphObject g{Graph(*value.get<NodeRef>())};
      return methodCall(context, path, g, o);
    }
    default: return Value();
  }
}

}  // namespace

Result<Value> function(const Graph& context, const Graph& path, const Value& value,
                       const EvalOptions& o) {
  Result<Value> r = call(context, path, value, o);
  if (o.budget && r.ok()) o.budget->fits(r.value);
  return r;
}

}  // namespace qarn
