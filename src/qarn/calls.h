// Calls by name: callables and object handles that templates reach through paths.
//
// A Callable is a function value placed into a template context; an Object publishes a
// table of methods by name. Both describe their parameter and result kinds so that the
// evaluator can check and convert arguments. Tables are built once and only read after
// start-up, so they are safe to share between threads.
//
// Method tables come from the binder, never by hand:
//
//   const MethodTable& methods() const override {
//     static const MethodTable t{{Bind<&Db::GetId>("GetId"),
//                                 Bind<&Db::Add>("Add", kNotFromDocuments)}};
//     return t;
//   }
//   CallablePtr t = BindFunction("T", [](Graph ctx, std::string text) { ... });
//
// C++ types and kinds: std::string (also const& and std::string_view) text; bool; int the
// machine word (Kind::Int); int64_t; double; std::vector<std::string> a list of texts;
// std::vector<double> a list of floats (Kind::Floats: only C++ callers fill it); Table rows
// of texts;
// Graph a node; Value any argument unchanged (kAnyKind). Results may also be void, Bytes,
// Result<T> or std::pair<T, Error> (only T is passed on), or std::optional<Error> for an
// operation that reports only a failure. A final VarTexts parameter takes every remaining
// argument as text. A first parameter `const EvalOptions&` is no template argument: it
// receives the options of the evaluation making the call, for code that renders or
// evaluates again and must keep its restrictions and nesting.
//
// Calls by name: a method argument that has no conversion to its parameter's kind fails the call
// with "arguments do not match" (nothing is called).
//
// Evaluation options (`qarn::EvalOptions`: document calls, the assignment hook, the template and
// document nesting, the render budget) are passed down explicitly, never kept in thread-local
// state; a callable that renders or evaluates again takes `const qarn::EvalOptions&` as its first
// parameter (not a template argument) and passes it on to `Process` or `Html`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qarn/graph.h"
#include "qarn/value.h"

namespace qarn {

// The parameter kind of a Value parameter: any argument, passed unchanged.
inline constexpr Kind kAnyKind = Kind::None;

// A final parameter of this type takes all remaining arguments, each as text.
struct VarTexts {
  std::vector<std::string> items;
};

// Flags of a bound method.
enum MethodFlags : unsigned {
  kNotFromDocuments = 1u,  // writes, user management, raw SQL
  // The text result is markup the method built itself, escaping every input it writes into
  // it: templates print it as it stands (a Markup value).
  kMarkup = 2u,
};

class RenderBudget;
namespace internal {
class ContextNames;
}  // namespace internal

// How one evaluation runs, passed down explicitly through every step and to callables that
// ask for it (no thread-local state: one thread may run several servers' evaluations).
struct EvalOptions {
  using AssignHook = std::function<void(const Graph& context, const Graph& path)>;
  // Documents: methods flagged kNotFromDocuments are refused as if they did not exist.
  bool documentCalls = false;
  // Runs before every assignment with the context and the compiled target path, so that a
  // document can make the nodes along the path its own before they are written.
  const AssignHook* beforeAssign = nullptr;
  // The template and document renders that led to this evaluation.
  int templates = 0;
  int documents = 0;
  // The caps of the outermost render (qarn/budget.h), shared by the renders inside it;
  // null outside renders.
  RenderBudget* budget = nullptr;
  // What a template writes: markup (HTML, SVG, XML), where every printed value but Markup is
  // escaped, or plain text (downloads that are no markup), where values stand as they are.
  bool textOutput = false;
  // The output of the template printing this call, set only for a call the template prints
  // whole (`$T(_this,x)`) of a callable marked to print in place (Callable::printsInPlace):
  // it may append its markup there and give an empty value, so that a fragment is not built
  // apart and copied into its page. Never set for arguments or any other evaluation.
  std::string* printedInto = nullptr;
  // Where the outermost render found the names of its context (qarn/internal/context_names.h);
  // null outside renders.
  internal::ContextNames* contextNames = nullptr;
};

// A function placed into the template context.
class Callable {
 public:
  using Fn = std::function<Value(const EvalOptions& options, std::vector<Value>& args)>;

  Callable(std::string name, std::vector<Kind> params, std::vector<Kind> results, Fn fn)
      : name_(std::move(name)),
        params_(std::move(params)),
        results_(std::move(results)),
        fn_(std::move(fn)) {}

