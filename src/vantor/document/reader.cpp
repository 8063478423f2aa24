// The reader of the document dialect: New and its block readers.
#include <algorithm>
#include <cstring>

#include "vantor/document/document.h"
#include "vantor/document/internal.h"
#include "vantor/csv/csv.h"
#include "vantor/parser/parser.h"
#include "vantor/strings/text.h"

namespace vantor::document {

namespace internal {
namespace {

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first match of "{" sigil \w+ "}": the start of the match and the word, or npos.
std::pair<size_t, std::string_view> braced(std::string_view s, char sigil) {
  // A "{" that does not start a valid match is skipped and the search resumes after it, so in "{#}
  // {#a}" the first brace fails (no word) and the second gives "a".
  for (size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
    if (i + 1 >= s.size() || s[i + 1] != sigil) continue;
    size_t j = i + 2;
    while (j < s.size() && isWordByte(s[j])) ++j;
    // At least one word byte is needed, and the "}" must follow it directly, so "{#a b}" is no
    // match.
    if (j > i + 2 && j < s.size() && s[j] == '}') return {i, s.substr(i + 2, j - i - 2)};
  }
  return {std::string_view::npos, {}};
}

}  // namespace

Keyed getKey(std::string_view text) {
  auto [at, word] = braced(text, '#');
  // Text after the anchor is dropped: "Intro {#in} more" gives key "in" and text "Intro".
  if (at != std::string_view::npos) return {std::string(word), std::string(strings::TrimSpace(text.substr(0, at)))};
  return {Normalize(text), std::string(strings::TrimSpace(text))};
}

Typed getType(std::string_view line) {
  auto [at, word] = braced(line, '!');
  // Without a type the line comes back untrimmed; getKey trims it afterwards.
  if (at != std::string_view::npos) return {std::string(word), strings::TrimSpace(line.substr(0, at))};
  return {"", line};
}

}  // namespace internal

namespace {

using internal::getKey;
using strings::TrimSpace;

class Reader {
 public:
  // The parser reports into the same stream this reader writes to.
  explicit Reader(Document& d, std::string_view text)
      : ev_(d.stream), p_{.Ix = 0, .Buf = text, .ev = &d.stream} {}

  // One block; false at the end of the text or at a zero byte.
  bool block() {
    if (atEnd()) return false;
    switch (peek()) {
      // A zero byte stops New here, and the bytes after it are never read.
      case 0: return false;
      case '#': header(); break;
      case '+': list('+', "!ol"); break;
      case '-': list('-', "!ul"); break;
      case '.': command(); break;
      case '>': paragraph("!q"); break;
      case '`': code(); break;
      case '{': data(); break;
      case '|': table(); break;
      default: paragraph("!p"); break;
    }
    return true;
  }

 private:
  bool atEnd() const { return p_.Ix >= p_.Buf.size(); }
  char peek() const { return p_.Buf[p_.Ix]; }

  // The bytes up to the next LF, which is consumed and not kept.
  std::string_view line() {
    std::string_view rest = p_.Buf.substr(std::min(p_.Ix, p_.Buf.size()));
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      p_.Ix = p_.Buf.size();
      return rest;
    }
    p_.Ix += lf + 1;
    return rest.substr(0, lf);
  }

  // Reports an item one level below the block marker.
  void part(std::string_view text) { ev_.AddAt(text, level_ + 1); }

  void header() {
    size_t start = p_.Ix;
    size_t n = 0;
    while (!atEnd() && peek() == '#') ++p_.Ix, ++n;
    // Nothing is reported, and the cursor is left at the end.
    if (atEnd()) return;  // the text ends inside the run
    char c = p_.Buf[p_.Ix++];
    char m = c;
    if (c == '!') m = atEnd() ? '\0' : p_.Buf[p_.Ix++];
    if (m != ' ') {
      // No header: the line is read again as a paragraph, as written.
      p_.Ix = start;
      paragraph("!p");
      return;
    }
    char levelText;
    if (c == '!') {
      levelText = n == 1 ? '0' : 'h';
    } else {
      // More than nine "#" run past '9': ten give ':'.
      levelText = static_cast<char>('0' + std::min<size_t>(n, 0xFF - '0'));
    }
    p_.Space();
    // The type is taken off before the key. "T {#a} {!b}" gives type "b", key "a", title "T". In
    // "T {!b} {#a}" the anchor follows the type and is lost, so the key is Normalize("T").
    internal::Typed typed = internal::getType(line());
    internal::Keyed keyed = getKey(typed.text);
    // An empty type is still reported, as a lone "!".
    ev_.AddAt("!h", level_);
    part(std::string_view(&levelText, 1));
    part(keyed.text);
    part("#" + keyed.key);
    part("!" + typed.type);
  }

