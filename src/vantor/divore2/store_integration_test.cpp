// One writer and eight readers on one store for a few seconds: no read fails, no save is
// lost, and every reader sees whole revisions.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "vantor/divore2/db.h"
#include "vantor/divore2/password.h"
#include "vantor/divore2/testing.h"
#include "testing/wait.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::Record;

class ConcurrencyTest : public testing::StoreTest {};

TEST_F(ConcurrencyTest, OneWriterEightReaders) {
  qarn::logging::SetEnabled(false);
  std::mutex mu;
  std::vector<std::string> ids;           // saved nodes, guarded by mu
  std::vector<int> lastWritten;           // the last title number of each node
  std::atomic<bool> stop{false};
  std::atomic<int> saveFailures{0}, readFailures{0}, reads{0}, saves{0};

  std::thread writer([&] {
    std::mt19937 rng(1);
    for (int n = 0; !stop.load(); ++n) {
      std::string title = std::to_string(n);
      std::lock_guard<std::mutex> g(mu);
      if (ids.empty() || n % 3 != 0) {
        Graph r = Record({{"x1", title.c_str()}, {"y", "m"}, {"in", "1"}});
        if (!db_->Add(r).ok()) {
          ++saveFailures;
          continue;
        }
        ids.push_back(r.Node("id").String());
        lastWritten.push_back(n);
        ++saves;
      } else {
        size_t i = rng() % ids.size();
        if (!db_->Update(Record({{"id", ids[i].c_str()}, {"x1", title.c_str()}})).ok()) {
          ++saveFailures;
          continue;
        }
        lastWritten[i] = n;
        ++saves;
      }
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      while (!stop.load()) {
        std::string id;
        {
          std::lock_guard<std::mutex> g(mu);
          if (!ids.empty()) id = ids[rng() % ids.size()];
        }
        if (id.empty()) continue;
        Graph r = recordView().GetId(id);
        // A whole revision: its own fields and those every save adds.
        if (!r || r.Node("x1").String().empty() || r.Node("uid").String().size() != 32)
          ++readFailures;
        if (t % 2 == 0) {
          Graph list = recordView().Query("select id from current where \"in\" = ?1 limit 50", {{"1"}});
          for (const Graph& e : list.Out())
            if (e.Out().empty()) ++readFailures;
        } else if (recordView().Revisions(id).Len() < 1) {
          ++readFailures;
        }
        ++reads;
      }
    });
  }
  // Enough work for the writer and the readers to overlap many times; under the thread
  // sanitizer this takes many seconds.
  EXPECT_TRUE(testing_wait::Until([&] { return saves >= 100 && reads >= 200; }));
  stop = true;
  writer.join();
  for (auto& r : readers) r.join();
  qarn::logging::SetEnabled(true);

  EXPECT_EQ(saveFailures.load(), 0);
  EXPECT_EQ(readFailures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  ASSERT_GT(ids.size(), 10u);
  EXPECT_EQ(Count("select count(*) from current"), static_cast<int64_t>(ids.size()) + 2);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(recordView().GetId(ids[i]).Node("x1").String(), std::to_string(lastWritten[i]));
  }

  // Every save is still there after the file is opened again.
  EXPECT_TRUE(db_->Close().ok());
  auto again = Open(file_);
  ASSERT_TRUE(again.ok());
  db_ = again.value;
  EXPECT_EQ(recordView().Query("select id from current where \"in\" = ?1", {{"1"}}).Len(),
            static_cast<int64_t>(ids.size()));
}

