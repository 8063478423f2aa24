#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "vantor/graphs/internal/writer.h"

namespace vantor::graphs::internal {

namespace {

// "00" to "99".
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Six decimals of a value that is a float below 1e9, as to_chars writes them: times 1e6 it
// is still exact in a double (24 bits of mantissa times 15625 times a power of two), so
// rounding that product to the nearest, ties to even, rounds the decimal as to_chars does.
bool appendFloat6(std::string& out, double f) {
  if (!(std::fabs(f) < 1e9) || static_cast<double>(static_cast<float>(f)) != f) return false;
  const double scaled = std::fabs(f) * 1e6;
  // Below 1e15: the conversion is the floor, and the fraction left is exact.
  auto v = static_cast<uint64_t>(scaled);
  const double frac = scaled - static_cast<double>(v);
  if (frac > 0.5 || (frac == 0.5 && (v & 1) != 0)) ++v;
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  uint64_t whole = v / 1000000;
  auto part = static_cast<uint32_t>(v % 1000000);
  if (part == 0) {
    // Most coordinates of a drawing are whole.
    p -= 7;
    std::memcpy(p, ".000000", 7);
  } else {
    for (int i = 0; i < 3; ++i, part /= 100) {
      p -= 2;
      std::memcpy(p, kPairs + 2 * (part % 100), 2);
    }
    *--p = '.';
  }
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (std::signbit(f)) *--p = '-';
  out.append(p, end);
  return true;
}

}  // namespace

void appendFixed(std::string& out, double f, int decimals) {
  // Drawings write every coordinate so: the short way for the common case.
  if (decimals == 6 && appendFloat6(out, f)) return;
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, decimals);
  out.append(buf, res.ptr);
}

void appendf(std::string& out, std::string_view format, std::initializer_list<Arg> args) {
  const Arg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      // The text up to the next verb in one piece.
      size_t verb = std::min(format.find('%', i), format.size());
      out.append(format.data() + i, verb - i);
      i = verb - 1;
      continue;
    }
    int decimals = 6;
    if (i + 2 < format.size() && format[i + 1] == '.') {
      decimals = format[i + 2] - '0';
      i += 2;
    }
    // The verb letter: the argument's kind decides its form.
    if (++i >= format.size()) break;
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) continue;
    const Arg& a = *next++;
    switch (a.kind) {
      case Arg::Kind::Float: appendFixed(out, a.f, decimals); break;
      case Arg::Kind::Int: {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, a.i);
        out.append(buf, res.ptr);
        break;
      }
      case Arg::Kind::Text: out += a.s; break;
    }
  }
}

void appendEscaped(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* ref;
    switch (text[i]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '\'': ref = "&#39;"; break;
      case '"': ref = "&#34;"; break;
      default: continue;
    }
    out.append(text, from, i - from);
    out += ref;
    from = i + 1;
  }
  out.append(text, from, text.size() - from);
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

}  // namespace vantor::graphs::internal