  void paragraph(std::string_view marker) {
    std::string text;
    const std::string_view buf = p_.Buf;
    size_t& i = p_.Ix;
    // A single line break joins the next line with "\n". A second break byte right after it (CR or
    // LF) ends the paragraph.
    while (i < buf.size()) {
      // Ordinary bytes in one go: anything but control bytes other than TAB.
      size_t j = i;
      while (j < buf.size() && (static_cast<unsigned char>(buf[j]) >= 0x20 || buf[j] == '\t')) ++j;
      text.append(buf.substr(i, j - i));
      i = j;
      if (i >= buf.size()) break;
      char b = buf[i++];
      // Any other control byte is consumed, is not kept, and ends the paragraph.
      if (b != '\n' && b != '\r') break;  // another control byte ends the paragraph
      if (i >= buf.size()) break;
      char next = buf[i++];
      if (next == '\n' || next == '\r') break;
      // A line starting with a block marker is left for the next block. strchr also matches the
      // terminator for a zero byte, so the check lets a zero byte after a line break join the text
      // rather than end it. "+" and "{" are not in the set, so such lines continue the paragraph.
      if (std::strchr("#!.>-`|", next) != nullptr && next != '\0') {
        --i;
        break;
      }
      text.push_back('\n');
      text.push_back(next);
    }
    // An empty line between blocks arrives here as a leading LF; it reports nothing when a marker
    // or the end follows it.
    if (text.empty()) return;
    ev_.AddAt(marker, level_);
    part(text);
  }

  void list(char sign, std::string_view marker) {
    ev_.AddAt(marker, level_);
    int prevIndent = 0;
    int level = 1;
    for (;;) {
      size_t lineStart = p_.Ix;
      int indent = p_.Space().first;
      // The whole line is given back, so a "+" line ends a "-" list.
      if (atEnd() || peek() != sign) {
        p_.Ix = lineStart;
        break;
      }
      ++p_.Ix;
      internal::Keyed item = getKey(line());
      // Any deeper indent rises one level and any shallower one falls one level, whatever the
      // step. Indents 0, 4, 2 give levels 1, 2, 1.
      if (indent > prevIndent) {
        ++level;
      } else if (indent < prevIndent) {
        --level;
      }
      // One character holds the level: deeper nesting stays at 9, and a list never
      // climbs out of itself.
      level = std::clamp(level, 1, 9);
      prevIndent = indent;
      // An item with no text is not reported, but its indent still counts for the next item.
      if (item.text.empty()) continue;
      char levelText = static_cast<char>('0' + level);
      // "!li" sits below the list marker, and its level, text and key one level further down.
      part("!li");
      ev_.AddAt(std::string_view(&levelText, 1), level_ + 2);
      ev_.AddAt(item.text, level_ + 2);
      ev_.AddAt(item.key, level_ + 2);
    }
  }

  void command() {
    std::string_view l = line();
    // A bare ".csv" takes the default mode and gets a header row.
    if (l == ".csv") {
      tableCsv("");
    } else if (l.starts_with(".csv ")) {
      // The mode is the second word of the line.
      std::string_view rest = TrimSpace(l.substr(4));
      // ".csv hv x" gives the mode "hv".
      size_t end = 0;
      while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\r' &&
             rest[end] != '\v' && rest[end] != '\f')
        ++end;
      tableCsv(rest.substr(0, end));
    } else if (l.starts_with(".var ")) {
      ev_.AddAt("!var", level_);
      part(TrimSpace(l.substr(4)));
    } else if (l == ".bp") {
      ev_.AddAt("<div class='pagebreak'></div>", level_);
    } else {
      // ".nh" and any unknown command are kept as written, to be handled by the renderers.
      ev_.AddAt(l, level_);
    }
  }

  void keyedCell(std::string_view cell) {
    internal::Keyed k = getKey(cell);
    ev_.AddAt(k.text, level_ + 2);
    ev_.AddAt(k.key, level_ + 3);
  }

  void tableCsv(std::string_view mode) {
    // Any other mode word gives neither marker.
    bool hrow = mode.empty() || mode == "h" || mode == "hv" || mode == "hboth" || mode == "hrow";
    bool hcol = mode == "v" || mode == "hv" || mode == "hboth" || mode == "hcol";
    ev_.AddAt("!tb", level_);
    bool first = true;
    while (!atEnd()) {
      std::string_view l = line();
      std::string_view t = TrimSpace(l);
      if (t.empty()) break;
      // Lines starting with "#" are comments and are skipped, but they are consumed.
      if (t[0] == '#') continue;
      part("!tr");
      std::vector<std::string> cells = csv::Split(l);
      for (size_t k = 0; k < cells.size(); ++k) {
        // The first row is always keyed, even in modes without a header row such as "v". Its cells
        // carry their key as a child.
        if (first || (hcol && k == 0)) {
          keyedCell(cells[k]);
        } else {
          ev_.AddAt(TrimSpace(cells[k]), level_ + 2);
        }
      }
      first = false;
    }
    if (hrow) part("!hrow");
    if (hcol) part("!hcol");
  }

