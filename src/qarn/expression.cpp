#include "qarn/expression.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "qarn/internal/markers.h"
#include "qarn/internal/text_hash.h"

namespace qarn {

using internal::hashEnd;
using internal::hashStep;
using internal::kHashStart;
using internal::Marker;
using internal::markerOf;
using internal::mixWord;
using internal::textHash;

namespace {

// The precedence of an operator item not yet nested (a leaf), else -1.
int operatorPrecedence(const Graph& g) {
  if (!internal::childrenOf(g).empty()) return -1;
  const std::string* text = internal::textIf(internal::valueOf(g));
  return text ? internal::precedence(*text) : -1;
}

bool isOperatorItem(const Graph& g, int prec) { return operatorPrecedence(g) == prec; }

// Nests the items of one expression node by precedence; the operators' lists come from the
// arena when there is one.
void nestItems(const Graph& node, internal::NodeArena* arena = nullptr) {
  ChildList& items = node.MutableOut();
  if (items.size() < 2) return;
  if (items.size() == 2) {
    if (items[0].This().isText() && items[0].This().textView() == "!" &&
        items[0].Out().empty()) {
      items[0].MutableOut().push_back(items[1]);
    }
    items.pop_back();
    return;
  }
  // The precedences present: a pass for one that is not changes nothing. An operator keeps
  // its place until the pass of its own precedence.
  unsigned present = 0;
  for (size_t i = 1; i + 1 < items.size(); ++i) {
    if (int prec = operatorPrecedence(items[i]); prec >= 0) present |= 1u << prec;
  }
  // One pass per precedence, compacting in place (erasing each pair would make a long
  // chain quadratic); an operator takes the item before it, already nested, and the next.
  for (int prec = 5; prec >= 0; --prec) {
    if ((present & (1u << prec)) == 0) continue;
    size_t w = 1;
    for (size_t i = 1; i < items.size(); ++i) {
      if (i + 1 < items.size() && isOperatorItem(items[i], prec)) {
        Graph op = std::move(items[i]);
        if (arena) {
          arena->Reserve(op.MutableOut(), 2);
        } else {
          op.MutableOut().reserve(2);
        }
        op.MutableOut().push_back(std::move(items[w - 1]));
        op.MutableOut().push_back(std::move(items[i + 1]));
        items[w - 1] = std::move(op);
        ++i;
      } else {
        if (w != i) items[w] = std::move(items[i]);
        ++w;
      }
    }
    items.resize(w);
  }
}

bool isExpressionNode(const Graph& g) {
  Marker m = markerOf(g);
  return m == Marker::Expression || m == Marker::Index || m == Marker::Selector;
}

// Every node below root (and root itself) in an order that puts descendants first.
void nestBelow(const Graph& root, bool nestRoot) {
  std::vector<std::pair<Graph, int>> stack{{root, 0}};
  std::vector<Graph> order;
  while (!stack.empty()) {
    auto [g, depth] = std::move(stack.back());
    stack.pop_back();
    if (isExpressionNode(g) && !g.same(root)) order.push_back(g);
    if (depth + 1 >= kMaxDepth) continue;
    for (const Graph& c : g.Out())
      if (!c.Out().empty()) stack.emplace_back(c, depth + 1);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) nestItems(*it);
  if (nestRoot) nestItems(root);
}

}  // namespace

// ---- the tree

Graph ExpressionParser::ownNode(std::string_view text) { return Graph::New(Value(text)); }

namespace {

// Longer texts are rarely written twice: hashing them would cost more than it saves.
constexpr size_t kMaxSharedText = 64;

// The ASCII bytes of a name: letters, digits and "_".
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return t;
}();

// Texts of equal hashes are nearly always equal: compared in line, not by a call.
inline bool equalTexts(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

// The look-up that finds the leaf, as for nearly every name, stays small; the first reading
// of a text goes to addNewShared.
void ExpressionParser::addShared(std::string_view text) {
  if (!share_ || text.size() > kMaxSharedText) {
    add(text);
    return;
  }
  addShared(text, textHash(text));
}

void ExpressionParser::addShared(std::string_view text, size_t hash) {
  if (!share_ || text.size() > kMaxSharedText) {
    add(text);
    return;
  }
  if (!shared_.empty()) {
    const size_t mask = shared_.size() - 1;
    for (size_t i = hash & mask; shared_[i].node; i = (i + 1) & mask) {
      if (shared_[i].hash == hash && equalTexts(shared_[i].text, text)) {
        items_.emplace_back(shared_[i].node);  // in line, where g++ left push_back a call
        return;
      }
    }
  }
  addNewShared(text, hash);
}

void ExpressionParser::addNewShared(std::string_view text, size_t hash) {
  const size_t i = freeSlot(shared_, sharedCount_, hash);
  // Keyed by the node's own text: a literal's text is gone once it is read.
  Graph leaf = node(text);
  shared_[i] = {leaf.data()->value.textView(), hash, std::move(leaf)};
  ++sharedCount_;
  items_.emplace_back(shared_[i].node);
}

// Flattened: the append of the node, made once a path or expression, otherwise stays a call.
[[gnu::flatten]] void ExpressionParser::open(std::string_view marker) {
  if (share_) {
    items_.emplace_back();  // made when it closes, unless an equal node is shared already
  } else {
    items_.push_back(node(marker));
  }
  const bool nested = marker == "!e" || marker == "!i" || marker == "!s";
  open_.push_back({items_.size(), nested, marker});
}

namespace {

// Markers are literals of a few bytes: compared in line, not by a call.
inline bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The hash of a node over the children, or 0 when one of them is not shared: the tables
// hold each shared node once more than the items do, and a node made for the items alone
// is held once.
size_t sharedNodeHash(std::string_view marker, const Graph* children, size_t n) {
  // Markers differ in their second byte or their size ("!p", "!string").
  const auto second = static_cast<unsigned char>(marker[1]);
  uint64_t h = mixWord(marker.size() ^ (uint64_t{second} << 8) ^ (uint64_t{n} << 16));
  for (size_t i = 0; i < n; ++i) {
    const internal::NodePtr& p = children[i].data();
    if (p.use_count() < 2) return 0;
    h = mixWord(h ^ reinterpret_cast<uintptr_t>(p.get()));
  }
  return static_cast<size_t>(h | 1);
}

bool sameNode(const Graph& g, std::string_view marker, const Graph* children, size_t n) {
  const ChildList& out = internal::childrenOf(g);
  if (out.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!out[i].same(children[i])) return false;
  const std::string* text = internal::textIf(internal::valueOf(g));
  return text && sameText(*text, marker);
}

}  // namespace

void ExpressionParser::addSharedNode(const Graph& node, size_t hash) {
  sharedNodes_[freeSlot(sharedNodes_, sharedNodeCount_, hash)] = {hash, node};
  ++sharedNodeCount_;
}

namespace {

bool startsWithKeyword(const Graph& first, std::string_view marker) {
  if (!sameText(marker, "!p")) return false;
  const std::string* text = internal::textIf(internal::valueOf(first));
  return text && internal::blockKeyword(*text) != Marker::None;
}

}  // namespace

void ExpressionParser::closeShared(const Open& o) {
  Graph* children = items_.data() + o.first;
  const size_t n = items_.size() - o.first;
  auto first = items_.begin() + static_cast<std::ptrdiff_t>(o.first);
  // Nesting makes operator nodes of their own: an expression of one item is not nested. A
  // path at the top that begins with a keyword becomes a block, whose node changes.
  size_t hash = 0;
  if ((!o.nested || n < 2) && !(open_.empty() && n > 0 && startsWithKeyword(children[0], o.marker)))
    hash = sharedNodeHash(o.marker, children, n);
  if (hash != 0 && !sharedNodes_.empty()) {
    const size_t mask = sharedNodes_.size() - 1;
    for (size_t i = hash & mask; sharedNodes_[i].node; i = (i + 1) & mask) {
      const SharedNode& e = sharedNodes_[i];
      if (e.hash == hash && sameNode(e.node, o.marker, children, n)) {
        items_[o.first - 1] = e.node;
        items_.erase(first, items_.end());
        return;
      }
    }
  }
  Graph& parent = items_[o.first - 1];
  parent = node(o.marker);
  if (carve_) {
    arena_.Fill(parent.MutableOut(), children, n);
  } else {
    parent.MutableOut().assign(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
  }
  items_.erase(first, items_.end());
  if (nest_ && o.nested) nestItems(parent, carve_ ? &arena_ : nullptr);
  if (hash != 0) addSharedNode(parent, hash);
}

void ExpressionParser::close() {
  const Open o = open_.back();
  open_.pop_back();
  if (share_) {
    closeShared(o);
    return;
  }
  // Erasing the children leaves the items before them, and the node, in place.
  const Graph& parent = items_[o.first - 1];
  auto first = items_.begin() + static_cast<std::ptrdiff_t>(o.first);
  if (carve_) {
    arena_.Fill(parent.MutableOut(), items_.data() + o.first, items_.size() - o.first);
  } else {
    parent.MutableOut().assign(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
  }
  items_.erase(first, items_.end());
  if (nest_ && o.nested) nestItems(parent, carve_ ? &arena_ : nullptr);
}

Graph ExpressionParser::Tree(Value root) {
  while (!open_.empty()) close();
  Graph g = Graph::New(std::move(root));
  g.MutableOut() = std::move(items_);
  items_.clear();
  return g;
}

// ---- paths

bool ExpressionParser::name() {
  // ASCII names are cut out directly; anything else goes through the lexer's letters.
  size_t i = r_;
  uint64_t h = kHashStart;
  while (i < in_.size()) {
    auto c = static_cast<unsigned char>(in_[i]);
    if (!kNameBytes[c]) break;
    h = hashStep(h, c);
    ++i;
  }
  if (i == in_.size() || static_cast<unsigned char>(in_[i]) < 0x80) {
    if (i == r_) return false;
    addShared(in_.substr(r_, i - r_), hashEnd(h));
    r_ = i;
    return true;
  }
  return letters();
}

bool ExpressionParser::quotedElement() {
  QuotedText q = Quoted(0);
  if (!q.found) return false;
  add(Value(std::move(q.text)));
  return true;
}

bool ExpressionParser::letters() {
  auto [text, ok] = Token8();
  if (ok) add(Value(std::move(text)));
  return ok;
}

bool ExpressionParser::element(bool dot) {
  uint8_t b = peek();
  if (b == '"' || b == '\'' || b == '`') return quotedElement();
  if (name()) return true;
  if (b == '[') return Index();
  if (b == '{') return Selector();
  if (b == '(') return Args(dot).value;
  return false;
}

bool ExpressionParser::Path() {
  if (!element(true)) return false;
  for (;;) {
    uint8_t b = peek();
    if (b == '.') {
      ++r_;
      // A "." that no element follows stays consumed.
      if (!element(true)) return true;
    } else if (b == '(' || b == '[' || b == '{') {
      if (!element(false)) return true;
    } else {
      return true;
    }
  }
}

bool ExpressionParser::enclosed(char open, char close, const char* marker) {
  if (peek() != static_cast<uint8_t>(open) || depth_ >= kMaxNesting) return false;
  ++r_;
  this->open(marker);
  ++depth_;
  SkipSpace();
  Expression();
  SkipSpace();
  --depth_;
  this->close();
  if (peek() != static_cast<uint8_t>(close)) return false;
  ++r_;
  return true;
}

bool ExpressionParser::Index() { return enclosed('[', ']', "!i"); }

bool ExpressionParser::Selector() { return enclosed('{', '}', "!s"); }

Result<bool> ExpressionParser::Args(bool dot) {
  if (peek() != '(' || depth_ >= kMaxNesting) return false;
  ++r_;
  open(dot ? "!g" : "!a");
  ++depth_;
  WhiteSpace();
  ArgList();
  WhiteSpace();
  --depth_;
  close();
  if (peek() != ')') return Result<bool>(false, Error{"missing )"});
  ++r_;
  return true;
}

bool ExpressionParser::ArgList() {
  bool any = false;
  for (;;) {
    WhiteSpace();
    size_t m = mark();
    open("!e");
    Expression();
    if (items_.size() == m + 1) {  // no expression: the "!e" is taken back
      close();
      truncate(m);
      return any;
    }
    any = true;
    for (;;) {
      WhiteSpace();
      uint8_t b = peek();
      if (b == ')' || b == ',') break;
      // Another expression joins the previous argument, where nesting drops it: f(a b).
      size_t before = items_.size();
      Expression();
      if (items_.size() == before) break;
    }
    close();
    if (peek() != ',') return any;
    ++r_;
  }
}

// ---- expressions

bool ExpressionParser::pathOperand() {
  size_t m = mark();
  open("!p");
  bool ok = Path();
  close();
  if (!ok) truncate(m);
  return ok;
}

bool ExpressionParser::Expression() {
  if (!UnaryExpression()) return false;
  for (;;) {
    SkipSpace();
    auto [op, ok] = Operator();
    if (!ok) return true;
    add(op);
    SkipSpace();
    if (!UnaryExpression()) return false;
  }
}

bool ExpressionParser::UnaryExpression() {
  uint8_t b = peek();
  // One byte decides: a Latin-1 letter byte also starts a path (the lead byte of "ä").
  if (b != 0 && Lexer::IsLetter(b)) return pathOperand();
  // A sign without digits stays consumed; the operand that follows is read without it.
  if (auto [number, ok] = Number(); ok) {
    addShared(number);
    return true;
  }
  b = peek();
  if (b == '"' || b == '\'' || b == '`') {
    QuotedText q = Quoted(0);
    if (!q.found) return false;
    open("!string");
    addShared(q.text);
    close();
    return true;
  }
  if (auto [op, ok] = Operator(); ok) add(op);
  if (peek() == '(') {
    if (depth_ >= kMaxNesting) return false;
    ++r_;
    open("!g");
    ++depth_;
    SkipSpace();
    Expression();
    SkipSpace();
    --depth_;
    close();
    if (peek() != ')') return false;
    ++r_;
    return true;
  }
  return pathOperand();
}

// ---- compiled forms

Graph NewPath(std::string_view text) {
  ExpressionParser p(text, false);
  p.Path();
  return p.Tree(Value("!p"));
}

Graph NewExpression(std::string_view text) {
  ExpressionParser p(text);
  p.Expression();
  Graph g = p.Tree(Value("!e"));
  nestItems(g);
  return g;
}

void ast(const Graph& g) {
  if (g.isNull()) return;
  nestBelow(g, isExpressionNode(g));
}

void _ast(const Graph& node) {
  if (node.isNull()) return;
  nestBelow(node, true);
}

}  // namespace qarn
