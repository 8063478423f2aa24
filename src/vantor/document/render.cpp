// The HTML renderers of documents.
#include <array>
#include <optional>

#include "qarn/budget.h"
#include "qarn/logging.h"
#include "qarn/value.h"
#include "vantor/document/document.h"
#include "vantor/document/internal.h"

namespace vantor::document {

namespace {

using internal::inLine;

// Full writes unknown top-level nodes as raw text. Links turns header titles into links below the
// base and drops unknown nodes. NoHeader skips the first header, drops unknown nodes and ignores
// .nh and .var.
enum class Mode { Full, Links, NoHeader };

// The numbering state of one render: the key and count of the latest header per level.
struct Headers {
  // h[d] is the key of the latest header at level d+1, and ix[d] is its count since the last
  // header above it; ten slots match the highest level that header() accepts.
  std::array<std::string, 10> h;
  std::array<int64_t, 10> ix{};
  int n = 0;
};

std::string_view textOf(const qarn::Graph& g) { return g.This().textView(); }

class Renderer {
 public:
  // The caller's options are copied. When they name no budget, the render makes its own in own_
  // and points options_ into it, and own_ being set then marks this as the outermost render.
  Renderer(const Document& d, Mode mode, std::string_view base, const qarn::EvalOptions& caller)
      : d_(d), mode_(mode), base_(base), options_(caller) {
    if (!options_.budget) options_.budget = &own_.emplace();
  }

  std::string run() {
    if (!d_.g) return out_;
    out_.reserve(4096);
    bool firstHeader = true;
    qarn::RenderBudget& budget = *options_.budget;
    for (const qarn::Graph& node : d_.g.Out()) {
      // Every top-level node costs one step; once step() or wrote() reports true, the remaining
      // nodes are left out.
      if (budget.step() || budget.wrote(out_.size())) break;
      std::string_view v = textOf(node);
      if (v == "!h") {
        if (mode_ == Mode::NoHeader) {
          // Only the first header is dropped. Later ones pass no numbering state, so they keep
          // bare keys and are never numbered.
          if (!firstHeader) header(node, nullptr);
          firstHeader = false;
        } else {
          header(node, &headers_);
        }
      } else if (v == "!p") {
        paragraph(node);
      } else if (v == "!q") {
        quote(node);
      } else if (v == "!tb") {
        table(node);
      } else if (v == "!ul" || v == "!ol") {
        list(node, v == "!ol");
      } else if (v == "!pre") {
        code(node);
      } else if (v == "!g") {
        // data blocks are for readers of the text only
      } else if (v == ".nh") {
        // Headers above a .nh still advance the counts but are written without numbers.
        if (mode_ != Mode::NoHeader) numbered_ = true;
      } else if (v == "!var") {
        if (mode_ != Mode::NoHeader) variable(node);
      } else if (mode_ == Mode::Full) {
        out_.append(v);
      }
    }
    // Past a cap the outermost render gives the error in place of its output.
    if (own_ && budget.wrote(out_.size())) {
      QLOG("document:", budget.why());
      return budget.why();
    }
    return std::move(out_);
  }

