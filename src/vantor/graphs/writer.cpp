#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "vantor/graphs/internal/writer.h"

namespace vantor::graphs::internal {

namespace {

// Six decimals of a value that is a float below 1e9, as to_chars writes them: times 1e6 it
// is still exact in a double (24 bits of mantissa times 15625 times a power of two), so
// rounding that product to the nearest, ties to even, rounds the decimal as to_chars does.
bool appendFloat6(std::string& out, double f) {
  if (!(std::fabs(f) < 1e9) || static_cast<double>(static_cast<float>(f)) != f) return false;
  auto v = static_cast<uint64_t>(std::nearbyint(std::fabs(f) * 1e6));
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  for (int i = 0; i < 6; ++i, v /= 10) *--p = static_cast<char>('0' + v % 10);
  *--p = '.';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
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
