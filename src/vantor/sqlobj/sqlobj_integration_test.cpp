// The drivers against real components: a MariaDB server started by the CTest fixture,
// unixODBC with the SQLite ODBC driver, and FreeTDS refused by a closed loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/sqlobj/internal/drivers.h"
#include "vantor/sqlobj/sqlobj.h"
#include "vantor/sqlobj/testing.h"

namespace vantor::sqlobj {
namespace {

using qarn::Graph;
using qarn::testing::Dump;
using testing::LogCapture;
using testing::TempDir;

// The fixture's settings: port, user, password, database.
std::map<std::string, std::string> mariadbSettings() {
  std::map<std::string, std::string> env;
  std::ifstream in(std::string(QD_MARIADB_STATE) + "/env");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

std::string mariadbConnection(const std::string& password) {
  auto env = mariadbSettings();
  return env["user"] + ":" + password + "@tcp(127.0.0.1:" + env["port"] + ")/" + env["database"];
}

// A loopback port that nothing listens on.
int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

class MariadbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = mariadbSettings();
    ASSERT_FALSE(env["port"].empty()) << "the MariaDB fixture did not start";
    password_ = env["password"];
    auto err = db_.Open("mysql", mariadbConnection(password_));
    ASSERT_FALSE(err) << err->text;
    // Each test has tables of its own: tests run in parallel on one server.
    table_ = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Must("drop table if exists " + table_);
  }
  void TearDown() override { db_.Exec(qarn::FromString("f delete\ntb " + table_ + "\nwhere 0\n")); }
  void Must(const std::string& sql) {
    LogCapture log;
    Graph g = db_.Query(sql);
    ASSERT_FALSE(g.isNull()) << sql << ": " << log.all();
  }

  Db db_;
  std::string password_, table_;
};

TEST_F(MariadbTest, QueryForms) {
  EXPECT_EQ(Dump(db_.Query("select 1 as a, 'x' as b")), "columns(a b) rows(-(1 x))");
  EXPECT_EQ(Dump(db_.Query2("select 1 as a, 'x' as b")), "columns(a b) rows(-(a(1) b(x)))");
  EXPECT_EQ(Dump(db_.Query("select NULL")), "columns(NULL) rows(-(\"\"))");
  const std::string q = "select NULL as a, 'x' as b";
  EXPECT_EQ(Dump(db_.Query2(q)), "columns(a b) rows(-(a(\"\") b(x)))");
  EXPECT_EQ(db_.QueryToList(q).rows.rows, (std::vector<std::vector<std::string>>{{"", "x"}}));
  EXPECT_EQ(db_.Query1ToMap(q)->at("a"), "");
  EXPECT_FALSE(db_.Query1ToMap("select 1 from dual where 0"));
}

TEST_F(MariadbTest, ValuesComeBackExactly) {
  Must("create table " + table_ +
       " (id int primary key, d decimal(38,18), t datetime(6), n int, s varchar(50))");
  Graph g = qarn::FromString("f insert\ntb " + table_ +
                             "\nints id\nobj\n id 1\n d 12345678901234567890.123456789012345678\n"
                             " t \"2024-02-29 23:59:59.123456\"\n s \"emoji 😀 ü\"\n");
  ASSERT_FALSE(db_.Exec(g));
  EXPECT_EQ(Dump(db_.Query("select id, d, t, n, s from " + table_)),
            "columns(id d t n s) rows(-(1 12345678901234567890.123456789012345678 "
            "\"2024-02-29 23:59:59.123456\" \"\" \"emoji 😀 ü\"))");
}

TEST_F(MariadbTest, ExecKinds) {
  Must("create table " + table_ + " (a int primary key, b text)");
  LogCapture log;
  std::string evil = "x'); drop table " + table_ + "; --";
  Graph ins = qarn::FromString("f insert\ntb " + table_ + "\nints a\nobj\n a 5\n");
  ins.Node("obj").Add("b").Add(evil);
  ASSERT_FALSE(db_.Exec(ins));
  EXPECT_FALSE(log.contains("drop table"));
  ASSERT_FALSE(db_.Exec(qarn::FromString("f replace\ntb " + table_ + "\nints a\nobj\n a 5\n b y\n")));
  ASSERT_FALSE(db_.Exec(qarn::FromString("f add\ntb " + table_ + "\nints a\nobj\n a 6\n b z\n")));
  ASSERT_FALSE(db_.Exec(
      qarn::FromString("f update\ntb " + table_ + "\nwhere \"a = 6\"\nobj\n b w\n")));
  EXPECT_EQ(Dump(db_.Query("select a, b from " + table_ + " order by a")),
            "columns(a b) rows(-(5 y) -(6 w))");
  ASSERT_FALSE(db_.Exec(qarn::FromString("f delete\ntb " + table_ + "\nwhere \"a = 5\"\n")));
  EXPECT_EQ(Dump(db_.Query("select a from " + table_)), "columns(a) rows(-(6))");

  auto err = db_.Exec(qarn::FromString("f insert\ntb nosuch\nobj\n a 1\n"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Error 1146 (42S02): Table 'qdtest.nosuch' doesn't exist");
  EXPECT_TRUE(db_.Query("select * from nosuch").isNull());
  EXPECT_TRUE(log.contains("Error reading rows: Error 1146 (42S02): Table 'qdtest.nosuch'"));
}

TEST_F(MariadbTest, WrongPasswordIsRefusedAndNeverShown) {
  LogCapture log;
  Db db;
  const std::string wrong = "Wr0ng-S3cret";
  auto err = db.Open("mysql", mariadbConnection(wrong));
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("Access denied"), std::string::npos) << err->text;
  EXPECT_EQ(err->text.find(wrong), std::string::npos);
  EXPECT_FALSE(log.contains(wrong));
  EXPECT_FALSE(log.contains(password_));
  EXPECT_TRUE(db.Query("select 1").isNull());
}

TEST_F(MariadbTest, RefusedConnection) {
  Db db;
  auto err = db.Open("mysql", "qd:S3cret@tcp(127.0.0.1:" + std::to_string(closedPort()) + ")/x");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("Can't connect"), std::string::npos) << err->text;
  EXPECT_EQ(err->text.find("S3cret"), std::string::npos);
}

TEST_F(MariadbTest, ManySessionsAtOnce) {
  Must("create table " + table_ + " (a int, b text)");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        Graph g = qarn::FromString("f insert\ntb " + table_ + "\nints a\nobj\n a " +
                                   std::to_string(i) + "\n b t" + std::to_string(k) + "\n");
        EXPECT_FALSE(db_.Exec(g));
        EXPECT_EQ(Dump(db_.Query("select 1 as one")), "columns(one) rows(-(1))");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Dump(db_.Query("select count(*) as c from " + table_)), "columns(c) rows(-(80))");
}

