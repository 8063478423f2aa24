/*
 * Runs the resolver over one test tree twice, once from the source directory on disk and once from
 * a compiled-in tar of the same files, and expects the same answers from both. Each case starts
 * from a fresh root node and checks the error text or the resolved path, Type, Params, Content,
 * Data and Document. The suite silences logging while it runs. The Subversion test installs the
 * process-wide hook and then removes it.
 */
#include "vantor/fn/fn.h"

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "qarn/testing.h"
#include "testing/paths.h"

// Declares the tar embedded in the test binary, which root() parses into a FileTree.
QD_DECLARE_EMBEDDED_TREE(fn_test_tree);

namespace vantor::fn {
namespace {

using qarn::testing::Dump;

// The on-disk copy; Path values on disk begin with this prefix, which rel strips.
const std::string kDiskRoot = testing_paths::Source("src/vantor/fn/testdata/tree");

// The same test tree, once on disk and once compiled in.
class ResolverTest : public ::testing::TestWithParam<bool> {
 protected:
  // index() logs when asked with empty data; the sink drops those lines during the suite and is
  // reset afterwards.
  static void SetUpTestSuite() { qarn::logging::SetSink([](std::string_view) {}); }
  static void TearDownTestSuite() { qarn::logging::SetSink({}); }

  // The parameter picks the tree: true parses the embedded tar anew for each node, false points
  // Root at the disk copy.
  FNode root() const {
    FNode n;
    if (GetParam()) {
      auto tree = FileTree::FromTar(QD_EMBEDDED_TREE(fn_test_tree));
      EXPECT_TRUE(tree.ok()) << tree.errorText();
      n.RootFs = tree.value;
    } else {
      n.Root = kDiskRoot;
    }
    return n;
  }
  // Path below the root, beginning with "/".
  std::string rel(const FNode& n) const {
    // A compiled-in root is "", so its Path is already relative; the min keeps substr in range if
    // a disk Path were shorter than the root.
    return GetParam() ? n.Path : n.Path.substr(std::min(n.Path.size(), kDiskRoot.size()));
  }
};

std::string params(const FNode& n) {
  if (!n.Params) return "<none>";
  std::string out;
  for (auto& [k, v] : *n.Params) out += (out.empty() ? "" : " ") + k + "=" + v;
  return out;
}

TEST_P(ResolverTest, Table) {
  // A missing name falls back to its parent's index page only once: "/nosuch" gives "/index.htm",
  // while "/nosuch/deeper" appends "deeper" to that file, fails to list it and gives "404".
  struct Case {
    const char* path;
    const char* error;  // empty: success
    const char* where;  // resolved path below the root
    const char* type;
    const char* params;
    // The whole bytes read, also for data and document kinds, whose parses are checked in other
    // tests.
    const char* content;
  } cases[] = {
      {.path = "/", .error = "", .where = "/index.htm", .type = "file", .params = "<none>",
       .content = "root index\n"},
      {"", "", "/index.htm", "file", "<none>", "root index\n"},
      {"/item/0123abc", "", "/item/_id/index.htm", "file", "id=0123abc", "item page\n"},
      {"/item/s/a/b/c", "", "/item/s/_path_end/index.htm", "file", "path=a/b/c", "rest page\n"},
      {"/info/about", "", "/info/about.htm", "file", "<none>", "about\n"},
      {"/info/about.htm", "", "/info/about.htm", "file", "<none>", "about\n"},
      {"/info/nosuch", "", "/info/index.htm", "file", "<none>", "info index\n"},
      {"/info", "", "/info/index.htm", "file", "<none>", "info index\n"},
      {"/info/empty.txt", "", "/info/empty.txt", "file", "<none>", ""},
      {"/nosuch", "", "/index.htm", "file", "<none>", "root index\n"},
      {"/nosuch/deeper", "404", "", "", "", ""},
      {"/ids/0123456789abcdef0123456789abcdef", "", "/ids/_id/index.htm", "file",
       "id=0123456789abcdef0123456789abcdef", "id page\n"},
      {"/ids/0123456789ABCDEF0123456789ABCDEF", "", "/ids/_id/index.htm", "file",
       "id=0123456789ABCDEF0123456789ABCDEF", "id page\n"},
      {"/ids/plain", "", "/ids/plain.htm", "file", "<none>", "plain\n"},
      // not an identifier (no entropy): probed with extensions
      {"/ids/00000000000000000000000000000000", "", "/ids/00000000000000000000000000000000.htm",
       "file", "<none>", "zeros\n"},
      {"/x.htm/y", "404", "", "", "", ""},
      {"/.conf/config.qarn", ". not allowed in paths", "", "", "", ""},
      {"/info/.hidden", ". not allowed in paths", "", "", "", ""},
      {"/wild/zz", "", "/wild/_a/index.htm", "file", "a=zz", "a\n"},
      {"/both", "", "/both/index.htm", "file", "<none>", "both index\n"},
      {"/readme", "", "/readme/readme.md", "document", "<none>", "readme doc\n"},
      {"/info/guide", "", "/info/guide.md", "document", "<none>", "# Setup\n\nIntro text.\n\n## Install\n\nSteps here.\n"},
      {"/datadir", "", "/datadir/index.qarn", "data", "<none>", "title\n  Data index\n"},
      {"/datadir/missing", "404 (eop)", "", "", "", ""},
      {"/gitrepo", "404 (eop)", "", "", "", ""},
      {"/repo/trunk/x", "404 (subversion)", "", "", "", ""},
      {"/noindex", "", "/noindex", "dir", "<none>", ""},
      {"/settings/a/b", "", "/settings.qarn", "data", "<none>",
       "settings\n  a\n    b\n      42\n  c\n    7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FNode n = root();
    auto err = n.Get(c.path);
    // A failing case compares only the error text and skips the other fields.
    if (*c.error) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->text, c.error);
      continue;
    }
    // The streamed err->text is evaluated only when the assertion fails, which is when err holds a
    // value.
    ASSERT_FALSE(err.has_value()) << err->text;
    // rel compares paths below the root, so the same expected text fits both trees.
    EXPECT_EQ(rel(n), c.where);
    EXPECT_EQ(n.Type, c.type);
    EXPECT_EQ(params(n), c.params);
    EXPECT_EQ(n.Content, c.content);
  }
}

// A data file's top node is named by the file, and the segments after it select within it.
// "/settings" keeps "a(b(42)) c(7)", "/settings/a/b" reaches "42", and an unknown key gives null.
// "/datadir" is a data index page reached at the end of the walk and parsed whole.
TEST_P(ResolverTest, DataFilesAreParsedAndSelected) {
  struct Case {
    const char* path;
    const char* data;
  } cases[] = {
      {.path = "/settings", .data = "a(b(42)) c(7)"},
      {"/settings/a/b", "42"},
      {"/settings/c", "7"},
      {"/settings/nosuch", "<null>"},
      {"/datadir", "title(Data(index))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FNode n = root();
    ASSERT_FALSE(n.Get(c.path).has_value());
    EXPECT_EQ(n.Type, "data");
    EXPECT_EQ(n.Data.isNull() ? "<null>" : Dump(n.Data), c.data);
  }
}

// Entries carry name, type, size and time; page.txt is 5 bytes, and any modification time after
// the epoch passes.
TEST_P(ResolverTest, DirectoryListing) {
  FNode n = root();
  ASSERT_FALSE(n.Get("/noindex").has_value());
  ASSERT_EQ(n.Data.Len(), 1);
  qarn::Graph e = n.Data.GetAt(0);
  EXPECT_EQ(e.ThisString(), "page.txt");
  EXPECT_EQ(e.Node("name").String(), "page.txt");
  EXPECT_EQ(e.Node("type").String(), "file");
  EXPECT_EQ(e.Node("size").Int64(), 5);
  EXPECT_GT(e.Node("time").Int64(), 0);

  // The root resolves to its index page, yet Data still holds the root listing, because
  // IndexListing defaults to true.
  FNode top = root();
  ASSERT_FALSE(top.Get("/").has_value());
  std::string names;
  for (const qarn::Graph& c : top.Data.Out()) {
    names += c.ThisString() + (c.Node("type").String() == "dir" ? "/ " : " ");
  }
  // ascending, hidden entries left out
  EXPECT_EQ(names,
            "both/ datadir/ gitrepo/ ids/ index.htm info/ item/ noindex/ readme/ repo/ "
            "settings.qarn wild/ x.htm ");
}

// Without the listing of an index page's directory the walk ends where it ends with it; only
// a compiled-in directory answered by a plain file goes without Data.
TEST_P(ResolverTest, IndexPagesWithoutTheirListing) {
  // Each path is resolved with IndexListing on and off, and both runs must agree on everything
  // except Data. "/readme" and "/datadir" have document and data index pages, so they are listed
  // as usual. "/info/nosuch" finds its index through a pending listing that get builds afterwards.
  struct Case {
    const char* path;
    bool listed;  // Data still holds a listing, as with IndexListing
  } cases[] = {
      {.path = "/", .listed = false},
      {"/item/0123abc", false},
      {"/info", false},
      {"/readme", true},
      {"/noindex", true},
      {"/datadir", true},
      {"/info/about", true},   // a file, not an index: Data as the walk left it
      {"/info/nosuch", true},  // the index of a name not found, picked from the listing
      {"/item/s/a/b", false},   // wildcards taking the rest, then an index page
      {"/wild/x", false},
      {"/info/nosuch/more", true},  // refused after a listing was picked from
      {"/item/0123abc/x", true},
      {"/nosuch", true},  // the root's index page, picked from its listing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FNode listed = root(), unlisted = root();
    unlisted.IndexListing = false;
    auto want = listed.Get(c.path);
    auto got = unlisted.Get(c.path);
    ASSERT_EQ(got.has_value(), want.has_value());
    EXPECT_EQ(unlisted.Path, listed.Path);
    EXPECT_EQ(unlisted.Type, listed.Type);
    EXPECT_EQ(params(unlisted), params(listed));
    EXPECT_EQ(unlisted.Content, listed.Content);
    // On disk, IndexListing changes nothing, so Data must match in every case.
    if (c.listed || !GetParam()) {
      auto dump = [](const qarn::Graph& g) { return g.isNull() ? std::string("<null>") : Dump(g); };
      EXPECT_EQ(dump(unlisted.Data), dump(listed.Data));
    } else {
      EXPECT_TRUE(unlisted.Data.isNull());
    }
  }
}

// GetRaw forces Type to "file" even after an error, and leaves Document unset because nothing is
// parsed; "/settings/a" still reads the whole settings.qarn.
TEST_P(ResolverTest, RawKeepsBytesAndSaysFile) {
  for (const char* path : {"/readme", "/settings/a", "/info/nosuch/x"}) {
    SCOPED_TRACE(path);
    FNode n = root();
    auto err = n.GetRaw(path);
    EXPECT_EQ(n.Type, "file");
    EXPECT_EQ(n.Document, nullptr);
    // The only failing path: "x" lands under info's index page, which is a file that the walk
    // cannot list.
    if (std::string_view(path) == "/info/nosuch/x") {
      EXPECT_TRUE(err.has_value());
    } else {
      EXPECT_FALSE(err.has_value());
      EXPECT_FALSE(n.Content.empty());
    }
  }
}

// After "_" switches to data, Document keeps the whole parse, so its HTML still holds the intro; a
// plain path after the document cuts Document down to that part.
TEST_P(ResolverTest, DocumentsAreParsedAndCut) {
  struct Case {
    const char* path;
    const char* type;
    const char* html;  // of Document, a part of it
    const char* data;  // Dump of Data when type is data
  } cases[] = {
      {.path = "/info/guide", .type = "document", .html = "Intro text.", .data = ""},
      {"/info/guide/setup/install", "document", "Steps here.", ""},
      {"/info/guide/_", "data", "Intro text.", "setup(install)"},
      {"/info/guide/_/setup", "data", "Intro text.", "install"},
      {"/readme", "document", "readme doc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FNode n = root();
    ASSERT_FALSE(n.Get(c.path).has_value());
    EXPECT_EQ(n.Type, c.type);
    ASSERT_NE(n.Document, nullptr);
    std::string html = document::Html(*n.Document);
    EXPECT_NE(html.find(c.html), std::string::npos) << html;
    if (*c.data) {
      EXPECT_EQ(Dump(n.Data), c.data);
    }
  }
  // The cut part must lose the text that comes before its heading.
  FNode part = root();
  ASSERT_FALSE(part.Get("/info/guide/setup/install").has_value());
  EXPECT_EQ(document::Html(*part.Document).find("Intro text."), std::string::npos);
}

// The hook sees the repository directory as Root and the unconsumed segments joined with "/"; its
// node replaces the walk's node, which is why the Params set beforehand are gone.
TEST_P(ResolverTest, SubversionRepositoryHandsOverTheRest) {
  std::string seenRoot, seenRest;
  SetSvnResolver([&](FNode& repo, std::string_view rest, bool) -> std::optional<qarn::Error> {
    seenRoot = repo.Root;
    seenRest = std::string(rest);
    repo.Type = "log";
    return std::nullopt;
  });
  FNode n = root();
  n.Params.emplace();
  ASSERT_FALSE(n.Get("/repo/trunk/a.md").has_value());
  EXPECT_EQ(n.Type, "log");
  EXPECT_FALSE(n.Params.has_value());  // the repository node replaces the walk's node
  EXPECT_EQ(seenRest, "trunk/a.md");
  EXPECT_TRUE(seenRoot.ends_with("/repo"));
  // The hook is process-wide; clearing it keeps later tests on the "404 (subversion)" answer.
  SetSvnResolver(nullptr);
}

TEST_P(ResolverTest, PutDoesNothing) {
  FNode n = root();
  // Put reports success, yet the file keeps its bytes.
  EXPECT_FALSE(n.Put("/x.htm", "new").has_value());
  ASSERT_FALSE(n.Get("/x.htm").has_value());
  EXPECT_EQ(n.Content, "plain x\n");
}

// Runs each TEST_P twice, named Disk and CompiledIn after the bool parameter.
INSTANTIATE_TEST_SUITE_P(DiskAndCompiledIn, ResolverTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "CompiledIn" : "Disk"; });

// A default node has neither Root nor RootFs, so the walk starts from "." instead of the file
// system's root.
TEST(Resolver, EmptyDiskRootIsTheWorkingDirectory) {
  FNode n;
  ASSERT_FALSE(n.Get("/").has_value());
  EXPECT_EQ(n.Path.substr(0, 1), ".");
}

}  // namespace
}  // namespace vantor::fn
