/*
 * Scans a text in in_ from a read position r_, one piece at a time: runes, blanks, quoted strings,
 * numbers, operators, template text, comments and indented blocks. Reading at the end moves r_ one
 * past the size and sets eos_. Rune records each step's size so that UnreadRune can step back.
 * TreeBuilder and SimpleEventHandler turn a series of values with levels into a graph under a root
 * named "_". TreeBuilder's stacks are handed between builders of one thread through a thread_local
 * spare.
 */
#include "qarn/lexer.h"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace qarn {

namespace {

bool isBlank(uint8_t b) { return b == ' ' || b == '\t'; }

// Length of the UTF-8 sequence at s, and its code point; invalid bytes count as one
// replacement character of length 1.
std::pair<char32_t, int> decodeRune(std::string_view s) {
  // s must hold at least one byte. ASCII returns without calling the library.
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  utf8proc_int32_t cp;
  // At most four bytes are offered, the longest UTF-8 sequence. utf8proc_iterate returns a
  // negative count for a bad sequence, and that is turned into U+FFFD of length 1, so a scan
  // always advances.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(std::min<size_t>(s.size(), 4)), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<int>(n)};
}

}  // namespace

char32_t Lexer::Rune() {
  // At the end, Rune gives 0 and still records a size of 1. UnreadRune then steps from
  // in_.size()+1 back to in_.size().
  if (r_ >= in_.size()) {
    r_ = in_.size() + 1;
    eos_ = true;
    lastRuneSize_.push_back(1);
    return 0;
  }
  auto [c, n] = decodeRune(in_.substr(r_));
  r_ += static_cast<size_t>(n);
  lastRuneSize_.push_back(static_cast<uint8_t>(n));
  return c;
}

void Lexer::UnreadRune() {
  if (lastRuneSize_.empty()) return;
  size_t n = lastRuneSize_.back();
  lastRuneSize_.pop_back();
  r_ = r_ >= n ? r_ - n : 0;
}

// Underscore and ASCII letters are checked directly. Other code points count as letters when their
// Unicode category is Lu, Ll, Lt, Lm or Lo, so 'é' is a letter.
bool Lexer::IsLetter(char32_t c) {
  if (c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: return true;
    default: return false;
  }
}

// Token characters are letters plus decimal digits: 0-9 below 0x80, and category Nd above, so
// non-ASCII decimal digits join a token too.
bool Lexer::isTokenChar(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || IsLetter(c);
  return IsLetter(c) ||
         utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
}

// Takes the run of bytes above 0x20: space, tab and control bytes end it, and bytes from 0x80
// count. start is clamped so that a position past the end gives an empty view and leaves r_ where
// it was.
std::pair<std::string_view, bool> Lexer::String() {
  size_t start = r_ < in_.size() ? r_ : in_.size();
  size_t i = start;
  while (i < in_.size() && static_cast<uint8_t>(in_[i]) > 0x20) ++i;
  if (r_ < in_.size()) r_ = i;
  return {in_.substr(start, i - start), i > start};
}

// Accepts LF or CR LF as one line end; any other first byte is put back.
bool Lexer::Break() {
  uint8_t b = Byte();
  if (b == '\n') return true;
  if (b == '\r') {
    if (Byte() == '\n') return true;
    UnreadByte();  // a CR followed by another byte stays consumed
    return false;
  }
  UnreadByte();
  return false;
}

// Returns true at the end of input, moving r_ past it and setting eos_. It also returns true at a
// stop control byte, which it consumes.
bool Lexer::End() {
  if (r_ >= in_.size()) {
    r_ = in_.size() + 1;
    eos_ = true;
    return true;
  }
  if (isStopControl(static_cast<uint8_t>(in_[r_]))) {
    ++r_;
    return true;
  }
  return false;
}

// Takes every blank at r_ and reports the count and its kind: ' ' or '\t' when all are alike,
// kMixedBlanks when both appear, and 0 with ' ' when there are none.
std::pair<int, char> Lexer::Space() {
  int n = 0;
  bool spaces = false, tabs = false;
  while (r_ < in_.size() && isBlank(static_cast<uint8_t>(in_[r_]))) {
    (in_[r_] == ' ' ? spaces : tabs) = true;
    ++r_;
    ++n;
  }
  return {n, spaces && tabs ? kMixedBlanks : (tabs ? '\t' : ' ')};
}

// Stops once either count reaches limit. With limit 4, "      x" gives 4 and leaves two spaces in
// place. Because the check follows the increment, a limit of 0 still takes one blank.
std::pair<int, char> Lexer::SpaceMax(int limit) {
  int spaces = 0, tabs = 0;
  while (r_ < in_.size() && isBlank(static_cast<uint8_t>(in_[r_]))) {
    (in_[r_] == ' ' ? spaces : tabs)++;
    ++r_;
    if (spaces >= limit || tabs >= limit) break;
  }
  char kind = spaces && tabs ? kMixedBlanks : (tabs ? '\t' : ' ');
  return {spaces + tabs, kind};
}

