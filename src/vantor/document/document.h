// Document: a text of the engineering-document dialect, parsed into levelled items and the
// tree of blocks built from them; rendered to HTML, read as data, cut into sections.
//
// The dialect, line by line: "#" headers ("# Title {#anchor} {!type}", "#!" a title line,
// "##!" a subtitle), "-" and "+" lists (indent to nest), "." command lines (".nh" numbers
// the headers that follow, ".bp" a page break, ".var expr" an evaluated value, ".csv mode"
// a CSV table up to the next empty line), "|" pipe tables ("||" marks a header column, a
// line of "---" a header row), lines of backquotes around code, "{" ... "}" data blocks,
// ">" quotes; everything else is paragraphs, separated by empty lines. Headers, list items
// and header cells carry keys: the anchor, else the normalised title.
//
// The tree: a root without value whose children are the blocks in text order:
//   "!h"   level text ("1".."9", "0" title, "h" subtitle), title, "#" key, "!" type
//   "!p"   text                 "!q"  text, its ">" included
//   "!ul"/"!ol"  "!li" items: level character, text, key
//   "!pre" class word, then the code lines       "!g"  data text
//   "!tb"  "!tr" rows of cells (a header cell holds its key as only child), then the
//          markers "!hrow" and "!hcol" where they apply
//   "!var" expression text      any other command line as written
//
// Text is not HTML-escaped: authors may write HTML of their own.
//
// A Document is made anew for every call and used by one caller at a time: Data and
// Structure move its cursor, Part fills its section index. The compiled inline patterns
// are shared read-only.
//
// Documents' `.var` lines see only the names of `vantor::document::kDocumentNames` (an allow-list:
// the request, user, item, title, theme, the document functions, `fa`, `html`, `strings`,
// `reliability`, `svg`, `db`), and the store's methods flagged `kNotFromDocuments` stay refused.
// `Reachable` lists what a document can call; the tests in `vantor/document/context_test.cpp` and
// `vantor/divore2/documents_test.cpp` pin it, so a new page object or store method needs a
// deliberate entry there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"
#include "vantor/eventhandler/eventhandler.h"

namespace vantor::document {

struct Document {
  eventhandler::EventHandler stream;  // the items the reader reported
  qarn::Graph g;                      // the tree of blocks; null for an empty Document
  qarn::Graph parts;                  // section index, built by the first Part call
  size_t ix = 0;                      // cursor into stream for Data and Structure
  // What ".var" lines are evaluated against; null: they print nothing. Rendering never
  // evaluates against this graph itself but against a document context made from it,
  // which holds only the names of kDocumentNames, refuses methods not allowed from
  // documents and keeps assignments to itself.
  qarn::Graph Context;
};

// Reads the whole text; never fails. A zero byte at the start of a block ends the text.
Document New(std::string_view text);

// The names of the caller's context that ".var" lines see, what pages show: the request,
// the user, the current item, the title and theme, the document functions and the page
// objects that only read (the store's methods flagged kNotFromDocuments stay refused).
// Not `sql`, `files`, `T` nor anything else: a new name is hidden until it is listed here.
inline constexpr std::string_view kDocumentNames[] = {
    "R",         "user",        "ritem",           "title",       "theme",
    "DOC",       "DOCV",        "DocLinks",        "DocLinksV",   "DocLinksNumbered",
    "docData",   "docDataPath", "docDataHtml",     "docPart",     "docPartV",
    "docPartNoHeader", "docPartP1", "fa",          "html",        "strings",
    "reliability", "svg",       "db",
};

// The whole document; headers numbered after a ".nh" line, ".var" lines evaluated. A
// function that renders from inside a call passes the options it was called with
// (`caller`), so that documents rendering documents end after kMaxDocumentNesting levels.
std::string Html(const Document& d, const qarn::EvalOptions& caller = {});
// The same with every header a link to base + "/" + its path of keys; without a base the
// headers are plain. Command lines other than ".nh" and ".var" write nothing.
std::string HtmlWithLinks(const Document& d, std::string_view base,
                          const qarn::EvalOptions& caller = {});
// A section without its own (first) header; headers unnumbered, ".var" lines unevaluated.
std::string HtmlNoHeader(const Document& d);

// Header keys nested by level, and below them the tables with a header row or column as
// key/value trees. Whole documents only (not sections).
qarn::Graph Data(Document& d);
// Header keys nested by level.
qarn::Graph Structure(Document& d);
// Ok exactly when the message is empty; one line "<key> not found" per key of the
// reference's structure missing from the document's.
std::pair<bool, std::string> CompareStructure(Document& d, Document& reference);
// The section at a dotted path of header keys (its header, its blocks and subsections),
// sharing the nodes; an empty Document when the path names no section.
Document Part(Document& d, std::string_view path);
qarn::Graph Raw(const Document& d);
// The text of the first paragraph, without inline replacements.
std::string Para1(const Document& d);

// What a document evaluated against `caller` can reach, sorted: each top-level name, and
// "name.Method" for every method it may call on an object held there (callables as
// "name()"). Tests list it, so nothing becomes visible to documents by accident.
std::vector<std::string> Reachable(const qarn::Graph& caller);

// Document keys: trimmed, diacritics stripped, lower case, every run of characters other
// than a-z and 0-9 one "_", one trailing "_" dropped.
std::string Normalize(std::string_view text);
// Diacritics stripped, leading and trailing punctuation and white space dropped, lower
// case in all scripts.
std::string CleanToLower(std::string_view text);

}  // namespace vantor::document
