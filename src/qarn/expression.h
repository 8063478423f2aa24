// Paths and expressions: the small language of templates, documents and Graph::Get/Set.
//
// A path walks a context by names, indexes, selectors and calls (`R.id`, `item[0].x1`,
// `db.GetId(R.id)`); an expression combines paths, numbers and quoted texts with
// operators (`R.f!="print"`, `m=m+" [type]"`). The compiled form is an ordinary Graph whose
// values beginning with "!" are markers:
//
//   "!p"       a path; children: its elements
//   "!e"       an expression; after nesting one child, the operator tree or the operand
//   "!a"       argument list directly after an element, f(x); one "!e" per argument
//   "!g"       in a path, "(...)" after "." or at the start: one "!e" per expression;
//              in an expression, a parenthesised operand: its items as read
//   "!i" "!s"  index [...] and selector {...}: the enclosed expression, nested
//   "!string"  quoted-text operand; one leaf, the text
//   "+" "==".. a binary operation over its left and right operand; "!" negation
//
// Names and numbers are leaves holding their text (a number with its "-" sign). Operator
// precedence, high to low: * / %, + -, comparisons, &&, ||, assignments; other operator
// runs ("=-" in x=-1) are never nested. Compiling never fails: what was read is kept.
#pragma once

#include <algorithm>
#include <string_view>

#include "qarn/graph.h"
#include "qarn/lexer.h"

namespace qarn {

// Reads paths and expressions into a tree that grows while reading: each node receives its
// children in one piece when it closes, and an expression node is nested then (when
// nesting is on), which is what `ast` would do afterwards. The template compiler extends it.
class ExpressionParser : public Lexer {
 public:
  explicit ExpressionParser(std::string_view input, bool nest = true)
      : Lexer(input), nest_(nest) {
    // Growing a large list step by step makes the allocator consolidate each time.
    items_.reserve(input.size() / 16 + 8);
  }

  bool Path();
  bool Expression();
  bool UnaryExpression();
  bool Index();
  bool Selector();
  // `dot`: a "." came before, or the list starts the path ("!g"); else "!a". Without the
  // closing ")" the result is false with the error "missing )".
  Result<bool> Args(bool dot);
  bool ArgList();

  // The items read so far below a new root with the given value; the parser is empty after.
  Graph Tree(Value root);

 protected:
  // Deeper constructs are not read: a pathological input cannot exhaust the stack.
  static constexpr int kMaxNesting = 200;

  uint8_t peek() const { return r_ < in_.size() ? static_cast<uint8_t>(in_[r_]) : 0; }
  Graph node(Value&& v) { return carve_ ? arena_.New(std::move(v)) : Graph::New(std::move(v)); }
  // A text built in its node, without a value moved in between.
  Graph node(std::string_view text) { return carve_ ? arena_.NewText(text) : ownNode(text); }
  // Out of line, so that the carving path above is inlined.
  static Graph ownNode(std::string_view text);
  void add(Value&& v) { items_.push_back(node(std::move(v))); }
  void add(std::string_view text) { items_.push_back(node(text)); }
  // A leaf nothing changes after reading (a name in a path, a literal, a piece of template
  // text): with share_, one node for each text, standing in every place the text is read.
  void addShared(std::string_view text);
  // The same with the text's hash, taken while it was scanned.
  void addShared(std::string_view text, size_t hash);
  [[gnu::noinline]] void addNewShared(std::string_view text, size_t hash);
  // An item, valued with a marker, whose children are what is read until close().
  void open(std::string_view marker);
  void close();
  // Items since a mark are taken back; nodes opened after it must be closed.
  size_t mark() const { return items_.size(); }
  void truncate(size_t m) { items_.resize(m); }
  bool element(bool dot);
  bool name();
  // A name with letters beyond ASCII, and a quoted element: out of line, so that name() and
  // element(), read for nearly every element, do not set up their texts on each call.
  [[gnu::noinline]] bool letters();
  [[gnu::noinline]] bool quotedElement();
  bool pathOperand();
  bool enclosed(char open, char close, const char* marker);

  // The open node is items_[first - 1]; with share_ that place stays null until close().
  struct Open {
    size_t first;  // its first child in items_
    bool nested;   // an expression, index or selector: nested when it closes
    std::string_view marker;
  };
  std::vector<Graph> items_;  // the children of the open nodes, in reading order
  std::vector<Open> open_;
  bool nest_;
  int depth_ = 0;
  // Set by parsers of large inputs (templates): their nodes are carved from the arena, a
  // block of memory for several nodes instead of one allocation each. A small path keeps
  // its own nodes, so that a long-lived one does not hold a whole block.
  bool carve_ = false;
  internal::NodeArena arena_;
  // Set by the template parser, whose graph is only read once compiled: a page names the
  // same few things (R, id, x1) hundreds of times, and writes the same paths. A node opened
  // is made when it closes, unless an equal one is shared already.
  bool share_ = false;
  // The free slot for a new entry of an open-addressed table of entries with a `hash` and a
  // `node` (null in a free slot): a power of two in size, at most half full, doubling first
  // from 64 entries.
  template <class Entry>
  static size_t freeSlot(std::vector<Entry>& table, size_t count, size_t hash) {
    if (2 * (count + 1) > table.size()) {
      std::vector<Entry> old(std::max<size_t>(64, 2 * table.size()));
      old.swap(table);
      for (Entry& e : old) {
        if (!e.node) continue;
        size_t i = e.hash & (table.size() - 1);
        while (table[i].node) i = (i + 1) & (table.size() - 1);
        table[i] = std::move(e);
      }
    }
    const size_t mask = table.size() - 1;
    size_t i = hash & mask;
    while (table[i].node) i = (i + 1) & mask;
    return i;
  }
  struct SharedLeaf {
    std::string_view text;
    size_t hash;
    Graph node;  // null: a free slot
  };
  std::vector<SharedLeaf> shared_;  // open addressing, a power of two in size
  size_t sharedCount_ = 0;
  // With share_, a closed node whose children are all shared is shared too: a page writes
  // the same paths and arguments ($ritem.x1, fa.Title(ritem.x1)) over and over.
  struct SharedNode {
    size_t hash;
    Graph node;  // null: a free slot
  };
  std::vector<SharedNode> sharedNodes_;  // open addressing, a power of two in size
  size_t sharedNodeCount_ = 0;
  void closeShared(const Open& o);
  void addSharedNode(const Graph& node, size_t hash);
};

// One path read from the start of the text: "!p" over its elements, not nested.
Graph NewPath(std::string_view text);
// One expression read from the start of the text: "!e" over its nested items.
Graph NewExpression(std::string_view text);
// Nests by precedence every "!e", "!i" and "!s" node anywhere below and at g.
void ast(const Graph& g);
// Nests one expression node (its inner expressions first).
void _ast(const Graph& node);

}  // namespace qarn