// Reads a string opened by ", ' or ` and closed by the same byte. Without an opening quote nothing
// is consumed and found stays false. room only reserves capacity.
Lexer::QuotedText Lexer::Quoted(int indent, size_t room) {
  QuotedText q;
  uint8_t quote = Byte();
  if (quote != '"' && quote != '\'' && quote != '`') {
    UnreadByte();
    return q;
  }
  q.text.reserve(room);
  bool held = false;  // a backslash waiting for the next byte
  for (;;) {
    if (!held) {
      // A run of bytes that need no look (no quote, backslash or control byte) goes in at once.
      size_t end = r_;
      while (end < in_.size()) {
        auto b = static_cast<uint8_t>(in_[end]);
        if (b == quote || b == '\\' || b < 0x20) break;
        ++end;
      }
      if (end > r_) {
        q.text.append(in_.substr(r_, end - r_));
        r_ = end;
      }
    }
    uint8_t c = Byte();
    // If the input runs out or a stop control byte appears before the closing quote, that is an
    // error. The text read up to that point stays in q.text.
    if (r_ > in_.size() || isStopControl(c)) {
      q.error = Error{"quoted string not terminated"};
      return q;
    }
    if (c == quote) {
      // A held backslash before the quote keeps the quote as text. In a backquoted string it never
      // does: `a\` ends at its second backquote with the text a.
      if (held && quote != '`') {
        q.text.push_back(static_cast<char>(c));
        held = false;
        continue;
      }
      q.found = true;
      return q;
    }
    if (c == '\\') {
      // Two backslashes stand for one, so that any run of backslashes can be written.
      if (held) q.text.push_back('\\');
      held = !held;
      continue;
    }
    // A held backslash is dropped before ' or ", even when that byte is not the closing quote.
    // Before any other byte it stays, so "a\x" keeps both characters.
    if (held) {
      if (c != '"' && c != '\'') q.text.push_back('\\');
      held = false;
    }
    q.text.push_back(static_cast<char>(c));
    // After a line break, up to indent blanks of one kind are consumed and not kept. Fewer blanks
    // end the string as found, with its trailing line break kept. Mixed blanks are an error and
    // clear the text.
    if (c == '\n') {
      auto [n, kind] = SpaceMax(indent);
      if (kind == kMixedBlanks) {
        q.error = Error{"space has both tabs and spaces"};
        q.text.clear();
        return q;
      }
      if (n < indent) {
        q.found = true;
        return q;
      }
    }
  }
}

// Takes the longest run of token characters. The rune that stops the run is put back, so r_ ends
// right after the run, or at in_.size() when the input ran out.
std::pair<std::string, bool> Lexer::Token8() {
  std::string out;
  size_t start = r_;
  for (;;) {
    char32_t c = Rune();
    if (!isTokenChar(c)) {
      UnreadRune();
      break;
    }
  }
  out.assign(in_.substr(start, r_ - start));
  return {out, !out.empty()};
}

// An optional sign, then digits with at most one point. "+" is dropped and "-" kept. A second
// point ends the number, so "1.2.3" gives "1.2". A sign with nothing after it gives false, and the
// sign stays consumed.
std::pair<std::string, bool> Lexer::Number() {
  std::string out;
  uint8_t b = Byte();
  bool neg = false;
  if (b == '-' || b == '+') {
    neg = b == '-';
  } else {
    UnreadByte();
  }
  bool point = false;
  std::string body;
  while (r_ < in_.size()) {
    char c = in_[r_];
    if (c >= '0' && c <= '9') {
      body.push_back(c);
    } else if (c == '.' && !point) {
      point = true;
      body.push_back(c);
    } else {
      break;
    }
    ++r_;
  }
  if (body.empty()) return {"", false};
  if (neg) out.push_back('-');
  out += body;
  return {out, true};
}

std::pair<std::string_view, bool> Lexer::Operator() {
  // Built at compile time: true only for the thirteen operator bytes listed.
  static constexpr std::array<bool, 256> kOps = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view("+-*/%&|!<>=~^")) t[static_cast<uint8_t>(c)] = true;
    return t;
  }();
  size_t start = r_;
  while (r_ < in_.size() && kOps[static_cast<uint8_t>(in_[r_])]) ++r_;
  return {in_.substr(std::min(start, in_.size()), r_ - start), r_ > start};
}

