/*
 * Tests of the RAII layer over SQLite, each on files in a temporary directory that SetUp makes and
 * TearDown removes. They check that Open creates a file only when asked and opens URIs read-only
 * on request. They check that values reach SQLite only as bound parameters, and that the cache
 * hands out each text's statement to one use at a time and matches texts by their bytes. They also
 * cover statements of outside text and the first failed bind.
 */
#include "vantor/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vantor::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and returns null on failure, so dir_ names a real
    // directory only once this assertion passes.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(SqliteTest, OpenCreatesOnlyWhenAsked) {
  std::string file = dir_ + "/x.db";
  auto missing = Connection::Open(file, false);
  EXPECT_FALSE(missing.ok());
  // Open returns SQLite's text alone, without the file's name.
  EXPECT_EQ(missing.errorText(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(file));
  auto made = Connection::Open(file, true);
  ASSERT_TRUE(made.ok()) << made.errorText();
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_FALSE(made.value->exec("create table t(k);"));
  // With uri set, "?mode=ro" opens the same file read-only, so the insert below is refused by
  // SQLite.
  auto uri = Connection::Open("file:" + file + "?mode=ro", false, true);
  ASSERT_TRUE(uri.ok()) << uri.errorText();
  auto write = uri.value->exec("insert into t values (1);");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->text, "attempt to write a readonly database");
}

TEST_F(SqliteTest, BoundValuesCachedStatementsAndClose) {
  auto c = Connection::Open(dir_ + "/x.db", true);
  ASSERT_TRUE(c.ok());
  Connection& db = *c.value;
  db.busyTimeout(100);
  ASSERT_FALSE(db.exec("create table t(k text, v integer);"));
  // A quote and a semicolon in the values: bound as parameters, they are stored as given and read
  // back unchanged, and the table survives.
  const char* rows[][2] = {{"a", "1"}, {"it's", "2"}, {"; drop table t", "3"}};
  for (auto& r : rows) {
    SCOPED_TRACE(r[0]);
    auto st = db.prepare("insert into t values (?1, ?2)");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st.value.bind(1, r[0]).bind(2, int64_t{std::stoi(r[1])}).run());
  }
  {
    auto st = db.prepare("select k, v from t order by v");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st.value.readOnly());
    std::string seen;
    while (st.value.step() == SQLITE_ROW)
      seen += std::string(st.value.columnText(0)) + "=" + std::to_string(st.value.columnInt64(1)) + ";";
    EXPECT_EQ(seen, "a=1;it's=2;; drop table t=3;");
  }
  {
    std::string key = "it's";
    {
      auto st = db.prepare("select v from t where k = ?1");
      ASSERT_TRUE(st.ok());
      st.value.bindUnowned(1, key);
      ASSERT_EQ(st.value.step(), SQLITE_ROW);
      EXPECT_EQ(st.value.columnInt64(0), 2);
    }
    // The first Stmt has already released its cached statement, which cleared its bindings, so the
    // reused statement's ?1 is null and no row matches.
    key.assign(64, 'x');  // the text bound without a copy is gone
    auto st = db.prepare("select v from t where k = ?1");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.value.step(), SQLITE_DONE) << "the cached statement keeps no value of its last use";
  }
  EXPECT_FALSE(db.prepare("select nosuch from t").ok());
  EXPECT_FALSE(db.close());
  EXPECT_FALSE(db.close()) << "closing twice is harmless";
  EXPECT_EQ(db.handle(), nullptr);
}

// The cache hands out each text's statement once at a time, whichever text came last, and
// tells texts by their bytes, not by where they are.
TEST_F(SqliteTest, CachedStatementsByTextOneUseAtATime) {
  auto c = Connection::Open(dir_ + "/x.db", true);
  ASSERT_TRUE(c.ok());
  Connection& db = *c.value;
  ASSERT_FALSE(db.exec("create table t(k text); insert into t values ('a'), ('b');"));
  std::string sql = "select count(*) from t where k = 'a'";
  auto count = [&](const std::string& text) {
    auto st = db.prepare(text);
    EXPECT_TRUE(st.ok()) << text;
    return st.ok() && st.value.step() == SQLITE_ROW ? st.value.columnInt64(0) : -1;
  };
  EXPECT_EQ(count(sql), 1);
  {
    // While outer holds the cached statement busy, the inner prepare of the same text compiles an
    // uncached statement of its own, finalized when it goes.
    auto outer = db.prepare(sql);
    ASSERT_TRUE(outer.ok());
    ASSERT_EQ(outer.value.step(), SQLITE_ROW);
    EXPECT_EQ(count(sql), 1) << "the same text while its statement is in use";
    EXPECT_EQ(outer.value.columnInt64(0), 1);
  }
  // The string keeps its address but changes a byte, so a cache keyed on pointers would wrongly
  // return the statement for 'a'; here 'c' counts 0.
  sql[sql.size() - 2] = 'c';  // other bytes in the same place
  EXPECT_EQ(count(sql), 0);
  // A different text comes in between, so the next lookup of the 'b' text goes through the hash
  // rather than the last-prepared entry.
  EXPECT_EQ(count("select count(*) from t"), 2);
  sql[sql.size() - 2] = 'b';
  EXPECT_EQ(count(sql), 1);
  EXPECT_EQ(count(sql), 1);
  EXPECT_FALSE(db.close());
}

TEST_F(SqliteTest, StatementsOfOutsideTextAndTheirValues) {
  auto c = Connection::Open(dir_ + "/x.db", true);
  ASSERT_TRUE(c.ok());
  Connection& db = *c.value;
  for (const char* blank : {"", "  ", "-- a comment\n", "/* only */"}) {
    SCOPED_TRACE(blank);
    // Blank or comment-only text compiles to no statement: prepareOnce gives an invalid Stmt,
    // while prepare returns an error.
    auto st = db.prepareOnce(blank);
    ASSERT_TRUE(st.ok()) << st.errorText();
    EXPECT_FALSE(st.value.valid());
    EXPECT_FALSE(db.prepare(blank).ok()) << "the cached form refuses text without a statement";
  }
  auto bad = db.prepareOnce("selec 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.errorText(), "near \"selec\": syntax error");
  auto st = db.prepareOnce("select 0.1 + 0.2, 1, 'x', NULL");
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st.value.step(), SQLITE_ROW);
  EXPECT_TRUE(st.value.columnIsFloat(0));
  EXPECT_EQ(st.value.columnDouble(0), 0.1 + 0.2);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(st.value.columnIsFloat(i)) << i;
}

TEST_F(SqliteTest, FailedBindsAreTold) {
  auto c = Connection::Open(dir_ + "/x.db", true);
  ASSERT_TRUE(c.ok());
  Connection& db = *c.value;
  // Caps text at 100 bytes, so 100 'a's bind and 101 fail.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 100);
  struct Case {
    std::string name;
    int index;
    std::string text;
    std::string want;  // bindError(), "" for none
  };
  const Case cases[] = {
      {"fits", 1, std::string(100, 'a'), ""},
      {"too long", 1, std::string(101, 'a'), "string or blob too big"},
      {"no such index", 2, "a", "column index out of range"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto st = db.prepareOnce("select ?1");
    ASSERT_TRUE(st.ok());
    // Binds the same index twice. With "too long" the integer bind succeeds, and with index 2 both
    // binds fail, yet bindError keeps only the first failure.
    st.value.bind(k.index, k.text).bind(k.index, int64_t{1});
    EXPECT_EQ(st.value.bindError().value_or(""), k.want) << "the first failure stays";
  }
}

}  // namespace
}  // namespace vantor::sqlite
