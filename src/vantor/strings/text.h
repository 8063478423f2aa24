// Text helpers the readers share: Unicode white space and a line scanner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/value.h"

namespace vantor::strings {

// The longest line a LineScanner accepts, without its line end.
inline constexpr size_t kMaxLine = 65536;

// The UTF-8 character starting at s[i] (i < s.size()) and its length in bytes; a byte that
// does not start a valid sequence is one character U+FFFD of length 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// A Unicode white space character (blanks, TAB, LF, VT, FF, CR, NEL and the space,
// line and paragraph separators).
bool IsSpace(char32_t c);
// The text without white space at either end.
std::string_view TrimSpace(std::string_view s);
// The words of the text between runs of white space (views into it).
std::vector<std::string_view> Fields(std::string_view s);

// A cell of a download a spreadsheet may open, that cannot start a formula there: a text
// beginning with "=", "+", "-", "@", TAB or CR gets a leading "'" (shown as text).
std::string DefusedCell(std::string_view s);
// Appends one CSV field (RFC 4180), defused: quoted when it holds a comma, a double quote or
// a line break, with its double quotes doubled.
void AppendCsvField(std::string& out, std::string_view s);

// Lines of a text: LF or CR LF ends a line, a last line without an end counts, and a line
// longer than kMaxLine stops the scan with an error.
class LineScanner {
 public:
  explicit LineScanner(std::string_view text) : text_(text) {}

  // The next line; false at the end of the text or on error.
  bool Next(std::string_view* line);
  const std::optional<qarn::Error>& error() const { return error_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::optional<qarn::Error> error_;
};

}  // namespace vantor::strings