  static std::vector<std::string_view> pipeCells(std::string_view l) {
    std::string_view t = TrimSpace(l);
    // A trailing bar adds no empty cell: "a | b |" gives "a" and "b".
    if (!t.empty() && t.back() == '|') t.remove_suffix(1);
    std::vector<std::string_view> cells;
    for (;;) {
      size_t bar = t.find('|');
      cells.push_back(TrimSpace(t.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      t.remove_prefix(bar + 1);
    }
    return cells;
  }

  void table() {
    ev_.AddAt("!tb", level_);
    bool hrow = false, hcol = false, verbatim = false;
    std::vector<std::string_view> held;
    int rows = 0;
    auto reportHeld = [&] {
      part("!tr");
      for (std::string_view cell : held) {
        if (hrow || hcol) {
          keyedCell(cell);
        } else {
          ev_.AddAt(cell, level_ + 2);
        }
      }
    };
    while (!atEnd() && peek() == '|') {
      ++p_.Ix;
      std::string_view l = line();
      // Lines shorter than three bytes after the first bar, such as "|x", are dropped.
      if (l.size() < 3) continue;
      if (l[0] == '|') {
        l.remove_prefix(1);
        // One "||" line marks a header column for the whole table, even when it is a later row.
        hcol = true;
      }
      if (!l.empty() && l[0] == ' ') l.remove_prefix(1);
      // Separator lines such as "|---|" or "|:---|" set the header row and are not rows
      // themselves.
      if (l.starts_with("---") || l.starts_with(":---")) {
        hrow = true;
        continue;
      }
      std::vector<std::string_view> cells = pipeCells(l);
      // The first row is held back until a second row arrives, so a separator read in between
      // still keys its cells. In "|A|B|", "|---|", "|1|2|" the header cells are keyed.
      if (rows++ == 0) {
        held = std::move(cells);
        continue;
      }
      if (rows == 2) reportHeld();
      part("!tr");
      for (size_t k = 0; k < cells.size(); ++k) {
        std::string_view cell = cells[k];
        if (k > 0 || !hcol) {
          ev_.AddAt(cell, level_ + 2);
        } else if (cell.empty()) {
          ev_.AddAt("_", level_ + 2);
          ev_.AddAt("_", level_ + 3);
        } else if (cell[0] == '_' || verbatim) {
          if (cell[0] == '_') {
            cell.remove_prefix(1);
            verbatim = true;
          }
          ev_.AddAt(cell, level_ + 2);
          ev_.AddAt(cell, level_ + 3);
        } else {
          keyedCell(cell);
        }
      }
    }
    // A lone row is reported at the end, keyed if a marker was seen.
    if (rows == 1) reportHeld();  // a lone row is kept
    if (hcol) part("!hcol");
    if (hrow) part("!hrow");
  }

  void code() {
    std::string_view open = line();
    // The class is what follows the backquotes: "```cpp" gives "cpp", and a bare fence gives
    // "code".
    size_t ticks = open.find_first_not_of('`');
    std::string_view cls = TrimSpace(ticks == std::string_view::npos ? std::string_view{} : open.substr(ticks));
    ev_.AddAt("!pre", level_);
    part(cls.empty() ? std::string_view("code") : cls);
    while (!atEnd()) {
      std::string_view l = line();
      // An empty line also ends the code, and the closing line is consumed.
      if (l.empty() || l[0] == '`') break;
      part(l);
    }
  }

  void data() {
    // Anything after "{" on the opening line is dropped.
    line();  // the opening line
    std::string text;
    do {
      // Lines are joined without separators: "{", " a 1", " b 2", "}" gives " a 1 b 2".
      text.append(line());
    } while (!atEnd() && peek() != '}');
    if (!atEnd()) line();  // the closing line
    ev_.AddAt("!g", level_);
    part(text);
  }

  eventhandler::EventHandler& ev_;
  parser::Parser p_;
  const int level_ = 0;  // blocks are reported at the top level of the document
};

}  // namespace

Document New(std::string_view text) {
  Document d;
  d.stream.reserve(text.size() / 16 + 8);
  Reader r(d, text);
  while (r.block()) {
  }
  // The tree is built from the stream only after every block has been read.
  d.g = d.stream.Graph();
  return d;
}

}  // namespace vantor::document