TEST_F(MariadbTest, EarlyEndOfAResultSetLeavesTheConnectionUsable) {
  // Query1ToMap stops after the first row; the pooled connection must be clean afterwards.
  for (int i = 0; i < 3; ++i) {
    auto m = db_.Query1ToMap("select seq from seq_1_to_1000");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("seq"), "1");
  }
  EXPECT_EQ(Dump(db_.Query("select 2 as b")), "columns(b) rows(-(2))");
}

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto err = db_.OpenWith(driver_, "DRIVER=" + internal::OdbcBraced(QD_SQLITE_ODBC_DRIVER) +
                                         ";Database=" + dir_.file("o.db"));
    ASSERT_FALSE(err) << err->text;
  }

  TempDir dir_;
  internal::OdbcDriver driver_{"odbc", true};  // bracketed names, as for SQL Server
  Db db_;
};

TEST_F(OdbcTest, ExecAndQueryThroughUnixOdbc) {
  ASSERT_FALSE(db_.Query("create table t (a integer, b text, c text)").isNull());
  std::string longText(10000, 'q');
  longText += "ü";
  Graph g = qarn::FromString("f insert\ntb t\nints a\nobj\n a 5\n b \"it's\"\n");
  g.Node("obj").Add("c").Add(longText);
  ASSERT_FALSE(db_.Exec(g));
  ASSERT_FALSE(db_.Exec(qarn::FromString("f insert\ntb t\nints a\nobj\n a 6\n")));
  ASSERT_FALSE(db_.Exec(qarn::FromString("f update\ntb t\nwhere \"a = 6\"\nobj\n b u\n")));
  EXPECT_EQ(Dump(db_.Query("select a, b, c is null as n from t order by a")),
            "columns(a b n) rows(-(5 it's 0) -(6 u 1))");
  auto m = db_.Query1ToMap("select c from t where a = 5");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("c"), longText);
  EXPECT_EQ(Dump(db_.Query2("select NULL as z")), "columns(z) rows(-(z(\"\")))");
  ASSERT_FALSE(db_.Exec(qarn::FromString("f delete\ntb t\nwhere \"a = 5\"\n")));
  EXPECT_EQ(db_.QueryToList("select a from t").rows.rows,
            (std::vector<std::vector<std::string>>{{"6"}}));

  LogCapture log;
  EXPECT_TRUE(db_.Query("select * from nosuch").isNull());
  EXPECT_TRUE(log.contains("Error reading rows: ["));
  EXPECT_TRUE(db_.Exec(qarn::FromString("f insert\ntb nosuch\nobj\n a 1\n")));
}

TEST(Mssql, RefusedConnectionGivesAClearError) {
  for (const char* name : {"mssql", "sqlserver"}) {
    SCOPED_TRACE(name);
    LogCapture log;
    Db db;
    auto err = db.Open(name, "sqlserver://sa:Top%3BS3cret@127.0.0.1:" +
                                 std::to_string(closedPort()) + "?database=app");
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("Unable to connect"), std::string::npos) << err->text;
    EXPECT_EQ(err->text.find("S3cret"), std::string::npos);
    EXPECT_FALSE(log.contains("S3cret"));
    EXPECT_TRUE(db.Query("select 1").isNull());
  }
}

}  // namespace
}  // namespace vantor::sqlobj
