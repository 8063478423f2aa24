// Reading the cell texts of an XLSX workbook (a zip of XML parts, read with libzip and
// expat) for the row import.
//
// Parts read: _rels/.rels (the workbook part), the workbook (its sheets in order), the
// workbook's relationships (sheet and shared-string parts), the shared strings, and each
// sheet's sheetData: rows of cells <c r="B3" t="s|inlineStr|str|b|e|n"> holding <v> or
// an inline <is>. Cell texts are the shared or inline string (rich-text runs joined,
// phonetic runs left out), the value text of other cells, and "TRUE" or "FALSE" for
// booleans; number formats are not applied.
//
// Inflated parts, cells and texts are capped, so a small hostile file cannot take the
// memory of the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/value.h"

namespace divore2::xlsx {

using SheetRows = std::vector<std::vector<std::string>>;

class Workbook {
 public:
  // Opens the workbook in `bytes`, which must stay alive while it is used.
  static qarn::Result<std::unique_ptr<Workbook>> Open(std::string_view bytes);
  ~Workbook();

  // Sheet names in the workbook's order.
  const std::vector<std::string>& sheets() const { return names_; }
  // The rows of sheet i that hold a non-empty cell, in order; a cell missing before the
  // last one of its row is an empty text.
  qarn::Result<SheetRows> rows(size_t i);

  struct Zip;

 private:
  Workbook();
  std::unique_ptr<Zip> zip_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;  // the sheets' parts
  std::vector<std::string> shared_;
};

}  // namespace divore2::xlsx
