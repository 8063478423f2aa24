// The registry: the one place that makes the template functions and the page objects
// reachable by name from page templates. The server assembly calls GlobalContext once,
// before the first request; it binds 21 names into the global context and 19 into every
// per-host context. A binding is the child of that name holding the value as its only
// child: a name the context already holds keeps its place, a new one is appended.
//
// Global, in this order: T, DOC, DocLinks, DOCV, DocLinksV, DocLinksNumbered, docData,
// docDataPath, docDataHtml, docPart, docPartV, docPartNoHeader, docPartP1, files, html,
// reliability, svg, sql, fa, toExcel, strings. Per host: the same without fa and toExcel,
// in the order of kHostNames, each with its own files and sql. The objects that read or
// write files (files, fa, toExcel) work in the server's folders (Server::Paths), never in
// the process's working directory, so servers of one process keep to their own.
//
// The functions that take a context graph (DOCV, DocLinksV, docPartV) evaluate the
// document's ".var" lines against a document context made from that graph, never against
// the graph itself: no sql, files or T, no methods that write, and assignments stay there.
//
// Thread safety: binding runs at start-up; afterwards the contexts are only read (sessions
// copy them). The bound functions and objects may be called by many requests at once.
//
// Registry: `ContextService` binds `kGlobalNames` into the global context and `kHostNames` into
// each per-host context (`BindGlobal`, `BindHost`; `NodeSet`, so a name the context holds keeps its
// place); `files` and `sql` are new per context, the functions and the other objects shared.
// qdserver passes it in `StartOptions::contextService`; `StartTessim` hands `Config` to
// `fa::SetConf` after the store. `T` keeps compiled templates by their text (1,024 entries or 16
// MB, then it starts again empty; texts over 1 MB are not kept). `DOC`, `DocLinks`, `DOCV` and
// `DocLinksV` keep the HTML of a whole document by renderer, link base and text when the text has
// no ".var" line (1,024 entries or 32 MB, likewise); a text with one is rendered for every page.
// `DOCV`, `DocLinksV` and `docPartV` set `Document::Context`, so `.var` lines run in the document
// context (no `sql`, `files`, `T`, no `kNotFromDocuments` methods). `docPartNoHeader` logs its two
// trace lines only with `-v`. A `qarn::Table` parameter takes the rows of a table value
// (`toExcel`); nothing converts a node into one.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "qarn/graph.h"
#include "tessim/server.h"

namespace vantor::context {

inline constexpr std::array<std::string_view, 21> kGlobalNames = {
    "T",         "DOC",          "DocLinks", "DOCV",        "DocLinksV",       "DocLinksNumbered",
    "docData",   "docDataPath",  "docDataHtml", "docPart",  "docPartV",        "docPartNoHeader",
    "docPartP1", "files",        "html",     "reliability", "svg",             "sql",
    "fa",        "toExcel",      "strings"};
inline constexpr std::array<std::string_view, 19> kHostNames = {
    "T",       "DOC",        "DOCV",        "docData",  "docDataPath",     "docDataHtml",
    "docPart", "docPartV",   "DocLinks",    "DocLinksV", "DocLinksNumbered", "docPartNoHeader",
    "docPartP1", "files",    "html",        "reliability", "svg",           "sql",
    "strings"};

class ContextService final : public ::tessim::contextService {
 public:
  void GlobalContext(::tessim::Server& server) override;
};

// The bindings of the global context, and of one per-host context, for a server with
// those folders: files and fa work in paths.app, toExcel writes through paths.tmp.
void BindGlobal(const qarn::Graph& context, const ::tessim::Paths& paths);
void BindHost(const qarn::Graph& context, const ::tessim::Paths& paths);

// How many templates T has compiled in this process (its cache answers the others).
size_t TemplateCompiles();
// How many whole documents DOC, DocLinks, DOCV and DocLinksV have rendered in this process
// (a text without ".var" lines is rendered once for each renderer and link base).
size_t DocumentRenders();

}  // namespace vantor::context
