/*
 * Reads the path and expression grammar from Buf, starting at Ix, and reports each item to ev as
 * it goes. The tree gets its shape from ev's level: items added after Inc land under the item
 * before them, and each construct saves Level() before its marker and restores it afterwards.
 * Byte, Rune and their unreads move the cursor, and Token, Number, Operator and Quoted read
 * lexemes. Path, UnaryExpression, Expression and the argument readers build on these and recurse
 * through Expression under the nesting_ cap. emitted_ lets a marker that was added in advance be
 * dropped again, and Ast then nests operators by precedence and removes single-child groups.
 */
#include "vantor/parser/parser.h"

#include <unordered_set>
#include <utf8proc.h>
#include <vector>

#include "qarn/lexer.h"

namespace vantor::parser {

bool isLetter(char32_t c) { return qarn::Lexer::IsLetter(c); }
bool isUnicodeTokenChar(char32_t c) { return qarn::Lexer::isTokenChar(c); }

namespace {

// Only ASCII operator bytes match, so a byte of a multibyte UTF-8 character is never taken and
// Operator stops before it.
bool isOperatorChar(uint8_t b) {
  switch (b) {
    case '+': case '-': case '*': case '/': case '%': case '&': case '|':
    case '!': case '<': case '>': case '=': case '~': case '^': return true;
    default: return false;
  }
}

}  // namespace

// A higher level binds tighter, and nest takes levels from 5 down. In "x = 1 + 2 == 3" the "+" is
// nested first, then "==", then "=". Runs such as "=-" or "!" get -1 and are never nested.
int Precedence(std::string_view op) {
  if (op == "*" || op == "/" || op == "%") return 5;
  if (op == "+" || op == "-") return 4;
  if (op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=") return 3;
  if (op == "&&") return 2;
  if (op == "||") return 1;
  if (op == "=" || op == "+=" || op == "-=" || op == "*=" || op == "/=" || op == "%=") return 0;
  return -1;
}

// At the end read_ is cleared, so a following UnreadByte does not step back over the byte before.
// A real 0 byte inside the buffer also returns 0, but with read_ set.
uint8_t Parser::Byte() {
  if (Ix >= Buf.size()) {
    read_ = false;
    return 0;
  }
  read_ = true;
  return static_cast<uint8_t>(Buf[Ix++]);
}

void Parser::UnreadByte() {
  // Only one step back per read: read_ is cleared, so a second UnreadByte in a row does nothing.
  if (read_ && Ix > 0) --Ix;
  read_ = false;
}

char32_t Parser::Rune() {
  // runeLen_ records how many bytes were taken, so UnreadRune steps back over the whole character.
  // At the end it stays 0 and an unread does nothing.
  runeLen_ = 0;
  if (Ix >= Buf.size()) return 0;
  auto b0 = static_cast<uint8_t>(Buf[Ix]);
  if (b0 < 0x80) {
    runeLen_ = 1;
    ++Ix;
    return b0;
  }
  utf8proc_int32_t cp;
  // The length is capped at the bytes left, so a character cut off by the end of Buf fails here
  // instead of reading past it.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(Buf.data() + Ix),
                            static_cast<utf8proc_ssize_t>(std::min<size_t>(Buf.size() - Ix, 4)),
                            &cp);
  // An invalid or truncated sequence consumes exactly one byte, so every call moves forward; a
  // lone continuation byte gives U+FFFD and the next call starts at the byte after it.
  if (n <= 0) {
    runeLen_ = 1;
    ++Ix;
    return 0xFFFD;
  }
  runeLen_ = static_cast<uint8_t>(n);
  Ix += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void Parser::UnreadRune() {
  // Clamped to Ix so it never goes below 0; clearing runeLen_ means only the last Rune can be
  // undone.
  Ix -= std::min<size_t>(runeLen_, Ix);
  runeLen_ = 0;
}

// emitted_ counts net items, so ArgList and pathOperand can tell whether anything was reported
// after a marker they added.
void Parser::add(std::string_view text) {
  ev->Add(text);
  ++emitted_;
}

void Parser::drop() {
  // Callers use it only when emitted_ shows that the marker they just added is still the last
  // item.
  ev->Delete();
  --emitted_;
}

// Unlike Space this also skips line ends, so arguments of one list may be spread over several
// lines.
void Parser::whiteSpace() {
  while (Ix < Buf.size()) {
    char c = Buf[Ix];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++Ix;
  }
}

std::string Parser::Token(bool (*pred)(char32_t)) {
  size_t start = Ix;
  // Reads a whole character at a time, so a multibyte letter is either fully in the token or fully
  // left unread. An empty result leaves Ix where it was.
  while (Ix < Buf.size()) {
    char32_t c = Rune();
    if (!pred(c)) {
      UnreadRune();
      break;
    }
  }
  return std::string(Buf.substr(start, Ix - start));
}

bool Parser::TokenListEv(bool (*pred)(char32_t)) {
  std::string t = Token(pred);
  if (t.empty()) return false;
  add(t);
  for (;;) {
    // Blanks around a comma are consumed. After a comma with no token, the comma and its blanks
    // stay read, so "a, ;" leaves ";". A blank before a byte other than a comma also stays
    // consumed, so "a b" leaves "b".
    Space();
    if (Byte() != ',') {
      UnreadByte();
      return true;
    }
    Space();
    t = Token(pred);
    if (t.empty()) return true;  // a trailing comma ends the list
    add(t);
  }
}

std::pair<int, char> Parser::Space() {
  int n = 0;
  bool spaces = false, tabs = false;
  while (Ix < Buf.size() && (Buf[Ix] == ' ' || Buf[Ix] == '\t')) {
    (Buf[Ix] == ' ' ? spaces : tabs) = true;
    ++Ix;
    ++n;
  }
  // No blanks at all counts as spaces: (0, ' ').
  return {n, spaces && tabs ? '\0' : (tabs ? '\t' : ' ')};
}

std::pair<std::string, bool> Parser::Number() {
  size_t start = Ix;
  std::string text;
  // The sign is consumed before the digits are checked. On failure Ix goes back to start, so "-x"
  // leaves the "-" for Operator.
  if (Ix < Buf.size() && (Buf[Ix] == '-' || Buf[Ix] == '+')) {
    if (Buf[Ix] == '-') text.push_back('-');
    ++Ix;
  }
  bool digits = false, point = false;
  while (Ix < Buf.size()) {
    char c = Buf[Ix];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    text.push_back(c);
    ++Ix;
  }
  if (!digits) {
    Ix = start;
    return {"", false};
  }
  return {std::move(text), true};
}

std::string Parser::Operator() {
  size_t start = Ix;
  while (Ix < Buf.size() && isOperatorChar(static_cast<uint8_t>(Buf[Ix]))) ++Ix;
  return std::string(Buf.substr(start, Ix - start));
}

std::string Parser::Quoted(int indentation) {
  if (Ix >= Buf.size()) return "";
  char quote = Buf[Ix];
  if (quote != '"' && quote != '\'' && quote != '`') return "";
  // There are no escapes, so a backslash is an ordinary byte. For "a\"b" the body is a and a
  // backslash, and b" stays unread.
  size_t end = Buf.find(quote, Ix + 1);
  if (end == std::string_view::npos) return "";
  std::string_view body = Buf.substr(Ix + 1, end - Ix - 1);
  // An empty body still moves Ix past both quotes but returns "", so callers see no text and go on
  // from after the closing quote.
  Ix = end + 1;
  if (indentation <= 0) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    out.push_back(body[i]);
    if (body[i++] != '\n') continue;
    size_t j = i;
    bool spaces = false, tabs = false;
    while (j < body.size() && (body[j] == ' ' || body[j] == '\t')) (body[j++] == ' ' ? spaces : tabs) = true;
    // After each line feed, a run of blanks all of one kind that is longer than indentation keeps
    // its excess, and any other run is dropped. With indentation 2, four spaces keep two, while
    // one tab or a space-tab mix keeps none.
    int n = static_cast<int>(j - i);
    if (spaces != tabs && n > indentation) out.append(static_cast<size_t>(n - indentation), spaces ? ' ' : '\t');
    i = j;
  }
  return out;
}

bool Parser::bracketed(char open, char close, std::string_view marker) {
  if (Byte() != static_cast<uint8_t>(open)) {
    UnreadByte();
    return false;
  }
  // The marker becomes the parent of the inner expression. The level is restored whether or not
  // the closing byte is there, so an unclosed bracket returns false although the open byte and the
  // items under the marker stay read and reported.
  int level = ev->Level();
  add(marker);
  ev->Inc();
  Space();
  Expression();
  Space();
  bool closed = Byte() == static_cast<uint8_t>(close);
  if (!closed) UnreadByte();
  ev->SetLevel(level);
  return closed;
}

bool Parser::Index() { return bracketed('[', ']', "!i"); }
bool Parser::Selector() { return bracketed('{', '}', "!{"); }

bool Parser::ArgList() {
  int level = ev->Level();
  bool any = false;
  for (;;) {
    whiteSpace();
    size_t start = Ix;
    // before is the level of this argument's marker, which is deeper than level once arguments
    // nest. Dropping an empty trailing argument goes back to it.
    int before = ev->Level();
    int64_t mark = emitted_;
    // The argument marker is added before it is known that an argument follows; "f()" drops it
    // again, which leaves just the list's marker (f !a).
    add("!a");
    ev->Inc();
    if (!Expression()) {
      if (emitted_ == mark + 1) {
        drop();  // no expression: the pending argument goes
        ev->SetLevel(before);
        return any;
      }
      ev->SetLevel(level);  // an incomplete expression stays as it was read
      return true;
    }
    // A following byte that is neither "," nor ")" keeps the level, so "f(a b)" reads b as an
    // argument nested in a's: !a(!p(a) !a(!p(b))). Deep input continues in this loop rather than
    // by recursion.
    any = true;
    whiteSpace();
    // Stops at the end or before ")" without consuming it, since Args reads the closing byte.
    if (Ix >= Buf.size() || Buf[Ix] == ')') return true;
    if (Buf[Ix] == ',') {
      ++Ix;
      // After a comma the level goes back to the list, so the next "!a" is a sibling and "f(a, b)"
      // gives two arguments.
      ev->SetLevel(level);
    } else if (Ix == start) {
      return true;  // an argument that read nothing cannot be followed
    }
    // any other byte: the next argument nests under this one
  }
}

std::pair<bool, std::optional<qarn::Error>> Parser::Args(bool dot) {
  if (Byte() != '(') {
    UnreadByte();
    return {false, std::nullopt};
  }
  // The level is restored even when ")" is missing, so the items already reported stay in the tree
  // and the error is the only sign of failure. ArgList's result is ignored: an empty list leaves
  // only the marker.
  int level = ev->Level();
  add(dot ? "!(" : "!a");
  ev->Inc();
  whiteSpace();
  ArgList();
  whiteSpace();
  bool closed = Byte() == ')';
  if (!closed) UnreadByte();
  ev->SetLevel(level);
  if (!closed) return {false, qarn::Error{"missing )"}};
  return {true, std::nullopt};
}

bool Parser::element(bool dot) {
  // Tried in order: quoted text, name, index, selector, argument list. Here a quoted text is
  // reported as its bare text, unlike the "!string" marker used for an expression operand.
  if (std::string q = Quoted(0); !q.empty()) {
    add(q);
    return true;
  }
  if (std::string t = Token(isUnicodeTokenChar); !t.empty()) {
    add(t);
    return true;
  }
  if (Index() || Selector()) return true;
  return Args(dot).first;
}

bool Parser::Path() {
  // The first element is read with dot set, so a path starting with "(" is marked "!(" like a list
  // after ".".
  if (!element(true)) return false;
  for (;;) {
    // At the end Byte returns 0 without moving and the unread does nothing, so the path ends with
    // Ix at the buffer size.
    uint8_t b = Byte();
    if (b == '.') {
      if (!element(true)) return true;  // the "." stays consumed
    } else if (b == '(' || b == '[' || b == '{') {
      UnreadByte();
      if (!element(false)) return true;
    } else {
      UnreadByte();
      return true;
    }
  }
}

bool Parser::UnaryExpression() {
  if (Ix >= Buf.size()) return false;
  int level = ev->Level();
  // A path operand under "!p"; the marker goes again when no path follows.
  auto pathOperand = [&] {
    int64_t mark = emitted_;
    add("!p");
    ev->Inc();
    bool path = Path();
    ev->SetLevel(level);
    if (!path && emitted_ == mark + 1) drop();
    return path;
  };
  // The test sees one byte: a lone lead byte of a character that is no letter starts no
  // name, and then there is no operand.
  if (isLetter(static_cast<uint8_t>(Buf[Ix]))) return pathOperand();
  // Numbers are tried before operators, so "-5" is one item. "-(" fails as a number and gives the
  // operator "-" followed by a group.
  if (auto [n, ok] = Number(); ok) {
    add(n);
    return true;
  }
  if (std::string q = Quoted(0); !q.empty()) {
    add("!string");
    ev->Inc();
    add(q);
    ev->SetLevel(level);
    return true;
  }
  // A prefix operator is reported as a sibling before its operand, not as its parent: "!x" gives
  // "! !p(x)". Ast leaves it flat, since it has Precedence -1 or no left neighbour.
  std::string op = Operator();
  if (!op.empty()) add(op);
  if (Byte() == '(') {
    add("!g");
    ev->Inc();
    Space();
    Expression();
    Space();
    ev->SetLevel(level);
    // An unclosed group returns false, yet "!g" and its contents stay reported.
    if (Byte() == ')') return true;
    UnreadByte();
    return false;
  }
  UnreadByte();
  return pathOperand();
}

bool Parser::Expression() {
  // The cap bounds recursion through Args, brackets and groups. At kMaxNesting nothing is read or
  // reported and false is returned, which callers treat as a missing operand.
  if (nesting_ >= kMaxNesting) return false;
  ++nesting_;
  bool ok = UnaryExpression();
  while (ok) {
    // Blanks after an operand are consumed even when no operator follows. Operands and operators
    // are reported as one flat list, and only Ast nests them.
    Space();
    std::string op = Operator();
    if (op.empty()) break;
    add(op);
    Space();
    ok = UnaryExpression();
  }
  --nesting_;
  // False when the last operand is missing, as in "a +", whose "+" stays reported.
  return ok;
}

namespace {

bool isGroup(const qarn::Graph& g) { return g.This().textView() == "!g"; }

// One list: each operator of a precedence, from 5 down to 0 and from the left, takes its
// neighbours as its children.
void nest(const qarn::Graph& node) {
  auto& out = node.MutableOut();
  // Fewer than three items cannot hold an operator with two neighbours.
  if (out.size() < 3) return;
  qarn::ChildList next;
  for (int p = 5; p >= 0; --p) {
    next.clear();
    next.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const qarn::Graph& item = out[i];
      const qarn::Value& v = item.This();
      // Only a childless text item is taken, so an operator already nested at a higher level is
      // not taken again. It needs a left item already in next and a right item after it, so a
      // leading prefix "-" stays. For [a, -, b, -, c] at level 4 this gives -(a b), then -(-(a b)
      // c).
      if (!next.empty() && i + 1 < out.size() && v.isText() && item.Out().empty() &&
          Precedence(v.textView()) == p) {
        item.MutableOut().push_back(std::move(next.back()));
        item.MutableOut().push_back(out[i + 1]);
        next.back() = item;
        ++i;
      } else {
        next.push_back(item);
      }
    }
    out.swap(next);
  }
}

}  // namespace

