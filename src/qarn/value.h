// Values held by graph nodes, and the small error/result types used across the system.
//
// A Value is one of: none, text, byte string, the integer kinds (signed and unsigned, 8 to
// 64 bits, plus the signed machine word `Int`), 32/64-bit floats, boolean, node reference,
// callable, object handle, error (the evaluator keeps failures as values), and two opaque
// kinds page objects exchange: a list of texts and a table of texts; and markup, text that a
// trusted producer built as HTML (or SVG, XML) with its own inputs escaped.
//
// Values are immutable once built; copies share nothing mutable except through node
// references and object handles, which are shared by design.
#pragma once

#include <sys/single_threaded.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qarn {

namespace internal {
struct NodeData;

// What every node begins with: the count of its handles, and where its memory came from.
struct NodeHead {
  std::atomic<uint32_t> refs{1};
  // Bytes back from the node to the arena block it was carved from; 0 for a node of its own
  // from the heap.
  uint16_t blockOffset = 0;
};

// Frees a node whose last handle went (qarn/node_arena.cpp).
void destroyNode(NodeHead* n) noexcept;

// A counted handle of a node, as a shared pointer but with the count in the node: a handle
// is one word, and the last one frees its node without an indirect call.
class NodePtr {
 public:
  NodePtr() = default;
  NodePtr(std::nullptr_t) {}  // NOLINT: as a null pointer converts
  // Takes a new node, whose count is this handle's.
  static NodePtr adopt(NodeHead* n) noexcept {
    NodePtr p;
    p.n_ = n;
    return p;
  }
  NodePtr(const NodePtr& o) noexcept : n_(o.n_) {
    if (!n_) return;
    // As the standard library counts its shared pointers: plainly while there is one thread.
    if (__libc_single_threaded) {
      n_->refs.store(n_->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      n_->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  NodePtr(NodePtr&& o) noexcept : n_(o.n_) { o.n_ = nullptr; }
  NodePtr& operator=(const NodePtr& o) noexcept {
    NodePtr(o).swap(*this);
    return *this;
  }
  // The old node goes only after the new one is in: it may hold the one moved in.
  NodePtr& operator=(NodePtr&& o) noexcept {
    NodePtr(std::move(o)).swap(*this);
    return *this;
  }
  ~NodePtr() { release(); }

  // Defined with the node (qarn/graph.h).
  NodeData* get() const noexcept;
  NodeData* operator->() const noexcept;
  NodeData& operator*() const noexcept;
  long use_count() const noexcept { return n_ ? static_cast<long>(n_->refs.load(std::memory_order_relaxed)) : 0; }
  explicit operator bool() const noexcept { return n_ != nullptr; }
  friend bool operator==(const NodePtr& a, const NodePtr& b) noexcept { return a.n_ == b.n_; }
  friend bool operator==(const NodePtr& a, std::nullptr_t) noexcept { return a.n_ == nullptr; }
  void reset() noexcept { NodePtr().swap(*this); }
  void swap(NodePtr& o) noexcept { std::swap(n_, o.n_); }

 private:
  void release() noexcept {
    if (!n_) return;
    // The only handle needs no atomic step: no other thread can copy it.
    const uint32_t refs = n_->refs.load(std::memory_order_acquire);
    if (refs == 1) {
      destroyNode(n_);
    } else if (__libc_single_threaded) {
      n_->refs.store(refs - 1, std::memory_order_relaxed);
    } else if (n_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      destroyNode(n_);
    }
  }

  NodeHead* n_ = nullptr;
};
}  // namespace internal

// A failure with the system's own text.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// A value and, on failure, an error. Success is the absence of an error.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  std::optional<Error> error;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : error(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), error(std::move(e)) {}

  bool ok() const { return !error.has_value(); }
  const std::string& errorText() const {
    static const std::string kEmpty;
    return error ? error->text : kEmpty;
  }
};

// The outcome of an operation that gives no value: success, or the error. It does not
// convert to bool (std::optional<Error> read as false on success), and a dropped Status
// draws a warning: a failure is handled or logged, never lost.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(std::nullopt_t) {}                                    // NOLINT: success
  Status(Error e) : error_(std::move(e)) {}                    // NOLINT
  Status(std::optional<Error> e) : error_(std::move(e)) {}     // NOLINT

  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  const std::string& errorText() const {
    static const std::string kEmpty;
    return error_ ? error_->text : kEmpty;
  }

 private:
  std::optional<Error> error_;
};

// Byte string: same storage as text, a kind of its own.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// The signed machine-word integer (counts, remainders of float operands, `int` parameters).
struct Int {
  int64_t v = 0;
  bool operator==(const Int&) const = default;
};

// Opaque list of texts.
struct Strings {
  std::vector<std::string> items;
  bool operator==(const Strings&) const = default;
};

// Opaque table: rows of texts.
struct Table {
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Table&) const = default;
};

// Markup: HTML, SVG or XML text that its producer (a fragment, a document rendering, a page
// object that builds markup) made itself, escaping what it took from outside. Templates
// print it as it stands and escape every other value; anywhere else it is a text.
struct Markup {
  std::string html;
  bool operator==(const Markup&) const = default;
};

