// Templates: page text in which "$" introduces what is computed while rendering.
//
//   $path  ${path}   the path's value is written (a node as its Qarn text); "$R.id." eats
//                    the "."; "$" with no path after it writes nothing
//   $(expression)    evaluated for its effect (assignments), nothing written
//   $\               a "$"
//   $if(c) $elseif(c) $else $end   $for(item,list) $break   blocks
// Text runs up to the next "$"; a control byte other than TAB, LF and CR ends the template.
// Escaping: the template's own text is written as it stands; a printed value is escaped for
// HTML and XML (& < > " ' as entities, so safe in element content and quoted attributes)
// unless it is Markup, made by a trusted producer (a fragment, a document rendering, a page
// object flagged kMarkup). A rendering for plain text (EvalOptions::textOutput) writes
// values as they are. So a stored text cannot become markup on a page by being forgotten.
//
// Compiled form: a Graph valued "" whose children are text pieces (leaves), "!p" output
// paths and "!e" expressions (qarn/expression.h), "!if"/"!elseif" (argument list, body),
// "!else" (body), "!for" (argument list, body) and "!break"; a body is a node valued "!t"
// holding items of the same kinds. A name read in several paths is one leaf, shared by them,
// and so are a piece of text or a literal written several times (a text that reads as a
// marker, "!if", is not: it becomes a block). So is a path, argument list or expression over
// shared children written several times ($R.id, fa.T(R.id)), but not an expression nested
// over an operator, nor a path that opens a block. A construct written again with the same
// bytes ($if(R.f=="edit")) shares the children of the first.
//
// A compiled template is only read while rendering: it may be rendered any number of times
// and by several threads at once. Rendering changes the context (assignments and loop
// variables stay in it), so one context must not be rendered by two threads at once.
//
// Failures print nothing: a failed path writes nothing, a failed expression is dropped, a
// failed condition is false. Code called from a template may throw: Process lets the
// exception propagate, so that the caller (the page handler) ends only that request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qarn/calls.h"
#include "qarn/graph.h"

namespace qarn {

// Renderings nested deeper than this (a template that includes itself) fail.
inline constexpr int kMaxTemplateNesting = 100;

// Never fails: what cannot be read as a construct is text.
Graph NewTemplate(std::string_view text);
// Renders into a fresh buffer under the options of the evaluation that asks for it (`{}` for
// a page; a callable that renders passes the options it was called with). Fails only with
// "template nesting too deep" when `caller` already counts kMaxTemplateNesting renderings.
Result<std::string> Process(const Graph& tmpl, const Graph& context,
                            const EvalOptions& caller = {});
// As Process, appending to out (which may hold the caller's output): a fragment printed in
// place (EvalOptions::printedInto) writes once, into the page's buffer. Past a cap, the text
// written stays for the outermost render to drop; an outermost render puts the error text in
// place of its output, as Process gives it.
std::optional<Error> ProcessInto(const Graph& tmpl, const Graph& context, const EvalOptions& caller,
                                 std::string& out);
// Renders the items of one list into out; true when a $break was met in that list itself.
bool process(const Graph& list, const Graph& context, const EvalOptions& o, std::string& out);

}  // namespace qarn
