// CSV lines and texts: the document dialect's tables and the store's CSV import.
//
// A field is the text between commas; a double-quoted part (which may begin in the middle
// of a field) holds commas as text, and a double quote after a backslash does not close
// it. When a field has a closed quoted part, the field is that part without its quotes and
// the text around it is lost; otherwise the field is kept as written, blanks included.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/value.h"

namespace vantor::csv {

// One data line: header name to cell text; empty cells have no entry.
using Row = std::map<std::string, std::string, std::less<>>;

// The fields of one line; an empty line gives one empty field.
std::vector<std::string> Split(std::string_view line);

// The rows of a CSV text: lines starting with "#" are skipped, the first other line names
// the columns (trimmed); every further line is a row of trimmed cells, each without its
// surrounding double quotes. Fields past the last column name are dropped. A line longer
// than 65536 bytes fails the whole text.
qarn::Result<std::vector<Row>> ReadString(std::string_view text);

}  // namespace vantor::csv