 private:
  void header(const qarn::Graph& node, Headers* hs) {
    const auto& parts = node.Out();
    if (parts.size() < 2) return;
    std::string_view level = textOf(parts[0]);
    std::string title;
    inLine(textOf(parts[1]), title);
    // Title and subtitle are written before the level check, so they get no id, no number and no
    // place in the numbering.
    if (level == "0" || level == "h") {
      out_.append(level == "0" ? "<div class='title'>" : "<div class='subtitle'>");
      out_.append(title);
      out_.append("</div>\n");
      return;
    }
    std::string_view key, type;
    // The scan ends at the first ! part, so a # part after the type is never read.
    for (size_t i = 2; i < parts.size(); ++i) {
      std::string_view t = textOf(parts[i]);
      if (t.starts_with('#')) key = t.substr(1);
      if (t.starts_with('!')) {
        type = t.substr(1);
        break;
      }
    }
    int64_t lv = 0;
    // A level that is no number from 1 to 10 has no heading element.
    if (!qarn::ParseInt64(level, &lv) || lv < 1 || lv > 10) return;
    std::string attr;
    // The attribute ends in a blank and " id" follows it, so a typed header has two blanks before
    // id.
    if (!type.empty()) {
      attr = " data-type=\"";
      attr.append(type);
      attr.append("\" ");
    }
    std::string id;
    if (hs == nullptr) {
      id = key;
    } else {
      // Each header resets every deeper count, so a skipped level shows 0: # A followed by ### X
      // numbers X as 1.0.1.
      auto d = static_cast<size_t>(lv - 1);
      hs->n = static_cast<int>(d);
      hs->h[d] = key;
      hs->ix[d]++;
      for (size_t k = d + 1; k < hs->ix.size(); ++k) hs->ix[k] = 0;
      std::string number;
      // The id chains the keys of the latest header at each level down to this one, each key
      // followed by /, so # A followed by ## B gives a/b/.
      for (size_t k = 0; k <= d; ++k) {
        id.append(hs->h[k]);
        id.push_back('/');
        number.append(std::to_string(hs->ix[k]));
        number.push_back('.');
      }
      if (numbered_) title = number + " " + title;
    }
    out_.append("<h");
    out_.append(level);
    out_.append(attr);
    out_.append(" id=\"");
    out_.append(id);
    // An empty base falls back to the plain heading even in Links mode.
    if (mode_ == Mode::Links && !base_.empty()) {
      out_.append("\"><a href='");
      out_.append(base_);
      out_.push_back('/');
      out_.append(id);
      out_.append("'>");
      out_.append(title);
      out_.append("</a></h");
    } else {
      out_.append("\">");
      out_.append(title);
      out_.append("</h");
    }
    out_.append(level);
    out_.append(">\n");
  }

  void paragraph(const qarn::Graph& node) {
    out_.append("<p>");
    for (const qarn::Graph& c : node.Out()) inLine(textOf(c), out_);
    out_.append("</p>\n");
  }

  void quote(const qarn::Graph& node) {
    // Only the first part is read, and one > and then one blank are removed from its start.
    std::string_view text = node.Out().empty() ? std::string_view{} : textOf(node.Out()[0]);
    if (text.starts_with('>')) text.remove_prefix(1);
    if (text.starts_with(' ')) text.remove_prefix(1);
    out_.append("<blockquote>");
    inLine(text, out_);
    out_.append("</blockquote>\n");
  }

  // The first part is the class; the lines after it are written unchanged, without an inLine pass.
  void code(const qarn::Graph& node) {
    const auto& parts = node.Out();
    out_.append("<pre class='");
    if (!parts.empty()) out_.append(textOf(parts[0]));
    out_.append("'>\n");
    for (size_t i = 1; i < parts.size(); ++i) {
      out_.append(textOf(parts[i]));
      out_.push_back('\n');
    }
    out_.append("</pre>\n");
  }

  void table(const qarn::Graph& node) {
    bool hrow = false, hcol = false;
    // The markers may sit anywhere among the children, so they are gathered before any row is
    // written; the second loop writes only !tr children.
    for (const qarn::Graph& c : node.Out()) {
      std::string_view v = textOf(c);
      hrow = hrow || v == "!hrow";
      hcol = hcol || v == "!hcol";
    }
    out_.append(hrow && hcol ? "<table class='hboth'>\n"
                : hcol       ? "<table class='hcol'>\n"
                : hrow       ? "<table class='hrow'>\n"
                             : "<table>\n");
    size_t r = 0;
    for (const qarn::Graph& row : node.Out()) {
      if (textOf(row) != "!tr") continue;
      // Only the first row is a head row. With a header column, the first cell of every row is
      // also a th.
      bool head = hrow && r == 0;
      if (head) out_.append("<thead>\n");
      out_.append("<tr>\n");
      size_t k = 0;
      for (const qarn::Graph& cell : row.Out()) {
        bool th = head || (hcol && k == 0);
        out_.append(th ? "<th>" : "<td>");
        inLine(textOf(cell), out_);
        out_.append(th ? "</th>" : "</td>");
        ++k;
      }
      out_.append("</tr>\n");
      if (head) out_.append("</thead>\n");
      ++r;
    }
    out_.append("</table>\n");
  }