TEST_F(ConcurrencyTest, TheLogStaysBoundedUnderReadersThatNeverStop) {
  qarn::logging::SetEnabled(false);
  const std::string wal = file_ + "-wal";
  const std::string text(2000, 'x');  // a record of a few pages with its rows and indexes
  std::vector<std::string> ids;
  auto saves = [&](int n) {
    uintmax_t largest = 0;
    for (int i = 0; i < n; ++i) {
      Graph r = Record({{"x1", "node"}, {"doc", text.c_str()}, {"in", "1"}});
      if (!db_->Add(r).ok()) {
        ADD_FAILURE() << "save " << i << " failed";
        break;
      }
      ids.push_back(r.Node("id").String());
      std::error_code ec;
      largest = std::max(largest, std::filesystem::file_size(wal, ec));
    }
    return largest;
  };
  auto start = std::chrono::steady_clock::now();
  saves(500);
  const double alone = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Eight readers flat out: at every moment some read holds a snapshot. They read their own
  // copy of the first ids, as the saves below go on growing the list.
  const std::vector<std::string> first = ids;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop.load()) {
        if (!recordView().GetId(first[rng() % first.size()])) ++failures;
        if (recordView().Query("select id from current where \"in\" = ?1 limit 20", {{"1"}}).Len() != 20)
          ++failures;
        ++reads;
      }
    });
  }
  start = std::chrono::steady_clock::now();
  const uintmax_t largest = saves(1500);
  const double busy = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  for (auto& r : readers) r.join();
  qarn::logging::SetEnabled(true);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // 1500 saves write about 75 MB of log pages; restarted at 16 MB, the log stays near it.
  EXPECT_LT(largest, uintmax_t{32} << 20) << largest;
  // The rates, for the record (no speed goal in a test).
  RecordProperty("saves_per_second_alone", static_cast<int>(500 / alone));
  RecordProperty("saves_per_second_with_readers", static_cast<int>(1500 / busy));
  EXPECT_EQ(Count("select count(*) from current"), static_cast<int64_t>(ids.size()) + 2);
}

// A file laid out as the first version of the store made it: its schema and pragmas, made
// with the sqlite3 tool, records in the forms of the old writer (TAB and one-line forms,
// quoted titles), no indexes, a plain-text password.
TEST(OldFile, ReadsSavesAndLogsIn) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/old.db";
  const std::string script = dir.path() + "/old.sql";
  std::ofstream(script) << R"(PRAGMA synchronous = OFF;