std::pair<std::string_view, bool> Lexer::TemplateText() {
  const size_t start = r_;
  // Past the end, after End or Rune moved r_ beyond the size, there is no text.
  if (start > in_.size()) return {{}, false};
  // Pages are mostly text: eight bytes a step to the next "$" or byte below 0x20, then one
  // table look-up, which lets TAB, LF and CR through.
  static const std::array<bool, 256> ends = [] {
    std::array<bool, 256> t{};
    for (size_t c = 0; c < t.size(); ++c)
      t[c] = c == '$' || isStopControl(static_cast<uint8_t>(c));
    return t;
  }();
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const char* data = in_.data();
  const size_t n = in_.size();
  size_t i = start;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, data + i, 8);
      // The bytes are swapped on big-endian machines so that the first byte in memory is always in
      // the lowest bits, which countr_zero counts from.
      if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
      // The first byte flagged is exact in each mask; bytes from 0x80 up are never flagged.
      uint64_t dollar = w ^ (kOnes * '$');
      // This is the zero-byte test (x - 0x01…) & ~x & 0x80…, applied to w ^ '$' for dollars and to
      // w minus 0x20 per byte for controls. For "ab$…" the third byte is flagged, at bit 23; 23/8
      // = 2, so i lands on the '$'.
      uint64_t flagged = ((dollar - kOnes) & ~dollar & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs);
      if (flagged == 0) {
        i += 8;
        continue;
      }
      i += static_cast<size_t>(std::countr_zero(flagged) / 8);
    }
    // A flagged control byte that is not a stop control does not end the text; the loop steps past
    // it and resumes the word scan. The last fewer-than-eight bytes are checked here one at a
    // time.
    if (ends[static_cast<uint8_t>(data[i])]) break;
    ++i;
  }
  r_ = i;
  return {in_.substr(start, i - start), i > start};
}

// A comment is "#" followed by a blank. "#x" is not a comment, and nothing is consumed. The rest
// of the line is skipped, line end included; a stop control byte ends the comment without being
// consumed.
bool Lexer::Comment() {
  if (r_ + 1 >= in_.size() || in_[r_] != '#' || !isBlank(static_cast<uint8_t>(in_[r_ + 1])))
    return false;
  r_ += 2;
  while (r_ < in_.size()) {
    auto c = static_cast<uint8_t>(in_[r_]);
    if (c == '\n') {
      ++r_;
      break;
    }
    if (c == '\r') {
      ++r_;
      // A CR LF pair is one line end; leaving the LF would read as an empty line.
      if (r_ < in_.size() && in_[r_] == '\n') ++r_;
      break;
    }
    if (isStopControl(c)) break;
    ++r_;
  }
  return true;
}

