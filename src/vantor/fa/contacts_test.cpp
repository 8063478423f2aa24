/*
 * Tests of FA's log table and contacts methods, each run against a temporary server directory
 * "app" with a ".conf" folder that is handed to the object. The tests create the contacts table
 * and read results back straight through sqlite3, and write record logs through qarn::OpenLog
 * before FA reads them. Cases cover a missing table, bcrypt hashes checked with crypt_r, rows with
 * a NULL name or email, the holder rule, the verification code's letters and spread, damaged and
 * empty logs, refused paths, and two objects with separate directories. The fixture checks in
 * TearDown that the process's current directory is unchanged.
 */
#include <crypt.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "qarn/log.h"
#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/fa/fa.h"
#include "vantor/fa/internal/methods.h"
#include "vantor/sqlobj/sqlobj.h"
#include "vantor/sqlobj/testing.h"

namespace vantor::fa {
namespace {

namespace fs = std::filesystem;
using qarn::Graph;
using qarn::testing::Dump;
using sqlobj::testing::LogCapture;
using sqlobj::testing::TempDir;

// A server's working directory `app` with a ".conf" folder, given to the object: the test
// never changes the process's directory.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ".conf" folder must exist first, since sqlite3_open creates the database file but not
    // its parent directories.
    fs::create_directories(dir_.file("app/.conf"));
    // Recorded so that TearDown can show no FA method changed the current directory.
    cwd_ = fs::current_path();
  }
  void TearDown() override { EXPECT_EQ(fs::current_path(), cwd_); }

  // A file of the working directory.
  std::string at(const std::string& name) const { return dir_.file("app/" + name); }

  // Runs SQL on ".conf/sql.db" and gives the rows as "a|b;c|d".
  std::string Sql(const std::string& sql) {
    // Opens the same file FA uses, independently of FA's own connection.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(at(".conf/sql.db").c_str(), &db), SQLITE_OK);
    std::string out;
    char* err = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* o, int n, char** v, char**) {
          auto& s = *static_cast<std::string*>(o);
          // Puts ";" before every row but the first, so rows (a,b) and (c,NULL) give "a|b;c|NULL".
          if (!s.empty()) s += ";";
          for (int i = 0; i < n; ++i) s += std::string(i ? "|" : "") + (v[i] ? v[i] : "NULL");
          return 0;
        },
        &out, &err);
    // On failure sqlite3_exec sets err to a message that SQLite allocates, and sqlite3_free
    // releases it.
    EXPECT_EQ(err, nullptr) << err;
    sqlite3_free(err);
    sqlite3_close(db);
    return out;
  }

  TempDir dir_;
  fs::path cwd_;
  // Declared after dir_, so the temporary directory exists before the FA receives its path.
  FA fa_{dir_.file("app")};
};

// With no table, both methods fail inside SQLite, and their log lines carry the method's prefix
// followed by SQLite's message.
TEST_F(AppTest, UsersWithoutTable) {
  LogCapture log;
  EXPECT_TRUE(fa_.ListUsers().isNull());
  EXPECT_TRUE(log.contains("ListUsers(1) no such table: contacts"));
  EXPECT_FALSE(fa_.AddUser("ann", "ann@example.org", "pw"));
  EXPECT_TRUE(log.contains("AddUser: no such table: contacts"));
}

TEST_F(AppTest, AddAndListUsers) {
  Sql("create table contacts (name text, email text, passwd text, emailverif text)");
  EXPECT_TRUE(fa_.AddUser("zoe", "zoe@example.org", "s3cret"));
  // The password is passed as a bound parameter, so its quote and SQL text are stored as plain
  // data and the table survives for the listing below.
  EXPECT_TRUE(fa_.AddUser("ann", "ann@example.org", "pw'); drop table contacts; --"));
  // ListUsers skips both of these rows because one has a NULL email and the other a NULL name, and
  // "order by name" puts ann before zoe.
  Sql("insert into contacts (name, email) values ('bob', NULL), (NULL, 'x@example.org')");
  EXPECT_EQ(Dump(fa_.ListUsers()),
            "-(name(ann) email(ann@example.org)) -(name(zoe) email(zoe@example.org))");
  std::string hash = Sql("select passwd from contacts where name = 'zoe'");
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash.find("s3cret"), std::string::npos);
  struct crypt_data data {};
  // crypt_r takes its salt and cost from the stored hash, so getting the same hash back proves it
  // belongs to "s3cret".
  EXPECT_EQ(std::string(crypt_r("s3cret", hash.c_str(), &data)), hash);
}

