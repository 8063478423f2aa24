#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "vantor/document/document.h"
#include "vantor/document/internal.h"

namespace vantor::document {

namespace internal {
namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isSpaceRune(int32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  if (c == 0x85 || c == 0xA0) return true;
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool isPunctRune(int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: return true;
    default: return false;
  }
}

// Code points of s; an invalid byte gives U+FFFD.
std::vector<int32_t> decode(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size() - i, 4)), &cp);
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

void encode(int32_t c, std::string& out) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Length of the UTF-8 character that ends at s.size().
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (!isSpaceRune(b)) break;
      s.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &cp);
    if (n <= 0 || !isSpaceRune(cp)) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (!isSpaceRune(b)) break;
      s.remove_suffix(1);
      continue;
    }
    size_t start = lastRuneStart(s);
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + start),
                              static_cast<utf8proc_ssize_t>(s.size() - start), &cp);
    if (n <= 0 || start + static_cast<size_t>(n) != s.size() || !isSpaceRune(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string stripDiacritics(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  std::string valid;
  for (int32_t c : decode(s)) encode(c, valid);
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  auto len = static_cast<utf8proc_ssize_t>(valid.size());
  utf8proc_ssize_t n = utf8proc_decompose(in, len, nullptr, 0, UTF8PROC_DECOMPOSE);
  if (n < 0) return valid;
  // utf8proc_reencode writes the UTF-8 form into the same buffer, which holds 4 bytes per
  // code point: always enough.
  std::vector<utf8proc_int32_t> buf(static_cast<size_t>(n) + 1);
  n = utf8proc_decompose(in, len, buf.data(), n, UTF8PROC_DECOMPOSE);
  if (n < 0) return valid;
  buf.resize(static_cast<size_t>(n));
  std::erase_if(buf, [](utf8proc_int32_t c) { return utf8proc_category(c) == UTF8PROC_CATEGORY_MN; });
  if (buf.empty()) return "";
  n = utf8proc_reencode(buf.data(), static_cast<utf8proc_ssize_t>(buf.size()), UTF8PROC_COMPOSE);
  if (n < 0) return valid;
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
}

}  // namespace internal

std::string Normalize(std::string_view text) {
  std::string_view t = internal::trimSpace(text);
  if (t.empty()) return "";
  std::string out;
  out.reserve(t.size());
  bool under = false;
  for (int32_t c : internal::decode(internal::stripDiacritics(t))) {
    c = utf8proc_tolower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      under = false;
    } else if (!under) {
      out.push_back('_');
      under = true;
    }
  }
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string CleanToLower(std::string_view text) {
  std::vector<int32_t> cps = internal::decode(internal::stripDiacritics(text));
  auto edge = [](int32_t c) { return internal::isSpaceRune(c) || internal::isPunctRune(c); };
  size_t b = 0, e = cps.size();
  while (b < e && edge(cps[b])) ++b;
  while (e > b && edge(cps[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) internal::encode(utf8proc_tolower(cps[i]), out);
  return out;
}

}  // namespace vantor::document
