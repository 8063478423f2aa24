/*
 * Turns a request graph into one SQL statement text with its bound parameters. The `f` node picks
 * the kind of statement. Each child of `obj` becomes a column, quoted by the driver and bound as a
 * `?` placeholder. Fields named in the comma list `ints` are parsed as 64-bit integers, and all
 * other fields are bound as text. `IsStatementKind` exposes the same name check that
 * `BuildStatement` uses to decide whether any statement is built.
 */
#include <algorithm>
#include <charconv>

#include "vantor/sqlobj/internal/statement.h"

namespace vantor::sqlobj::internal {

namespace {

enum class KindOf { None, Delete, Insert, Update, Replace };

KindOf kindOf(std::string_view f) {
  if (f == "delete") return KindOf::Delete;
  if (f == "insert") return KindOf::Insert;
  if (f == "update") return KindOf::Update;
  // "add" builds the same `replace into` text as "replace".
  if (f == "replace" || f == "add") return KindOf::Replace;
  return KindOf::None;
}

// Split at every comma, blanks kept: "a, b" gives "a" and " b".
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // When no comma is left, `comma` is npos and `substr` takes the rest, so an empty input yields
    // one empty element.
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return out;
}

}  // namespace

qarn::Result<Statement> BuildStatement(const qarn::Graph& g, const Driver& driver) {
  Statement st;
  KindOf kind = kindOf(g.Node("f").String());
  // An unknown kind returns a Statement without setting `run` and without reading any other node.
  if (kind == KindOf::None) return st;
  std::string tb = g.Node("tb").String();
  std::string where = g.Node("where").String();
  std::vector<std::string> ints = splitCommas(g.Node("ints").String());

  std::vector<std::string> names, placeholders, assignments;
  std::vector<Param> args;
  // Names, placeholders, assignments and args are pushed in the same loop, so the nth placeholder
  // binds the nth arg.
  for (const qarn::Graph& field : g.Node("obj").Out()) {
    std::string name = field.ThisString();
    std::string value = field.String();
    std::string quoted = driver.QuoteName(name);
    names.push_back(quoted);
    placeholders.emplace_back("?");
    assignments.push_back(quoted + " = ?");
    if (std::find(ints.begin(), ints.end(), name) != ints.end()) {
      int64_t n = 0;
      // `from_chars` rejects a leading '+', so one is skipped first: "+42" parses as 42.
      const char* b = value.data() + (!value.empty() && value[0] == '+' ? 1 : 0);
      const char* e = value.data() + value.size();
      auto [end, ec] = std::from_chars(b, e, n);
      // This rejects trailing bytes ("12x" stops before the x), an empty value and a lone "+". It
      // also rejects numbers outside the int64 range.
      if (ec != std::errc() || end != e || b == e) {
        return qarn::Error{"sql: the value of integer field " + name + " is not an integer"};
      }
      args.emplace_back(n);
    } else {
      args.emplace_back(std::move(value));
    }
  }
  // Only delete may have no fields. The others fail with the given name, for example "sql: insert
  // without fields".
  if (kind != KindOf::Delete && names.empty()) {
    return qarn::Error{"sql: " + g.Node("f").String() + " without fields"};
  }

  st.run = true;
  switch (kind) {
    case KindOf::Delete:
      st.text = "delete from " + tb + " where " + where;
      return st;  // binds no argument
    case KindOf::Insert:
      st.text = "insert into " + tb + " (" + joined(names) + ") values (" +
                joined(placeholders) + ")";
      break;
    case KindOf::Update:
      st.text = "UPDATE " + tb + " SET " + joined(assignments) + " WHERE " + where;
      break;
    case KindOf::Replace:
      st.text = "replace into " + tb + " (" + joined(names) + ") values (" +
                joined(placeholders) + ")";
      break;
    case KindOf::None: break;
  }
  // Update binds its SET values in field order, and `where` gets no parameters.
  st.args = std::move(args);
  return st;
}

}  // namespace vantor::sqlobj::internal

namespace vantor::sqlobj {

bool IsStatementKind(std::string_view f) { return internal::kindOf(f) != internal::KindOf::None; }

}  // namespace vantor::sqlobj
