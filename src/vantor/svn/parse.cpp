/*
 * Splits and builds the paths and texts of Subversion access. ParseWalk splits a request path into
 * elements, an optional revision and a log flag. CleanPath normalises a repository path, and
 * EscapeURI and FileURL build file URLs. ParseTree reads a one-level listing, and AddLogDetails
 * walks a log newest first, rewriting the name it follows whenever an entry's copy covers it.
 */
#include "vantor/svn/internal/parse.h"

#include <algorithm>

#include "qarn/format.h"
#include "qarn/logging.h"

namespace vantor::svn::internal {

namespace {

bool isRevision(std::string_view s) {
  // An empty text counts, so "docs@" is split with an empty revision.
  if (s.empty() || s == "HEAD") return true;
  // svn's revision numbers are longs; longer digit runs could only fail in the tool.
  return s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The texts between the "/" of path, empty ones included.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The <= makes a trailing "/" yield a final empty element: "a/" gives "a" and "".
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace

Walk ParseWalk(std::string_view rest) {
  Walk w;
  if (rest.starts_with("/")) rest.remove_prefix(1);
  if (rest.ends_with("@")) {
    rest.remove_suffix(1);
    w.log = true;
  }
  // Without this check, an empty path would give one empty element.
  if (!rest.empty()) {
    for (std::string_view e : elements(rest)) w.parts.emplace_back(e);
  }
  // Only an "@" followed by a revision names one, so that "a@b.txt" stays a name.
  for (size_t i = 0; i < w.parts.size(); ++i) {
    std::string& e = w.parts[i];
    size_t at = e.find('@');
    if (at == std::string::npos || !isRevision(std::string_view(e).substr(at + 1))) continue;
    QLOG("nav: revision found", static_cast<int64_t>(at), e.substr(0, at), e.substr(at + 1), e);
    w.revision = e.substr(at + 1);
    e.resize(at);
    break;
  }
  return w;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view seg : elements(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the top is dropped: "/a/../../.." gives "/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  if (kept.empty()) return "/";
  std::string out;
  for (std::string_view seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::string EscapeURI(std::string_view path) {
  // The printable bytes outside the unreserved and sub-delimiter sets, and ":", "@", "/".
  return qarn::PercentEscape(path, "\"#%;<>?[\\]^`{|}");
}

std::string FileURL(std::string_view root, std::string_view path, std::string_view revision) {
  std::string url = "file://" + EscapeURI(root);
  if (path != "/") url += EscapeURI(path);
  url.push_back('@');
  url.append(revision);
  return url;
}

Tree ParseTree(std::string_view out) {
  Tree t;
  size_t eol = out.find('\n');
  // With no line end, eol is npos and the whole text is the node's line; an empty text gives a
  // file with no entries.
  std::string_view self = out.substr(0, eol);
  t.dir = self.ends_with("/");
  while (eol != std::string_view::npos) {
    size_t start = eol + 1;
    eol = out.find('\n', start);
    std::string_view line = out.substr(start, eol == std::string_view::npos ? out.npos : eol - start);
    // Deeper lines cannot come with --non-recursive; a name may itself begin with a blank.
    if (line.size() < 2 || line[0] != ' ') continue;
    // Only one blank is removed, so "  lead" becomes the entry " lead".
    line.remove_prefix(1);
    TreeEntry e;
    e.dir = line.ends_with("/");
    if (e.dir) line.remove_suffix(1);
    e.name = std::string(line);
    t.entries.push_back(std::move(e));
  }
  std::sort(t.entries.begin(), t.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return t;
}

void AddLogDetails(const qarn::Graph& log, std::string_view path, std::string_view root) {
  std::string name(path);
  std::string base = EscapeURI(root);
  for (const qarn::Graph& entry : log.Out()) {
    if (entry.ThisString() != "logentry") continue;
    std::string rel = EscapeURI(name);
    entry.Add("urlRel").Add(rel);
    entry.Add("url").Add("file://" + base + (name == "/" ? "" : rel));
    entry.Add("urlBase").Add(base);
    // Before a copy the path had the name of the copy's source (the deepest copied parent).
    std::string from, to;
    for (const qarn::Graph& p : entry.Node("paths").Out()) {
      std::string source = p.Node("@copyfrom-path").String();
      if (source.empty()) continue;
      std::string target;
      for (const qarn::Graph& c : p.Out()) {
        // The path's text is taken from its last child that has no children of its own.
        if (c.Len() == 0) target = c.ThisString();
      }
      // The target must equal the name or end at an element boundary of it: "/doc2" covers
      // "/doc2/manual.md" but not "/doc2x/f".
      bool covers = name == target || (name.starts_with(target) && name.size() > target.size() &&
                                       (target == "/" || name[target.size()] == '/'));
      if (covers && target.size() > to.size()) {
        to = target;
        from = source;
      }
    }
    // This happens after the entry's own URLs are added, so the copying revision still shows the
    // new name. At r4, "/doc2/manual.md" with "/docs" copied to "/doc2" becomes "/docs/manual.md"
    // for r3 and older.
    if (!to.empty()) name = CleanPath(from + name.substr(to.size()));
  }
}

}  // namespace vantor::svn::internal
