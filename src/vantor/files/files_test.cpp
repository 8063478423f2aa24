/*
 * Checks Files::List in a fresh temporary tree, and TimeText in fixed zones. The tree holds app
 * with docs/b, a five-byte a.txt, an empty c.txt and plain.txt, plus a secret directory beside
 * app. It also has three links: out (absolute, to secret), docs/up (relative, to secret) and in
 * (to docs/b). Each listing is taken together with the log lines it wrote, which the refusal cases
 * count.
 */
#include "vantor/files/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>

#include "qarn/logging.h"
#include "qarn/testing_objects.h"
#include "qarn/testing.h"
#include "qarn/text.h"

namespace vantor::files {
namespace {

namespace fs = std::filesystem;

// A working directory with a subdirectory, two files, links in and out, beside an
// outside directory that must stay unseen.
class FilesTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qd-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    app_ = top_ / "app";
    fs::create_directories(app_ / "docs" / "b");
    fs::create_directories(top_ / "secret");
    write(app_ / "docs" / "a.txt", "hello");
    write(app_ / "docs" / "c.txt", "");
    write(app_ / "plain.txt", "x");
    write(top_ / "secret" / "key", "k");
    fs::create_directory_symlink(top_ / "secret", app_ / "out");
    // Seen from app/docs, "../../secret" climbs to the top directory and down into secret.
    fs::create_directory_symlink("../../secret", app_ / "docs" / "up");
    fs::create_directory_symlink("docs/b", app_ / "in");
  }
  void TearDown() override { fs::remove_all(top_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // The listing and the log lines of one call.
  std::pair<qarn::Graph, std::vector<std::string>> list(const std::string& path) {
    Files files(app_);
    qarn::Graph g;
    auto lines = qarn::testing::LogLines([&] { g = files.List(path); });
    return {g, lines};
  }

  fs::path top_, app_;
};

// Names of the listing in order, as "d:b f:a.txt".
std::string names(const qarn::Graph& g) {
  std::string out;
  for (const qarn::Graph& e : g.Out()) {
    if (!out.empty()) out += " ";
    out += e.ThisString() + ":" + e.Node("n").String();
  }
  return out;
}

TEST_F(FilesTree, ListsBelowTheWorkingDirectory) {
  struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"docs", "d:b f:a.txt f:c.txt f:up"},
      {"docs/", "d:b f:a.txt f:c.txt f:up"},
      {"./docs/./", "d:b f:a.txt f:c.txt f:up"},
      {".", "d:docs f:in f:out f:plain.txt"},
      {"docs/b", ""},
      {"in", ""},  // a link that stays inside
  };
  // Trailing slashes and "." steps reach the same directory. up lists as f because List uses
  // lstat. b and in list as value-less, childless nodes, not null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [g, lines] = list(c.path);
    ASSERT_FALSE(g.isNull());
    EXPECT_TRUE(g.This().isNone());
    EXPECT_EQ(names(g), c.want);
    // An accepted path writes only the call's own log line.
    EXPECT_EQ(lines, std::vector<std::string>{std::string("Files.List ") + c.path});
  }
}

TEST_F(FilesTree, EntryFields) {
  auto [g, lines] = list("docs");
  ASSERT_EQ(g.Out().size(), 4u);
  // Directories sort first, so index 1 is a.txt, with size 5 from "hello", and index 2 is the
  // empty c.txt.
  const qarn::Graph& a = g.Out()[1];
  ASSERT_EQ(a.Out().size(), 3u);
  EXPECT_EQ(a.Out()[0].ThisString(), "n");
  EXPECT_EQ(a.Out()[1].ThisString(), "b");
  EXPECT_EQ(a.Out()[2].ThisString(), "t");
  const int64_t* size = a.Node("b").Out()[0].This().get<int64_t>();
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(*size, 5);
  EXPECT_EQ(*g.Out()[2].Node("b").Out()[0].This().get<int64_t>(), 0);
  // Modification times in the default text form.
  std::string t = a.Node("t").String();
  // "YYYY-MM-DD hh:mm:ss" is 19 characters, and the offset adds seven more before the zone name.
  EXPECT_EQ(t.size() >= 25, true) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
}

