// Subversion repositories in the page tree: a repository made by the test (svnadmin, svn
// import, svnmucc over file://), read through the resolver and served by qdserver.
#include "vantor/svn/svn.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "vantor/gxml/gxml.h"
#include "qarn/text.h"
#include "vantor/document/document.h"
#include "vantor/svn/testing.h"
#include "vantor/tessim/testing.h"
#include "vantor/tessim/testing_program.h"

namespace vantor::svn {
namespace {

using ::tessim::testing::Client;
using ::tessim::testing::TempDir;
using tessim::testing::write;

// The page tree of the tests: the repository "repo" lies in the folder "app".
class Tree {
 public:
  // The repository gets three revisions: the import, a change to docs/guide.md whose message holds
  // markup characters, and the move of wiki/page.md to wiki/moved.md. Each step runs only when the
  // one before left no error, and the first error is kept for SetUp to report.
  Tree() : app_(dir_.path() + "/app") {
    std::filesystem::create_directories(app_);
    testing::Repo repo(app_ + "/repo");
    error_ = repo.error();
    if (!error_) {
      error_ = repo.Import(dir_.path() + "/import",
                           {{"docs/guide.md", "# Guide\n\nFirst text.\n"},
                            {"docs/data.qarn", "x 1\ny\n  z 2\n"},
                            {"docs/index.htm", "<p>docs index</p>\n"},
                            {"docs/readme.md", "# Docs readme\n"},
                            {"docs/a@b.txt", "at sign\n"},
                            {"docs/with blank.md", "# With blank\n\nBlank text.\n"},
                            {"docs/sub/note.txt", "sub note\n"},
                            {"wiki/readme.md", "# Wiki\n\nWiki text.\n"},
                            {"wiki/readme.txt", "second readme\n"},
                            {"wiki/page.md", "# Page\n"},
                            {"-x/f.txt", "dash file\n"},
                            {"notes.txt", "plain notes\n"},
                            {"values/index.qarn", "v 7\n"},
                            {"values/other.txt", "other\n"},
                            {"d1/d2/d3/d4/d5/doc.md", "# Deep\n\nDeep text.\n"}},
                           "ann", "first import");
    }
    if (!error_) {
      error_ = repo.Commit("bob", "second <b>&", {"put", "# Guide\n\nSecond text.\n", "docs/guide.md"});
    }
    // After the move, revision 1 still holds wiki/page.md, which the log cases use to check each
    // revision's name.
    if (!error_) error_ = repo.Commit("bob", "rename", {"mv", "wiki/page.md", "wiki/moved.md"});
  }
  const std::optional<qarn::Error>& error() const { return error_; }
  const std::string& app() const { return app_; }
  const std::string& home() const { return dir_.path(); }

 private:
  // dir_ is declared before app_ so it is built first, because app_'s initializer reads
  // dir_.path().
  TempDir dir_;
  std::string app_;
  std::optional<qarn::Error> error_;
};

class Repository : public ::testing::Test {
 protected:
  // One repository serves the whole suite; the tests read it and never commit.
  static void SetUpTestSuite() { tree_ = new Tree; }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    // A failed build stops every test with its error text. Register uses default options, so
    // svnlook and svn are found on PATH.
    ASSERT_FALSE(tree_->error()) << tree_->error()->text;
    Register();
  }
  // Removes the resolver so none stays installed after the test.
  void TearDown() override { fn::SetSvnResolver(nullptr); }

  // A node rooted at "app", so request paths start with "/repo" to reach the repository.
  static fn::FNode root() {
    fn::FNode n;
    n.Root = tree_->app();
    return n;
  }
  // Flattens a listing into one "[name]" per entry, with "/" after directories, as in
  // "[-x/][notes.txt]".
  static std::string names(const qarn::Graph& listing) {
    std::string out;
    for (const qarn::Graph& e : listing.Out()) {
      out += "[" + e.Node("name").String() + (e.Node("type").String() == "dir" ? "/" : "") + "]";
    }
    return out;
  }