void Ast(const qarn::Graph& g) {
  if (!g) return;
  // Post-order without recursion; each node once, so shared nodes and cycles end.
  std::unordered_set<const void*> seen;
  struct Frame {
    qarn::Graph node;
    size_t next = 0;
  };
  std::vector<Frame> stack{{g}};
  seen.insert(g.data().get());
  while (!stack.empty()) {
    Frame& f = stack.back();
    // Children are nested before their parent. A child is entered only while the stack is below
    // kMaxDepth and it has not been seen, so deeper lists stay unnested. The depth test comes
    // first, so a node met too deep is not marked seen and can still be entered on a shorter path.
    if (f.next < f.node.Out().size()) {
      qarn::Graph child = f.node.Out()[f.next++];
      if (stack.size() < static_cast<size_t>(qarn::kMaxDepth) && seen.insert(child.data().get()).second)
        stack.push_back({child});
      continue;
    }
    nest(f.node);
    stack.pop_back();
  }
  seen.clear();
  std::vector<qarn::Graph> todo{g};
  seen.insert(g.data().get());
  while (!todo.empty()) {
    qarn::Graph n = std::move(todo.back());
    todo.pop_back();
    for (qarn::Graph& c : n.MutableOut()) {
      // Chains are collapsed in the child slot itself, so "((x))" becomes !p(x). There are at most
      // kMaxDepth steps, which ends a group that is its own only child. The root g itself is never
      // replaced.
      for (int k = 0; k < qarn::kMaxDepth && isGroup(c) && c.Out().size() == 1; ++k)
        c = qarn::Graph(c.Out()[0]);
      if (seen.insert(c.data().get()).second) todo.push_back(c);
    }
  }
}

}  // namespace vantor::parser
