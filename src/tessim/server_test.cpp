/*
 * Checks how PathsBelow turns a home folder into an absolute, normalised home with app, data,
 * app/.tmp and app/file below it. It also checks how AppPaths fills only the folders under one app
 * directory, and the relative defaults of an empty Paths and a default Server.
 */
#include "tessim/server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tessim {
namespace {

TEST(Paths, TheFoldersOfAHomeAndOfAPageTree) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string home;
    std::string want;  // the home as made absolute
  } cases[] = {
      {.home = "/srv/qd", .want = "/srv/qd"},
      {"/srv/qd/", "/srv/qd"},
      {"/srv/./qd//", "/srv/qd"},
      {"/srv/x/../qd", "/srv/qd"},
      {"qd", cwd + "/qd"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    Paths p = PathsBelow(c.home);
    // For the root home the prefix is empty, so the folders come out as "/app" rather than
    // "//app".
    std::string base = c.want == "/" ? "" : c.want;
    EXPECT_EQ(p.home, c.want);
    EXPECT_EQ(p.app, base + "/app");
    EXPECT_EQ(p.data, base + "/data");
    EXPECT_EQ(p.tmp, base + "/app/.tmp");
    EXPECT_EQ(p.files, base + "/app/file");
  }

  Paths app = AppPaths("/srv/site");
  EXPECT_EQ(app.home, "");
  EXPECT_EQ(app.data, "");
  EXPECT_EQ(app.tmp, "/srv/site/.tmp");
  EXPECT_EQ(app.files, "/srv/site/file");

  // Without folders of its own a server works in the working directory, as named there.
  Paths none;
  EXPECT_EQ(none.app, "");
  EXPECT_EQ(none.tmp, ".tmp");
  EXPECT_EQ(none.files, "file");
  EXPECT_EQ(Server().Paths.tmp, ".tmp");
}

}  // namespace
}  // namespace tessim