  static Tree* tree_;
};

Tree* Repository::tree_ = nullptr;

// Every case resolves one path from the app root. It checks the error text, kind, repository path,
// revision and root, some expected text, the listing, and the exact number of processes the
// request started.
TEST_F(Repository, EveryKindOfNode) {
  struct Case {
    const char* path;
    const char* error;  // empty: none
    const char* type;
    const char* repoPath;
    const char* revision;
    const char* content;  // in the content, or the document's HTML
    const char* listing;  // names of the listing, when the node has one
    // 1 when `svnlook tree` alone settles the request: an existing directory without a page, or a
    // missing path of one element. 2 when a file read or `svn info` follows.
    // "/repo/notes.txt/more/deeper" also needs only two, because one `svn info` covers all
    // prefixes.
    int processes;
  } cases[] = {
      {.path = "/repo", .error = "", .type = "dir", .repoPath = "/", .revision = "", .content = "",
       .listing = "[-x/][d1/][docs/][notes.txt][values/][wiki/]", .processes = 1},
      {"/repo/values", "", "data_dir", "/values", "", "v\n  7", "", 2},
      {"/repo/docs", "", "file_dir", "/docs", "", "<p>docs index</p>",
       "[a@b.txt][data.qarn][guide.md][readme.md][sub/][with blank.md]", 2},
      {"/repo/wiki", "", "document_dir", "/wiki", "", "Wiki text.", "[moved.md]", 2},
      {"/repo/docs/guide.md", "", "document", "/docs/guide.md", "", "Second text.", "", 2},
      {"/repo/docs/guide.md@1", "", "document", "/docs/guide.md", "1", "First text.", "", 2},
      {"/repo/docs@1/guide.md", "", "document", "/docs/guide.md", "1", "First text.", "", 2},
      {"/repo/docs@HEAD/guide.md", "", "document", "/docs/guide.md", "HEAD", "Second text.", "", 2},
      {"/repo/@1/wiki", "", "document_dir", "/wiki", "1", "Wiki text.", "[page.md]", 2},
      {"/repo/docs/data.qarn", "", "data", "/docs/data.qarn", "", "x\n  1\ny\n  z\n    2", "", 2},
      {"/repo/notes.txt", "", "file", "/notes.txt", "", "plain notes\n", "", 2},
      {"/repo/-x", "", "dir", "/-x", "", "", "[f.txt]", 1},
      {"/repo/-x/f.txt", "", "file", "/-x/f.txt", "", "dash file\n", "", 2},
      {"/repo/docs/a@b.txt", "", "file", "/docs/a@b.txt", "", "at sign\n", "", 2},
      {"/repo/docs@2/a@b.txt", "", "file", "/docs/a@b.txt", "2", "at sign\n", "", 2},
      {"/repo/docs/with blank.md", "", "document", "/docs/with blank.md", "", "Blank text.", "", 2},
      {"/repo/d1/d2/d3/d4/d5/doc.md", "", "document", "/d1/d2/d3/d4/d5/doc.md", "", "Deep text.", "", 2},
      {"/repo/docs/sub", "", "dir", "/docs/sub", "", "", "[note.txt]", 1},
      // Sections of repository documents are not addressed by path.
      {"/repo/docs/guide.md/intro", "unknown: error: svnlook missing?", "error: svnlook missing?",
       "/docs/guide.md/intro", "", "", "", 2},
      {"/repo/notes.txt/more", "not navigable", "file", "/notes.txt", "", "", "", 2},
      {"/repo/notes.txt/more/deeper", "not navigable", "file", "/notes.txt", "", "", "", 2},
      {"/repo/nope", "unknown: error: svnlook missing?", "error: svnlook missing?", "/nope", "", "", "", 1},
      {"/repo/docs/nope/x.md", "unknown: error: svnlook missing?", "error: svnlook missing?",
       "/docs/nope/x.md", "", "", "", 2},
      {"/repo/docs/guide.md@99", "unknown: error: svnlook missing?", "error: svnlook missing?",
       "/docs/guide.md", "99", "", "", 2},
      // Option-like elements are paths: they reach the tools after "--" and begin with "/".
      {"/repo/-r", "unknown: error: svnlook missing?", "error: svnlook missing?", "/-r", "", "", "", 1},
      {"/repo/--help/x", "unknown: error: svnlook missing?", "error: svnlook missing?", "/--help/x", "",
       "", "", 2},
      // Not a revision: a name.
      {"/repo/docs@x/guide.md", "unknown: error: svnlook missing?", "error: svnlook missing?",
       "/docs@x/guide.md", "", "", "", 2},
  };
  // "/repo/docs/guide.md@99" fails `svnlook tree` at a revision that does not exist, and its `svn
  // info` then finds nothing, so the kind is unknown while Revision stays "99".
  // "/repo/docs@x/guide.md" keeps "docs@x" as a name, which does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fn::FNode n = root();
    // ProcessesStarted counts processes started through Run, so the difference is this request's
    // count.
    int64_t before = ProcessesStarted();
    auto err = n.Get(c.path);
    EXPECT_EQ(ProcessesStarted() - before, c.processes);
    EXPECT_EQ(err ? err->text : "", c.error);
    EXPECT_EQ(n.Type, c.type);
    EXPECT_EQ(n.Path, c.repoPath);
    EXPECT_EQ(n.Revision, c.revision);
    // get replaces Root with its absolute, normalized form, which is compared here with the
    // canonical repository path.
    EXPECT_EQ(n.Root, std::filesystem::canonical(tree_->app() + "/repo").string());
    // The checked text comes from the document's HTML, from Data's text for "data" and "data_dir"
    // nodes, or else from the bytes. An empty expected text is found in any string, so those cases
    // check nothing here.
    std::string content = n.Document ? document::Html(*n.Document) : n.Content;
    if (n.Type.starts_with("data")) content = n.Data.Text();
    EXPECT_NE(content.find(c.content), std::string::npos) << content;
    // Checked only when the case names a listing; for "data_dir" nodes Data holds the page, so
    // values names none.
    if (*c.listing) {
      EXPECT_EQ(names(n.Data), c.listing);
    }
  }
}

