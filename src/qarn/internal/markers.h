// Markers of compiled paths, expressions and templates: node values beginning with "!".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qarn/graph.h"

namespace qarn::internal {

enum class Marker : uint8_t {
  None,  // not a marker: a name, a number, an operator, a text piece
  Path,
  Expression,
  Args,
  Group,
  Index,
  Selector,
  String,
  Not,
  Template,
  If,
  ElseIf,
  Else,
  For,
  End,
  Break,
};

// The markers of two bytes by their second one.
inline Marker shortMarker(char c) {
  switch (c) {
    case 'p': return Marker::Path;
    case 'e': return Marker::Expression;
    case 'a': return Marker::Args;
    case 'g': return Marker::Group;
    case 'i': return Marker::Index;
    case 's': return Marker::Selector;
    case 't': return Marker::Template;
    default: return Marker::None;
  }
}

// The template block a keyword opens, ends or divides ("if" for "$if"), or None.
inline Marker blockKeyword(std::string_view name) {
  if (name == "if") return Marker::If;
  if (name == "end") return Marker::End;
  if (name == "for") return Marker::For;
  if (name == "else") return Marker::Else;
  if (name == "break") return Marker::Break;
  if (name == "elseif") return Marker::ElseIf;
  return Marker::None;
}

inline Marker markerOf(std::string_view s) {
  if (s.size() < 2 || s[0] != '!') return s == "!" ? Marker::Not : Marker::None;
  if (s.size() == 2) return shortMarker(s[1]);
  if (s == "!string") return Marker::String;
  return blockKeyword(s.substr(1));
}

// Inline access for the hot walks (the Graph accessors live out of line). Constant
// initialised, so that no guard is checked per call.
inline const Value kNoValue;
inline const ChildList kNoChildren;
inline const Value& valueOf(const Graph& g) { return g.data() ? g.data()->value : kNoValue; }
inline const ChildList& childrenOf(const Graph& g) {
  return g.data() ? g.data()->out : kNoChildren;
}
inline const std::string* textIf(const Value& v) { return std::get_if<std::string>(&v.variant()); }

// A node's name equals the text (as Graph::Node compares).
inline bool nameIs(const Graph& g, std::string_view name) {
  const Value& v = valueOf(g);
  if (const std::string* s = textIf(v)) return *s == name;
  return StringIs(v, name);
}

// Markers are always text values.
inline Marker markerOf(const Graph& g) {
  const std::string* s = textIf(valueOf(g));
  // Most items are names and text pieces: they are told apart here, without the call.
  if (!s || s->empty() || (*s)[0] != '!') return Marker::None;
  if (s->size() == 2) return shortMarker((*s)[1]);
  return markerOf(std::string_view(*s));
}

inline bool isOperatorChar(char c) {
  switch (c) {
    case '+': case '-': case '*': case '/': case '%': case '&': case '|':
    case '!': case '<': case '>': case '=': case '~': case '^': return true;
    default: return false;
  }
}

// The precedence of an operator, or -1 for a run that has none.
inline int precedence(std::string_view op) {
  if (op.size() == 1) {
    switch (op[0]) {
      case '*': case '/': case '%': return 5;
      case '+': case '-': return 4;
      case '<': case '>': return 3;
      case '=': return 0;
      default: return -1;
    }
  }
  if (op.size() == 2) {
    if (op == "==" || op == "!=" || op == "<=" || op == ">=") return 3;
    if (op == "&&") return 2;
    if (op == "||") return 1;
    if (op[1] == '=' && (op[0] == '+' || op[0] == '-' || op[0] == '*' || op[0] == '/' ||
                         op[0] == '%'))
      return 0;
  }
  return -1;
}

// The text of a compiled element, without copying when it is text.
inline std::string_view textOf(const Value& v, std::string& holder) {
  if (v.isTextual()) return v.textView();
  holder = _string(v);
  return holder;
}

}  // namespace qarn::internal
