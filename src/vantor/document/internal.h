// Helpers shared by the reader, the renderers and the data operations of documents.
#pragma once

#include <string>
#include <string_view>

#include <unordered_set>
#include <vector>

#include "qarn/eval.h"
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

// What the ".var" lines of one render are evaluated against: a new root whose children are
// those of the caller's named in kDocumentNames (the same nodes, not copies). Methods
// flagged kNotFromDocuments are refused. Before an assignment writes, every node along its target
// path that the root still shares with the caller is replaced, in its parent, by a copy of
// its own (same value, same children), so writes land in the copies and never reach the
// caller's graph. Made on the first ".var" line of a render and dropped with it.
class DocumentContext {
 public:
  // `options` are those of the evaluation that asked for the render.
  DocumentContext(const qarn::Graph& caller, const qarn::EvalOptions& options);
  DocumentContext(const DocumentContext&) = delete;
  DocumentContext& operator=(const DocumentContext&) = delete;

  // Compiles and evaluates one expression and appends its value's text to out. Renders
  // nested through ".var" lines stop at kMaxDocumentNesting.
  void evaluate(std::string_view expression, std::string& out);
  const qarn::Graph& root() const { return root_; }

 private:
  void own(const qarn::Graph& context, const qarn::Graph& path);

  qarn::Graph root_;
  std::unordered_set<const void*> owned_;
  std::vector<qarn::Graph> copies_;  // keeps the copies, so their addresses stay theirs
  qarn::EvalOptions::AssignHook hook_;
  qarn::EvalOptions options_;
};

inline constexpr int kMaxDocumentNesting = 16;

}  // namespace vantor::document::internal