// Raw reading keeps the stored bytes: Content holds the file exactly, no Document is built for the
// ".md" file, and Data stays null for the ".qarn" file. The kind expected here is "file".
TEST_F(Repository, RawReadsTheBytes) {
  fn::FNode n = root();
  ASSERT_FALSE(n.GetRaw("/repo/docs/guide.md"));
  EXPECT_EQ(n.Type, "file");
  EXPECT_EQ(n.Content, "# Guide\n\nSecond text.\n");
  EXPECT_EQ(n.Document, nullptr);
  fn::FNode data = root();
  ASSERT_FALSE(data.GetRaw("/repo/docs/data.qarn"));
  EXPECT_EQ(data.Content, "x 1\ny\n  z 2\n");
  EXPECT_TRUE(data.Data.isNull());
}

// Calls Get directly with the rest below the repository. ".." elements are cleaned against "/" and
// never climb above it, so "../../notes.txt" and the longer walks all end at "/notes.txt" and read
// its content.
TEST_F(Repository, PathsStayInsideTheRepository) {
  struct Case {
    const char* rest;
    const char* path;
  } cases[] = {
      {.rest = "../../notes.txt", .path = "/notes.txt"},
      {"docs/../../../notes.txt", "/notes.txt"},
      {"docs/./sub/../../notes.txt", "/notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    fn::FNode n;
    n.Root = tree_->app() + "/repo";
    ASSERT_FALSE(Get(n, c.rest, false));
    EXPECT_EQ(n.Path, c.path);
    EXPECT_EQ(n.Content, "plain notes\n");
  }
}

// Each log request costs two processes, `svnlook tree` and `svn log`; "notes.txt/more@" adds the
// `svn info` that finds notes.txt. "/repo/nope@" returns no error and a log node without entries,
// since readLog only logs the failed `svn log`.
TEST_F(Repository, Logs) {
  struct Row {
    const char* revision;
    const char* author;
    const char* msg;
    const char* urlRel;
  };
  struct Case {
    const char* path;
    const char* repoPath;
    std::vector<Row> rows;
    int processes = 2;
  } cases[] = {
      {.path = "/repo/docs/guide.md@", .repoPath = "/docs/guide.md",
       .rows = {{"2", "bob", "second <b>&", "/docs/guide.md"}, {"1", "ann", "first import", "/docs/guide.md"}}},
      {"/repo/docs/guide.md@1@", "/docs/guide.md", {{"1", "ann", "first import", "/docs/guide.md"}}},
      {"/repo/docs@1/guide.md@", "/docs/guide.md", {{"1", "ann", "first import", "/docs/guide.md"}}},
      // The name of a renamed file in each revision.
      {"/repo/wiki/moved.md@", "/wiki/moved.md",
       {{"3", "bob", "rename", "/wiki/moved.md"}, {"1", "ann", "first import", "/wiki/page.md"}}},
      {"/repo/@", "/",
       {{"3", "bob", "rename", "/"}, {"2", "bob", "second <b>&", "/"}, {"1", "ann", "first import", "/"}}},
      {"/repo/docs/with blank.md@", "/docs/with blank.md", {{"1", "ann", "first import", "/docs/with%20blank.md"}}},
      {"/repo/docs/a@b.txt@", "/docs/a@b.txt", {{"1", "ann", "first import", "/docs/a@b.txt"}}},
      {"/repo/-x/f.txt@", "/-x/f.txt", {{"1", "ann", "first import", "/-x/f.txt"}}},
      // The log of the plain file where the walk stopped.
      {"/repo/notes.txt/more@", "/notes.txt", {{"1", "ann", "first import", "/notes.txt"}}, 3},
      // Logged; a log node without entries.
      {"/repo/nope@", "/nope", {}},
  };
  std::string root = std::filesystem::canonical(tree_->app() + "/repo").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fn::FNode n = Repository::root();
    int64_t before = ProcessesStarted();
    ASSERT_FALSE(n.Get(c.path));
    EXPECT_EQ(ProcessesStarted() - before, c.processes);
    EXPECT_EQ(n.Type, "log");
    EXPECT_EQ(n.Path, c.repoPath);
    qarn::Graph log = n.Data.Node("log");
    ASSERT_EQ(log.Len(), c.rows.empty() ? -1 : static_cast<int64_t>(c.rows.size()));
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const Row& r = c.rows[i];
      SCOPED_TRACE(r.revision);
      qarn::Graph e = log.GetAt(static_cast<int64_t>(i));
      EXPECT_EQ(e.Node("@revision").String(), r.revision);
      EXPECT_EQ(e.Node("author").String(), r.author);
      EXPECT_EQ(e.Node("msg").String(), r.msg);
      EXPECT_FALSE(e.Node("date").String().empty());
      EXPECT_FALSE(e.Node("paths").isNull());
      // urlRel is the escaped name in that revision: "/wiki/page.md" in revision 1 of the moved
      // file, and "/docs/with%20blank.md" for the name with a blank.
      EXPECT_EQ(e.Node("urlRel").String(), r.urlRel);
      EXPECT_EQ(e.Node("urlBase").String(), root);
      EXPECT_EQ(e.Node("url").String(), "file://" + root + (std::string(r.urlRel) == "/" ? "" : r.urlRel));
    }
  }
}

