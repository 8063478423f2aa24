// Presentation and checking of graphs: the JSON-style text, the HTML view, the schema check.
#include "qarn/format.h"
#include "qarn/graph.h"
#include "qarn/text.h"

#include "qarn/internal/on_path.h"

namespace qarn {

namespace {

// Only a double quote is escaped, and each quoted string ends with a trailing blank, the separator
// the JSON view puts after every token.
void jsonQuoted(std::string_view s, std::string& out) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\" ";
}

// A Uint64 value is read as uint64_t, other integer kinds through integer(). Floats use six fixed
// decimals, and any other kind is written as its quoted text.
void jsonLeaf(const Value& v, std::string& out) {
  if (v.isInteger()) {
    out += v.kind() == Kind::Uint64 ? std::to_string(*v.get<uint64_t>())
                                    : std::to_string(v.integer());
    out.push_back(' ');
  } else if (v.isFloat()) {
    out += FormatFixed(v.floating());
    out.push_back(' ');
  } else {
    jsonQuoted(_string(v), out);
  }
}

// The receiver's own value counts as empty text, hence `name`.
// A node already on the path (a reference cycle) is not entered again.
void jsonNode(const Graph& g, std::string_view name, std::string& out, internal::OnPath& path) {
  const auto& children = g.Out();
  if (children.empty()) {
    jsonLeaf(g.This(), out);
    return;
  }
  // The depth check and the on-path check both return before anything is written, so a cycle or
  // too-deep node adds nothing to the output. In that case leave() is not called, matching the
  // enter() that did not happen.
  if (path.depth() >= static_cast<size_t>(kMaxDepth) || !path.enter(g.data().get())) return;
  const char* close = nullptr;
  // A node named "_" becomes a list. Any other node with several children becomes an object. One
  // with a single child is written bare, since its parent already wrote the key.
  if (name == "_") {
    out += "[ ";
    close = "]";
  } else if (children.size() > 1) {
    out += "{ ";
    close = "}";
  }
  bool first = true;
  for (const Graph& c : children) {
    if (!first) out += ", ";
    first = false;
    std::string childName = _string(c.This());
    // A child with exactly one child becomes "key" : value. For example, "name x\nport 80" gives {
    // "name" : "x" , "port" : "80" }. A child with several children is written without its own
    // name, and a childless child is written as a leaf.
    if (c.Out().size() == 1) {
      jsonQuoted(childName, out);
      out += ": ";
      jsonNode(c, childName, out, path);
    } else if (!c.Out().empty()) {
      jsonNode(c, childName, out, path);
    } else {
      jsonLeaf(c.This(), out);
    }
  }
  if (close) out += close;
  path.leave();
}

// Names are data, not markup: & < > are written as entities (quotes stay, as the view shows
// them), and a link's path is attribute-escaped.
void htmlText(char c, std::string& out) {
  switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out.push_back(c);
  }
}

// Writes one line per node, indented by two non-breaking spaces per level. The walk stops at
// kMaxDepth.
void htmlNode(const Graph& g, int level, const std::string& path, std::string& out,
              internal::OnPath& onPath) {
  if (level >= kMaxDepth) return;
  std::string indent;
  for (int i = 0; i < level; ++i) indent += "&nbsp;&nbsp;";
  std::string name = _string(g.This());
  // An empty name is shown as "_", and that is also the name used in the child link paths.
  if (name.empty()) name = "_";
  out += indent;
  // Only a node with children becomes a link. Its href is the parent path plus "/" plus the name,
  // so "a b" viewed at /data links a to /data/a.
  bool link = !g.Out().empty();
  if (link) {
    out += "<a href='";
    AppendEscapedXML(out, path + "/" + name);
    out += "'>";
  }
  if (!HasQuotedChar(name)) {
    for (char c : name) htmlText(c, out);
  } else if (level > 0) {
    out.push_back('"');
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c == '\r') continue;
      if (c == '\n') {
        out.push_back('\n');
        out += indent;
      } else if (c == '"' && !(i > 0 && name[i - 1] == '\\')) {
        out += "\\\"";
      } else {
        htmlText(c, out);
      }
    }
    out.push_back('"');
  } else {
    for (char c : name)
      if (c != '\r') htmlText(c, out);
  }
  if (link) out += "</a>";
  out += "<br>\n";
  // A node below itself is shown once on each path, without its children again.
  if (g.Out().empty() || !onPath.enter(g.data().get())) return;
  std::string childPath = path + "/" + name;
  for (const Graph& c : g.Out()) htmlNode(c, level + 1, childPath, out, onPath);
  onPath.leave();
}

// A null schema or data node never matches. A schema name not starting with '!' must equal the
// data's text exactly. A '!' name checks that the data's own value converts to that type.
bool checkNode(const Graph& schema, const Graph& data) {
  if (schema.isNull() || data.isNull()) return false;
  std::string name = schema.ThisString();
  if (name.empty() || name[0] != '!') return name == data.ThisString();
  const Value& v = data.This();
  if (name == "!int") return _int64f(v).second;
  if (name == "!bool") return _boolf(v).second;
  if (name == "!float") return _float64f(v).second;
  if (name == "!binary") return v.isBytes();
  if (name == "!string") return v.isText();
  // An unrecognised '!' name fails the check.
  return false;
}

// A schema node below itself (a reference cycle) is checked once on each path.
std::pair<bool, std::string> checkChildren(const Graph& schema, const Graph& data,
                                           internal::OnPath& path) {
  // A null schema, a too-deep path or a schema node already on the path is accepted without
  // checking.
  if (schema.isNull() || path.depth() >= static_cast<size_t>(kMaxDepth) ||
      !path.enter(schema.data().get()))
    return {true, ""};
  const auto& s = schema.Out();
  for (size_t i = 0; i < s.size(); ++i) {
    // Schema children are matched to data children by position, so extra data children are
    // ignored. A missing one fails with empty "got" text, as the view test shows.
    Graph d = data.GetAt(static_cast<int64_t>(i));
    if (!checkNode(s[i], d)) {
      path.leave();
      // Every return after a successful enter() calls leave(), so the shared path stays balanced
      // for sibling checks.
      return {false, "want " + s[i].ThisString() + ", got " + d.ThisString()};
    }
    auto r = checkChildren(s[i], d, path);
    if (!r.first) {
      path.leave();
      return r;
    }
  }
  path.leave();
  return {true, ""};
}

}  // namespace

// The walk starts with an empty name, so the root becomes a list only through its children's
// names. A null graph gives empty text.
std::string Graph::JSON() const {
  std::string out;
  internal::OnPath path;
  if (p_) jsonNode(*this, "", out, path);
  return out;
}

std::string Graph::Html(std::string_view path) const {
  std::string out;
  if (!p_) return out;
  std::string base(path);
  internal::OnPath onPath;
  // The root is put on the path first, so a reference back to it below is shown once and not
  // expanded again. The root itself is never written, only its children at level 0.
  onPath.enter(p_.get());
  for (const Graph& c : p_->out) htmlNode(c, 0, base, out, onPath);
  // The last newline is dropped, so the view ends at its final "<br>".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The receiver is the schema. Its children are checked against the data's children, and the two
// root values are never compared.
std::pair<bool, std::string> Graph::Check(const Graph& data) const {
  internal::OnPath path;
  return checkChildren(*this, data, path);
}

}  // namespace qarn
