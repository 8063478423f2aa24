// Import of rows: each row of a CSV file or of an XLSX sheet becomes a node linked below an
// item. Each row's node is saved together with its link.
#include <stdio.h>

#include "qarn/logging.h"
#include "vantor/csv/csv.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"
#include "vantor/divore2/xlsx.h"

namespace divore2 {

using qarn::Graph;

namespace {

// Column-name prefixes of the XLSX import. A header "doc.Cause" makes a section headed "# Cause"
// in the node's document, and "data.owner" makes a line "   owner = …"; the prefix is cut off
// before the rest of the name is used.
constexpr std::string_view kDocColumn = "doc.";
constexpr std::string_view kDataColumn = "data.";

// Each titled row becomes a node of the current kind plus a link of type rel from id to it. A row
// that fails to save is logged, and the rows after it are still imported.
void importCsv(Db& db, std::string_view id, std::string_view rel, std::string_view y,
               std::string_view data) {
  auto rows = vantor::csv::ReadString(data);
  // A parse failure of the text imports no row at all, since nothing has been saved yet.
  if (!rows.ok()) {
    QLOG("Import:", rows.errorText());
    return;
  }
  std::string kind(y);
  for (const vantor::csv::Row& row : rows.value) {
    if (!row.count("title")) continue;
    // A class cell sets kind for this row and every later row. As the tests show, a blank cell is
    // absent from the row, so a blank class keeps the previous kind.
    if (auto c = row.find("class"); c != row.end()) {
      kind = c->second;
    } else if (kind.empty()) {
      // This only happens while kind is still empty, so once set to "i" it stays until a class
      // cell replaces it.
      kind = "i";
    }
    Graph rec = Graph::New();
    rec.Add("y").Add(qarn::Value(kind));
    // Stays null until the first other column, so a row without one gets no data child at all.
    Graph fields;  // below data
    auto dataField = [&](const std::string& name, const std::string& cell) {
      if (!fields) fields = rec.Add("data");
      fields.Add(qarn::Value(name)).Add(qarn::Value(cell));
    };
    std::string types;
    for (const auto& [column, cell] : row) {
      if (column == "title") {
        rec.Add("x1").Add(qarn::Value(cell));
      } else if (column == "code") {
        rec.Add("x0").Add(qarn::Value(cell));
      } else if (column == "text") {
        rec.Add("doc").Add(qarn::Value(cell));
      } else if (column == "tags" || column == "version") {
        rec.Add(qarn::Value(column)).Add(qarn::Value(cell));
      } else if (column == "type") {
        types = cell;
      } else if (column != "y") {
        dataField(column, cell);  // class too
      }
    }
    // The node with its link, or neither: a link to nothing, or a node without its place.
    auto saved = db.Together([&]() -> Status {
      // db.Add gives rec the id that the link below reads, so the node must be saved first.
      if (qarn::Status e = db.Add(rec); !e.ok()) return e;
      return db.Add(internal::linkRecord(rel, id, rec.Node("id").String()));
    });
    if (!saved.ok()) {
      QLOG("Import:", row.at("title"), "not saved:", saved.errorText());
      continue;
    }
    // Types are set outside Together, so if this fails the node and its link stay saved and only
    // the log line tells.
    if (types.empty()) continue;
    if (qarn::Status e = db.SetTypesFromCodes(rec.Node("id").String(), types, kind); !e.ok())
      QLOG("Import:", row.at("title"), "types not saved:", e.errorText());
  }
}

// Failures of the XLSX import are written here, to stdout and flushed at once, not to the log.
void print(const std::string& text) {
  std::string line = text + "\n";
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

// Unlike the CSV import, each node carries its own link (in = id, _rel_y = "["). A sheet that
// cannot be read stops the whole import, while rows of earlier sheets stay saved.
void importXlsx(Db& db, std::string_view id, std::string_view data) {
  auto wb = xlsx::Workbook::Open(data);
  if (!wb.ok()) {
    print(wb.errorText());
    return;
  }
  xlsx::Workbook& book = *wb.value;
  for (size_t s = 0; s < book.sheets().size(); ++s) {
    auto rows = book.rows(s);
    if (!rows.ok()) {
      print(rows.errorText());
      return;
    }
    // A sheet with no rows is skipped; otherwise row 0 is the header and gives the column names.
    if (rows.value.empty()) continue;
    const std::vector<std::string>& names = rows.value[0];
    for (size_t r = 1; r < rows.value.size(); ++r) {
      const std::vector<std::string>& cells = rows.value[r];
      Graph rec = Graph::New();
      rec.Add("in").Add(qarn::Value(id));
      rec.Add("_rel_y").Add("[");
      rec.Add("y").Add("e");
      std::string title, docParts, dataLines;
      bool titled = false;
      // Cells past the header and headers past the row's cells are both ignored. Columns other
      // than title, x1, doc.* and data.* add nothing, and a later title column overwrites an
      // earlier one.
      for (size_t c = 0; c < cells.size() && c < names.size(); ++c) {
        std::string_view name = names[c];
        if (name == "title" || name == "x1") {
          title = cells[c];
          titled = true;
        } else if (name.starts_with(kDocColumn)) {
          docParts += "# " + std::string(name.substr(kDocColumn.size())) + "\n\n" + cells[c] +
                      "\n\n";
        } else if (name.starts_with(kDataColumn)) {
          dataLines += "   " + std::string(name.substr(kDataColumn.size())) + " = " + cells[c] +
                       "\n";
        }
      }
      if (titled) rec.Add("x1").Add(qarn::Value(title));
      // For example, doc.Cause = "Worn seal" and data.owner = "Bob" give "# Cause\n\nWorn
      // seal\n\n" + "\n" + "   owner = Bob\n", and a row with neither gives "\n".
      rec.Add("doc").Add(qarn::Value(docParts + "\n" + dataLines));
      // Saved without Together; a failure is logged and the next row is still tried.
      if (qarn::Status e = db.Add(rec); !e.ok()) QLOG("Import:", title, "not saved:", e.errorText());
    }
  }
}

}  // namespace

bool PackageView::Import(std::string_view id, std::string_view ext, std::string_view rel,
                         std::string_view y, std::string_view data) {
  // The extension must match exactly, so ".CSV" or "" imports nothing. The result is true in every
  // case, and rel and y are used only by the CSV import.
  if (ext == ".csv") {
    importCsv(db_, id, rel, y, data);
  } else if (ext == ".xlsx") {
    importXlsx(db_, id, data);
  }
  return true;
}

}  // namespace divore2