TEST_F(FilesTree, RefusesPathsOutOfTheWorkingDirectory) {
  struct {
    std::string path;
    bool refused;  // logged as refused; else simply unreadable
  } cases[] = {
      {"/etc", true},
      {top_.string() + "/secret", true},
      {"..", true},
      {"../secret", true},
      {"docs/..", true},
      {"docs/../../secret", true},
      {"out", true},      // a link out
      {"docs/up", true},  // a relative link out
      {"out/", true},
      {"missing", false},
      {"plain.txt", false},
      {"", false},
      {std::string("docs\0x", 6), true},
  };
  // Refused paths log a second line. missing, plain.txt and the empty path give null without one:
  // missing fails in canonical, plain.txt fails when opened as a directory, and the empty path
  // returns before any check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [g, lines] = list(c.path);
    EXPECT_TRUE(g.isNull()) << qarn::testing::Dump(g);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Files.List " + c.path);
    if (c.refused) {
      EXPECT_EQ(lines.size(), 2u);
      if (lines.size() == 2) {
        EXPECT_EQ(lines[1], "Files.List: refused path " + c.path);
      }
    } else {
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

TEST_F(FilesTree, ThroughTemplates) {
  qarn::Graph ctx = qarn::Graph::New();
  ctx.Add("files").Add(qarn::ObjectPtr(std::make_shared<Files>(app_)));
  // The sink swallows log lines while rendering, and SetSink({}) afterwards clears it again.
  qarn::logging::SetSink([](std::string_view) {});
  EXPECT_EQ(qarn::testing::Render("$for(e,files.List(\"docs\"))$e[0].n;$end", ctx),
            "b;a.txt;c.txt;up;");
  // The refused path gives null, so the loop runs no times and leaves "[]".
  EXPECT_EQ(qarn::testing::Render("[$for(e,files.List(\"out\"))$e[0].n$end]", ctx), "[]");
  qarn::logging::SetSink({});
}

// Each server's lister keeps to that server's folder: the process's working directory is
// neither's, and a folder that cannot be read lists nothing.
TEST_F(FilesTree, EachListerKeepsToItsOwnFolder) {
  fs::create_directories(top_ / "other" / "only-here");
  const fs::path cwd = fs::current_path();
  struct {
    fs::path app;
    std::string want;
  } cases[] = {
      {app_, "d:docs f:in f:out f:plain.txt"},
      {top_ / "other", "d:only-here"},
  };
  qarn::logging::SetSink([](std::string_view) {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app.string());
    // Each lister sees only its own root's entries for ".".
    qarn::Graph g = Files(c.app).List(".");
    ASSERT_FALSE(g.isNull());
    EXPECT_EQ(names(g), c.want);
  }
  // A root that is missing or empty makes canonical fail, so the listing is null.
  EXPECT_TRUE(Files(top_ / "gone").List(".").isNull());
  EXPECT_TRUE(Files("").List(".").isNull());
  qarn::logging::SetSink({});
  // No listing changes the process's working directory.
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST(FilesTime, DefaultTextForm) {
  const char* tz = getenv("TZ");
  std::string saved = tz ? tz : "";
  // In XST-2, 0 s reads 02:00 and -1 s reads 01:59:59 of the same day, while 500000000 ns shortens
  // to ".5".
  setenv("TZ", "XST-2", 1);
  tzset();
  struct {
    int64_t s, ns;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01 02:00:00 +0200 XST"},
      {1700000000, 500000000, "2023-11-15 00:13:20.5 +0200 XST"},
      {1700000000, 123456789, "2023-11-15 00:13:20.123456789 +0200 XST"},
      {-1, 0, "1970-01-01 01:59:59 +0200 XST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TimeText(c.s, c.ns), c.want);
  }
  // XST+3 is three hours west of UTC, so 0 s falls on the previous evening with offset -0300.
  setenv("TZ", "XST+3", 1);
  tzset();
  EXPECT_EQ(TimeText(0, 0), "1969-12-31 21:00:00 -0300 XST");
  // TZ is restored only at the end, and unset if it was absent. Failing EXPECTs still reach this
  // point.
  if (tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vantor::files
