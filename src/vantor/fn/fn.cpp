/*
 * Resolves a request path against a page tree held on disk or in a compiled-in FileTree, filling
 * an FNode's Path, Type, Content, Data, Document and Params. Get and GetRaw go through get, which
 * runs resolve and, when the walk left a compiled-in directory's listing pending in unlisted_,
 * builds that listing into Data afterwards. resolve walks the segments one at a time: info
 * classifies each one and probes extensions for bare names, a missing segment is answered by a
 * wildcard or index entry in its parent's listing, and data files, documents and Subversion
 * repositories end the walk early. The Subversion hook is process-wide state behind hooksMu.
 */
#include "vantor/fn/fn.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "vantor/fn/path.h"
#include "vantor/id/id.h"

namespace vantor::fn {

namespace {

// Guards svnResolver: SetSvnResolver writes under an exclusive lock, while resolve copies the hook
// under a shared lock and calls the copy after releasing it, so the lock is never held while the
// hook runs.
std::shared_mutex hooksMu;
SvnResolver svnResolver;

// Tried in this order by info for a name with no extension; the first one that exists wins, so
// "about.html" shadows "about.htm".
constexpr const char* kProbes[] = {".html", ".htm", ".md", ".qarn"};

// The kind comes from the name alone, not the content: "guide.md" gives "document",
// "settings.qarn" gives "data", and anything else, a directory name included, gives "file".
std::string kindByName(std::string_view path) {
  if (path.ends_with(".md")) return "document";
  if (path.ends_with(".qarn")) return "data";
  return "file";
}

// Both separators count, so "a\\b" gives "b"; a path with no separator comes back whole.
std::string_view lastName(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string fsError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Adds one listing entry keyed by the name, with name, type ("dir" or "file"), size and
// modification time below it.
void addListEntry(const qarn::Graph& listing, const std::string& name, bool dir, int64_t size,
                  int64_t mtime) {
  qarn::Graph e = listing.Add(name);
  e.Add("name").Add(name);
  e.Add("type").Add(dir ? "dir" : "file");
  e.Add("size").Add(size);
  e.Add("time").Add(mtime);
}

}  // namespace

void SetSvnResolver(SvnResolver resolver) {
  std::unique_lock lock(hooksMu);
  svnResolver = std::move(resolver);
}

std::optional<qarn::Error> FNode::Get(std::string_view path) { return get(path, false); }

// Type is overwritten after the walk even when it failed or was replaced by a Subversion node, so
// a raw caller always sees "file".
std::optional<qarn::Error> FNode::GetRaw(std::string_view path) {
  auto err = get(path, true);
  Type = "file";
  return err;
}

std::optional<qarn::Error> FNode::Put(std::string_view, std::string_view) { return std::nullopt; }

// Joins the segments not yet consumed, from n_ on: with parts_ {"settings","a","b"} and n_ 0,
// rest('.') is "settings.a.b"; it is empty once n_ reaches the end.
std::string FNode::rest(char sep) const {
  std::string out;
  for (size_t i = n_; i < parts_.size(); ++i) {
    if (i > n_) out.push_back(sep);
    out += parts_[i];
  }
  return out;
}

// unlisted_ is cleared before the walk and after it, so a pending listing from an earlier call on
// this node never reaches this one.
std::optional<qarn::Error> FNode::get(std::string_view path, bool raw) {
  unlisted_.reset();
  auto err = resolve(path, raw);
  if (unlisted_) {
    // The walk ended with that listing as Data.
    qarn::Graph listing;
    // list returns an error or nothing, so Data is set only on success; on failure it keeps what
    // the walk left.
    if (!list(*unlisted_, &listing)) Data = listing;
    unlisted_.reset();
  }
  return err;
}

// Empty segments are dropped while splitting, so "", "/" and "//" all give no segments and resolve
// the root itself.
std::optional<qarn::Error> FNode::resolve(std::string_view path, bool raw) {
  parts_.clear();
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) parts_.emplace_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // An empty disk root would be the file system's root.
  Path = (!RootFs && Root.empty()) ? "." : Root;
  // The root counts as a directory; each found segment then replaces Type through info.
  Type = "dir";
  n_ = 0;

