/*
 * Implements the template helpers of Html. methods() publishes eleven member functions under their
 * template names through a table built once. Menu writes navigation-bar markup from a graph of
 * labelled entries. Top-level links and links directly under a drop-down go through cleanTarget.
 * Deeper levels are written by submenu, which walks with an explicit stack and a set of expanded
 * nodes shared across the whole Menu call. The checklist helpers rewrite or count fixed ballot-box
 * strings.
 */
#include "vantor/html/html.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <vector>

#include "qarn/format.h"
#include "qarn/guarded.h"
#include "qarn/logging.h"
#include "vantor/fn/path.h"

namespace vantor::html {
namespace {

constexpr std::string_view kDone = "☑", kPending = "☐";

// Counts non-overlapping occurrences: the search resumes after each match, so "aaa" holds "aa"
// once.
int64_t count(std::string_view text, std::string_view what) {
  int64_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t last = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, last)) {
    out.append(s, last, at - last);
    out += to;
    last = at + from.size();
  }
  // Matches are searched in the unchanged s, so replaced text is never matched again. With no
  // match, last stays 0 (every from used here is non-empty), and s is kept without a copy.
  if (last == 0) return;
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// A slash-separated path cleaned lexically: runs of "/" collapsed, "." steps removed, ".."
// steps resolved against the step before (dropped at the root), no trailing "/", and "."
// for what would be empty.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> steps;
  size_t i = 0;
  // The bound is <= so the step after the last '/' is read too. An empty path or a trailing '/'
  // yields an empty step, which is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view step = p.substr(i, j - i);
    if (step.empty() || step == ".") {
      // nothing
    } else if (step == "..") {
      // A ".." cancels the step before it unless that is itself "..". With nothing to cancel it is
      // dropped at the root and kept in a relative path: "a/../../b" gives "../b",
      // "/a/../../b/./c" gives "/b/c", and "" gives ".".
      if (!steps.empty() && steps.back() != "..") {
        steps.pop_back();
      } else if (!rooted) {
        steps.push_back(step);
      }
    } else {
      steps.push_back(step);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < steps.size(); ++k) {
    if (k) out.push_back('/');
    out += steps[k];
  }
  return out.empty() ? "." : out;
}

// The target of an entry's `_link`; null when the entry is no link.
qarn::Graph linkOf(const qarn::Graph& entry) { return entry.Node("_link"); }

std::string cleanTarget(const qarn::Graph& link) {
  std::string t = cleanPath(link.String());
  // The leading '/' is dropped before the prefix is joined: "//start//page/" under "/p/" gives
  // "/p/start/page".
  if (!t.empty() && t.front() == '/') t.erase(0, 1);
  return t;
}

// A drop-down's entry without a link, to any depth. The walk keeps its own stack, and an
// entry already expanded in this walk (a cycle, or a node shared by two entries) is written
// once more with an empty list, so neither depth nor sharing can blow the walk up.
void submenu(std::string& out, const qarn::Graph& entry, std::string_view prefix,
             std::unordered_set<const void*>& expanded) {
  // One frame per open drop-down: the entry and the index of its next child to write.
  struct Frame {
    qarn::Graph entry;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const qarn::Graph& e) {
    out += "<li class='dropdown-submenu'><a  class='dropdown-item' tabindex='-1' href='#'>";
    qarn::AppendEscapedXML(out, e.ThisString());
    out += "</a><ul class='dropdown-menu'>\n";
    // Only a first visit with fewer than kMaxDepth open frames gets its children. A repeat, keyed
    // by node identity, or a too-deep entry is closed at once with an empty list.
    if (expanded.insert(e.data().get()).second && stack.size() < qarn::kMaxDepth) {
      stack.push_back({e});
    } else {
      out += "</ul>\n";
    }
  };
  open(entry);
  while (!stack.empty()) {
    // f refers into the vector and is not used after open(c), whose push_back may reallocate it.
    Frame& f = stack.back();
    if (f.next == f.entry.Out().size()) {
      out += "</ul>\n";
      stack.pop_back();
      continue;
    }
    qarn::Graph c = f.entry.Out()[f.next++];
    qarn::Graph link = linkOf(c);
    if (link.isNull()) {
      open(c);
      continue;
    }
    out += "<li class='dropdown-item'><a tabindex='-1' href='";
    // Links below the first drop-down level are written as stored after the prefix, without
    // cleanTarget: "/last" under "/p/" gives "/p//last".
    qarn::AppendEscapedXML(out, std::string(prefix) + link.String());
    out += "'>";
    qarn::AppendEscapedXML(out, c.ThisString());
    out += "</a></li>\n";
  }
}

}  // namespace

const qarn::MethodTable& Html::methods() const {
  static const qarn::MethodTable t(qarn::Guarded("Html", {
      qarn::Bind<&Html::Signature>("Signature"),
      qarn::Bind<&Html::IsImage>("IsImage"),
      qarn::Bind<&Html::RepoBase>("RepoBase"),
      qarn::Bind<&Html::Menu>("Menu", qarn::kMarkup),
      qarn::Bind<&Html::ChecklistHighlightValue>("ChecklistHighlight"),
      qarn::Bind<&Html::ChecklistDone>("ChecklistDone"),
      qarn::Bind<&Html::ChecklistPending>("ChecklistPending"),
      qarn::Bind<&Html::Breadcrumb>("Breadcrumb", qarn::kMarkup),
      qarn::Bind<&Html::Escape>("Escape", qarn::kMarkup),
      qarn::Bind<&Html::CssString>("CssString", qarn::kMarkup),
      qarn::Bind<&Html::PostOutcome>("PostOutcome", qarn::kMarkup),
  }));
  return t;
}