// The details of a revision as svn itself reports them.
TEST_F(Repository, LogDetailsAgreeWithSvnInfo) {
  // For each revision of the moved file's log, `svn info` runs with "-r" at that revision on the
  // current URL, and the trailing "@" keeps any "@" in the name from being read as a revision.
  // svn's relative_url and url must equal what readLog traced through the log's copies.
  fn::FNode n = root();
  ASSERT_FALSE(n.Get("/repo/wiki/moved.md@"));
  for (const qarn::Graph& e : n.Data.Node("log").Out()) {
    std::string rev = e.Node("@revision").String();
    SCOPED_TRACE(rev);
    Output info = svn::Run("svn", {"info", "--xml", "-r", rev, "--", "file://" + n.Root + "/wiki/moved.md@"}, {});
    ASSERT_FALSE(info.error);
    qarn::Graph entry = vantor::gxml::FromXML(info.out).Node("info").Node("entry");
    EXPECT_EQ("^" + e.Node("urlRel").String(), entry.Node("relative_url").String());
    EXPECT_EQ(e.Node("url").String(), entry.Node("url").String());
  }
}

// Four tool setups: names not on PATH, scripts that sleep past a 150 ms limit, scripts that exit 2
// after writing to stderr, and the real tools with a 4-byte output limit. In each, the first
// `svnlook tree` fails, so every path ends "unknown: error: svnlook missing?" with no content. A
// log request still returns no error and leaves Data null.
TEST_F(Repository, ToolsMissingHangingOrFailing) {
  TempDir bin;
  write(bin.file("hang"), "#!/bin/sh\nexec sleep 30\n");
  ::chmod(bin.file("hang").c_str(), 0755);
  write(bin.file("fail"), "#!/bin/sh\necho broken >&2\nexit 2\n");
  ::chmod(bin.file("fail").c_str(), 0755);
  struct Case {
    const char* name;
    Options options;
  } cases[] = {
      {.name = "missing", .options = {"no-such-svnlook", "no-such-svn", {}}},
      {"hanging", {bin.file("hang"), bin.file("hang"), {std::chrono::milliseconds(150), 1 << 20}}},
      {"failing", {bin.file("fail"), bin.file("fail"), {}}},
      {"output bound", {"svnlook", "svn", {std::chrono::seconds(20), 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "notes.txt/more" also reaches firstFile, so the configured svn tool is run as well.
    for (const char* rest : {"docs/guide.md", "docs", "notes.txt/more"}) {
      SCOPED_TRACE(rest);
      fn::FNode n;
      n.Root = tree_->app() + "/repo";
      auto err = Get(n, rest, false, c.options);
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text, "unknown: error: svnlook missing?");
      EXPECT_TRUE(n.Content.empty());
    }
    fn::FNode log;
    log.Root = tree_->app() + "/repo";
    EXPECT_FALSE(Get(log, "docs/guide.md@", false, c.options));
    EXPECT_EQ(log.Type, "log");
    EXPECT_TRUE(log.Data.isNull());
  }
}

// The page tree served by the program: the configured templates render each kind of node.
class Served : public Repository {
 protected:
  // Writes the program's configuration under app/.conf: "/" is allowed, with a template for dir,
  // document, data, readme and log. There is none for "file_dir" or "document_dir", so directories
  // with a page render through readme. A free port is picked per test.
  void SetUp() override {
    Repository::SetUp();
    qarn::Graph config = qarn::Graph::New();
    config.Add("allowed").Add("/");
    qarn::Graph t = config.Add("templates");
    t.Add("dir").Add("<dir>$for(e,path.data)<li>$e[0].name</li>$end</dir>");
    t.Add("document").Add("<div class=\"wiki\">$path.content</div>");
    t.Add("data").Add("<pre>$path.data</pre>");
    t.Add("readme").Add("<dir>$for(e,path.data)<li>$e[0].name</li>$end</dir><main>$path.content</main>");
    // "@revision" is quoted because "@" ends a plain name in template paths. Each link is urlBase,
    // urlRel, "@" and the revision, as in "<root>/docs/guide.md@2".
    t.Add("log").Add(
        "<h1>Revisions of $R.url</h1><table>$for(e,path.data.log)<tr><td><a href=\"$e[0].urlBase$e[0].urlRel@$e[0].\"@revision\"\">"
        "$e[0].\"@revision\"</a></td><td>$e[0].author</td><td>$e[0].msg</td><td>$e[0].date</td></tr>$end</table>");
    write(tree_->app() + "/.conf/config.qarn", config.Text());
    write(tree_->app() + "/.conf/context.qarn", "title \"QD test\"\n");
    port_ = tessim::testing::freePort();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port_ = 0;
};

TEST_F(Served, RequestsForEveryKindOfNode) {
  // Starts the program in the temporary home with the shown flags; serving waits for the port, and
  // its log is printed when that fails.
  tessim::testing::Program run(tree_->home(), {"-H", host(), "-db", "data/none.gb", "-userdb="});
  ASSERT_TRUE(run.serving(port_)) << run.log();
  std::string root = std::filesystem::canonical(tree_->app() + "/repo").string();
  struct Case {
    const char* path;
    int status;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  } cases[] = {
      {.path = "/repo/docs/guide.md", .status = 200,
       .has = {"<div class=\"wiki\">", "Second text."}, .hasNot = {"First text."}},
      {"/repo/docs/guide.md@1", 200, {"First text."}, {"Second text."}},
      // The bytes of a page are for visitors with a user only.
      {"/repo/docs/guide.md?m=raw", 200, {"<div class=\"wiki\">"}, {"# Guide"}},
      {"/repo/docs/data.qarn", 200, {"<pre>x\n  1\ny\n  z\n    2</pre>"}, {}},
      {"/repo/notes.txt", 200, {"plain notes\n"}, {}},
      {"/repo/", 200, {"<dir><li>-x</li><li>d1</li><li>docs</li><li>notes.txt</li><li>values</li><li>wiki</li></dir>"}, {}},
      {"/repo/values", 200, {"<pre>v\n  7</pre>"}, {}},
      {"/repo/-x", 200, {"<dir><li>f.txt</li></dir>"}, {}},
      {"/repo/-x/f.txt", 200, {"dash file"}, {}},
      {"/repo/docs/a@b.txt", 200, {"at sign"}, {}},
      {"/repo/docs/with%20blank.md", 200, {"Blank text."}, {}},
      {"/repo/d1/d2/d3/d4/d5/doc.md", 200, {"Deep text."}, {}},
      // Directories with a page, which have no template of their own: the readme view.
      {"/repo/docs", 200,
       {"<li>readme.md</li>", "<main><p>docs index</p>\n</main>"}, {"index.htm"}},
      {"/repo/wiki", 200, {"<dir><li>moved.md</li></dir><main>", "Wiki text."}, {"readme.txt", "<li>readme.md"}},
      {"/repo/docs/guide.md@", 200,
       {"<h1>Revisions of /repo/docs/guide.md@</h1>",
        // A commit message is text: its markup is escaped.
        "<a href=\"" + root + "/docs/guide.md@2\">2</a></td><td>bob</td><td>second &lt;b&gt;&amp;</td>",
        "<a href=\"" + root + "/docs/guide.md@1\">1</a></td><td>ann</td><td>first import</td>"},
       {}},
      {"/repo/wiki/moved.md@", 200, {"/wiki/page.md@1\">1</a>", "/wiki/moved.md@3\">3</a>"}, {}},
      {"/repo/nope", 404, {}, {}},
      {"/repo/docs/guide.md/intro", 404, {}, {}},
      {"/repo/notes.txt/more", 404, {}, {}},
      {"/repo/docs/guide.md@99", 404, {}, {}},
      {"/repo/-r", 404, {}, {}},
      {"/repo/--help", 404, {}, {}},
      {"/repo/-x/../../.conf/config.qarn", 400, {}, {}},
      {"/repo/%2e%2e/%2e%2e/etc/passwd", 400, {}, {}},
  };
  // Each request checks the status, and that the body holds every "has" string and none of the
  // "hasNot" strings. Missing paths, unknown kinds and elements after a plain file give 404; paths
  // with "..", plain or percent-encoded, give 400.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = Client(port_).Request("GET", k.path);
    ASSERT_TRUE(r.has_value()) << run.log();
    EXPECT_EQ(r->status, k.status) << r->body;
    for (const std::string& s : k.has) EXPECT_NE(r->body.find(s), std::string::npos) << s << "\n" << r->body;
    for (const std::string& s : k.hasNot) EXPECT_EQ(r->body.find(s), std::string::npos) << s << "\n" << r->body;
  }
  // No request ended the server; the revision details are on its standard output.
  EXPECT_EQ(Client(port_).Request("GET", "/repo/notes.txt")->status, 200);
  EXPECT_NE(run.out().find("info entry @revision 2 url file://" + root + "/docs/guide.md relative_url ^/docs/guide.md"),
            std::string::npos)
      << run.out();
  EXPECT_NE(run.log().find("svnNav: fn.Root [" + root + "] fn.Path [/docs/guide.md] fn.Type [document]"),
            std::string::npos);
}

}  // namespace
}  // namespace vantor::svn