  while (n_ < parts_.size()) {
    const std::string& seg = parts_[n_];
    // Checked on the segment before any lookup, so hidden names and "." or ".." segments are never
    // looked up.
    if (seg.starts_with(".")) return qarn::Error{". not allowed in paths"};
    Path += "/";
    Path += seg;
    // info may lengthen Path to a probed file, so "/info/about" becomes "/info/about.htm"; an
    // empty Type means nothing answers that name.
    Type = info();
    if (Type.empty()) {
      // Back to the parent directory, whose listing decides what answers the missing name.
      Path.resize(Path.rfind('/'));
      if (RootFs && !IndexListing) {
        // The page handler's walk needs only the names of a compiled-in directory to go on:
        // its listing is made only when the walk ends with it as Data (most end at a page
        // that drops it).
        const FileTree::Entry* d = RootFs->Find(Path);
        if (!d || !d->dir) return qarn::Error{"404"};
        unlisted_ = Path;
      } else if (dir()) {
        // The parent could not be listed, as when it is a file: "/x.htm/y" ends here.
        return qarn::Error{"404"};
      }
      // A wildcard binds the missing segment and the walk goes on inside it; otherwise the
      // parent's index page stands for the missing name, so "/info/nosuch" gives
      // "/info/index.htm".
      if (generic()) {
        Path += "/";
        Path += parts_[n_];
      } else if (!index()) {
        return qarn::Error{"404"};
      }
      // A later segment is appended to the index page's path, is not found, and then fails to list
      // a file, so "/info/nosuch/more" gives a 404.
      ++n_;
      continue;
    }
    // The repository's directory becomes the Root of a fresh node, and the unconsumed segments go
    // to the hook. The result replaces *this, dropping Params and everything else the walk had
    // set, also when no hook is registered.
    if (Type == "svn") {
      ++n_;
      SvnResolver resolver;
      {
        std::shared_lock lock(hooksMu);
        resolver = svnResolver;
      }
      FNode repo;
      repo.Root = Path;
      std::string inside = rest('/');
      if (!resolver) {
        *this = std::move(repo);
        return qarn::Error{"404 (subversion)"};
      }
      auto err = resolver(repo, inside, raw);
      *this = std::move(repo);
      return err;
    }
    // A data file ends the walk with n_ still on its own segment, so data() selects from the
    // file's top node by that name: "/settings/a/b" selects "settings.a.b".
    if (Type == "data") {
      file();
      if (!raw) data();
      return std::nullopt;
    }
    // Unlike a data file, the document's own segment is consumed before document(), so
    // "/info/guide/setup/install" cuts the part "setup.install".
    if (Type == "document") {
      file();
      if (!raw) {
        ++n_;
        document();
      }
      return std::nullopt;
    }
    // A directory, a plain file or any other kind, such as "git", goes on to the next segment.
    ++n_;
  }

