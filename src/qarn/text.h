// Qarn text form: the indented tree notation of configuration files, store records and
// "._qarn" form values.
//
// Grammar (line by line; lines end with LF or CR LF):
//   - a line's indentation is its count of leading blanks (space or TAB count one); the
//     first line's indentation is the base; a deeper line opens a block one level down,
//     a shallower one closes blocks, one below the base ends the parse;
//   - a line holds words separated by blanks: the first at the block's level, each further
//     word one level below the one before; a leading comma is skipped;
//   - a word is a plain run of bytes above 0x20, a quoted text ("...", '...' or `...`,
//     where \" and \' escape the quote and \\ stands for one backslash; continuation lines
//     repeat the line's indentation), or a block (a backslash at the line end, then lines
//     indented deeper than the line, joined by LF);
//   - "#" followed by a blank starts a comment up to the line end.
//
// The writer emits only forms the reader reads back exactly.
//
// Decisions where the older notation was at fault: inside quoted texts "\\" is one
// backslash (the old rule dropped every backslash of a run but the last, so no quoted text
// could hold two in a row or end in one); the writer quotes names that need it at every
// level, including level 0, writes an empty text as "", keeps CRs, and continues a level-0
// quoted text with one blank. Every text the old writer produced for ordinary values reads
// the same. A comment that ends at CR LF consumes the whole pair (the lone LF left behind
// read as an empty line and closed every open block).
#pragma once

#include <string>
#include <string_view>

#include "qarn/graph.h"
#include "qarn/lexer.h"

namespace qarn {

class Parser : public Lexer {
 public:
  explicit Parser(std::string_view input);
  // Goes on from `from`, the start of a line at the margin, as if it had read `names` (the
  // first children of the root, each with its children) from the start of the input.
  Parser(std::string_view input, size_t from, ChildList&& names);

  // Parses the whole input; Tree() then gives the graph.
  void Qarn();
  Graph Tree() { return tree_.root(); }

 private:
  enum class LineEnd { Line, Block, Input };
  LineEnd line(int level, int indent);

  TreeBuilder tree_;
};

// A parser over the input with a new, empty tree.
Parser NewParser(std::string_view input);
// The graph of the text, rooted at a node valued "_"; never null.
Graph FromString(std::string_view text);
Graph FromBytes(std::string_view bytes);
// The whole file read and parsed; null when the file cannot be read or is empty.
Graph FromFile(const std::string& path);

// True when a name holds a byte that the writer must quote: LF, CR, blank, TAB, quote,
// apostrophe, comma or a parenthesis.
bool HasQuotedChar(std::string_view name);

// Reads a whole file; false when it cannot be read.
bool ReadFile(const std::string& path, std::string* out);

}  // namespace qarn
