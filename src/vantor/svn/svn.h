// Subversion repositories inside the page tree, read through the command-line tools.
//
// When the page-tree walk meets a repository directory R it hands the rest of the request
// path to Get (registered with fn::SetSvnResolver):
//   R/a/b         the node a/b at the youngest revision: a directory (listing, and its
//                 index or readme page), a plain file, a data file ".qarn", a document ".md"
//   R/a@12/b      the whole walk at revision 12: the first element whose text after its first
//                 "@" is a revision number, "HEAD" or nothing
//   R/a/b@        the log of a/b; R/a/b@12@ its log up to revision 12
//
// Per request `svnlook tree --non-recursive` gives the kind of the path and, for a
// directory, its listing; `svnlook cat` reads a file, `svn log -v --xml` a log (the name of
// the path in each revision is traced through the log's copies, so a log costs one
// process). Only when the path does not exist does one `svn info --xml` over its prefixes
// tell a plain file in the middle from a missing element. Every tool gets an argument
// vector, "--" before the repository, path and URL arguments (a path always begins with
// "/", a URL with "file://"), and every URL ends in "@" and the revision, so that any name
// works; a tool that hangs or writes too much ends only its request.
//
// Thread safety: Get works on the caller's node only; Register is called once at start-up.
//
// Subversion access: tools run through `svn::Run` (posix_spawnp, argument vector, own process
// group, stdin /dev/null, environment PATH, HOME and `LC_ALL=C.UTF-8` only, 20 s and 64 MB of
// output per process, stderr logged). One `svnlook tree --non-recursive` on the whole path gives
// its kind and a directory's listing (1.14 has no `svnlook meta`); a plain file in the middle is
// told from a missing element by one `svn info --xml` over the prefixes, run only when the path
// does not exist. A log is one `svn log -v --xml` of `URL@rev` (the log up to that revision); each
// entry's `urlRel` is traced through the log's copies instead of one `svn info` per entry. "--"
// comes before every repository, path and URL argument, URLs are escaped as svn writes them and end
// in "@" and the revision. An element names a revision only when the text after its first "@" is
// digits, "HEAD" or empty, so "a@b.txt" stays a name. `urlBase` is the escaped repository directory
// (also for the root's log). Directories with a page ("<kind>_dir") render through a template of
// that name when configured, else `readme` (`data` for a data page). Templates reach a log entry's
// attributes with a quoted name (`$e[0]."@revision"`): "@" ends a plain name in paths.
// `bench/svn_bench` counts processes per request. Tests make repositories with `svn::testing::Repo`
// (`vantor/svn/testing.h`) and run qdserver with `vantor::tessim::testing::Program`
// (`vantor/tessim/testing_program.h`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qarn/value.h"
#include "vantor/fn/fn.h"
#include "vantor/svn/command.h"

namespace vantor::svn {

struct Options {
  std::string svnlook = "svnlook";  // looked up on PATH unless it holds a "/"
  std::string svn = "svn";
  Limits limits;  // for every process
};

// Resolves rest (the path below the repository) on node, whose Root is the repository's
// directory. Errors: "unknown: <kind>" (missing path), "not navigable" (elements after a
// plain file), or the failure of reading the file.
std::optional<qarn::Error> Get(fn::FNode& node, std::string_view rest, bool raw,
                               const Options& options = {});

// Makes Get the page tree's Subversion access.
void Register(Options options = {});

}  // namespace vantor::svn
