#include "vantor/sqlobj/sqlobj.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/sqlite/sqlite.h"
#include "vantor/sqlobj/internal/drivers.h"
#include "vantor/sqlobj/internal/statement.h"
#include "vantor/sqlobj/testing.h"

namespace vantor::sqlobj {
namespace {

using qarn::Graph;
using qarn::testing::Dump;
using testing::LogCapture;
using testing::TempDir;

// The text form of bound arguments: 5 for an integer, "x" for a text.
std::string argsText(const std::vector<Param>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += " ";
    if (auto n = std::get_if<int64_t>(&a)) {
      s += std::to_string(*n);
    } else {
      s += qarn::Quote(std::get<std::string>(a));
    }
  }
  return s;
}

// A driver whose connections record the statements and answer queries with fixed rows; a
// query of "block" waits until released, one of "throw" throws.
class FakeDriver final : public Driver {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> log;
    int connections = 0;
    int blocked = 0;
    bool release = false;
  };

  std::string_view name() const override { return "fake"; }
  qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const override {
    if (connection == "refuse") return qarn::Error{"refused"};
    std::lock_guard lock(s->mu);
    ++s->connections;
    return std::unique_ptr<Conn>(new FakeConn(s));
  }

  std::shared_ptr<Shared> s = std::make_shared<Shared>();

 private:
  class FakeCursor final : public Cursor {
   public:
    explicit FakeCursor(int rows) : rows_(rows) { columns_ = {"n"}; }
    qarn::Result<bool> Next(std::vector<Field>& row) override {
      if (rows_-- <= 0) return false;
      row = {std::string("1")};
      return true;
    }

   private:
    int rows_;
  };
  class FakeConn final : public Conn {
   public:
    explicit FakeConn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql) override {
      if (sql == "throw") throw std::runtime_error("driver fault");
      std::unique_lock lock(s_->mu);
      s_->log.push_back("query " + sql);
      if (sql == "block") {
        ++s_->blocked;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return s_->release; });
      }
      return std::unique_ptr<Cursor>(new FakeCursor(2));
    }
    std::optional<qarn::Error> Exec(const std::string& sql,
                                    const std::vector<Param>& args) override {
      std::lock_guard lock(s_->mu);
      s_->log.push_back(sql + " | " + argsText(args));
      return std::nullopt;
    }

   private:
    std::shared_ptr<Shared> s_;
  };
};

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.file("t.db");
    ASSERT_FALSE(db_.Open("sqlite", file_));
  }
  void Run(const std::string& sql) {
    auto c = sqlite::Connection::Open(file_, true);
    ASSERT_TRUE(c.ok()) << c.errorText();
    auto err = c.value->exec(sql.c_str());
    EXPECT_FALSE(err) << err->text;
  }

  TempDir dir_;
  std::string file_;
  Db db_;
};

