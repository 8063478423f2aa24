// The texts Subversion access reads and writes: request paths below a repository, URLs,
// the output of `svnlook tree --non-recursive`, and the history of a path in a log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qarn/graph.h"

namespace vantor::svn::internal {

// A request path below a repository, split.
struct Walk {
  std::vector<std::string> parts;  // the elements; the one that named a revision without it
  std::string revision;            // digits, "HEAD" or empty
  bool log = false;                // the path ended in "@"
};
Walk ParseWalk(std::string_view rest);

// Lexical clean of a repository path: begins with "/", no empty, "." or ".." elements
// (".." never climbs above "/"), no trailing "/".
std::string CleanPath(std::string_view path);

// Percent-encodes as svn writes its URLs: letters, digits and !$&'()*+,-./:=@_~ stay.
std::string EscapeURI(std::string_view path);
// "file://" + the escaped repository directory + the escaped path + "@" + the revision
// ("HEAD" for none).
std::string FileURL(std::string_view root, std::string_view path, std::string_view revision);

// `svnlook tree --non-recursive` of one path: its first line is the node itself (a
// directory's ends in "/"), then one line per entry of a directory, indented by one blank.
struct TreeEntry {
  std::string name;
  bool dir = false;
};
struct Tree {
  bool dir = false;
  std::vector<TreeEntry> entries;  // in ascending byte order of the names
};
Tree ParseTree(std::string_view out);

// Adds to every entry of the log (the graph read from `svn log -v --xml`, newest entry
// first) `urlRel` (the path's escaped name in that revision), `url` ("file://" + escaped
// root + urlRel) and `urlBase` (the escaped root). The name is traced back through the
// entries' copies ("copyfrom-path"), as svn follows a path's history.
void AddLogDetails(const qarn::Graph& log, std::string_view path, std::string_view root);

}  // namespace vantor::svn::internal