// A reference to a graph node held as a value; `p` may be null (the empty node reference).
struct NodeRef {
  internal::NodePtr p;
  bool operator==(const NodeRef&) const = default;
};

class Callable;
class Object;
using CallablePtr = std::shared_ptr<const Callable>;
using ObjectPtr = std::shared_ptr<Object>;

// The order matches the alternatives of Value::Variant.
enum class Kind : uint8_t {
  None,
  Text,
  Bytes,
  Int8,
  Int16,
  Int32,
  Int64,
  Int,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  Bool,
  Node,
  Callable,
  Object,
  Error,
  Strings,
  Table,
  Markup,
  // A parameter kind only, never a value's: a list of 64-bit floats. C++ callers pass one;
  // a template cannot, so the argument is left out and arrives as an empty list.
  Floats,
};

// Short type name of a kind ("string" for text, "" for none).
std::string_view KindName(Kind k);

class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, Bytes, int8_t, int16_t, int32_t,
                               int64_t, Int, uint8_t, uint16_t, uint32_t, uint64_t, float,
                               double, bool, NodeRef, CallablePtr, ObjectPtr, Error, Strings,
                               Table, Markup>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}  // NOLINT
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}       // NOLINT
  Value(Bytes b) : v_(std::move(b)) {}                       // NOLINT
  Value(signed char x) : v_(static_cast<int8_t>(x)) {}       // NOLINT
  Value(short x) : v_(static_cast<int16_t>(x)) {}            // NOLINT
  Value(int x) : v_(Int{x}) {}                               // NOLINT: `int` is the machine word
  Value(long x) : v_(static_cast<int64_t>(x)) {}             // NOLINT
  Value(long long x) : v_(static_cast<int64_t>(x)) {}        // NOLINT
  Value(Int x) : v_(x) {}                                    // NOLINT
  Value(unsigned char x) : v_(static_cast<uint8_t>(x)) {}    // NOLINT
  Value(unsigned short x) : v_(static_cast<uint16_t>(x)) {}  // NOLINT
  Value(unsigned x) : v_(static_cast<uint32_t>(x)) {}        // NOLINT
  Value(unsigned long x) : v_(static_cast<uint64_t>(x)) {}   // NOLINT
  Value(unsigned long long x) : v_(static_cast<uint64_t>(x)) {}  // NOLINT
  Value(float x) : v_(x) {}                                  // NOLINT
  Value(double x) : v_(x) {}                                 // NOLINT
  Value(bool x) : v_(x) {}                                   // NOLINT
  Value(NodeRef r) : v_(std::move(r)) {}                     // NOLINT
  Value(CallablePtr c) : v_(std::move(c)) {}                 // NOLINT
  Value(ObjectPtr o) : v_(std::move(o)) {}                   // NOLINT
  Value(Error e) : v_(std::move(e)) {}                       // NOLINT
  Value(Strings s) : v_(std::move(s)) {}                     // NOLINT
  Value(Table t) : v_(std::move(t)) {}                       // NOLINT
  Value(Markup m) : v_(std::move(m)) {}                      // NOLINT

  // A 32-bit signed integer value (the `int` constructor gives the machine word).
  static Value Int32(int32_t x) {
    Value v;
    v.v_ = x;
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::None; }
  bool isText() const { return kind() == Kind::Text; }
  bool isBytes() const { return kind() == Kind::Bytes; }
  bool isMarkup() const { return kind() == Kind::Markup; }
  // Text, bytes and markup: the kinds whose content is a byte string.
  bool isTextual() const { return isText() || isBytes() || isMarkup(); }
  bool isNode() const { return kind() == Kind::Node; }
  bool isError() const { return kind() == Kind::Error; }
  bool isBool() const { return kind() == Kind::Bool; }
  // Any signed or unsigned integer kind.
  bool isInteger() const {
    Kind k = kind();
    return k >= Kind::Int8 && k <= Kind::Uint64;
  }
  bool isFloat() const { return kind() == Kind::Float32 || kind() == Kind::Float64; }

  // The integer kinds as a 64-bit signed integer (an unsigned 64-bit value wraps).
  // Only meaningful when isInteger().
  int64_t integer() const;
  // The float kinds as double. Only meaningful when isFloat().
  double floating() const;

  // Bytes of text, byte-string and markup values, without copying; empty view for other kinds.
  std::string_view textView() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

 private:
  Variant v_;
};

// Same kind and equal value. Node references and object handles are equal when they
// designate the same node or object; callables by identity; byte strings by content.
bool SameValue(const Value& a, const Value& b);

// Default text form of floats: the shortest text that reads back to the same value, in
// exponent form when the decimal exponent is below -4 or at least 6; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double f);
std::string FormatFloat32(float f);
// A float in fixed notation with `decimals` digits after the point (the "%f" form).
std::string FormatFixed(double f, int decimals = 6);

// Parsers used by every conversion: base-10 64-bit integers (optional sign, digits only)
// and floats (decimal, hexadecimal with a binary exponent, inf, infinity, nan).
bool ParseInt64(std::string_view s, int64_t* out);
bool ParseFloat64(std::string_view s, double* out);

}  // namespace qarn