PRAGMA journal_mode = MEMORY;
create table log (uid text primary key, data blob) without rowid;
create table id (oid integer primary key autoincrement, id text key, uid text, time int key);
create table current (id text primary key, uid text, y text key, tags text, x0 text, x1 text, "in" text key, out text key);
create table users (user text primary key, passwd text, name text, email text, acl text);
insert into id(oid) values(100000);
delete from id;
insert into users values('admin', 'old secret', 'admin', '', 'admin');
insert into users values('bob', null, 'Bob', 'bob@example.org', '');
insert into id(id, uid, time) values('1', 'u1', 1500000000000);
insert into log values('u1', 'id' || char(10) || char(9) || '1' || char(10) || 'x0' || char(10) || char(9) || 'home' || char(10) || 'x1' || char(10) || char(9) || 'Home' || char(10) || 'y' || char(10) || char(9) || 'i' || char(10) || 'u' || char(10) || char(9) || 'sys' || char(10) || 'uid' || char(10) || char(9) || 'u1' || char(10) || 'time' || char(10) || char(9) || '1500000000000' || char(10));
insert into current values('1', 'u1', 'i', '', 'home', 'Home', '', '');
insert into id(id, uid, time) values('3', 'u3', 1500000000001);
insert into log values('u3', 'id 3' || char(10) || 'x0 trash' || char(10) || 'x1 Trash' || char(10) || 'y trash' || char(10) || 'u sys' || char(10) || 'uid u3' || char(10) || 'time 1500000000001' || char(10));
insert into current values('3', 'u3', 'trash', '', 'trash', 'Trash', '', '');
insert into id(id, uid, time) values('p1', 'u4', 1500000000002);
insert into log values('u4', 'id p1' || char(10) || 'x1 "Pump"' || char(10) || 'y m' || char(10) || 'u admin' || char(10) || 'uid u4' || char(10) || 'time 1500000000002' || char(10) || 'x0 100003' || char(10));
insert into id(id, uid, time) values('p1', 'u5', 1500000000003);
insert into log values('u5', 'id p1' || char(10) || 'x1 "Pump unit"' || char(10) || 'y m' || char(10) || 'tags' || char(10) || '  spare' || char(10) || '  class' || char(10) || 'u admin' || char(10) || 'uid u5' || char(10) || 'time 1500000000003' || char(10) || 'x0 100003' || char(10));
insert into current values('p1', 'u5', 'm', 'spare class', '100003', 'Pump unit', '', '');
insert into id(id, uid, time) values('l1', 'u6', 1500000000004);
insert into log values('u6', 'y ∋' || char(10) || 'in 1' || char(10) || 'out p1' || char(10) || 'u admin' || char(10) || 'y2 m' || char(10) || 'id l1' || char(10) || 'uid u6' || char(10) || 'time 1500000000004' || char(10) || 'x0 100005' || char(10));
insert into current values('l1', 'u6', '∋', '', '100005', '', '1', 'p1');
)";
  ASSERT_EQ(std::system(("sqlite3 '" + file + "' < '" + script + "'").c_str()), 0);

  auto opened = Open(file);
  ASSERT_TRUE(opened.ok()) << opened.errorText();
  std::shared_ptr<Db> db = opened.value;
  // Reads.
  EXPECT_EQ(RecordView(*db).GetId("1").Node("x1").String(), "Home");
  EXPECT_EQ(RecordView(*db).GetCode("trash").ThisString(), "3");
  Graph pump = RecordView(*db).GetId("p1");
  EXPECT_EQ(pump.Node("x1").String(), "Pump unit");
  EXPECT_EQ(pump.Node("tags").Strings(), (std::vector<std::string>{"spare", "class"}));
  EXPECT_EQ(RecordView(*db).Revisions("p1").Len(), 2);
  EXPECT_EQ(RecordView(*db).GetIdAtTime("p1", "1500000000002").Node("x1").String(), "Pump");
  EXPECT_EQ(testing::Titles(NavigationView(*db).RelatedDown("1", "∋", "", "x1")), "Pump unit");
  EXPECT_EQ(testing::Titles(RecordView(*db).GetByTag("spare")), "Pump unit");
  // Saves: the counter goes on, the record keeps its fields.
  ASSERT_TRUE(db->Update(testing::Record({{"id", "p1"}, {"x1", "Pump 2"}, {"u", "admin"}})).ok());
  Graph saved = RecordView(*db).GetId("p1");
  EXPECT_EQ(saved.Node("x0").String(), "100003");
  EXPECT_EQ(saved.Node("tags").Strings(), (std::vector<std::string>{"spare", "class"}));
  Graph added = testing::Record({{"x1", "Seal"}, {"in", "p1"}, {"_rel_y", "∋"}});
  ASSERT_TRUE(db->Add(added).ok());
  EXPECT_EQ(added.Node("x0").String(), "100007");
  EXPECT_EQ(testing::Titles(NavigationView(*db).RecurseDown("1", "∋", 0)), "Pump 2 Seal");
  // Logins read the users as they are: the plain-text password, the account without one.
  Graph admin = db->GetUser("admin");
  EXPECT_TRUE(PasswordMatches(admin.Node("passwd").String(), "old secret"));
  EXPECT_FALSE(PasswordMatches(admin.Node("passwd").String(), "old"));
  EXPECT_TRUE(db->IsAdmin("admin"));
  ASSERT_TRUE(db->AddUser(testing::Record({{"user", "bob"}, {"password", "new"}}), "admin").ok());
  EXPECT_TRUE(PasswordMatches(db->GetUser("bob").Node("passwd").String(), "new"));
  ASSERT_TRUE(db->Close().ok());

  // The file is a store of today's form now: the log mode and the indexes.
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, "select count(*) from sqlite_master where type = 'index' and name "
                                  "in ('current_in', 'current_out', 'current_in_step', 'current_out_step', "
                                  "'current_x0', 'current_y', 'id_id', 'current_id')",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 8);
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(c, "pragma journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(c);
}

}  // namespace
}  // namespace divore2
