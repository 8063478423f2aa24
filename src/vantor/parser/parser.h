// Parser: the path and expression grammar read from a byte buffer in memory, reported item
// by item to an event sink (normally an eventhandler::EventHandler, whose Graph() gives the
// compiled tree). The older store's query language is parsed with it, and the document
// reader uses its blank reader Space.
//
// Compiled form: item values are texts. Markers: "!p" path operand, "!i" index, "!{"
// selector, "!a" argument list right after an element and also each argument inside any
// argument list, "!(" argument list after "." or at the start of a path, "!g" parenthesised
// group in an expression, "!string" quoted operand (its text as the only child). Names,
// numbers and operators are items with their own text. Operators are nested by precedence
// only when the caller applies Ast.
//
// Quoted texts have no escapes: the text runs to the next occurrence of its quote byte.
// Nesting of expressions (arguments, indexes, groups) is capped at kMaxNesting; deeper
// input ends the construct there.
//
// A parser is made by setting Ix, Buf and ev; it is used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qarn/graph.h"
#include "vantor/eventhandler/eventhandler.h"

namespace vantor::parser {

inline constexpr int kMaxNesting = 200;

// A Unicode letter or "_".
bool isLetter(char32_t c);
// A Unicode letter, a Unicode decimal digit or "_".
bool isUnicodeTokenChar(char32_t c);

struct Parser {
  size_t Ix = 0;
  std::string_view Buf;
  eventhandler::Sink* ev = nullptr;

  // One byte; 0 at the end of the buffer, where the position does not move.
  uint8_t Byte();
  // Steps back over the last byte, only when one was actually read.
  void UnreadByte();
  // One UTF-8 character (a byte below 0x80 as itself, an invalid byte as U+FFFD);
  // 0 at the end of the buffer.
  char32_t Rune();
  // Steps back over the whole last character read by Rune.
  void UnreadRune();

  // The characters pred accepts, up to the first it rejects (which stays unread).
  std::string Token(bool (*pred)(char32_t));
  // Tokens separated by commas, each reported with Add; false when there is no first one.
  bool TokenListEv(bool (*pred)(char32_t));
  // Skips spaces and tabs: their count, and " " (no tab), "\t" (only tabs) or 0 (both).
  std::pair<int, char> Space();
  // An optional sign, then digits with at most one "."; the "-" is kept, a "+" dropped.
  // Reads nothing on failure.
  std::pair<std::string, bool> Number();
  // The longest run of "+-*/%&|!<>=~^"; empty when none.
  std::string Operator();
  // A text in double, single or back quotes, without escapes. An unterminated or empty
  // quoted text reads nothing and gives "". With indentation n > 0, the blanks after a
  // line feed inside the text are kept beyond the first n when they are all of one kind.
  std::string Quoted(int indentation);

  bool Index();
  bool Selector();
  bool ArgList();
  // An argument list, marked "!(" when dot is set, else "!a"; the error "missing )" when
  // the list is not closed.
  std::pair<bool, std::optional<qarn::Error>> Args(bool dot);
  bool Expression();
  bool UnaryExpression();
  bool Path();

  // Reader state (not part of the construction).
  bool read_ = false;     // the last Byte call read a byte
  uint8_t runeLen_ = 0;   // bytes of the last character read by Rune
  int nesting_ = 0;       // open expressions
  int64_t emitted_ = 0;   // items reported minus items deleted

 private:
  void add(std::string_view text);
  void drop();
  void whiteSpace();
  bool element(bool dot);
  bool bracketed(char open, char close, std::string_view marker);
};

// Nests the operators of every list of three or more children by precedence (from the
// left within one precedence), then replaces every "!g" group with exactly one child by
// that child. Changes the tree in place.
void Ast(const qarn::Graph& g);

// Precedence of an operator text (5 "*" "/" "%" down to 0 for assignments), -1 for none.
int Precedence(std::string_view op);

}  // namespace vantor::parser
