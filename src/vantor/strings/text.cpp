/*
 * UTF-8 text helpers: decoding one character, whitespace tests, trimming and splitting on
 * whitespace, line scanning, and making CSV cells that a spreadsheet does not read as formulas.
 * Decoding goes through utf8proc, but ASCII bytes are handled directly. Invalid bytes decode as
 * U+FFFD with length 1, so every loop still advances.
 */
#include "vantor/strings/text.h"

#include <utf8proc.h>

namespace vantor::strings {

namespace {

// Start of the UTF-8 character that ends just before position end.
size_t lastStart(std::string_view s, size_t end) {
  // Precondition: end > 0. The loop steps back over at most three continuation bytes, which is the
  // longest UTF-8 tail.
  size_t i = end - 1;
  for (size_t back = 0; back < 3 && i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; ++back)
    --i;
  // A stray continuation byte stands alone.
  if (DecodeRune(s, i).second != end - i) return end - 1;
  return i;
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  // ASCII bytes are returned directly without calling utf8proc.
  if (b < 0x80) return {b, 1};
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size() - i, 4)), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

bool IsSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    // 0x85 is NEL, a control character that has no Z category and must be listed by hand.
    case 0x85: return true;
    default: break;
  }
  // Other ASCII bytes are not spaces, which spares a category lookup.
  if (c < 0x80) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = DecodeRune(s, start);
    if (!IsSpace(c)) break;
    start += n;
  }
  size_t end = s.size();
  // Trimming walks back one character at a time and stops at `start`, so a string of only spaces
  // gives an empty view.
  while (end > start) {
    size_t i = lastStart(s, end);
    if (!IsSpace(DecodeRune(s, i).first)) break;
    end = i;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = DecodeRune(s, i);
    if (IsSpace(c)) {
      // A field is closed at the first space after it. Runs of spaces produce no empty fields.
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool LineScanner::Next(std::string_view* line) {
  // A final newline gives no extra empty line, so "a\n" yields only "a", while "a\n\n" yields "a"
  // and "".
  if (error_ || pos_ >= text_.size()) return false;
  size_t nl = text_.find('\n', pos_);
  size_t end = nl == std::string_view::npos ? text_.size() : nl;
  std::string_view l = text_.substr(pos_, end - pos_);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // The limit is checked after a trailing CR is dropped. Once set, the error makes every later
  // call return false.
  if (l.size() > kMaxLine) {
    error_ = qarn::Error{"line longer than 65536 bytes"};
    return false;
  }
  pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
  *line = l;
  return true;
}

std::string DefusedCell(std::string_view s) {
  if (!s.empty() && std::string_view("=+-@\t\r").find(s.front()) != std::string_view::npos)
    return "'" + std::string(s);
  return std::string(s);
}

void AppendCsvField(std::string& out, std::string_view s) {
  std::string cell = DefusedCell(s);
  // The field is quoted only when it holds a comma, a quote, a CR or an LF. For example, a,b
  // becomes "a,b".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char ch : cell) {
    // Each quote is doubled inside the quoted field.
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

}  // namespace vantor::strings