  const std::string& name() const { return name_; }
  const std::vector<Kind>& params() const { return params_; }
  const std::vector<Kind>& results() const { return results_; }
  // One node parameter and the results node and error: called with a request node.
  bool isRequestShape() const {
    return params_.size() == 1 && params_[0] == Kind::Node && results_.size() == 2 &&
           results_[0] == Kind::Node && results_[1] == Kind::Error;
  }
  // Returns the first result (none when the function has no result).
  Value operator()(const EvalOptions& options, std::vector<Value>& args) const {
    return fn_(options, args);
  }
  // A render of markup that, printed whole by a template, may append to its output
  // (EvalOptions::printedInto) instead of giving its text.
  bool printsInPlace() const { return printsInPlace_; }
  void setPrintsInPlace() { printsInPlace_ = true; }

 private:
  std::string name_;
  std::vector<Kind> params_;
  std::vector<Kind> results_;
  Fn fn_;
  bool printsInPlace_ = false;
};

class Object;

// One method of an object kind.
struct Method {
  // Receives exactly one argument per parameter, already of the parameter's kind.
  using Fn = std::function<Value(Object& self, std::vector<Value>& args)>;

  std::string name;
  std::vector<Kind> params;
  std::vector<Kind> results;
  // The last parameter is a list of texts that takes every remaining argument.
  bool variadicTexts = false;
  // Writes, user management and raw SQL: refused when called from a document.
  bool notFromDocuments = false;
  Fn call;
};

// Methods of one object kind by name.
class MethodTable {
 public:
  MethodTable() = default;
  explicit MethodTable(std::vector<Method> methods);
  // The index points into methods_: moving keeps the elements in place, copying would not.
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;
  MethodTable(MethodTable&&) = default;
  MethodTable& operator=(MethodTable&&) = default;

  const Method* find(std::string_view name) const;
  const std::vector<Method>& methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
  std::unordered_map<std::string_view, size_t> index_;
};

// Base of every object whose methods templates call by name.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view typeName() const = 0;
  virtual const MethodTable& methods() const = 0;
};

// A node seen as an object: the receiver of Graph's own operations called by name, for a
// node reference held as a value.
class GraphObject final : public Object {
 public:
  explicit GraphObject(Graph g) : graph(std::move(g)) {}
  std::string_view typeName() const override { return "Graph"; }
  const MethodTable& methods() const override;

  Graph graph;
};

// The argument as a value of the parameter kind; none when there is no conversion.
Value convert(const Value& arg, Kind param);
// The zero value of a kind: empty text, 0, false, empty list, the empty node reference.
Value zeroValue(Kind k);

// Calls a method with arguments as evaluated: each converted to its parameter's kind
// (missing or null ones become zero values, extra ones are dropped, a final list of texts
// takes the rest). Fails with "arguments do not match" when an argument has no conversion.
// `args` is consumed. The result is the method's first result (none without one).
Result<Value> CallMethod(Object& self, const Method& m, std::vector<Value>& args);