TEST_F(AppTest, AddContact) {
  Sql("create table contacts (name text, email text, passwd text, emailverif text)");
  auto sql = std::make_shared<sqlobj::Db>();
  ASSERT_FALSE(sql->Open("sqlite", at(".conf/sql.db")));
  Graph holder = Graph::New();
  // This matches the shape Held<sqlobj::Db> reads, with the object on the first child. wrongHolder
  // holds an FA, so the cast gives null.
  holder.Add(qarn::ObjectPtr(sql));
  Graph wrongHolder = Graph::New();
  wrongHolder.Add(qarn::ObjectPtr(std::make_shared<FA>()));
  const std::string insert = "f insert\ntb contacts\nobj\n name ann\n email ann@example.org\n";

  struct Case {
    const char* name;
    Graph holder;
    std::string g;
    std::string want;
    // The cases share one table and run in order, so only the last case, the successful insert,
    // raises the count from 0 to 1.
    int rows;  // in contacts afterwards
  };
  const Case kCases[] = {
      {.name = "wrong holder", .holder = wrongHolder, .g = insert, .want = "programmer error",
       .rows = 0},
      {"null holder", Graph(), insert, "programmer error", 0},
      {"holder without children", Graph::New(), insert, "programmer error", 0},
      {"unknown kind", holder, "f select\ntb contacts\nobj\n name x\n",
       "AddContact: unknown statement kind \"select\"", 0},
      {"failing statement", holder, "f insert\ntb nosuch\nobj\n name x\n",
       "no such table: nosuch", 0},
      {"insert", holder, insert, "email sent / waiting click: ann@example.org", 1},
  };
  // Each case builds a fresh g from its text, because AddContact writes obj.emailverif into the
  // graph it receives.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Graph g = qarn::FromString(c.g);
    EXPECT_EQ(fa_.AddContact(c.holder, g), c.want);
    EXPECT_EQ(Sql("select count(*) from contacts"), std::to_string(c.rows));
  }
  // Only one row exists, so this reads exactly one 32-letter code.
  std::string code = Sql("select emailverif from contacts");
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXY"), std::string::npos);
}

TEST(VerificationCode, UniformOverTwentyFiveLetters) {
  std::map<char, int> seen;
  // The standard deviation is sqrt(64000 × 1/25 × 24/25) ≈ 49.6, so the tolerance of 400 is about
  // eight deviations.
  constexpr int kCodes = 2000;  // 64,000 letters: 2,560 expected of each, deviation about 50
  for (int i = 0; i < kCodes; ++i) {
    std::string code = internal::VerificationCode();
    ASSERT_EQ(code.size(), 32u);
    for (char ch : code) ++seen[ch];
  }
  // All 25 letters appear, and the range checks below show that none falls outside A to Y.
  ASSERT_EQ(seen.size(), 25u);
  for (auto [ch, n] : seen) {
    SCOPED_TRACE(std::string(1, ch));
    EXPECT_GE(ch, 'A');
    EXPECT_LE(ch, 'Y');
    EXPECT_NEAR(n, 2560, 400);
  }
}

