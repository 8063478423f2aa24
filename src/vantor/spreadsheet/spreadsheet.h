// Spreadsheet export: sheets of text cells as an XLSX workbook.
//
// A cell text may begin with style codes, removed from the value written:
//   "%NN"      width NN of the cell's column (two decimal digits; 0 when they are none),
//              then one of the style parts below
//   "#RRGGBB"  a solid fill of that colour (a new style for every such cell); the cell is
//              then done: what follows the seven characters is its value
//   "**" bold, "*2*" bold 16 point, "__" thin bottom border, "--" thin top border,
//   "_*" bold with a thin bottom border (tested in this order); else the plain style.
// Plain, bottom and top border styles align to the top and wrap; borders are "cccccc".
// Pages: A4 landscape, margins of half an inch, the page number centred in the footer.
//
// Every column the format has is written (A to XFD). A text longer than the format's
// 32,767 characters is cut, ends in kCutMark and is logged, never dropped.
//
// The writer has no output into memory: the workbook is written into a private file
// below a temporary directory (".tmp" of the working directory unless given), read and
// removed on every path.
//
// Thread safety: exports may run at once; each keeps its styles with its own workbook.
//
// Spreadsheet export: `ToExcel` on libxlsxwriter, which has no default sheet: "Sheet1" is made
// first only when a sheet is named so (or the list is empty). The workbook goes through a `mkstemp`
// file below ".tmp" (made 0700 when missing; the writer's own temporary files go there too),
// unlinked on every path. Every column the format has is written (not only A to Z); a text over
// 32,767 characters is cut to end in "[…]" with a log line; a sheet name the format refuses is
// written under the writer's default name (logged); a colour that is no hex text gives the plain
// style. Identical colour styles share one entry in the file (the writer merges them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/value.h"

namespace vantor::spreadsheet {

struct SpreadSheet {
  std::string Name;
  std::vector<std::vector<std::string>> Fields;  // rows of cells, column A first
};

// What ends a cell text that was cut to the format's length.
inline constexpr std::string_view kCutMark = "[…]";
// The most characters (code points) a cell holds.
inline constexpr size_t kMaxCellChars = 32767;

// The workbook, and the writer's error of the final write (the bytes are then those that
// were written, possibly none). When no sheet is named "Sheet1", the writer's default
// sheet is left out; an empty list gives one empty sheet "Sheet1".
std::pair<qarn::Bytes, std::optional<qarn::Error>> ToExcel(const std::vector<SpreadSheet>& sheets,
                                                           const std::string& tempDir = ".tmp");

}  // namespace vantor::spreadsheet
