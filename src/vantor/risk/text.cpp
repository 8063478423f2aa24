/*
 * Text helpers of the risk engine. trimUpper trims the text and upper-cases it one code point at a
 * time, words splits text at runs of Unicode space, and parseDecimal first checks that the whole
 * text is one decimal number and only then converts it.
 */
#include <charconv>

#include <utf8proc.h>

#include "vantor/risk/internal/text.h"
#include "vantor/strings/text.h"

namespace vantor::risk {

std::string trimUpper(std::string_view s) {
  s = strings::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  // ASCII bytes are upper-cased directly; other code points go through utf8proc, so "ä" becomes
  // "Ä".
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : s[i]);
      ++i;
      continue;
    }
    auto [cp, n] = strings::DecodeRune(s, i);
    // An encoded U+FFFD takes three bytes, so the pair (U+FFFD, 1) can only come from an invalid
    // byte.
    if (cp == 0xFFFD && n == 1) {  // an invalid byte stays as it is
      out.push_back(s[i++]);
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += n;
  }
  return out;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  // npos means no word is open; a word ends at the next space or at the end of the text.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = strings::DecodeRune(s, i);
    if (strings::IsSpace(c)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

bool parseDecimal(std::string_view s, double* out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  auto isDigit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  while (isDigit(i)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  // The mantissa needs a digit before or after the point: ".5" and "5." pass, while "." and "e5"
  // fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!isDigit(i)) return false;
    while (isDigit(i)) ++i;
  }
  if (i != s.size()) return false;
  // from_chars takes no leading "+".
  std::string_view number = s[0] == '+' ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *out);
  return ec == std::errc() && end == number.data() + number.size();
}

}  // namespace vantor::risk