TEST_F(AppTest, LogTable) {
  {
    qarn::Log log = std::move(qarn::OpenLog(at("data.log")).value);
    // The three records are a full one, a deletion marker for a1, and one with only two fields.
    log.Add(qarn::FromString("id a1\nuid ann\nin 1\nout 2\nx0 first\nx1 t\ny m\n"));
    log.Add(qarn::FromString("id a1\nuid ann\n_DELETED\n"));
    log.Add(qarn::FromString("id b2\nx1 \"two words\"\n"));
  }
  // For the deletion record uid shows "_DELETED" whatever was stored, and every field a record
  // lacks comes out as an empty string.
  EXPECT_EQ(Dump(fa_.LogTable("data.log")),
            "-(id(a1) uid(ann) in(1) out(2) x0(first) x1(t) y(m)) "
            "-(id(a1) uid(_DELETED) in(\"\") out(\"\") x0(\"\") x1(\"\") y(\"\")) "
            "-(id(b2) uid(\"\") in(\"\") out(\"\") x0(\"\") x1(\"two words\") y(\"\"))");

  // A damaged record ends the list after the records before it.
  fs::copy_file(at("data.log"), at("damaged.log"));
  // The record added after the garbage is never reached, so only the three earlier records are
  // listed.
  std::ofstream(at("damaged.log"), std::ios::app) << "garbage";
  {
    qarn::Log log = std::move(qarn::OpenLog(at("damaged.log")).value);
    log.Add(qarn::FromString("id after\n"));
  }
  EXPECT_EQ(fa_.LogTable("damaged.log").Len(), 3);

  std::ofstream(at("empty.log")).close();
  Graph empty = fa_.LogTable("empty.log");
  // An empty log gives an empty table that is not null, unlike a refused or unopenable path.
  ASSERT_FALSE(empty.isNull());
  EXPECT_EQ(empty.Len(), 0);
}

TEST_F(AppTest, LogTableStaysBelowTheWorkingDirectory) {
  std::ofstream(dir_.file("outside.log")) << "x";
  fs::create_symlink(dir_.file("outside.log"), at("link.log"));
  LogCapture log;
  // In order, these are a missing file, a ".." step, a link leading out of the directory, an
  // absolute path and an empty path.
  for (const char* path : {"missing.log", "../outside.log", "link.log", "/etc/passwd", ""}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(fa_.LogTable(path).isNull());
  }
  // The log is opened read-only, so asking for a missing file does not create it.
  EXPECT_FALSE(fs::exists(at("missing.log")));
  EXPECT_TRUE(log.contains("LogTable: missing.log: No such file or directory"));
}

// Two servers' working directories in one process: each object reads its own contacts
// and logs, whatever the process's directory is.
TEST(WorkingDirectory, EachObjectKeepsToItsOwn) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  // Each directory gets its own contacts table and a log whose single record has the directory's
  // name as its id.
  for (const std::string name : {"one", "two"}) {
    fs::create_directories(dir.file(name + "/.conf"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file(name + "/.conf/sql.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table contacts (name text, email text, passwd text, emailverif text)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    qarn::Log log = std::move(qarn::OpenLog(dir.file(name + "/data.log")).value);
    log.Add(qarn::FromString("id " + name + "\n"));
  }
  FA one(dir.file("one")), two(dir.file("two"));
  EXPECT_TRUE(one.AddUser("ann", "ann@example.org", "pw"));
  EXPECT_EQ(Dump(one.ListUsers()), "-(name(ann) email(ann@example.org))");
  // two's table is still empty, so one's AddUser wrote only to one's own database.
  EXPECT_EQ(two.ListUsers().Len(), 0);
  for (const auto& [fa, name] : {std::pair{&one, "one"}, std::pair{&two, "two"}}) {
    Graph table = fa->LogTable("data.log");
    ASSERT_EQ(table.Len(), 1);
    EXPECT_EQ(table.Out()[0].Node("id").String(), name);
  }
  EXPECT_FALSE(fs::exists(cwd / ".conf" / "sql.db"));
  EXPECT_EQ(fs::current_path(), cwd);
}

}  // namespace
}  // namespace vantor::fa
