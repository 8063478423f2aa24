// Documents as data: the data and structure trees, structure comparison and sections.
#include <deque>
#include <vector>

#include "vantor/document/document.h"
#include "vantor/document/internal.h"

namespace vantor::document {

namespace {

// A header level text as a number; titles, subtitles and anything else that is no number
// give 0, which places them above every section.
int64_t levelNumber(std::string_view text) {
  int64_t n = 0;
  if (!qarn::ParseInt64(text, &n) || n < 0) return 0;
  return n;
}

// Walks the reader's items from the start: the header entries, and with tables also the
// tables with a header row or column.
class DataWalk {
 public:
  DataWalk(Document& d, bool tables) : d_(d), tables_(tables) {}

  qarn::Graph run() {
    const eventhandler::EventHandler& s = d_.stream;
    for (d_.ix = 0; d_.ix < s.Len();) {
      auto [text, level] = s.Item(static_cast<int64_t>(d_.ix));
      ++d_.ix;
      // Block markers stand at the top level; a paragraph that reads "!h" is no header.
      if (level != 0) continue;
      if (text == "!h") {
        header();
      } else if (text == "!tb" && tables_) {
        table();
      }
    }
    return out_.Graph();
  }

 private:
  // The items of the block being read, one level below its marker.
  bool partAt(int level, std::string_view* text) {
    auto [t, l] = d_.stream.Item(static_cast<int64_t>(d_.ix));
    if (l != level) return false;
    *text = t;
    ++d_.ix;
    return true;
  }

  void header() {
    std::string_view parts[4];
    size_t n = 0;
    while (n < 4 && partAt(1, &parts[n])) ++n;
    if (n < 4) return;
    int64_t level = levelNumber(parts[0]);
    std::string_view key = parts[2].substr(parts[2].starts_with('#') ? 1 : 0);
    std::string_view type = parts[3].substr(parts[3].starts_with('!') ? 1 : 0);
    if (level < 1) {
      // Titles and subtitles are no section: what follows them belongs to the root.
      out_.SetLevel(0);
      return;
    }
    int L = static_cast<int>(level);
    out_.AddAt(key, L - 1);
    out_.SetLevel(L);
    if (!type.empty()) {
      out_.AddAt("_type", L);
      out_.AddAt(type, L + 1);
    }
  }

  void table() {
    size_t start = d_.ix;
    bool hrow = false, hcol = false;
    size_t end = start;
    for (; end < d_.stream.Len(); ++end) {
      auto [t, l] = d_.stream.Item(static_cast<int64_t>(end));
      if (l <= 0) break;
      if (l == 1 && t == "!hrow") hrow = true;
      if (l == 1 && t == "!hcol") hcol = true;
    }
    if (!hrow && !hcol) {
      d_.ix = end;
      return;
    }
    std::vector<std::vector<std::string_view>> rows;
    while (d_.ix < end) {
      auto [t, l] = d_.stream.Item(static_cast<int64_t>(d_.ix++));
      if (l != 1 || t != "!tr") continue;
      std::vector<std::string_view>& row = rows.emplace_back();
      bool firstRow = rows.size() == 1;
      while (d_.ix < end) {
        auto [cell, cl] = d_.stream.Item(static_cast<int64_t>(d_.ix));
        if (cl <= 1) break;
        ++d_.ix;
        if (cl != 2) continue;  // a key of a cell that is no header cell
        bool headerCell = (hrow && firstRow) || (hcol && row.empty());
        auto [key, kl] = d_.stream.Item(static_cast<int64_t>(d_.ix));
        if (headerCell && kl == 3) {
          row.push_back(key);
          ++d_.ix;
        } else if (headerCell) {
          // A header cell read before the table knew its header: keyed by the rule.
          normalized_.push_back(Normalize(cell));
          row.push_back(normalized_.back());
        } else {
          row.push_back(cell);
        }
      }
    }
    d_.ix = end;
    if (rows.empty() || rows[0].empty()) return;
    const auto& head = rows[0];
    size_t cols = head.size();
    int base = out_.Level();
    if (hrow && !hcol) {
      for (size_t j = 0; j < cols; ++j) {
        out_.AddAt(head[j], base);
        for (size_t r = 1; r < rows.size(); ++r)
          if (j < rows[r].size()) out_.AddAt(rows[r][j], base + 1);
      }
    } else if (hcol && !hrow) {
      for (const auto& row : rows) {
        if (row.empty()) continue;
        out_.AddAt(row[0], base);
        for (size_t k = 1; k < row.size() && k < cols; ++k) out_.AddAt(row[k], base + 1);
      }
    } else {
      out_.AddAt(head[0], base);
      for (size_t r = 1; r < rows.size(); ++r) {
        if (rows[r].empty()) continue;
        out_.AddAt(rows[r][0], base + 1);
        for (size_t k = 1; k < cols; ++k) {
          out_.AddAt(head[k], base + 2);
          if (k < rows[r].size()) out_.AddAt(rows[r][k], base + 3);
        }
      }
    }
  }

