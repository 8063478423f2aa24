// The failure-analysis worksheet of the current store as rows of four cells (item, event,
// action, risk): what the spreadsheet and CSV downloads of the worksheet page write.
//
// The rows follow the page: each item of the store's worksheet (indented by its depth,
// " [type]" after a class), then its own actions, then its events (indented by their level
// less two, "→ " before an effect, "← " before a cause), each followed by its actions; with depth "1" only the item's own events. An action's tags follow its title in
// brackets; a risk cell is the risk text without its icon.
#include <array>
#include <string>
#include <vector>

#include "qarn/format.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/strings/text.h"

namespace vantor::fa {
namespace {

using qarn::Graph;

enum Column { kItem, kEvent, kAction, kRisk };

struct Row {
  std::array<std::string, 4> cells;
  bool item = false;  // the row that opens an item
};

// Fills of the columns when the worksheet is coloured; the page uses the same.
constexpr std::array<std::string_view, 4> kColours = {"dbe9f6", "fce4d6", "e2efda", "fff2cc"};
// Column widths in characters, in the proportions of the page's columns.
constexpr std::array<std::string_view, 4> kWidths = {"35", "35", "35", "20"};
constexpr std::array<std::string_view, 4> kHeadings = {"Item", "Event", "Action", "Risk"};

std::string indent(int64_t n) { return n > 0 ? std::string(static_cast<size_t>(n) * 4, ' ') : ""; }

std::string riskText(const Graph& g) {
  Graph r = g.Node("_risk");
  if (!r.Node("info")) return {};
  return qarn::Sprintf("%.3f %s", r.Node("R").Float64(), r.Node("Rl").String());
}

Row actionRow(const Graph& a) {
  Row row;
  std::string tags;
  for (const Graph& t : a.Node("tags").Out()) {
    std::string s = t.ThisString();
    if (s.empty()) continue;
    tags += tags.empty() ? " [" : ", ";
    tags += s;
  }
  if (!tags.empty()) tags += "]";
  row.cells[kAction] = a.Node("x1").String() + tags;
  row.cells[kRisk] = riskText(a);
  return row;
}

bool isClass(const Graph& g) {
  for (const Graph& t : g.Node("tags").Out())
    if (t.ThisString() == "class") return true;
  return false;
}

// The rows of the worksheet, and the title of the requested item (empty without one).
std::vector<Row> worksheetRows(const Graph& c, const std::string& id, const std::string& depth,
                               std::string* title) {
  std::vector<Row> rows;
  auto db = Held<divore2::Db>(c);
  if (!db) return rows;
  Graph list = divore2::WorksheetView(*db).ItemFA(id);
  bool ownOnly = depth == "1";
  for (const Graph& entry : list.Out()) {
    std::string name = entry.Node("x1").String();
    if (title && rows.empty()) *title = name;
    Row head;
    head.item = true;
    head.cells[kItem] = indent(entry.Node("_indent").Int64()) + name + (isClass(entry) ? " [type]" : "");
    rows.push_back(std::move(head));
    for (const Graph& a : entry.Node("ACTIONS").Out()) rows.push_back(actionRow(a));
    for (const Graph& e : entry.Node("EVENTS").Out()) {
      int64_t n = e.Node("_indent").Int64();
      if (ownOnly && n != 1) continue;
      std::string label = e.Node("_label").String();
      std::string_view arrow = label == "_effect" ? "→ " : label == "_cause" ? "← " : "";
      Row row;
      row.cells[kEvent] = indent(n - 2) + std::string(arrow) + e.Node("x1").String();
      row.cells[kRisk] = riskText(e);
      rows.push_back(std::move(row));
      for (const Graph& a : e.Node("ACTIONS").Out()) rows.push_back(actionRow(a));
    }
  }
  return rows;
}

}  // namespace

qarn::Table FA::WorksheetRows(Graph c, const std::string& id, const std::string& depth,
                              const std::string& color) const {
  std::string title;
  std::vector<Row> rows = worksheetRows(c, id, depth, &title);
  bool coloured = color == "true";
  qarn::Table t;
  t.rows.reserve(rows.size() + 3);
  // Every cell text begins with a style code, so that a title cannot be read as one.
  t.rows.push_back({"*2*" + title + " / FMEA"});
  t.rows.push_back({});
  std::vector<std::string> heading;
  for (size_t i = 0; i < kHeadings.size(); ++i)
    heading.push_back("%" + std::string(kWidths[i]) + "_*" + std::string(kHeadings[i]));
  t.rows.push_back(std::move(heading));
  for (Row& r : rows) {
    std::vector<std::string> cells;
    cells.reserve(r.cells.size());
    for (size_t i = 0; i < r.cells.size(); ++i) {
      std::string code = coloured ? "#" + std::string(kColours[i])
                         : r.item && i == kItem ? "_*"
                                                : "__";
      cells.push_back(code + r.cells[i]);
    }
    t.rows.push_back(std::move(cells));
  }
  return t;
}

std::string FA::WorksheetCSV(Graph c, const std::string& id, const std::string& depth) const {
  std::string out = "Item, Failure, Action, Risk\r\n";
  for (const Row& r : worksheetRows(c, id, depth, nullptr)) {
    for (size_t i = 0; i < r.cells.size(); ++i) {
      if (i) out += ',';
      strings::AppendCsvField(out, r.cells[i]);
    }
    out += "\r\n";
  }
  return out;
}

namespace internal {

std::vector<qarn::Method> worksheetMethods() {
  return {
      qarn::Bind<&FA::WorksheetRows>("WorksheetRows"),
      qarn::Bind<&FA::WorksheetCSV>("WorksheetCSV"),
  };
}

}  // namespace internal
}  // namespace vantor::fa
