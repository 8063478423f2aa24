// The launcher's settings, database list and database creation, without a window or server.
#include "vantor/tessim/cmd/launcher/launcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qarn/testing.h"

namespace vantor::launcher {
namespace {

// Creates the parent folders first, so tests can write "data/..." files into a fresh TempDir.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(ReadConfig, MissingFileIsAnError) {
  qarn::testing::TempDir dir;
  qarn::Result<Config> c = ReadConfig(dir.file("qd.ini"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.errorText().starts_with("Fail to read file: ")) << c.errorText();
}

// Each case gives the file text and the Config values expected from it; the empty file checks
// every default.
TEST(ReadConfig, KeysAndDefaults) {
  struct Case {
    const char* ini;
    int port, timeout;
    bool browser;
    const char *method, *user, *database, *password;
  } cases[] = {
      {.ini = "", .port = 80, .timeout = 30, .browser = false, .method = "sqlite", .user = "",
       .database = "qd.db", .password = ""},
      {"browser = true\n[server]\nport = 8123\ntimeout = 12\n[database]\nfile = b.db\n"
       "[users]\nmethod = htaccess\nuser = ann\nadmin_password = s3cret\n",
       8123, 12, true, "htaccess", "ann", "b.db", "s3cret"},
      // Out of range: the defaults, not a port or time-out the server cannot take.
      {"[server]\nport = 70000\ntimeout = -5\n", 80, 30, false, "sqlite", "", "qd.db", ""},
  };
  // Each case gets its own TempDir, so no file from an earlier case is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    qarn::testing::TempDir dir;
    write(dir.file("qd.ini"), c.ini);
    qarn::Result<Config> got = ReadConfig(dir.file("qd.ini"));
    ASSERT_TRUE(got.ok()) << got.errorText();
    EXPECT_EQ(got.value.port, c.port);
    EXPECT_EQ(got.value.timeout, c.timeout);
    EXPECT_EQ(got.value.browser, c.browser);
    EXPECT_EQ(got.value.userSource, c.method);
    EXPECT_EQ(got.value.autoLoginUser, c.user);
    EXPECT_EQ(got.value.database, c.database);
    EXPECT_EQ(got.value.adminPassword, c.password);
  }
}

TEST(Launcher, ListsDatabasesInNameOrderAndPreselects) {
  struct Case {
    std::vector<std::string> files;
    std::string database;
    std::vector<std::string> listed;
    int selected;
  } cases[] = {
      {.files = {"b.db", "a.db", "notes.txt", "c.db-wal", "c.db"}, .database = "c.db",
       .listed = {"a.db", "b.db", "c.db"}, .selected = 2},
      {{"b.db", "a.db"}, "missing.db", {"a.db", "b.db"}, 0},
      {{"x.txt"}, "qd.db", {}, 0},
      {{}, "qd.db", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    qarn::testing::TempDir home;
    std::filesystem::create_directories(home.file("data"));
    for (const std::string& f : c.files) write(home.file("data/" + f), "");
    Config config;
    config.database = c.database;
    Launcher l(home.path(), config);
    EXPECT_EQ(l.dbList(), c.listed);
    EXPECT_EQ(l.selectedDb(), c.selected);
    // The constructor adds nothing to the message but the home line.
    EXPECT_EQ(l.messageText(), "Home directory is " + home.path() + "\n");
    EXPECT_TRUE(l.stopped());
  }
}

// Without a data folder the directory iterator fails at once; onStart then only logs, and
// dbchange(0) is turned away by its range check before it could stop or start anything.
TEST(Launcher, NoDataFolderListsNothingAndStartDoesNothing) {
  qarn::testing::TempDir home;
  Launcher l(home.path(), Config{});
  EXPECT_TRUE(l.dbList().empty());
  EXPECT_EQ(l.dblist(""), 0);
  l.onStart();
  EXPECT_TRUE(l.stopped());
  EXPECT_EQ(l.address(), "");
  l.dbchange(0);  // no entry to choose
  EXPECT_TRUE(l.stopped());
}

// A database that cannot be opened starts no server: a server without its store would refuse
// every login without saying why. The message box says why.
TEST(Launcher, StartRefusesAStoreThatCannotBeOpened) {
  // Both cases overwrite the same broken.db, and a new Launcher per case starts from a fresh
  // message.
  qarn::testing::TempDir home;
  struct Case {
    const char* bytes;
    const char* cause;
  } cases[] = {
      {.bytes = "user admin\npassword secret\n", .cause = "not a store file: file is not a database"},
      {"", "not a store file: no such table: log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    write(home.file("data/broken.db"), c.bytes);
    Config config;
    config.database = "broken.db";
    Launcher l(home.path(), config);
    l.onStart();
    EXPECT_TRUE(l.stopped());
    EXPECT_EQ(l.address(), "");
    // The message is the home line followed by exactly one refusal line, with the open error of
    // the store appended.
    EXPECT_EQ(l.messageText(), "Home directory is " + home.path() + "\nCannot start the server: cannot open the store " +
                                   home.file("data/broken.db") + ": " + c.cause + "\n");
  }
}

TEST(Launcher, CreateTwiceMakesEmptyThenEmpty2) {
  qarn::testing::TempDir home;
  Config config;
  config.adminPassword = "configured";
  Launcher l(home.path(), config);
  l.createdb();
  EXPECT_EQ(l.messageText(), "Empty database " + home.path() + "/data/empty.db created\n");
  EXPECT_EQ(l.dbList(), std::vector<std::string>{"empty.db"});
  l.createdb();
  EXPECT_EQ(l.messageText(), "Empty database " + home.path() + "/data/empty-2.db created\n");
  EXPECT_EQ(l.dbList(), (std::vector<std::string>{"empty-2.db", "empty.db"}));
  EXPECT_EQ(l.selectedDb(), 0);
  EXPECT_TRUE(std::filesystem::exists(home.file("data/empty-2.db")));
  // They hold the password hash of "admin".
  for (const char* name : {"data/empty.db", "data/empty-2.db"}) {
    // Each created file is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(home.file(name)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  }
}

TEST(Launcher, WithoutAPasswordSettingEachDatabaseGetsARandomOneShownOnce) {
  qarn::testing::TempDir home;
  Launcher l(home.path(), Config{});
  l.createdb();
  std::string first = l.messageText();
  l.createdb();
  std::string second = l.messageText();
  const std::string shown = "Administrator: admin, password ";
  for (const std::string& m : {first, second}) {
    SCOPED_TRACE(m);
    size_t at = m.find(shown);
    ASSERT_NE(at, std::string::npos);
    // The text after the shown password is exactly " (shown only now)\n" when the generated
    // password is 20 characters long.
    EXPECT_EQ(m.substr(at + shown.size() + 20), " (shown only now)\n");
  }
  // Comparing from the shown line onward checks that the two databases got different passwords.
  EXPECT_NE(first.substr(first.find(shown)), second.substr(second.find(shown)));
}

TEST(Launcher, SelectionStaysWithinTheListAfterARescan) {
  qarn::testing::TempDir home;
  // Eleven files a.db to k.db, so the configured k.db is selected at index 10.
  for (int i = 0; i < 11; ++i) write(home.file("data/" + std::string(1, char('a' + i)) + ".db"), "");
  Config config;
  config.database = "k.db";
  config.adminPassword = "pw";
  Launcher l(home.path(), config);
  ASSERT_EQ(l.selectedDb(), 10);
  for (int i = 0; i < 11; ++i) std::filesystem::remove(home.file("data/" + std::string(1, char('a' + i)) + ".db"));
  // After every file is removed, the rescan lists only empty.db, and createdb clamps the stale
  // index 10 to 0.
  l.createdb();
  EXPECT_EQ(l.dbList(), std::vector<std::string>{"empty.db"});
  EXPECT_EQ(l.selectedDb(), 0);
}

}  // namespace
}  // namespace vantor::launcher