  Document& d_;
  bool tables_;
  eventhandler::EventHandler out_;
  std::deque<std::string> normalized_;  // computed keys, stable while rows view them
};

void compare(const qarn::Graph& doc, const qarn::Graph& ref, std::string& msg, int depth) {
  if (depth >= qarn::kMaxDepth) return;
  for (const qarn::Graph& r : ref.Out()) {
    std::string key = qarn::_string(r.This());
    if (qarn::Graph found = doc.Node(key)) {
      compare(found, r, msg, depth + 1);
    } else {
      msg += key;
      msg += " not found\n";
    }
  }
}

}  // namespace

qarn::Graph Data(Document& d) { return DataWalk(d, true).run(); }
qarn::Graph Structure(Document& d) { return DataWalk(d, false).run(); }

std::pair<bool, std::string> CompareStructure(Document& d, Document& reference) {
  std::string msg;
  compare(Structure(d), Structure(reference), msg, 0);
  return {msg.empty(), msg};
}

Document Part(Document& d, std::string_view path) {
  if (!d.g) return {};
  const auto& top = d.g.Out();
  if (!d.parts) {
    eventhandler::EventHandler index;
    for (size_t i = 0; i < top.size(); ++i) {
      const qarn::Graph& h = top[i];
      if (h.This().textView() != "!h" || h.Out().size() < 3) continue;
      int64_t level = levelNumber(h.Out()[0].This().textView());
      if (level < 1) continue;  // titles and subtitles head no section
      std::string_view key = h.Out()[2].This().textView();
      if (key.starts_with('#')) key.remove_prefix(1);
      int L = static_cast<int>(level);
      index.AddAt(key, L - 1);
      index.AddAt("_start", L);
      index.AddAt(std::to_string(i), L + 1);
      index.AddAt("_level", L);
      index.AddAt(std::to_string(level), L + 1);
    }
    d.parts = index.Graph();
  }
  // The path rules of every other path (quoted keys, a trailing "."); the index holds
  // texts only, so no step of the path turns into a call.
  qarn::Graph node = d.parts.Get(path);
  if (!node || node.Out().empty()) return {};
  int64_t start = node.Node("_start").Int64(-1);
  int64_t level = node.Node("_level").Int64(0);
  if (start < 0 || static_cast<size_t>(start) >= top.size()) return {};
  Document section;
  section.g = qarn::Graph::New();
  section.Context = d.Context;
  auto& out = section.g.MutableOut();
  out.push_back(top[static_cast<size_t>(start)]);
  for (size_t i = static_cast<size_t>(start) + 1; i < top.size(); ++i) {
    const qarn::Graph& n = top[i];
    if (n.This().textView() == "!h" && !n.Out().empty() &&
        levelNumber(n.Out()[0].This().textView()) <= level)
      break;
    out.push_back(n);
  }
  return section;
}

qarn::Graph Raw(const Document& d) { return d.g; }

std::string Para1(const Document& d) {
  for (const qarn::Graph& n : d.g.Out()) {
    if (n.This().textView() == "!p") return n.Out().empty() ? "" : n.String();
  }
  return "";
}

}  // namespace vantor::document