  void list(const qarn::Graph& node, bool ordered) {
    out_.append(ordered ? "<ol>\n" : "<ul>\n");
    int current = 1;
    int open = 0;  // nested lists opened and not yet closed
    std::string text;
    for (const qarn::Graph& item : node.Out()) {
      const auto& parts = item.Out();
      if (textOf(item) != "!li" || parts.size() < 2) continue;
      std::string_view lc = textOf(parts[0]);
      // A level must be one digit; anything else counts as 0.
      int lv = lc.size() == 1 && lc[0] >= '0' && lc[0] <= '9' ? lc[0] - '0' : 0;
      text.clear();
      inLine(textOf(parts[1]), text);
      std::string_view t = text;
      std::string_view mark;
      // Only [ ], [/] and [x] become marks. The three characters are removed but the blank after
      // them stays, and any other bracket text is left as written.
      if (t.size() >= 3 && t[0] == '[' && t[2] == ']') {
        switch (t[1]) {
          case ' ': mark = "☐"; break;
          case '/': mark = "<span class='ballot-yes'>☑</span>"; break;
          case 'x': mark = "<span class='ballot-no'>☒</span>"; break;
          default: break;
        }
        if (!mark.empty()) t.remove_prefix(3);
      }
      // One tag per change of level, whatever its size; a close never goes below what
      // was opened, so the lists stay balanced.
      if (lv > current) {
        // Nested lists are always ul, even inside an ordered list.
        out_.append("<ul>\n");
        ++open;
      } else if (lv < current && open > 0) {
        out_.append("</ul>\n");
        --open;
      }
      out_.append(mark.empty() ? "<li>" : "<li class='tasklist'>");
      out_.append(mark);
      out_.append(t);
      out_.append("</li>\n");
      current = lv;
    }
    // Nested lists still open are closed here. With levels 1 2 3 1, for example, the last item
    // closes one list and this loop closes the other.
    for (; open > 0; --open) out_.append("</ul>\n");
    out_.append(ordered ? "</ol>\n" : "</ul>\n");
  }

  void variable(const qarn::Graph& node) {
    // Without a context nothing is written. The context is made at the first .var with this
    // render's options and budget, and is reused for later ones.
    if (!d_.Context || node.Out().empty()) return;
    if (!context_) context_.emplace(d_.Context, options_);
    context_->evaluate(textOf(node.Out()[0]), out_);
  }

  const Document& d_;
  Mode mode_;
  std::string_view base_;
  std::optional<qarn::RenderBudget> own_;
  qarn::EvalOptions options_;
  std::string out_;
  Headers headers_;
  bool numbered_ = false;
  std::optional<internal::DocumentContext> context_;
};

}  // namespace

std::string Html(const Document& d, const qarn::EvalOptions& caller) {
  return Renderer(d, Mode::Full, {}, caller).run();
}
std::string HtmlWithLinks(const Document& d, std::string_view base, const qarn::EvalOptions& caller) {
  return Renderer(d, Mode::Links, base, caller).run();
}
// Default options carry no budget, so this render always owns one and returns the error text when
// a cap is reached.
std::string HtmlNoHeader(const Document& d) {
  return Renderer(d, Mode::NoHeader, {}, qarn::EvalOptions{}).run();
}

}  // namespace vantor::document