  // The walk ended on a directory, which may be the root or a wildcard directory. Its index page
  // is read; with none, Type stays "dir" and Data holds the listing, as for "/noindex".
  if (Type == "dir") {
    // Taken only for a compiled-in directory whose index page is a plain file; Data is then left
    // null and no listing is built.
    if (!IndexListing && plainIndex()) {
      processFile(raw);
      return std::nullopt;
    }
    if (auto err = dir()) return err;
    // The result of index is not checked: with no index page, processFile's read of the directory
    // fails without an error and Content stays empty.
    index();
    processFile(raw);
    return std::nullopt;
  }
  if (Type == "file") return file();
  if (Type == "document") {
    file();
    if (!raw) document();
    return std::nullopt;
  }
  // Reached for a kind that cannot end a walk, such as "git", or for a data index page picked for
  // a missing name: "/datadir/missing" and "/gitrepo" end here.
  return qarn::Error{"404 (eop)"};
}

// isDir is written only when the entry exists; callers pass nullptr when only existence matters.
bool FNode::exists(const std::string& path, bool* isDir) const {
  if (RootFs) {
    const FileTree::Entry* e = RootFs->Find(path);
    if (e && isDir) *isDir = e->dir;
    return e != nullptr;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (isDir) *isDir = S_ISDIR(st.st_mode);
  return true;
}

std::string FNode::info() {
  bool isDir = false;
  bool found = exists(Path, &isDir);
  if (qarn::logging::Verbose()) QLOGF("fn.Path %s found? %v\n", qarn::logging::LogValue(Path), found);
  if (!found) {
    std::string_view name = lastName(Path);
    // A name that already has an extension is never probed, so a missing "about.htm" is simply not
    // found.
    if (!Extension(name).empty()) return {};
    for (const char* ext : kProbes) {
      std::string probe = Path + ext;
      if (exists(probe, nullptr)) {
        // An id is never a page's name; asked only here, as it costs more than the probes.
        if (id::IsUniqueID(name)) return {};
        Path = std::move(probe);
        return kindByName(Path);
      }
    }
    return {};
  }
  return isDir ? dirType() : kindByName(Path);
}

// A directory that holds two of the marker names counts as a repository. "hooks" counts toward
// both kinds and svn is tested first. With names "HEAD", "format", "hooks", both counts reach 2 at
// "hooks", giving "svn"; with only "HEAD" and "hooks", git reaches 2 first.
std::string FNode::dirType() {
  int svn = 0, git = 0;
  // The kind once a name tells it, or empty.
  auto kind = [&](std::string_view name) -> const char* {
    if (name == "format" || name == "hooks") ++svn;
    if (name == "HEAD" || name == "hooks") ++git;
    if (svn >= 2) return "svn";
    if (git >= 2) return "git";
    return nullptr;
  };
  if (RootFs) {
    // The names as list() gives them, without building a listing on every step of a walk.
    const FileTree::Entry* d = RootFs->Find(Path);
    if (!d || !d->dir) return {};
    for (const FileTree::Entry* e : d->children) {
      if (e->name.starts_with(".")) continue;
      if (const char* k = kind(e->name)) return k;
    }
    return "dir";
  }
  qarn::Graph listing;
  // A directory that cannot be listed gives an empty Type, which resolve treats as a missing name.
  if (list(Path, &listing)) return {};
  for (const qarn::Graph& e : listing.Out()) {
    if (const char* k = kind(e.ThisString())) return k;
  }
  return "dir";
}

// Hidden names, those with a leading ".", are left out in both trees. Disk entries are sorted by
// byte order, while compiled-in entries keep the tree's stored order.
std::optional<qarn::Error> FNode::list(const std::string& path, qarn::Graph* out) const {
  qarn::Graph listing = qarn::Graph::New();
  if (RootFs) {
    const FileTree::Entry* d = RootFs->Find(path);
    if (!d) return qarn::Error{"open " + path + ": file does not exist"};
    if (!d->dir) return qarn::Error{"readdir " + path + ": not a directory"};
    for (const FileTree::Entry* e : d->children) {
      if (e->name.starts_with(".")) continue;
      addListEntry(listing, e->name, e->dir, e->size, e->mtime);
    }
    *out = listing;
    return std::nullopt;
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) return qarn::Error{fsError("open", path, errno)};
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    if (de->d_name[0] == '.') continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  // readdir's order is unspecified; sorting keeps the listing stable, and with it the first index
  // or wildcard entry picked from it.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string full = path + "/" + name;
    struct stat st;
    // A link counts as what it points to; a dangling one as itself.
    if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) continue;
    addListEntry(listing, name, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                 static_cast<int64_t>(st.st_mtime));
  }
  *out = listing;
  return std::nullopt;
}

// Replaces Data with Path's listing and drops any pending one, since the listing is now built.
std::optional<qarn::Error> FNode::dir() {
  qarn::Graph listing;
  if (auto err = list(Path, &listing)) return err;
  Data = listing;
  unlisted_.reset();
  return std::nullopt;
}

std::vector<std::string_view> FNode::listedNames() const {
  std::vector<std::string_view> names;
  // unlisted_ is set only when RootFs is present, so RootFs is dereferenced here without a check.
  if (unlisted_) {
    // The names list() would give.
    if (const FileTree::Entry* d = RootFs->Find(*unlisted_)) {
      for (const FileTree::Entry* e : d->children)
        if (!e->name.starts_with(".")) names.push_back(e->name);
    }
    return names;
  }
  for (const qarn::Graph& e : Data.Out()) {
    const qarn::Value& v = e.This();
    // A key that is not text still takes a slot, as an empty name that matches no wildcard or
    // index.
    names.push_back(v.isTextual() ? v.textView() : std::string_view());
  }
  return names;
}

