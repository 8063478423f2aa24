#include <charconv>
#include <cmath>

#include "vantor/graphs/internal/writer.h"

namespace vantor::graphs::internal {

void appendFixed(std::string& out, double f, int decimals) {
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
      out.push_back(format[i]);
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
