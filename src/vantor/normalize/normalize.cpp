/*
 * Both public functions go through one routine that yields the code points of the text with
 * non-spacing marks removed. Plain ASCII is returned as is. Other text has bad bytes replaced, is
 * decomposed canonically, loses its marks and is recomposed. StripMarks encodes the result back
 * into UTF-8, and Normalize lower-cases it, keeping a-z and 0-9 and writing one "_" per run of
 * anything else.
 */
#include "vantor/normalize/normalize.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "vantor/strings/text.h"

namespace vantor::normalize {

namespace {

// The code points of the text without non-spacing marks, recomposed.
std::vector<utf8proc_int32_t> strippedRunes(std::string_view text) {
  // ASCII has no marks and is its own composition: the common case needs no tables.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::vector<utf8proc_int32_t>(text.begin(), text.end());
  // utf8proc refuses invalid UTF-8 as a whole; replace the bad bytes first.
  std::string valid;
  valid.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = strings::DecodeRune(text, i);
    // A bad byte decodes as U+FFFD with length 1. It is written as the three-byte encoding of
    // U+FFFD, so utf8proc accepts the whole text.
    if (c == 0xFFFD && n == 1 && text.compare(i, 3, "\xEF\xBF\xBD") != 0) {
      valid += "\xEF\xBF\xBD";
    } else {
      valid.append(text.substr(i, n));
    }
    i += n;
  }
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  auto len = static_cast<utf8proc_ssize_t>(valid.size());
  // When the buffer is too small, utf8proc_decompose returns the length it needs, so the loop
  // grows the buffer to that size and decomposes again.
  std::vector<utf8proc_int32_t> runes(valid.size() + 4);
  for (;;) {
    utf8proc_ssize_t n = utf8proc_decompose(in, len, runes.data(),
                                            static_cast<utf8proc_ssize_t>(runes.size()),
                                            UTF8PROC_DECOMPOSE);
    if (n < 0) return {};
    if (static_cast<size_t>(n) <= runes.size()) {
      runes.resize(static_cast<size_t>(n));
      break;
    }
    runes.resize(static_cast<size_t>(n));
  }
  // After decomposition an accent is its own code point, so a precomposed é becomes e plus U+0301
  // and loses only the U+0301.
  std::erase_if(runes, [](utf8proc_int32_t c) {
    return utf8proc_category(c) == UTF8PROC_CATEGORY_MN;
  });
  utf8proc_ssize_t n = utf8proc_normalize_utf32(
      runes.data(), static_cast<utf8proc_ssize_t>(runes.size()), UTF8PROC_COMPOSE);
  runes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return runes;
}

}  // namespace

std::string StripMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8proc_uint8_t buf[4];
  for (utf8proc_int32_t c : strippedRunes(text)) {
    auto n = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string Normalize(std::string_view name) {
  std::string_view trimmed = strings::TrimSpace(name);
  std::string out;
  if (trimmed.empty()) return out;
  out.reserve(trimmed.size());
  for (utf8proc_int32_t c : strippedRunes(trimmed)) {
    c = utf8proc_tolower(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (out.empty() || out.back() != '_') {
      out.push_back('_');
    }
  }
  // Runs are collapsed, so at most one trailing "_" exists; a leading one stays, so "-abc" gives
  // "_abc".
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

}  // namespace vantor::normalize
