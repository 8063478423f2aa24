// Lexer: the byte and character reader with push-back that the Qarn text parser, the
// binary record reader and the path, expression and template parsers share; and
// SimpleEventHandler, the one collector of levelled items (the byte parser's and the
// document reader's EventHandler keeps its items in one) that builds a Graph.
//
// The input is always a whole buffer in memory (a text, a byte string or a file read at
// once), so the lexer reads it in place; push-back is limited only by the start of input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/graph.h"
#include "qarn/internal/node_arena.h"

namespace qarn {

// Blank kinds reported by Space and SpaceMax.
inline constexpr char kMixedBlanks = 0;

class Lexer {
 public:
  explicit Lexer(std::string_view input) : in_(input) {}

  // Result of Quoted: on failure found is false and error holds the lexer's text.
  struct QuotedText {
    std::string text;
    bool found = false;
    std::optional<Error> error;
  };

  // The next byte; at the end 0, with eos() set and the position one past the end.
  uint8_t Byte() {
    if (r_ < in_.size()) return static_cast<uint8_t>(in_[r_++]);
    r_ = in_.size() + 1;
    eos_ = true;
    return 0;
  }
  void UnreadByte() {
    if (r_ > 0) --r_;
  }
  uint8_t PeekByte() {
    if (r_ < in_.size()) return static_cast<uint8_t>(in_[r_]);
    r_ = in_.size() + 1;
    return 0;
  }
  // The next UTF-8 character (0 at the end); its length is kept for UnreadRune.
  char32_t Rune();
  void UnreadRune();

  // Bytes above 0x20 up to the first byte at or below it.
  std::pair<std::string_view, bool> String();
  bool Break();
  bool End();
  // In line, as SkipSpace: read between the arguments of every call.
  bool WhiteSpace() {
    const size_t start = r_;
    while (r_ < in_.size()) {
      char c = in_[r_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++r_;
    }
    return r_ > start;
  }
  std::pair<int, char> Space();
  // Space without its count and kind, in line: the parsers call it between most tokens.
  void SkipSpace() {
    while (r_ < in_.size() && (in_[r_] == ' ' || in_[r_] == '\t')) ++r_;
  }
  std::pair<int, char> SpaceMax(int limit);
  // `room`: bytes to reserve for the text, when the caller knows about where it ends.
  QuotedText Quoted(int indent, size_t room = 0);
  std::pair<std::string, bool> Token8();
  std::pair<std::string, bool> Number();
  std::pair<std::string_view, bool> Operator();
  std::pair<std::string_view, bool> TemplateText();
  bool Comment();
  std::pair<std::string, bool> Block(int indent);
  std::pair<std::string, bool> Scalar(int indent);
  std::pair<Value, bool> ScalarType(int indent);

  // A Unicode letter or "_".
  static bool IsLetter(char32_t c);
  // A Unicode letter, a Unicode decimal digit or "_".
  static bool isTokenChar(char32_t c);

  bool atEnd() const { return r_ >= in_.size(); }
  bool eos() const { return eos_; }
  size_t pos() const { return r_; }
  void setPos(size_t p) { r_ = p; }
  std::string_view input() const { return in_; }

 protected:
  std::string_view in_;
  size_t r_ = 0;
  bool eos_ = false;
  std::vector<uint8_t> lastRuneSize_;
};

// True for a byte that ends template text and Qarn words: a control byte other than
// TAB, LF and CR.
inline bool isStopControl(uint8_t b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }

// Builds a graph while items arrive, with the placement rule of SimpleEventHandler::Tree;
// the Qarn text parser uses it to avoid buffering the items. The nodes are carved from an
// arena, and a node's children are held back until no more can come (another node takes
// its place, or root is called), so that each child list is allocated once at its size.
// The held-back nodes wait on one stack, reused by the next builder of the thread.
class TreeBuilder {
 public:
  // With the number of nodes to come, when known (0 when not), the nodes take only the
  // memory they need.
  explicit TreeBuilder(size_t nodes = 0);
  ~TreeBuilder();
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  void AddAt(Value&& v, int level);
  // The same for a text value, built in its node without a copy in between.
  void AddText(std::string_view text, int level) {
    if (placeable(level)) place(arena_.NewText(text), static_cast<size_t>(level));
  }
  // The same for a node made before, with children that have none of their own: the last of
  // them is then the most recent node of the level below, as if they had come one by one.
  void AddNode(Graph&& node, int level) {
    if (!placeable(level)) return;
    const auto slot = static_cast<size_t>(level);
    internal::NodeData* below = node.Out().empty() ? nullptr : node.Out().back().data().get();
    place(std::move(node), slot);
    if (!below) return;
    if (last_.size() <= slot + 2) last_.resize(slot + 3);
    last_[slot + 2] = below;
  }
  // The graph; items added later still join it.
  Graph root();

  struct Spare;

 private:
  bool placeable(int level) const {
    auto slot = static_cast<size_t>(level);
    return level >= 0 && level < kMaxDepth && slot < last_.size() && last_[slot] != nullptr;
  }
  void place(Graph&& node, size_t slot) {
    if (starts_.size() > slot + 1) flush(slot + 1);  // the node in this one's place is complete
    while (starts_.size() <= slot) starts_.push_back(held_.size());
    if (last_.size() <= slot + 1) last_.resize(slot + 2);
    last_[slot + 1] = node.data().get();
    held_.push_back(std::move(node));
  }
  // Gives the held-back children of the levels from `slots` on to their parents.
  void flush(size_t slots);

  internal::NodeArena arena_;
  Graph root_;
  // last_[l + 1]: the most recent node at level l, owned by the stack or by its parent (no
  // count kept: the builder holds the root).
  std::vector<internal::NodeData*> last_;
  // The held-back children, deepest level on top; starts_[l]: where those of last_[l] begin.
  std::vector<Graph> held_;
  std::vector<size_t> starts_;
};

class SimpleEventHandler {
 public:
  void Add(std::string text) { AddItf(Value(std::move(text))); }
  void AddItf(Value v) {
    items_.push_back(std::move(v));
    levels_.push_back(current_);
  }
  void AddAt(std::string text, int level) {
    items_.emplace_back(std::move(text));
    levels_.push_back(level);
    if (level > max_) max_ = level;
  }
  void AddBytesAt(std::string bytes, int level) {
    items_.emplace_back(qarn::Bytes{std::move(bytes)});
    levels_.push_back(level);
    if (level > max_) max_ = level;
  }
  int Level() const { return current_; }
  void Inc() {
    ++current_;
    if (current_ > max_) max_ = current_;
  }
  void Dec() {
    if (current_ > 0) --current_;
  }
  void SetLevel(int level) {
    current_ = level;
    if (current_ > max_) max_ = current_;
  }
  void Delete() {
    if (items_.empty()) return;
    items_.pop_back();
    levels_.pop_back();
  }
  // Builds the graph: a root valued "_", each item appended to the most recent node one
  // level up; items with no such node, or deeper than kMaxDepth, are dropped.
  Graph Tree() const;
  // The same, moving the items into the graph; the collector is empty afterwards.
  Graph TakeTree();

  size_t size() const { return items_.size(); }
  // Item i and the level it was added at; i below size().
  const Value& item(size_t i) const { return items_[i]; }
  int level(size_t i) const { return levels_[i]; }
  // The deepest level reached.
  int max() const { return max_; }
  void reserve(size_t n) {
    items_.reserve(n);
    levels_.reserve(n);
  }

 private:
  int current_ = 0;
  int max_ = 0;
  std::vector<int> levels_;
  std::vector<Value> items_;
};

}  // namespace qarn
