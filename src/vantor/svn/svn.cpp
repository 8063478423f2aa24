/*
 * Resolves the rest of a page-tree request inside a Subversion repository by running svnlook and
 * svn, and writes the result into the caller's fn::FNode. Get makes one Reader per call.
 * Reader::get parses the walk, and navigate asks `svnlook tree` for the node's kind; when the path
 * is missing, it falls back to firstFile's `svn info` over the prefixes. get then dispatches to
 * directory, readLog, or readFile and parse, which use the tree and resolved count that navigate
 * left behind. Register installs Get as the resolver, holding its own copy of the options.
 */
#include "vantor/svn/svn.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "vantor/gxml/gxml.h"
#include "qarn/format.h"
#include "qarn/logging.h"
#include "qarn/text.h"
#include "vantor/document/document.h"
#include "vantor/svn/internal/parse.h"

namespace vantor::svn {

namespace {

using internal::CleanPath;
using internal::FileURL;
using internal::Tree;
using internal::Walk;

// The kind of a path that could not be read, as the page handler's 404 log shows it.
constexpr std::string_view kNoKind = "error: svnlook missing?";

// Kind comes from the extension alone: "guide.md" gives "document", "data.qarn" gives "data", and
// "notes.txt" or a name without a dot gives "file". Directory pages append "_dir" to it.
std::string kindByName(std::string_view path) {
  if (path.ends_with(".md")) return "document";
  if (path.ends_with(".qarn")) return "data";
  return "file";
}

// Makes the root absolute and lexically normal and drops trailing slashes, keeping a lone "/".
// When std::filesystem::absolute fails, the root is returned as given. Every tool argument and
// FileURL is built from this form.
std::string absoluteRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(root, ec);
  if (ec) return root;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// One request's reading of one repository.
class Reader {
 public:
  Reader(fn::FNode& node, bool raw, const Options& o) : node_(node), raw_(raw), o_(o) {}

  // The revision is stored before navigate because look reads node_.Revision for "-r".
  // Directories, logs, data and documents return no error once their kind is known, whatever a
  // later read reports; only a plain file passes on readFile's failure. Any other kind, including
  // kNoKind, becomes "unknown: <kind>".
  std::optional<qarn::Error> get(std::string_view rest) {
    node_.Root = absoluteRoot(node_.Root);
    QLOGF("svnGet: fn.Root [%s] fn.Path [%s] path [%s]\n", node_.Root, node_.Path, rest);
    Walk w = internal::ParseWalk(rest);
    node_.Revision = w.revision;
    node_.Type = navigate(w);
    QLOGF("svnNav: fn.Root [%s] fn.Path [%s] fn.Type [%s]\n", node_.Root, node_.Path, node_.Type);

    const std::string& kind = node_.Type;
    if (kind == "dir") {
      directory();
      QLOGF("svnGet: dir but at the end: %s for path %s\n", node_.Type, node_.Path);
      return std::nullopt;
    }
    if (kind == "log") {
      readLog();
      return std::nullopt;
    }
    if (kind == "data" || kind == "document") {
      readFile();
      parse();
      return std::nullopt;
    }
    if (kind == "file") {
      // resolved_ below the number of elements means firstFile stopped at a file above the
      // request. For example, "notes.txt/more" has two parts and resolved_ 1.
      if (resolved_ < w.parts.size()) return qarn::Error{"not navigable"};
      return readFile();
    }
    return qarn::Error{"unknown: " + kind};
  }

 private:
  // svnlook <command> [-r rev] [flag] -- repository path
  Output look(const char* command, const std::string& path, const char* flag = nullptr) {
    // An empty or "HEAD" revision omits "-r", so svnlook reads the youngest revision. Tree at
    // revision 1 on "/docs" runs: tree -r 1 --non-recursive -- <root> /docs.
    std::vector<std::string> a{command};
    if (!node_.Revision.empty() && node_.Revision != "HEAD") {
      a.emplace_back("-r");
      a.push_back(node_.Revision);
    }
    if (flag) a.emplace_back(flag);
    a.emplace_back("--");
    a.push_back(node_.Root);
    a.push_back(path);
    return run(o_.svnlook, a);
  }

  Output run(const std::string& program, const std::vector<std::string>& args) {
    Output out = Run(program, args, o_.limits);
    if (out.error) {
      std::string_view err = out.err;
      while (err.ends_with("\n")) err.remove_suffix(1);
      QLOG(program, args[0], "failed:", out.error->text, std::string(err));
    }
    return out;
  }

  // Sets Path and the kind reached; one process when the path exists.
  std::string navigate(const Walk& w) {
    // Each prefix is the cleaned path up to one element: parts {"notes.txt","more"} give
    // "/notes.txt" and "/notes.txt/more", and no parts leave "/". Path and resolved_ first assume
    // the whole walk resolves.
    std::vector<std::string> prefixes;
    std::string path = "/";
    for (const std::string& e : w.parts) prefixes.push_back(path = CleanPath(path + "/" + e));
    node_.Path = path;
    resolved_ = w.parts.size();

    Output tree = look("tree", path, "--non-recursive");
    std::string kind(kNoKind);
    if (!tree.error) {
      tree_ = internal::ParseTree(tree.out);
      kind = tree_.dir ? "dir" : kindByName(path);
    } else if (prefixes.size() > 1) {
      prefixes.pop_back();
      kind = firstFile(prefixes);
    }
    QLOG("svn part: type", node_.Path, kind);
    // A log request returns "log" whatever kind was found. Path may already name the file
    // firstFile stopped at, so "notes.txt/more@" logs "/notes.txt".
    return w.log ? "log" : kind;
  }