// Takes the first listed name beginning with "_" and binds the missing segment to it. "_id" with
// the segment "0123abc" gives id=0123abc. "_path_end" binds everything left.
bool FNode::generic() {
  for (std::string_view listed : listedNames()) {
    std::string name(listed);
    if (!name.starts_with("_")) continue;
    // Params is created on the first binding, and later wildcards add to it.
    if (!Params) Params.emplace();
    Type = "dir";
    if (name.ends_with("_end")) {
      // The name between the leading "_" and the trailing "_end": "_path_end" has 9 chars, and
      // substr(1, 4) gives "path". Names of five chars or fewer, such as "_end", bind an empty
      // key.
      std::string param = name.size() > 5 ? name.substr(1, name.size() - 5) : std::string();
      (*Params)[param] = rest('/');
      // parts_[n_] becomes the wildcard's name, which the caller appends to Path; dropping the
      // segments after it ends the walk in that directory.
      parts_[n_] = name;
      parts_.resize(n_ + 1);
    } else {
      (*Params)[name.substr(1)] = parts_[n_];
      parts_[n_] = name;
    }
    return true;
  }
  return false;
}

// Picks the first listed name starting with "index." or "readme."; with disk sorting, "index.htm"
// wins over "readme.md" in "/both". Type follows the picked name, so it can become "data" or
// "document".
bool FNode::index() {
  const std::vector<std::string_view> names = listedNames();
  if (names.empty()) {
    QLOG("requesting fn.index with empty data");
    return false;
  }
  for (std::string_view listed : names) {
    std::string name(listed);
    if (name.starts_with("index.") || name.starts_with("readme.")) {
      Path += "/";
      Path += name;
      Type = kindByName(name);
      return true;
    }
  }
  return false;
}

// Answers a compiled-in directory without building its listing when the entry index() would
// choose, the first index or readme child, is a plain file. For a document or data index it
// returns false, and the caller lists the directory as usual.
bool FNode::plainIndex() {
  if (!RootFs) return false;
  const FileTree::Entry* d = RootFs->Find(Path);
  if (!d || !d->dir) return false;
  // The entry index() would pick from the listing.
  for (const FileTree::Entry* e : d->children) {
    const std::string& name = e->name;
    if (name.starts_with(".") || !(name.starts_with("index.") || name.starts_with("readme."))) continue;
    if (kindByName(name) != "file") return false;
    Path += "/";
    Path += name;
    Type = "file";
    // Data is cleared so that no listing made earlier in the walk stays behind.
    Data = qarn::Graph{};
    unlisted_.reset();
    return true;
  }
  return false;
}

// Content is cleared first, so a failed read leaves it empty instead of holding an earlier file's
// bytes.
std::optional<qarn::Error> FNode::file() {
  Content.clear();
  if (RootFs) {
    const FileTree::Entry* e = RootFs->Find(Path);
    if (!e) return qarn::Error{"open " + Path + ": file does not exist"};
    if (e->dir) return qarn::Error{"read " + Path + ": is a directory"};
    Content.assign(e->data);
    return std::nullopt;
  }
  struct stat st;
  // Directories are refused before reading; a failing stat here is left to ReadFile to report.
  if (::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return qarn::Error{"read " + Path + ": is a directory"};
  }
  if (!qarn::ReadFile(Path, &Content)) {
    int err = errno;
    Content.clear();
    // When ReadFile fails without setting errno, the message reports EIO.
    return qarn::Error{fsError("open", Path, err ? err : EIO)};
  }
  return std::nullopt;
}

void FNode::processFile(bool raw) {
  // A failed read or raw mode leaves Content unparsed; otherwise the Type set by the index page
  // picks the parser.
  if (file() || raw) return;
  if (Type == "data") data();
  if (Type == "document") document();
}

// Parses the whole file, then selects by the remaining segments joined with "."; a path that
// selects nothing leaves Data null.
void FNode::data() {
  Data = qarn::FromBytes(Content);
  // The parsed data replaces any pending listing, so get must not build one over it.
  unlisted_.reset();
  std::string path = rest('.');
  if (!path.empty()) Data = Data.Get(path);
}

// A "_" segment right after the document switches to its data: "/info/guide/_/setup" sets Data to
// the document's data and selects "setup", while Document keeps the whole parse. Without "_", the
// remaining segments cut a part out of the document.
void FNode::document() {
  Document = std::make_shared<document::Document>(document::New(Content));
  if (n_ < parts_.size() && parts_[n_] == "_") {
    Data = document::Data(*Document);
    unlisted_.reset();
    Type = "data";
    ++n_;
  }
  std::string path = rest('.');
  if (path.empty()) return;
  if (Type == "data") {
    Data = Data.Get(path);
  } else {
    Document = std::make_shared<document::Document>(document::Part(*Document, path));
  }
}

}  // namespace vantor::fn