// A block opens with a backslash directly followed by a line end. Each following line indented by
// more than indent blanks of one kind adds its text after the blanks. The first line with fewer
// blanks or mixed blanks stops the block, as does the end of input, and r_ goes back to that
// line's start for the caller to read.
std::pair<std::string, bool> Lexer::Block(int indent) {
  if (r_ >= in_.size() || in_[r_] != '\\') return {"", false};
  size_t start = r_;
  ++r_;
  if (r_ < in_.size() && in_[r_] == '\n') {
    ++r_;
  } else if (r_ < in_.size() && in_[r_] == '\r') {
    r_ += 2;  // CR and one more byte, taken as the LF
    if (r_ > in_.size()) r_ = in_.size();
  } else {
    r_ = start;
    return {"", false};
  }
  std::string text;
  for (;;) {
    size_t lineStart = r_;
    auto [n, kind] = Space();
    // Reaching the end after the blanks also stops the block, so a last line of only blanks adds
    // nothing.
    if (kind == kMixedBlanks || n <= indent || r_ >= in_.size()) {
      r_ = lineStart;
      break;
    }
    while (r_ < in_.size()) {
      auto c = static_cast<uint8_t>(in_[r_++]);
      if (c == '\n') {
        text.push_back('\n');
        break;
      }
      // CR bytes are dropped, so CR LF lines give a single \n in the text.
      if (c == '\r') continue;
      if (isStopControl(c)) break;
      text.push_back(static_cast<char>(c));
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {text, true};
}

std::pair<std::string, bool> Lexer::Scalar(int indent) {
  QuotedText q = Quoted(indent);
  if (q.found) return {std::move(q.text), true};
  auto [s, found] = String();
  return {std::string(s), found};
}

// Quoted text always stays text. Unquoted text is tried as int64, then float64, then true or
// false, and is otherwise text: "12" is an integer, "1.5" a double, "yes" text.
std::pair<Value, bool> Lexer::ScalarType(int indent) {
  QuotedText q = Quoted(indent);
  if (q.found) return {Value(std::move(q.text)), true};
  auto [s, found] = String();
  if (!found) return {Value(), false};
  int64_t i;
  if (ParseInt64(s, &i)) return {Value(i), true};
  double f;
  if (ParseFloat64(s, &f)) return {Value(f), true};
  if (s == "true") return {Value(true), true};
  if (s == "false") return {Value(false), true};
  return {Value(s), true};
}

// A builder's stacks, kept for the next builder of the thread unless they grew large.
struct TreeBuilder::Spare {
  std::vector<internal::NodeData*> last;
  std::vector<Graph> held;
  std::vector<size_t> starts;
  // Set while the spare holds stacks that no builder has taken yet.
  bool full = false;
  ~Spare();
};

namespace {

constexpr size_t kKeptStack = 256;  // entries of each stack: a few KB a thread at most
thread_local bool spareGone = false;  // set at thread exit: builders then keep nothing
thread_local TreeBuilder::Spare spare;

}  // namespace

// The spare is destroyed at thread exit. Builders destroyed after that neither take stacks from it
// nor give stacks back.
TreeBuilder::Spare::~Spare() { spareGone = true; }

// Takes the thread's spare stacks when there are some, so that their capacity is reused. last_
// starts with the root node.
TreeBuilder::TreeBuilder(size_t nodes) : arena_(nodes), root_(arena_.New(Value("_"))) {
  if (!spareGone && spare.full) {
    last_.swap(spare.last);
    held_.swap(spare.held);
    starts_.swap(spare.starts);
    spare.full = false;
  }
  last_.push_back(root_.data().get());
}

TreeBuilder::~TreeBuilder() {
  // held_ is emptied first, so the spare keeps only capacity and no nodes alive.
  held_.clear();
  // Stacks are given back only when the spare is empty and held_ and last_ stayed within
  // kKeptStack entries; otherwise they are freed with the builder.
  if (!spareGone && !spare.full && held_.capacity() <= kKeptStack &&
      last_.capacity() <= kKeptStack) {
    last_.clear();
    starts_.clear();
    last_.swap(spare.last);
    held_.swap(spare.held);
    starts_.swap(spare.starts);
    spare.full = true;
  }
}

void TreeBuilder::AddAt(Value&& v, int level) {
  if (placeable(level)) place(arena_.New(std::move(v)), static_cast<size_t>(level));
}

// Moves the children waiting in held_ into their parents, from the deepest open slot down to
// slots. starts_ holds, for each slot, the held_ index where that parent's children begin. root()
// flushes every slot.
void TreeBuilder::flush(size_t slots) {
  while (starts_.size() > slots) {
    size_t slot = starts_.size() - 1;
    size_t first = starts_.back();
    starts_.pop_back();
    // A parent whose children have all been moved already keeps its list unchanged.
    if (first == held_.size()) continue;
    ChildList& out = last_[slot]->out;
    if (out.empty() && first + 1 == held_.size()) {  // one child, as a name with its value
      out.reserve(1);
      out.push_back(std::move(held_.back()));
      held_.pop_back();
    } else {
      auto from = held_.begin() + static_cast<std::ptrdiff_t>(first);
      // Several children, or a list that already has some, are appended in the order they were
      // added, after any children already there.
      out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(held_.end()));
      held_.erase(from, held_.end());
    }
  }
}

Graph TreeBuilder::root() {
  flush(0);
  return root_;
}

// Works on a copy, because TakeTree empties the items it consumes.
Graph SimpleEventHandler::Tree() const {
  SimpleEventHandler copy = *this;
  return copy.TakeTree();
}

Graph SimpleEventHandler::TakeTree() {
  Graph root = Graph::New(Value("_"));
  // last[l + 1] is the most recent node at level l; last[0] is the root.
  std::vector<Graph> last;
  last.reserve(static_cast<size_t>(std::min(max_, kMaxDepth)) + 2);
  last.push_back(root);
  for (size_t i = 0; i < items_.size(); ++i) {
    int level = levels_[i];
    // Items with a level outside 0..kMaxDepth-1 are dropped, and so are items with no node yet at
    // the level above. A first item at level 2 finds last.size() == 1 and is skipped.
    if (level < 0 || level >= kMaxDepth) continue;
    auto parentSlot = static_cast<size_t>(level);
    if (parentSlot >= last.size() || !last[parentSlot]) continue;
    Graph n = Graph::New(std::move(items_[i]));
    // The same node goes into its parent's children and into last, so later deeper items attach to
    // it.
    last[parentSlot].MutableOut().push_back(n);
    if (last.size() <= parentSlot + 1) last.resize(parentSlot + 2);
    last[parentSlot + 1] = std::move(n);
  }
  items_.clear();
  levels_.clear();
  // The handler is left empty, ready for new items.
  current_ = max_ = 0;
  return root;
}

}  // namespace qarn