  // The walk of a path that does not exist: it stops at a plain file above the missing
  // element (Path and resolved_ then name that file), else the path stays unknown.
  std::string firstFile(const std::vector<std::string>& prefixes) {
    std::vector<std::string> a{"info", "--xml", "--non-interactive", "--"};
    for (const std::string& p : prefixes) a.push_back(FileURL(node_.Root, p, node_.Revision));
    // Missing targets make svn exit with status 1 after listing the others.
    Output info = Run(o_.svn, a, o_.limits);
    std::map<std::string, bool> isDir;
    qarn::Graph entries = vantor::gxml::FromXML(info.out).Node("info");
    for (const qarn::Graph& e : entries.Out()) {
      std::string rel = e.Node("relative_url").String();
      // A relative_url such as "^/docs/with%20blank.md" is decoded to "/docs/with blank.md" so it
      // matches the prefix strings. Entries without "^" are ignored.
      if (rel.starts_with("^")) isDir[qarn::PercentDecode(rel.substr(1))] = e.Node("@kind").String() == "dir";
    }
    // Walks from the top and stops at the first prefix svn did not list, so a file counts only
    // when every prefix above it exists. A non-directory ends the search only if its kind is
    // "file": "/docs/guide.md/intro" stays unknown because guide.md is a document.
    for (size_t i = 0; i < prefixes.size(); ++i) {
      auto it = isDir.find(prefixes[i]);
      if (it == isDir.end()) break;
      if (!it->second && kindByName(prefixes[i]) == "file") {
        node_.Path = prefixes[i];
        resolved_ = i + 1;
        return "file";
      }
    }
    return std::string(kNoKind);
  }

  // On failure, Content is emptied and the error returned; get forwards it only for plain files.
  std::optional<qarn::Error> readFile() {
    QLOGF("svnFile fn.Root [%s] fn.Path [%s] fn.Revision [%s]\n", node_.Root, node_.Path, node_.Revision);
    Output cat = look("cat", node_.Path);
    node_.Content = cat.error ? std::string() : std::move(cat.out);
    QLOGF("svnFile: fn.Content size %d\n", static_cast<int64_t>(node_.Content.size()));
    return cat.error;
  }

  void parse() {
    // Raw requests keep the bytes in Content and set neither Data nor Document.
    if (raw_) return;
    if (node_.Type == "data" || node_.Type == "data_dir") {
      node_.Data = qarn::FromBytes(node_.Content);
    } else if (node_.Type == "document" || node_.Type == "document_dir") {
      node_.Document = std::make_shared<document::Document>(document::New(node_.Content));
    }
  }

  // The listing; an index page, else a readme page, is read and not listed.
  void directory() {
    qarn::Graph listing = qarn::Graph::New();
    std::string page;
    bool index = false;
    // The first "index." entry becomes the page, replacing any readme chosen before it, and
    // readmes after it are listed. Without an index, the first "readme." entry is the page and
    // every readme stays out of the listing: wiki lists neither readme.md nor readme.txt.
    for (const internal::TreeEntry& e : tree_.entries) {
      if (e.name.starts_with("index.")) {
        if (!index) page = e.name;
        index = true;
        continue;
      }
      if (!index && e.name.starts_with("readme.")) {
        if (page.empty()) page = e.name;
        continue;
      }
      qarn::Graph entry = listing.Add(e.name);
      entry.Add("name").Add(e.name);
      entry.Add("type").Add(e.dir ? "dir" : "file");
    }
    node_.Data = listing;
    // Type becomes the page's kind plus "_dir". "index.htm" gives "file_dir", "readme.md" gives
    // "document_dir", and "index.qarn" gives "data_dir", where parse replaces the listing in Data
    // with the page's data. Path names the page only for readFile and is then restored to the
    // directory.
    if (page.empty()) return;
    std::string dir = node_.Path;
    node_.Path = CleanPath(dir + "/" + page);
    node_.Type = kindByName(page) + "_dir";
    readFile();
    parse();
    node_.Path = dir;
  }

  // The log of Path, each entry with the path's name in its revision; failures are logged.
  void readLog() {
    QLOGF("svnLog [%s] [%s] [%s]", node_.Root, node_.Path, node_.Revision);
    // The URL ends in "@" and the revision, so the log runs up to that revision. A failure leaves
    // Data as it was and returns without an error.
    Output log = run(o_.svn, {"log", "-v", "--xml", "--non-interactive", "--",
                              FileURL(node_.Root, node_.Path, node_.Revision)});
    if (log.error) {
      QLOG("svnLog error", log.error->text);
      return;
    }
    qarn::Graph g = vantor::gxml::FromXML(log.out);
    qarn::Graph entries = g.Node("log");
    if (entries.isNull()) {
      QLOG("svnLog error, g empty");
      return;
    }
    // AddLogDetails uses the path and root to give each entry its url, urlRel and urlBase.
    internal::AddLogDetails(entries, node_.Path, node_.Root);
    // The details of each revision, one line each, on standard output.
    std::string lines;
    for (const qarn::Graph& e : entries.Out()) {
      lines += "info entry @revision " + e.Node("@revision").String() + " url " + e.Node("url").String() +
               " relative_url ^" + e.Node("urlRel").String() + "\n";
    }
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    node_.Data = g;
  }

  fn::FNode& node_;
  bool raw_;
  const Options& o_;
  Tree tree_;
  size_t resolved_ = 0;
};

}  // namespace

std::optional<qarn::Error> Get(fn::FNode& node, std::string_view rest, bool raw, const Options& options) {
  // A new Reader per call, so tree_ and resolved_ never carry from one request to the next.
  return Reader(node, raw, options).get(rest);
}

void Register(Options options) {
  fn::SetSvnResolver([o = std::move(options)](fn::FNode& node, std::string_view rest, bool raw) {
    return Get(node, rest, raw, o);
  });
}

}  // namespace vantor::svn
