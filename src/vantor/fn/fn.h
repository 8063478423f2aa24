// FNode: the resolver that turns a request path into a node of the page tree.
//
// The page tree is a directory on disk (Root) or a compiled-in file tree (RootFs); the same
// walk serves both. On the way it binds the parameters of wildcard directories (`_id` takes
// one segment into `id`, `_path_end` the rest of the path into `path`), tries ".html",
// ".htm", ".md" and ".qarn" for a name given without an extension, and falls back to a
// directory's index page ("index." or "readme."). A segment beginning with "." is refused.
//
// Thread safety: a node is per request. Callers copy a root node (Root or RootFs set) and
// call Get on the copy; compiled-in trees are read-only and shared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/graph.h"
#include "vantor/document/document.h"
#include "vantor/fn/tree.h"

namespace vantor::fn {

struct FNode;
// Access to a Subversion repository inside the tree: `repo` has Root set to the
// repository's directory; `rest` is the path inside it. Registered once at start-up; without
// one, a repository answers "404 (subversion)".
using SvnResolver =
    std::function<std::optional<qarn::Error>(FNode& repo, std::string_view rest, bool raw)>;
void SetSvnResolver(SvnResolver resolver);

struct FNode {
  std::string Root;                        // disk directory the walk starts from
  std::shared_ptr<const FileTree> RootFs;  // read instead of the disk when set
  std::string Path;                        // the path reached so far
  std::string Revision;                    // Subversion revision asked for
  std::string Type;  // "dir", "file", "data", "document", "svn", "git", "log", "<kind>_dir"
  qarn::Graph Data;  // directory listing, parsed data file, document data, Subversion listing
  std::shared_ptr<document::Document> Document;  // a parsed document, or none
  std::string Content;  // the file's bytes
  std::optional<std::map<std::string, std::string>> Params;  // made by the first wildcard
  // false: a compiled-in directory answered by an index page that is a plain file (an HTML
  // template) leaves Data null instead of holding the directory's listing, which a caller
  // that only renders that page never reads.
  bool IndexListing = true;

  // Resolves the path; parses data files and documents.
  std::optional<qarn::Error> Get(std::string_view path);
  // Resolves without parsing; afterwards Type is "file" whatever was found.
  std::optional<qarn::Error> GetRaw(std::string_view path);
  // Does nothing and reports success.
  std::optional<qarn::Error> Put(std::string_view path, std::string_view content);

 private:
  std::optional<qarn::Error> get(std::string_view path, bool raw);
  std::optional<qarn::Error> resolve(std::string_view path, bool raw);
  std::string info();
  std::string dirType();
  bool exists(const std::string& path, bool* isDir) const;
  std::optional<qarn::Error> dir();
  std::optional<qarn::Error> list(const std::string& path, qarn::Graph* out) const;
  // The names of Data's listing, also of one not made yet (unlisted_).
  std::vector<std::string_view> listedNames() const;
  bool generic();
  bool index();
  bool plainIndex();
  std::optional<qarn::Error> file();
  void processFile(bool raw);
  void data();
  void document();
  std::string rest(char sep) const;

  std::vector<std::string> parts_;
  size_t n_ = 0;
  // The compiled-in directory whose listing Data holds once the walk ends, not made yet
  // (the tree's root is "").
  std::optional<std::string> unlisted_;
};

}  // namespace vantor::fn
