// Helpers shared by the reader, the renderers and the data operations of documents.
#pragma once

#include <string>
#include <string_view>

#include "qarn/graph.h"

namespace vantor::document::internal {

struct Keyed {
  std::string key;
  std::string text;
};
// The first "{#word}" gives the key and the text before it (trimmed); without one the key
// is the normalised text.
Keyed getKey(std::string_view text);
// The first "{!word}" gives the type; the text is what precedes it, trimmed. Without one,
// the type is empty and the text is the whole line.
struct Typed {
  std::string type;
  std::string_view text;
};
Typed getType(std::string_view line);

// Appends text with the inline replacements (images, links, bold, emphasis, form fields,
// link icons) to out.
void inLine(std::string_view text, std::string& out);

// State of ".var" evaluation during one render: the document context, made on first use.
struct EvalState {
  qarn::Graph context;
};
// Evaluates one ".var" expression against a document context made from the caller's
// context and appends the value's text to out.
void evaluate(std::string_view expression, const qarn::Graph& callerContext, EvalState& state,
              std::string& out);

}  // namespace vantor::document::internal
