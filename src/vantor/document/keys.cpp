/*
 * Gives the two text foldings of document keys and titles. Normalize hands off to the shared
 * normaliser. CleanToLower strips marks and decodes the rest into code points. It then trims white
 * space and Unicode punctuation from both ends and lowers each code point that is left, encoding
 * it back to UTF-8.
 */
#include <utf8proc.h>

#include <vector>

#include "vantor/document/document.h"
#include "vantor/normalize/normalize.h"
#include "vantor/strings/text.h"

namespace vantor::document {

namespace {

bool isPunct(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
  }
}

}  // namespace

std::string Normalize(std::string_view text) { return normalize::Normalize(text); }

std::string CleanToLower(std::string_view text) {
  std::string s = normalize::StripMarks(text);
  std::vector<char32_t> cps;
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = strings::DecodeRune(s, i);
    cps.push_back(c);
    i += n;
  }
  // Only the ends are trimmed and inner punctuation stays, so "¡Hola, mundo!" becomes "hola,
  // mundo".
  auto edge = [](char32_t c) { return strings::IsSpace(c) || isPunct(c); };
  size_t b = 0, e = cps.size();
  while (b < e && edge(cps[b])) ++b;
  while (e > b && edge(cps[e - 1])) --e;
  std::string out;
  out.reserve(s.size());
  utf8proc_uint8_t buf[4];
  for (size_t i = b; i < e; ++i) {
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cps[i])), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vantor::document
