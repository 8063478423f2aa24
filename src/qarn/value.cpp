/*
 * Implements the value helpers declared in value.h: kind names, reading the integer and float
 * kinds out of a Value, kind-and-content comparison, and the text forms and parsers for numbers.
 * Float formatting starts from std::to_chars' shortest scientific output and rewrites it as plain
 * decimal when the exponent lies in a middle range. Float parsing first checks the syntax by hand,
 * then hands the text to strtod. So inputs strtod alone would take, such as leading blanks or
 * trailing bytes, are refused.
 */
#include "qarn/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qarn {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::None: return "";
    case Kind::Text: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Int: return "int";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Bool: return "bool";
    case Kind::Node: return "node";
    case Kind::Callable: return "function";
    case Kind::Object: return "object";
    case Kind::Error: return "error";
    case Kind::Strings: return "strings";
    case Kind::Table: return "table";
    case Kind::Markup: return "markup";
    case Kind::Floats: return "floats";
  }
  // Reached only for a value outside the enumerators, which gets the same "" as None.
  return "";
}

int64_t Value::integer() const {
  switch (kind()) {
    case Kind::Int8: return *get<int8_t>();
    case Kind::Int16: return *get<int16_t>();
    case Kind::Int32: return *get<int32_t>();
    case Kind::Int64: return *get<int64_t>();
    // Int wraps its 64-bit integer in the field v.
    case Kind::Int: return get<Int>()->v;
    case Kind::Uint8: return *get<uint8_t>();
    case Kind::Uint16: return *get<uint16_t>();
    case Kind::Uint32: return *get<uint32_t>();
    // Values above the int64 range wrap: 18446744073709551615 gives -1.
    case Kind::Uint64: return static_cast<int64_t>(*get<uint64_t>());
    default: return 0;
  }
}

double Value::floating() const {
  // double is tried first; a float is widened to double.
  if (auto f = get<double>()) return *f;
  if (auto f = get<float>()) return *f;
  return 0;
}

std::string_view Value::textView() const {
  if (auto s = get<std::string>()) return *s;
  // The views point into the storage held inside this value, so they stay valid only while the
  // value lives unchanged.
  if (auto b = get<qarn::Bytes>()) return b->data;
  if (auto m = get<qarn::Markup>()) return m->html;
  return {};
}

bool SameValue(const Value& a, const Value& b) {
  // Kinds must match first, so Int 3, int32 3 and int64 3 are all different values.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::None: return true;
    case Kind::Node: return a.get<NodeRef>()->p == b.get<NodeRef>()->p;
    case Kind::Callable: return *a.get<CallablePtr>() == *b.get<CallablePtr>();
    case Kind::Object: return *a.get<ObjectPtr>() == *b.get<ObjectPtr>();
    // Floats compare with ==, so NaN never equals itself, and 0.0 equals -0.0.
    case Kind::Float32: return *a.get<float>() == *b.get<float>();
    case Kind::Float64: return *a.get<double>() == *b.get<double>();
    // The remaining kinds compare by content through the variant's ==, e.g. texts, errors, string
    // lists and tables.
    default: return a.variant() == b.variant();
  }
}

namespace {

// Rewrites the shortest scientific form ("d.ddde±XX") as plain decimal when the exponent
// lies in [-4, 6), the rule of the default text form.
template <class F>
std::string formatShortest(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back exactly, e.g. 1234.5
  // gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  // atoi reads the signed exponent after 'e', e.g. "+03" gives 3.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Outside [-4, 6) the scientific text is kept, e.g. 1e6 gives "1e+06".
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  // The mantissa digits get exp + 1 digits before the point: "12345" with exp 3 gives "1234.5";
  // "15" with exp 3 is padded to "1500".
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatFloat(double f) { return formatShortest(f); }
std::string FormatFloat32(float f) { return formatShortest(f); }

std::string FormatFixed(double f, int decimals) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Fixed form with the given decimals, e.g. 2.5 with 2 gives "2.50"; a negative count from
  // snprintf gives an empty text.
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, f);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A sign with no digits, "+" or "-", is refused.
  if (i == s.size()) return false;
  uint64_t v = 0;
  // A negative number may reach 2^63, so INT64_MIN parses; a positive one stops at 2^63 - 1. *out
  // is written only on success.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < s.size(); ++i) {
    // Bytes below '0' wrap to large unsigned values, so the single test d > 9 refuses every
    // non-digit.
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    // v * 10 + d stays within limit exactly when v <= (limit - d) / 10; for "9223372036854775808"
    // the last step has v 922337203685477580 and bound 922337203685477579, so it is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

namespace {

// Only a is folded, and only ASCII A to Z, so b must be given in lowercase: "INF" matches "inf".
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Syntax check of a float text before strtod: strtod alone accepts leading blanks, "0x"
// without an exponent and partial input.
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The hex prefix counts only with something after "0x"; a bare "0x" is read as decimal 0 and
  // then fails at 'x'.
  bool hex = s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X');
  if (hex) i += 2;
  auto digit = hex ? isHex : isDigit;
  size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  // The mantissa needs a digit on either side of the point: "5." and ".5" pass, "." and "" fail.
  if (digits == 0) return false;
  char expChar = hex ? 'p' : 'e';
  // expChar - 32 is the uppercase letter, so "E" and "P" are accepted as well.
  if (i < s.size() && (s[i] == expChar || s[i] == expChar - 32)) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    // An exponent letter needs digits after it: "1e" and "1e+" fail.
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  // Any byte left over fails, e.g. "1x"; a leading blank already failed the digit count.
  return i == s.size();
}

}  // namespace

bool ParseFloat64(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The named forms ignore case; a sign is allowed, and for nan it is ignored.
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (equalsFold(body, "nan")) {
    *out = std::nan("");
    return true;
  }
  // The syntax check gets the whole text, sign included.
  if (!floatSyntax(s)) return false;
  // strtod needs a NUL-terminated string, which a string_view does not promise.
  std::string z(s);
  // strtod sets errno only on a range error, so a stale value must be cleared first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;  // overflow; underflow gives 0 or a denormal
  *out = v;
  return true;
}

}  // namespace qarn