std::string Html::Signature(const std::string& text) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 yields 16 bytes, which Hex turns into 32 digits. If the digest fails, the failure is
  // logged and the result is empty.
  if (!EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr)) {
    QLOG("html.Signature: digest failed");
    return {};
  }
  return qarn::Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool Html::IsImage(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The extension comes from the lower-cased copy, so "photo.JPG" matches ".jpg"; an empty
  // extension is never an image.
  std::string_view ext = fn::Extension(lower);
  QLOG("html.IsImage", lower);
  return !ext.empty() && std::find(std::begin(kImgExts), std::end(kImgExts), ext) != std::end(kImgExts);
}

std::string Html::RepoBase(const std::string& path, const std::string& base) const {
  // An empty base matches every path and removes nothing. "/repo/" drops the slash that "/repo"
  // leaves at the front.
  return path.starts_with(base) ? path.substr(base.size()) : path;
}

std::string Html::Menu(qarn::Graph menu, const std::string& prefix) const {
  std::string out;
  // Shared by all drop-downs of this call, so an entry reached under two top items is expanded
  // only the first time.
  std::unordered_set<const void*> expanded;
  for (const qarn::Graph& top : menu.Out()) {
    qarn::Graph link = linkOf(top);
    if (!link.isNull()) {
      out += "<li class='nav-item'><a class='nav-link' href='" +
             qarn::EscapeXML(prefix + cleanTarget(link)) + "'>" +
             qarn::EscapeXML(top.ThisString()) + "</a></li>\n";
      continue;
    }
    out += "<li class='nav-item dropdown'><a href='#' class='dropdown-toggle nav-link' "
           "data-toggle='dropdown' aria-haspopup='true' aria-expanded='false'>\n";
    qarn::AppendEscapedXML(out, top.ThisString());
    out += "</a>\n<ul class='dropdown-menu multi-level' role='menu' "
           "aria-labelledby='dropdownMenu'>\n";
    for (const qarn::Graph& c : top.Out()) {
      qarn::Graph childLink = linkOf(c);
      if (!childLink.isNull()) {
        out += "<li class='dropdown-item'><a href='" +
               qarn::EscapeXML(prefix + cleanTarget(childLink)) + "'>" +
               qarn::EscapeXML(c.ThisString()) + "</a></li>\n";
      } else {
        submenu(out, c, prefix, expanded);
      }
    }
    out += "</ul></li>\n";
  }
  return out;
}

std::string Html::ChecklistHighlight(const std::string& text) const {
  std::string s = text;
  // Each box must follow "<li>" directly; items with attributes, or a blank before the box, are
  // left alone. No replacement produces text that a later one matches.
  replaceAll(s, "<li>☐", "<li class='checklist'><span style='color: orange'>☐</span>");
  replaceAll(s, "<li>☒", "<li class='checklist'><span style='color: red'>☒</span>");
  replaceAll(s, "<li>☑", "<li class='checklist'><span style='color: green'>☑</span>");
  replaceAll(s, "[!]", "<span style='color: orange'>⚠</span>");
  return s;
}

qarn::Markup Html::ChecklistHighlightValue(const qarn::Value& v) const {
  std::string text = qarn::_string(v);
  // Escaping turns a plain value's "<li>" into "&lt;li&gt;", so only markup gets its list items
  // coloured; "[!]" survives escaping and is coloured either way.
  if (!qarn::IsMarkup(v)) text = qarn::EscapeXML(text);
  return qarn::Markup{ChecklistHighlight(text)};
}

int64_t Html::ChecklistDone(const std::string& text) const { return count(text, kDone); }

int64_t Html::ChecklistPending(const std::string& text) const { return count(text, kPending); }

std::string Html::Breadcrumb(const std::string& path) const {
  std::string out = "<span class='bc_sep1'>/</span>", running;
  std::string_view p = path;
  size_t start = 0;
  // Empty parts are skipped, so leading, doubled and trailing slashes add nothing. Every part
  // before the last '/' links to the path so far, and the part after it is plain text. Example:
  // "/item/42/" links item and 42 and ends with an empty plain part.
  while (true) {
    size_t slash = p.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view part = p.substr(start, last ? std::string_view::npos : slash - start);
    if (!part.empty()) {
      running += "/";
      running += part;
      if (!last) {
        out += "<a href='" + qarn::EscapeXML(running) + "'>" + qarn::EscapeXML(part) +
               "</a><span class='bc_sep'>/</span>";
      } else {
        qarn::AppendEscapedXML(out, part);
      }
    }
    if (last) break;
    start = slash + 1;
  }
  return out;
}

std::string Html::Escape(const std::string& text) const { return qarn::EscapeXML(text); }

std::string Html::CssString(const std::string& text) const {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Bytes of 0x80 and up pass through, so UTF-8 text stays readable; none of them is a quote, a
    // backslash or '<'.
    if (std::isalnum(c) || c == ' ' || c >= 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // A hexadecimal escape; the blank after it ends the escape and is not shown.
      out.push_back('\\');
      qarn::AppendHexByte(out, c);
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace vantor::html