TEST(SqlNew, WithoutHandleGivesEmptyResults) {
  Db db;
  EXPECT_TRUE(db.Query("select 1").isNull());
  EXPECT_TRUE(db.Query2("select 1").isNull());
  auto list = db.QueryToList("select 1");
  EXPECT_TRUE(list.rows.rows.empty());
  EXPECT_TRUE(list.columns.empty());
  EXPECT_FALSE(db.Query1ToMap("select 1"));
  db.Close();
  db.Close();
  auto err = db.Exec(qarn::FromString("f insert\ntb t\nobj\n a 1\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "sql: no database open");
  EXPECT_FALSE(db.Exec(qarn::FromString("f select\ntb t\n")));
}

TEST_F(SqlTest, UnknownDriverFailsAndDropsTheOpenHandle) {
  ASSERT_EQ(Dump(db_.Query("select 1 as a")), "columns(a) rows(-(1))");
  auto err = db_.Open("oracle", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "sql: unknown driver \"oracle\" (forgotten import?)");
  EXPECT_TRUE(db_.Query("select 1").isNull());
}

TEST_F(SqlTest, FailedOpenDropsTheOpenHandle) {
  EXPECT_TRUE(db_.Open("sqlite", dir_.file("no/such/dir.db")));
  EXPECT_TRUE(db_.Query("select 1").isNull());
  EXPECT_FALSE(db_.Open("sqlite", file_));
  EXPECT_FALSE(db_.Query("select 1").isNull());
}

TEST_F(SqlTest, QueryForms) {
  EXPECT_EQ(Dump(db_.Query("select 1 as a, 'x' as b")), "columns(a b) rows(-(1 x))");
  EXPECT_EQ(Dump(db_.Query2("select 1 as a, 'x' as b")), "columns(a b) rows(-(a(1) b(x)))");
  auto list = db_.QueryToList("select 1 as a, 'x' as b union all select 2, 'y'");
  EXPECT_EQ(list.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list.rows.rows, (std::vector<std::vector<std::string>>{{"1", "x"}, {"2", "y"}}));
  auto m = db_.Query1ToMap("select 1 as a, 'x' as b union all select 2, 'y'");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x"}}));
}

TEST_F(SqlTest, NullIsTheEmptyTextInEveryForm) {
  const std::string q = "select NULL as a, 'x' as b";
  EXPECT_EQ(Dump(db_.Query(q)), "columns(a b) rows(-(\"\" x))");
  EXPECT_EQ(Dump(db_.Query2(q)), "columns(a b) rows(-(a(\"\") b(x)))");
  EXPECT_EQ(db_.QueryToList(q).rows.rows, (std::vector<std::vector<std::string>>{{"", "x"}}));
  EXPECT_EQ(db_.Query1ToMap(q)->at("a"), "");
}

TEST_F(SqlTest, Query1ToMapWithoutRowsAndWithTwinColumns) {
  EXPECT_FALSE(db_.Query1ToMap("select 1 as a where 0"));
  EXPECT_EQ(db_.Query1ToMap("select 1 as a, 2 as a")->at("a"), "2");
}

TEST_F(SqlTest, ValuesComeBackExactly) {
  Run("create table v (i integer, r real, t text, b blob);"
      "insert into v values (9223372036854775807, 0.1 + 0.2, 'grüß ✓', x'616263');"
      "insert into v values (-1, 1e300, '', NULL)");
  EXPECT_EQ(Dump(db_.Query("select * from v")),
            "columns(i r t b) rows(-(9223372036854775807 0.30000000000000004 \"grüß ✓\" abc) "
            "-(-1 1e+300 \"\" \"\"))");
}

// The edges of the SQLite driver itself: statements without a statement, arguments that do
// not match the placeholders, failures while stepping, and "file:" URIs.
TEST_F(SqlTest, SqliteDriverEdges) {
  Run("create table u (a integer unique)");
  struct Case {
    std::string name;
    bool query;  // Query, else Exec
    std::string sql;
    std::vector<Param> args;
    std::string want;  // the columns and rows, "ok", or the error text
  };
  const Case cases[] = {
      {"comment query", true, "  -- nothing\n", {}, "columns() rows()"},
      {"comment exec", false, "/* nothing */", {}, "ok"},
      {"empty exec", false, "", {}, "ok"},
      {"rows", true, "select 1 as a, NULL as b, 2.5 as c", {}, "columns(a b c) rows(1,null,2.5;)"},
      {"step fails", true, "select abs(-9223372036854775807 - 1) as a", {}, "integer overflow"},
      {"too many args", false, "insert into u values (?)", {int64_t{1}, int64_t{2}},
       "sql: expected 1 arguments, got 2"},
      {"too few args", false, "insert into u values (?)", {}, "sql: expected 1 arguments, got 0"},
      {"bound", false, "insert into u values (?)", {std::string("7")}, "ok"},
      {"constraint", false, "insert into u values (?)", {int64_t{7}},
       "UNIQUE constraint failed: u.a"},
      {"prepare fails", false, "insert into nosuch values (1)", {}, "no such table: nosuch"},
  };
  auto conn = internal::SqliteDriverInstance().Connect(file_);
  ASSERT_TRUE(conn.ok()) << conn.errorText();
  auto run = [](Conn& c, const Case& k) -> std::string {
    if (!k.query) {
      auto err = c.Exec(k.sql, k.args);
      return err ? err->text : "ok";
    }
    auto cur = c.Query(k.sql);
    if (!cur.ok()) return cur.errorText();
    std::string s = "columns(";
    for (const auto& col : cur.value->columns()) s += (s.back() == '(' ? "" : " ") + col;
    s += ") rows(";
    std::vector<Field> row;
    for (;;) {
      auto more = cur.value->Next(row);
      if (!more.ok()) return more.errorText();
      if (!more.value) break;
      for (size_t i = 0; i < row.size(); ++i) s += (i ? "," : "") + row[i].value_or("null");
      s += ";";
    }
    return s + ")";
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(run(*conn.value, k), k.want);
  }
  // A URI opens the file read-only: the connection text is the driver's, not a plain name.
  auto ro = internal::SqliteDriverInstance().Connect("file:" + file_ + "?mode=ro");
  ASSERT_TRUE(ro.ok()) << ro.errorText();
  EXPECT_EQ(run(*ro.value, {"read-only", false, "insert into u values (8)", {}, ""}),
            "attempt to write a readonly database");
  EXPECT_EQ(run(*ro.value, {"read", true, "select a from u", {}, ""}), "columns(a) rows(7;)");
}

TEST_F(SqlTest, FailingQueriesAreLoggedAndGiveEmptyResults) {
  LogCapture log;
  EXPECT_TRUE(db_.Query("select * from missing").isNull());
  EXPECT_TRUE(log.contains("Error reading rows: no such table: missing"));
  EXPECT_TRUE(db_.Query2("selec").isNull());
  EXPECT_TRUE(db_.QueryToList("selec").rows.rows.empty());
  EXPECT_FALSE(db_.Query1ToMap("select * from missing2"));
  EXPECT_TRUE(log.contains("no such table: missing2"));
}

TEST_F(SqlTest, ExecBindsValuesAndRoundTrips) {
  Run("create table t (a integer, b text)");
  LogCapture log;
  Graph g = qarn::FromString("f insert\ntb t\nints a\nobj\n a 5\n b \"x'); drop table t; --\"\n");
  ASSERT_FALSE(db_.Exec(g));
  EXPECT_EQ(Dump(db_.Query("select a, typeof(a), b from t")),
            "columns(a \"typeof(a)\" b) rows(-(5 integer \"x'); drop table t; --\"))");
  EXPECT_TRUE(log.contains("sqlobj.Exec: insert into t (`a`, `b`) values (?, ?)"));
  EXPECT_FALSE(log.contains("drop table"));

  ASSERT_FALSE(db_.Exec(qarn::FromString("f update\ntb t\nwhere \"a = 5\"\nobj\n b y\n")));
  ASSERT_FALSE(db_.Exec(qarn::FromString("f add\ntb t\nobj\n a 6\n b z\n")));
  EXPECT_EQ(Dump(db_.Query("select a, typeof(a), b from t order by b")),
            "columns(a \"typeof(a)\" b) rows(-(5 integer y) -(6 integer z))");
  ASSERT_FALSE(db_.Exec(qarn::FromString("f delete\ntb t\nwhere \"a = 5\"\n")));
  EXPECT_EQ(Dump(db_.Query("select a from t")), "columns(a) rows(-(6))");

  auto err = db_.Exec(qarn::FromString("f insert\ntb missing\nobj\n a 1\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "no such table: missing");
}

struct StatementCase {
  std::string name;
  std::string graph;
  std::string want;  // statement | bound arguments, or the error text
};

TEST(Statement, Built) {
  const StatementCase kCases[] = {
      {.name = "insert", .graph = "f insert\ntb t\nints a\nobj\n a 5\n b x\n",
       .want = "insert into t (`a`, `b`) values (?, ?) | 5 \"x\""},
      {"blank after a comma makes a text", "f insert\ntb t\nints a, b\nobj\n a 5\n b 6\n",
       "insert into t (`a`, `b`) values (?, ?) | 5 \"6\""},
      {"update", "f update\ntb t\nwhere \"id = 3 and x <> ''\"\nobj\n a 1\n b 2\n",
       "UPDATE t SET `a` = ?, `b` = ? WHERE id = 3 and x <> '' | \"1\" \"2\""},
      {"replace", "f replace\ntb t\nobj\n a 1\n", "replace into t (`a`) values (?) | \"1\""},
      {"add", "f add\ntb t\nobj\n a 1\n", "replace into t (`a`) values (?) | \"1\""},
      {"delete binds none", "f delete\ntb t\nwhere \"a = 1\"\nobj\n a 1\n",
       "delete from t where a = 1 | "},
      {"delete without fields", "f delete\ntb t\nwhere \"a = 1\"\n", "delete from t where a = 1 | "},
      {"backquote doubled", "f insert\ntb t\nobj\n \"a`b\" 1\n",
       "insert into t (`a``b`) values (?) | \"1\""},
      {"field without value", "f insert\ntb t\nobj\n a\n", "insert into t (`a`) values (?) | \"\""},
      {"negative integer", "f insert\ntb t\nints a\nobj\n a -12\n",
       "insert into t (`a`) values (?) | -12"},
      {"select runs nothing", "f select\ntb t\nobj\n a 1\n", "not run"},
      {"no f", "tb t\nobj\n a 1\n", "not run"},
      {"insert without obj", "f insert\ntb t\n", "error: sql: insert without fields"},
      {"update with empty obj", "f update\ntb t\nwhere 1\nobj\n",
       "error: sql: update without fields"},
      {"integer field not a number", "f insert\ntb t\nints a\nobj\n a 5x\n",
       "error: sql: the value of integer field a is not an integer"},
      {"integer field empty", "f insert\ntb t\nints a\nobj\n a\n",
       "error: sql: the value of integer field a is not an integer"},
      {"integer field too large", "f insert\ntb t\nints a\nobj\n a 99999999999999999999\n",
       "error: sql: the value of integer field a is not an integer"},
  };
  const Driver& sqlite = *FindDriver("sqlite");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = internal::BuildStatement(qarn::FromString(c.graph), sqlite);
    std::string got = !st.ok()           ? "error: " + st.errorText()
                      : !st.value.run    ? "not run"
                                         : st.value.text + " | " + argsText(st.value.args);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Statement, BracketsForSqlServer) {
  auto st = internal::BuildStatement(qarn::FromString("f insert\ntb t\nobj\n \"a]b\" 1\n"),
                                     *FindDriver("mssql"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value.text, "insert into t ([a]]b]) values (?)");
}

TEST(SqlFake, ExecWithoutFieldsRunsNothing) {
  FakeDriver d;
  Db db;
  ASSERT_FALSE(db.OpenWith(d, "x"));
  EXPECT_TRUE(db.Exec(qarn::FromString("f insert\ntb t\n")));
  EXPECT_FALSE(db.Exec(qarn::FromString("f select\ntb t\nobj\n a 1\n")));
  EXPECT_TRUE(d.s->log.empty());
  EXPECT_FALSE(db.Exec(qarn::FromString("f insert\ntb t\nints a\nobj\n a 5\n b x\n")));
  EXPECT_EQ(d.s->log, (std::vector<std::string>{"insert into t (`a`, `b`) values (?, ?) | 5 \"x\""}));
}

TEST(SqlFake, RefusedConnectionFailsOpen) {
  FakeDriver d;
  Db db;
  auto err = db.OpenWith(d, "refuse");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "refused");
  EXPECT_TRUE(db.Query("select").isNull());
}

TEST(SqlFake, DriverExceptionsStayInside) {
  FakeDriver d;
  Db db;
  ASSERT_FALSE(db.OpenWith(d, "x"));
  LogCapture log;
  EXPECT_TRUE(db.Query("throw").isNull());
  EXPECT_TRUE(log.contains("Error reading rows: sql: driver fault"));
  EXPECT_TRUE(db.QueryToList("throw").rows.rows.empty());
  EXPECT_FALSE(db.Query1ToMap("throw"));
  EXPECT_EQ(Dump(db.Query("ok")), "columns(n) rows(-(1) -(1))");
}

// A query that waits inside its driver holds a connection, not the object: another session's
// query runs meanwhile on a second connection, and Close lets the waiting one finish.
TEST(SqlFake, SlowQueryBlocksNoOtherSession) {
  FakeDriver d;
  auto db = std::make_shared<Db>();
  ASSERT_FALSE(db->OpenWith(d, "x"));
  Graph slow;
  std::thread t([&] { slow = db->Query("block"); });
  {
    std::unique_lock lock(d.s->mu);
    d.s->cv.wait(lock, [&] { return d.s->blocked == 1; });
  }
  EXPECT_EQ(Dump(db->Query("quick")), "columns(n) rows(-(1) -(1))");
  db->Close();
  EXPECT_TRUE(db->Query("after close").isNull());
  {
    std::lock_guard lock(d.s->mu);
    d.s->release = true;
    d.s->cv.notify_all();
  }
  t.join();
  EXPECT_EQ(Dump(slow), "columns(n) rows(-(1) -(1))");
  EXPECT_EQ(d.s->connections, 2);
}

TEST_F(SqlTest, ManySessionsShareTheHandle) {
  Run("pragma journal_mode = wal; create table t (n integer)");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        Graph g = qarn::FromString("f insert\ntb t\nints n\nobj\n n " + std::to_string(i) + "\n");
        EXPECT_FALSE(db_.Exec(g));
        EXPECT_FALSE(db_.Query("select count(*) from t").isNull());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Dump(db_.Query("select count(*) as c from t")), "columns(c) rows(-(40))");
}

TEST_F(SqlTest, MethodsByName) {
  struct Case {
    std::string method;
    std::vector<qarn::Value> args;
    std::string want;
  };
  const Case kCases[] = {
      {.method = "Query", .args = {"select 1 as a"}, .want = "node columns(a) rows(-(1))"},
      {"Query2", {"select 1 as a"}, "node columns(a) rows(-(a(1)))"},
      {"QueryToList", {"select 1 as a, 2 as b"}, "table [[1 2]]"},
      {"Query1ToMap", {"select 2 as b, 1 as a"}, "table [[a 1] [b 2]]"},
      {"Query1ToMap", {"select 1 where 0"}, "none"},
      {"Exec", {qarn::FromString("f select\n")}, "none"},
      {"Open", {"nosuch", "x"}, "error sql: unknown driver \"nosuch\" (forgotten import?)"},
      {"Query", {"select 1"}, "none"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const qarn::Method* m = db_.methods().find(c.method);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->notFromDocuments);
    std::vector<qarn::Value> args = c.args;
    auto r = qarn::CallMethod(db_, *m, args);
    ASSERT_TRUE(r.ok());
    std::string got;
    if (auto n = r.value.get<qarn::NodeRef>()) {
      got = n->p ? "node " + Dump(Graph(*n)) : "none";
    } else if (r.value.isNone()) {
      got = "none";
    } else if (r.value.isError()) {
      got = "error " + r.value.get<qarn::Error>()->text;
    } else {
      got = std::string(qarn::KindName(r.value.kind())) + " " + qarn::_string(r.value);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(db_.methods().find("Close"));
}

struct MysqlCase {
  std::string text;
  std::string want;  // user password host port socket database charset timeout, or error
};

TEST(Connection, MysqlTexts) {
  const MysqlCase kCases[] = {
      {.text = "u:p@tcp(db.example:3307)/app", .want = "u|p|db.example|3307||app|utf8mb4|10"},
      {"u:p:q@w@tcp(127.0.0.1)/app", "u|p:q@w|127.0.0.1|3306||app|utf8mb4|10"},
      {"u@/app", "u||127.0.0.1|3306||app|utf8mb4|10"},
      {"/app", "||127.0.0.1|3306||app|utf8mb4|10"},
      {"u:p@unix(/run/my.sock)/app", "u|p||3306|/run/my.sock|app|utf8mb4|10"},
      {"u:p@tcp([::1]:3310)/app?charset=latin1,utf8&timeout=500ms",
       "u|p|::1|3310||app|latin1|1"},
      {"u:p@tcp(h)/app?timeout=2m", "u|p|h|3306||app|utf8mb4|120"},
      {"u:secret@tcp(h)", "error sql: invalid mysql connection text: no \"/\" before the database name"},
      {"u:secret@tcp(h:0)/a", "error sql: invalid mysql connection text: bad port"},
      {"u:secret@tcp(h:x)/a", "error sql: invalid mysql connection text: bad port"},
      {"u:secret@tcp(h/a", "error sql: invalid mysql connection text: address without \")\""},
      {"u:secret@udp(h)/a", "error sql: invalid mysql connection text: unknown network udp"},
      {"u:secret@tcp(h)/a?parseTime=true",
       "error sql: invalid mysql connection text: unknown parameter parseTime"},
      {"u:secret@tcp(h)/a?timeout=soon", "error sql: invalid mysql connection text: bad timeout"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = internal::ParseMysqlConnection(c.text);
    std::string got =
        !t.ok() ? "error " + t.errorText()
                : t.value.user + "|" + t.value.password + "|" + t.value.host + "|" +
                      std::to_string(t.value.port) + "|" + t.value.socket + "|" +
                      t.value.database + "|" + t.value.charset + "|" +
                      std::to_string(t.value.timeoutSeconds);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(t.errorText().find("secret"), std::string::npos);
  }
}

TEST(Connection, FreeTdsTexts) {
  const MysqlCase kCases[] = {
      {.text = "sqlserver://sa:pw@db.example:1433?database=app",
       .want = "DRIVER={/tds.so};SERVER={db.example};PORT={1433};UID={sa};PWD={pw};DATABASE={app};"
       "ClientCharset=UTF-8"},
      {"sqlserver://sa:p%40ss%3Bx%7D@db/SQLEXPRESS?database=a%20b&encrypt=disable",
       "DRIVER={/tds.so};SERVER={db\\SQLEXPRESS};UID={sa};PWD={p@ss;x}}};DATABASE={a b};"
       "Encryption={off};ClientCharset=UTF-8"},
      {"server=db,1434;user id=sa;password=a;b=c;database=app",
       "error sql: invalid sqlserver connection text: unknown setting b"},
      {"Server=db\\inst;User ID=sa;Password={x};Database=app;Encrypt=true",
       "DRIVER={/tds.so};SERVER={db\\inst};UID={sa};PWD={{x}}};DATABASE={app};"
       "Encryption={require};ClientCharset=UTF-8"},
      {"server=db;port=1500;uid=sa;pwd=x", "DRIVER={/tds.so};SERVER={db};PORT={1500};UID={sa};"
                                           "PWD={x};ClientCharset=UTF-8"},
      {"user id=sa;password=secret", "error sql: invalid sqlserver connection text: no server"},
      {"server=db;port=99999;password=secret",
       "error sql: invalid sqlserver connection text: bad port"},
      {"sqlserver://sa:secret@db?app+name=x",
       "error sql: invalid sqlserver connection text: unknown setting app+name"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = internal::FreeTdsConnectionText(c.text, "/tds.so");
    EXPECT_EQ(t.ok() ? t.value : "error " + t.errorText(), c.want);
    EXPECT_EQ(t.errorText().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantor::sqlobj