namespace internal {

// ---- argument extraction; the argument already has the parameter's kind (or is replaced
// by the zero value when it does not)
std::string& textArg(Value& v);
int intArg(const Value& v);
int64_t int64Arg(const Value& v);
double float64Arg(const Value& v);
bool boolArg(const Value& v);
Graph nodeArg(const Value& v);
std::vector<std::string>& stringsArg(Value& v);
Table& tableArg(Value& v);

template <class T>
struct Param {
  static_assert(sizeof(T) == 0, "no template kind for this parameter type");
};
template <>
struct Param<std::string> {
  static constexpr Kind kind = Kind::Text;
  static std::string& get(Value& v) { return textArg(v); }
};
template <>
struct Param<std::string_view> {
  static constexpr Kind kind = Kind::Text;
  static std::string_view get(Value& v) { return textArg(v); }
};
template <>
struct Param<bool> {
  static constexpr Kind kind = Kind::Bool;
  static bool get(Value& v) { return boolArg(v); }
};
template <>
struct Param<int> {
  static constexpr Kind kind = Kind::Int;
  static int get(Value& v) { return intArg(v); }
};
template <>
struct Param<int64_t> {
  static constexpr Kind kind = Kind::Int64;
  static int64_t get(Value& v) { return int64Arg(v); }
};
template <>
struct Param<double> {
  static constexpr Kind kind = Kind::Float64;
  static double get(Value& v) { return float64Arg(v); }
};
template <>
struct Param<Graph> {
  static constexpr Kind kind = Kind::Node;
  static Graph get(Value& v) { return nodeArg(v); }
};
template <>
struct Param<std::vector<std::string>> {
  static constexpr Kind kind = Kind::Strings;
  static std::vector<std::string>& get(Value& v) { return stringsArg(v); }
};
template <>
struct Param<Table> {
  static constexpr Kind kind = Kind::Table;
  static Table& get(Value& v) { return tableArg(v); }
};
template <>
struct Param<std::vector<double>> {
  static constexpr Kind kind = Kind::Floats;
  static std::vector<double> get(Value&) { return {}; }
};
template <>
struct Param<VarTexts> {
  static constexpr Kind kind = Kind::Strings;
  static VarTexts get(Value& v) { return VarTexts{std::move(stringsArg(v))}; }
};
template <>
struct Param<Value> {
  static constexpr Kind kind = kAnyKind;
  static Value& get(Value& v) { return v; }
};

// The argument for a parameter declared as P: a reference into the argument when P is a
// reference, else the argument's content moved out.
template <class P>
decltype(auto) arg(Value& v) {
  using D = std::remove_cvref_t<P>;
  using Got = decltype(Param<D>::get(v));
  if constexpr (std::is_reference_v<Got> && !std::is_reference_v<P>) {
    return D(std::move(Param<D>::get(v)));
  } else {
    return Param<D>::get(v);
  }
}

// ---- results
template <class T>
struct ResultOf {
  static void kinds(std::vector<Kind>& out) { out.push_back(Value(T{}).kind()); }
  static Value value(T&& r) { return Value(std::move(r)); }
};
template <>
struct ResultOf<void> {
  static void kinds(std::vector<Kind>&) {}
};
template <>
struct ResultOf<Graph> {
  static void kinds(std::vector<Kind>& out) { out.push_back(Kind::Node); }
  static Value value(Graph&& r) { return Value(r.ref()); }
};
template <>
struct ResultOf<Value> {
  static void kinds(std::vector<Kind>& out) { out.push_back(kAnyKind); }
  static Value value(Value&& r) { return std::move(r); }
};
template <>
struct ResultOf<std::vector<std::string>> {
  static void kinds(std::vector<Kind>& out) { out.push_back(Kind::Strings); }
  static Value value(std::vector<std::string>&& r) { return Value(Strings{std::move(r)}); }
};
template <class T>
struct ResultOf<Result<T>> {
  static void kinds(std::vector<Kind>& out) {
    ResultOf<T>::kinds(out);
    out.push_back(Kind::Error);
  }
  static Value value(Result<T>&& r) { return ResultOf<T>::value(std::move(r.value)); }
};
template <>
struct ResultOf<std::optional<Error>> {
  static void kinds(std::vector<Kind>& out) { out.push_back(Kind::Error); }
  static Value value(std::optional<Error>&& r) { return r ? Value(std::move(*r)) : Value(); }
};
template <>
struct ResultOf<Status> {
  static void kinds(std::vector<Kind>& out) { out.push_back(Kind::Error); }
  static Value value(Status&& r) { return r.ok() ? Value() : Value(*r.error()); }
};
template <class T>
struct ResultOf<std::pair<T, Error>> {
  static void kinds(std::vector<Kind>& out) {
    ResultOf<T>::kinds(out);
    out.push_back(Kind::Error);
  }
  static Value value(std::pair<T, Error>&& r) { return ResultOf<T>::value(std::move(r.first)); }
};

template <class R, class... A>
void describe(std::vector<Kind>& params, std::vector<Kind>& results, bool& variadic) {
  (params.push_back(Param<std::remove_cvref_t<A>>::kind), ...);
  ResultOf<std::remove_cvref_t<R>>::kinds(results);
  if constexpr (sizeof...(A) > 0) {
    using Last = std::remove_cvref_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>;
    variadic = std::is_same_v<Last, VarTexts>;
  }
}

// Calls f with the arguments; args holds at least one value per parameter.
template <class R, class... A, class F, size_t... I>
Value invoke(F&& f, std::vector<Value>& args, std::index_sequence<I...>) {
  if (args.size() < sizeof...(A)) args.resize(sizeof...(A));
  if constexpr (std::is_void_v<R>) {
    f(arg<A>(args[I])...);
    return Value();
  } else {
    return ResultOf<std::remove_cvref_t<R>>::value(f(arg<A>(args[I])...));
  }
}

// The receiver of a bound member function.
template <class C>
C& self(Object& o) {
  if constexpr (std::is_same_v<C, Graph>) {
    return static_cast<GraphObject&>(o).graph;
  } else {
    static_assert(std::is_base_of_v<Object, C>, "methods are bound on Object kinds");
    return static_cast<C&>(o);
  }
}

// A method whose text result is markup (kMarkup).
void markupResult(Method& m);

template <class F>
struct MemberFn;
#define QARN_MEMBER_FN(QUALS)                                                           \
  template <class R, class C, class... A>                                               \
  struct MemberFn<R (C::*)(A...) QUALS> {                                               \
    template <auto M>                                                                   \
    static Method bind(std::string name, unsigned flags) {                              \
      Method m;                                                                         \
      m.name = std::move(name);                                                         \
      m.notFromDocuments = (flags & kNotFromDocuments) != 0;                            \
      describe<R, A...>(m.params, m.results, m.variadicTexts);                          \
      m.call = [](Object& o, std::vector<Value>& args) -> Value {                       \
        C& c = self<C>(o);                                                              \
        return invoke<R, A...>([&c](auto&&... a) -> decltype(auto) {                    \
          return (c.*M)(std::forward<decltype(a)>(a)...);                               \
        }, args, std::index_sequence_for<A...>{});                                      \
      };                                                                                \
      if (flags & kMarkup) markupResult(m);                                             \
      return m;                                                                         \
    }                                                                                   \
  };
QARN_MEMBER_FN()
QARN_MEMBER_FN(const)
QARN_MEMBER_FN(noexcept)
QARN_MEMBER_FN(const noexcept)
#undef QARN_MEMBER_FN

// A callable of the template arguments A...; `call(options, f, args...)` calls f.
template <class R, class... A, class F, class Call>
CallablePtr makeCallable(std::string name, F f, Call call) {
  std::vector<Kind> params, results;
  bool variadic = false;
  describe<R, A...>(params, results, variadic);
  return std::make_shared<const Callable>(
      std::move(name), std::move(params), std::move(results),
      [f = std::move(f), call](const EvalOptions& o, std::vector<Value>& args) -> Value {
        return invoke<R, A...>([&](auto&&... a) -> decltype(auto) {
          return call(o, f, std::forward<decltype(a)>(a)...);
        }, args, std::index_sequence_for<A...>{});
      });
}

template <class F>
struct FunctionOf : FunctionOf<decltype(&F::operator())> {};
template <class R, class... A>
struct FunctionOf<R (*)(A...)> {
  template <class F>
  static CallablePtr bind(std::string name, F f) {
    return makeCallable<R, A...>(std::move(name), std::move(f),
                                 [](const EvalOptions&, const F& g, auto&&... a) -> decltype(auto) {
                                   return g(std::forward<decltype(a)>(a)...);
                                 });
  }
};
// A function that takes the options of the evaluation calling it.
template <class R, class... A>
struct FunctionOf<R (*)(const EvalOptions&, A...)> {
  template <class F>
  static CallablePtr bind(std::string name, F f) {
    return makeCallable<R, A...>(std::move(name), std::move(f),
                                 [](const EvalOptions& o, const F& g, auto&&... a) -> decltype(auto) {
                                   return g(o, std::forward<decltype(a)>(a)...);
                                 });
  }
};
template <class R, class... A>
struct FunctionOf<R (*)(A...) noexcept> : FunctionOf<R (*)(A...)> {};
template <class R, class L, class... A>
struct FunctionOf<R (L::*)(A...) const> : FunctionOf<R (*)(A...)> {};
template <class R, class L, class... A>
struct FunctionOf<R (L::*)(A...) const noexcept> : FunctionOf<R (*)(A...)> {};

}  // namespace internal

// A method table entry for a member function; kinds come from its signature.
template <auto M>
Method Bind(std::string name, unsigned flags = 0) {
  return internal::MemberFn<decltype(M)>::template bind<M>(std::move(name), flags);
}

// A callable for a free function or lambda; kinds come from its signature.
template <class F>
CallablePtr BindFunction(std::string name, F f) {
  return internal::FunctionOf<F>::bind(std::move(name), std::move(f));
}

// f marked to print in place (Callable::printsInPlace).
inline CallablePtr PrintingInPlace(const CallablePtr& f) {
  auto marked = std::make_shared<Callable>(*f);
  marked->setPrintsInPlace();
  return marked;
}

}  // namespace qarn
