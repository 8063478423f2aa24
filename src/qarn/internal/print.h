// Printing of values and paths into template output, shared by the evaluator and templates.
#pragma once

#include <string>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace qarn::internal {

// The print form: text and bytes as they are, a node as its Qarn text, nothing for none
// and the empty node reference, other values in their default text form; into `markup`
// output all of it escaped for HTML and XML but Markup values.
void printValue(const Value& v, std::string& out, bool markup);
// Evaluates an output path (simplified) and prints its value (escaped unless the options
// say the output is text); a failure prints nothing.
void printPath(const Graph& context, const Graph& path, const EvalOptions& o, std::string& out);

// Show of g cut after `limit` bytes (then "..." follows): error texts that quote compiled
// forms stay small however large the input.
std::string showCut(const Graph& g, size_t limit);
inline constexpr size_t kShownInErrors = 2000;

}  // namespace qarn::internal
