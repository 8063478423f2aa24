/*
 * Builds the name index of method tables, the table of Graph operations callable by name, and the
 * path that fits evaluated arguments to a method. CallMethod pads or cuts the argument list to the
 * method's parameter count and gathers trailing arguments into a list of texts for a variadic
 * method. It replaces none by zeroValue, converts other mismatches through convert, refuses an int
 * that does not fit, and then calls Method::call. The internal extractors then read each argument;
 * an argument of the wrong kind is replaced by an empty value of its parameter's kind.
 */
#include "qarn/calls.h"

#include <cmath>
#include <limits>

namespace qarn {

MethodTable::MethodTable(std::vector<Method> methods) : methods_(std::move(methods)) {
  // Keys are views into the names held by methods_, so the index is filled only after the vector
  // is in place; for a repeated name emplace keeps the first entry, which find then returns.
  for (size_t i = 0; i < methods_.size(); ++i) index_.emplace(methods_[i].name, i);
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = index_.find(name);
  // An unknown name gives null rather than an error.
  return it == index_.end() ? nullptr : &methods_[it->second];
}

// One table built on first call and shared by every GraphObject; each receiver is the object's
// graph member, reached through internal::self.
const MethodTable& GraphObject::methods() const {
  // Writes are refused from documents: a node reached there may be the caller's.
  static const MethodTable table{{
      Bind<&Graph::Len>("Len"),
      Bind<&Graph::ThisType>("ThisType"),
      Bind<&Graph::Equals>("Equals"),
      Bind<&Graph::Add>("Add", kNotFromDocuments),
      Bind<&Graph::AddNodes>("AddNodes", kNotFromDocuments),
      Bind<&Graph::Copy>("Copy", kNotFromDocuments),
      Bind<&Graph::Clone>("Clone"),
      Bind<&Graph::Node>("Node"),
      Bind<&Graph::NodeOrNew>("NodeOrNew", kNotFromDocuments),
      Bind<&Graph::NodeSet>("NodeSet", kNotFromDocuments),
      Bind<&Graph::Create>("Create", kNotFromDocuments),
      Bind<&Graph::GetAt>("GetAt"),
      Bind<&Graph::Delete>("Delete", kNotFromDocuments),
      Bind<&Graph::Clear>("Clear", kNotFromDocuments),
      Bind<&Graph::DeleteAt>("DeleteAt", kNotFromDocuments),
      Bind<&Graph::Substitute>("Substitute", kNotFromDocuments),
      Bind<&Graph::Merge>("Merge", kNotFromDocuments),
      Bind<&Graph::Find>("Find"),
      Bind<&Graph::addEqualNodes>("addEqualNodes", kNotFromDocuments),
  }};
  return table;
}

namespace {

bool textIsTrue(std::string_view s) {
  // Only these six exact spellings are true; any other text, such as "yes" or empty text, is
  // false, never a failed conversion.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// A float truncated toward zero; 0 outside the 64-bit range and for NaN.
int64_t truncated(double f) {
  auto [x, ok] = _int64f(Value(f));
  return ok ? x : 0;
}

}  // namespace

Value convert(const Value& arg, Kind param) {
  // An argument already of the parameter's kind, or any argument for a Value parameter, is
  // returned as it is; every pair not handled below falls through to none, for example text to Int
  // or Int to Int64.
  if (param == kAnyKind || arg.kind() == param) return arg;
  switch (arg.kind()) {
    case Kind::Int64: {
      int64_t x = *arg.get<int64_t>();
      // No range check here: CallMethod refuses an Int outside 32 bits after converting.
      if (param == Kind::Int) return Value(Int{x});
      if (param == Kind::Float64) return Value(static_cast<double>(x));
      break;
    }
    case Kind::Text: {
      const std::string& s = *arg.get<std::string>();
      if (param == Kind::Bool) return Value(textIsTrue(s));
      if (param == Kind::Int64) {
        int64_t x;
        // Unparsable text becomes 0 rather than none, so "4x" lets the call go on with 0.
        return Value(ParseInt64(s, &x) ? x : int64_t{0});
      }
      if (param == Kind::Float64) {
        double f;
        return Value(ParseFloat64(s, &f) ? f : 0.0);
      }
      break;
    }
    case Kind::Float64: {
      double f = *arg.get<double>();
      // Truncation goes toward zero: -2.9 gives -2.
      if (param == Kind::Int) return Value(Int{truncated(f)});
      if (param == Kind::Int64) return Value(truncated(f));
      break;
    }
    case Kind::Markup:
      // Markup handed to code is its text; only a template's output tells it apart.
      if (param == Kind::Text) return Value(arg.get<Markup>()->html);
      break;
    case Kind::Node: {
      // A node converts through Graph's own readers and their defaults; the tests show an empty
      // reference giving 0 or empty text, and a node holding 80 reading as false.
      Graph g(*arg.get<NodeRef>());
      switch (param) {
        case Kind::Int: return Value(Int{g.Int64(0)});
        case Kind::Int64: return Value(g.Int64(0));
        case Kind::Bool: return Value(g.Bool(false));
        case Kind::Text: return Value(g.String());
        case Kind::Float64: return Value(g.Float64());
        case Kind::Strings: return Value(qarn::Strings{g.Strings()});
        default: break;
      }
      break;
    }
    default: break;
  }
  return {};
}

Value zeroValue(Kind k) {
  // Kinds without a case, kAnyKind among them, give none, so a missing argument for a Value
  // parameter stays none.
  switch (k) {
    case Kind::Text: return Value(std::string());
    case Kind::Bytes: return Value(Bytes{});
    case Kind::Int8: return Value(int8_t{0});
    case Kind::Int16: return Value(int16_t{0});
    case Kind::Int32: return Value::Int32(0);
    case Kind::Int64: return Value(int64_t{0});
    case Kind::Int: return Value(Int{0});
    case Kind::Uint8: return Value(uint8_t{0});
    case Kind::Uint16: return Value(uint16_t{0});
    case Kind::Uint32: return Value(uint32_t{0});
    case Kind::Uint64: return Value(uint64_t{0});
    case Kind::Float32: return Value(0.0f);
    case Kind::Float64: return Value(0.0);
    case Kind::Bool: return Value(false);
    case Kind::Node: return Value(NodeRef{});
    case Kind::Strings: return Value(Strings{});
    case Kind::Table: return Value(Table{});
    case Kind::Markup: return Value(Markup{});
    default: return {};
  }
}

Result<Value> CallMethod(Object& self, const Method& m, std::vector<Value>& args) {
  const size_t n = m.params.size();
  // Bind sets variadicTexts only when the last parameter is VarTexts, so n is then at least 1 and
  // n - 1 does not wrap.
  const size_t fixed = m.variadicTexts ? n - 1 : n;
  if (m.variadicTexts) {
    Strings rest;
    // Every argument from the list slot on becomes its text, none included: Query called with q,
    // x, 5, 1.5, a node holding abc and none collects x, 5, 1.5, abc and an empty item.
    for (size_t i = fixed; i < args.size(); ++i) rest.items.push_back(_string(args[i]));
    // Resizing only after collecting keeps the gathered tail; with fewer arguments than fixed the
    // loop adds nothing and the slot gets an empty list.
    args.resize(n);
    args[fixed] = Value(std::move(rest));
  } else {
    // Extras are dropped and missing arguments padded with none, which the loop turns into zero
    // values.
    args.resize(n);
  }
  for (size_t i = 0; i < fixed; ++i) {
    Value& a = args[i];
    Kind k = m.params[i];
    if (a.isNone()) {
      a = zeroValue(k);
    } else if (k != kAnyKind && a.kind() != k) {
      Value c = convert(a, k);
      // The method is never called, but args may already hold converted values for earlier
      // parameters.
      if (c.isNone()) return Error{"arguments do not match"};
      a = std::move(c);
    }
    // `int` parameters are 32 bits wide: a value that does not fit is refused, not cut.
    if (k == Kind::Int && (a.integer() < std::numeric_limits<int>::min() ||
                           a.integer() > std::numeric_limits<int>::max()))
      return Error{"arguments do not match"};
  }
  return m.call(self, args);
}

namespace internal {

void markupResult(Method& m) {
  if (!m.results.empty() && m.results[0] == Kind::Text) m.results[0] = Kind::Markup;
  // The previous call is moved into the wrapper, so this must run once, after call is set; a
  // string result becomes Markup and any other result passes unchanged.
  m.call = [call = std::move(m.call)](Object& self, std::vector<Value>& args) -> Value {
    Value v = call(self, args);
    if (auto* s = std::get_if<std::string>(&v.variant())) return Value(Markup{std::move(*s)});
    return v;
  };
}

std::string& textArg(Value& v) {
  // A non-text argument is replaced in place by empty text, so a reference into the args entry can
  // be returned.
  if (auto* s = std::get_if<std::string>(&v.variant())) return *s;
  v = Value(std::string());
  return std::get<std::string>(v.variant());
}

// Any non-integer reads as 0.
int intArg(const Value& v) { return v.isInteger() ? static_cast<int>(v.integer()) : 0; }

int64_t int64Arg(const Value& v) { return v.isInteger() ? v.integer() : 0; }

double float64Arg(const Value& v) {
  // Integers are widened, so an Int64 2 reads as 2.0; anything else gives 0.
  if (v.isFloat()) return v.floating();
  return v.isInteger() ? static_cast<double>(v.integer()) : 0.0;
}

bool boolArg(const Value& v) {
  // Only a bool holding true counts; text such as "1" is false here unless convert already turned
  // it into a bool.
  auto* b = v.get<bool>();
  return b && *b;
}

Graph nodeArg(const Value& v) {
  auto* r = v.get<NodeRef>();
  return r ? Graph(*r) : Graph();
}

std::vector<std::string>& stringsArg(Value& v) {
  if (auto* s = std::get_if<Strings>(&v.variant())) return s->items;
  // Replaced in place like textArg, so the returned reference stays valid while the args entry
  // lives.
  v = Value(Strings{});
  return std::get<Strings>(v.variant()).items;
}

Table& tableArg(Value& v) {
  if (auto* t = std::get_if<Table>(&v.variant())) return *t;
  // A Table callable given text or none thus reads an empty table, 0 rows in TableParameters.
  v = Value(Table{});
  return std::get<Table>(v.variant());
}

}  // namespace internal

}  // namespace qarn
