/*
 * Tests how a store is opened and read: the WAL mode and indexes Open sets up, the files Open
 * refuses with logged causes, and checkpointing. It also tests the GetId, GetUid and GetCode
 * lookups, Query's binding, column attaching and refusal of statements that write, and revision
 * history by time. The Clean, CleanId and DebugOrphans maintenance calls are tested as well.
 * ReadTest adds a fixed clock so revisions can share a time. Some tests close db_ and work on the
 * file directly through sqlite3 or byte copies before reopening.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/divore2/views.h"

namespace divore2 {
namespace {

using qarn::Graph;
using testing::FieldNames;
using testing::FileBytes;
using testing::LogCapture;
using testing::Record;

class ReadTest : public testing::StoreTest {
 protected:
  // Saves at fixed times: each call to the clock gives the next of `times`.
  void UseTimes(std::vector<int64_t> times) {
    times_ = std::move(times);
    // When the list runs out, the last time repeats, since the index is capped at size() - 1; with
    // {1000, 1000, 2000, 3000} the first two saves share time 1000 and any fifth save also gets
    // 3000.
    db_->SetClock([this] { return times_[std::min(next_++, times_.size() - 1)]; });
  }
  std::vector<int64_t> times_;
  size_t next_ = 0;
};

TEST_F(ReadTest, OpenMakesWalAndTheIndexes) {
  // Open must switch the journal to WAL and create each named index exactly once.
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
  for (const char* index :
       {"current_in", "current_out", "current_in_step", "current_out_step", "current_x0", "current_y",
        "id_id", "current_id"}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Count(std::string("select count(*) from sqlite_master where type = 'index' and "
                                "name = '") +
                    index + "'"),
              1);
  }
  // The tables as the schema declares them.
  EXPECT_NE(Text("select sql from sqlite_master where name = 'log'").find("without rowid"),
            std::string::npos);
  EXPECT_NE(Text("select sql from sqlite_master where name = 'current'").find("\"in\" text key"),
            std::string::npos);
}

TEST_F(ReadTest, OpenDropsTheIndexItReplaced) {
  ASSERT_TRUE(db_->Close().ok());
  // While the store is closed, current_id is swapped for current_id_uid; reopening must drop the
  // replacement and recreate current_id.
  ASSERT_TRUE(Exec("drop index current_id; create index current_id_uid on current(id, uid);"));
  auto db = Open(file_);
  ASSERT_TRUE(db.ok()) << db.errorText();
  db_ = db.value;
  EXPECT_EQ(Count("select count(*) from sqlite_master where name = 'current_id_uid'"), 0);
  EXPECT_EQ(Count("select count(*) from sqlite_master where name = 'current_id'"), 1);
}

TEST_F(ReadTest, OpenRefusesWhatIsNoStore) {
  // Files that are no store: each fails with a log line naming the file, and none is made
  // or changed.
  std::string folder = dir_.path() + "/others";
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/text.db") << "user admin\npassword secret\n";
  std::ofstream(folder + "/zero.db");
  ASSERT_TRUE(ExecOn(folder + "/other.db", "create table t(x); insert into t values(1);"));
  ASSERT_TRUE(ExecOn(folder + "/partial.db",
                     "create table log (uid text primary key, data blob) without rowid;"
                     "create table id (oid integer primary key autoincrement, id text, uid text);"
                     "create table current (id text primary key, uid text);"));
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {.name = "no such file", .file = folder + "/missing.db", .error = "no such file"},
      {"no such folder", folder + "/missing-folder/x.db", "no such file"},
      {"a folder", folder, "not a regular file"},
      {"a text file", folder + "/text.db", "not a store file: file is not a database"},
      {"an empty file", folder + "/zero.db", "not a store file: no such table: log"},
      {"another database", folder + "/other.db", "not a store file: no such table: log"},
      {"columns missing", folder + "/partial.db", "not a store file: no such column: time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are read before Open, so the later check shows the file unchanged; no -wal file
    // may appear either.
    std::string before = FileBytes(c.file);
    LogCapture log;
    auto db = Open(c.file);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.errorText(), c.error);
    EXPECT_TRUE(log.contains("Open " + c.file + " failed: " + c.error)) << log.lines().size();
    EXPECT_EQ(FileBytes(c.file), before);
    EXPECT_FALSE(std::filesystem::exists(c.file + "-wal"));
  }
  // Opening a missing path must not create it.
  EXPECT_FALSE(std::filesystem::exists(folder + "/missing.db"));

  // A store that cannot switch to the write-ahead log (another program reads it in rollback
  // mode) is refused, not used without it.
  std::string old = folder + "/rollback.db";
  ASSERT_TRUE(ExecOn(old, "create table log (uid text primary key, data blob) without rowid;"
                          "create table id (oid integer primary key autoincrement, id text key, "
                          "uid text, time int key);"
                          "create table current (id text primary key, uid text, y text key, "
                          "tags text, x0 text, x1 text, \"in\" text key, out text key);"));
  // reader holds an open read transaction in rollback mode, which stops Open from switching to
  // WAL; once it rolls back and closes, Open succeeds and current has no rows.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(old.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "begin; select count(*) from log;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    LogCapture log;
    auto db = Open(old);
    EXPECT_FALSE(db.ok());
    EXPECT_TRUE(log.contains("Open " + old + " failed: database is locked"));
  }
  sqlite3_exec(reader, "rollback;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  auto db = Open(old);
  ASSERT_TRUE(db.ok()) << db.errorText();
  EXPECT_EQ(RecordView(*db.value).Query("select id from current", {}).Len(), 0);

  // After Close every call fails quietly.
  ASSERT_TRUE(db.value->Close().ok());
  EXPECT_FALSE(RecordView(*db.value).GetId("1"));
  auto e = db.value->Add(Record({{"x1", "x"}}));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.errorText(), "database is closed");
}

// A damaged store is refused when it is opened, with the cause, not found later by the page
// that reads the damaged part; so is one that cannot be written.
TEST_F(ReadTest, OpenRefusesADamagedOrReadOnlyStore) {
  // 300 items with 400 bytes of padding each make the store span more than 20 pages, so cutting or
  // overwriting pages hits real data.
  for (int i = 0; i < 300; ++i) AddItem("item " + std::to_string(i) + " " + std::string(400, 'x'));
  ASSERT_TRUE(db_->Close().ok());
  db_.reset();
  const int64_t page = Count("PRAGMA page_size");
  const int64_t pages = Count("PRAGMA page_count");
  const int64_t root = Count("select rootpage from sqlite_master where name = 'current'");
  ASSERT_GT(pages, 20);
  const std::string store = FileBytes(file_);
  // The file must hold exactly its pages after Close, so byte offsets map straight onto page
  // numbers.
  ASSERT_EQ(static_cast<int64_t>(store.size()), page * pages);
  std::string overwritten = store;
  // Pages count from 1, so the root page of current starts at (root - 1) × page; for example, root
  // 2 with 4096-byte pages starts at byte 4096, and that whole page is filled with one byte value.
  std::fill_n(overwritten.begin() + (root - 1) * page, page, '\x5a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // how the error begins
  } cases[] = {
      {.name = "cut in half", .bytes = store.substr(0, static_cast<size_t>(page * (pages / 2))),
       .error = "damaged: "},
      {"a page overwritten", overwritten, "damaged: "},
      {"zeroed", std::string(store.size(), '\0'), "not a store file: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.path() + "/broken.db";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    LogCapture log;
    auto db = Open(file);
    ASSERT_FALSE(db.ok());
    // rfind(c.error, 0) == 0 checks that the error text begins with c.error.
    EXPECT_EQ(db.errorText().rfind(c.error, 0), 0u) << db.errorText();
    EXPECT_TRUE(log.contains("Open " + file + " failed: " + db.errorText()));
  }

  // Root may write any file: only a file system mounted read-only stops it (the server's
  // test mounts one).
  if (::geteuid() != 0) {
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read);
    auto db = Open(file_);
    // Write permission is given back before the asserts, so a failure still leaves the file usable
    // for the reopen below.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.errorText(), "read-only: the file cannot be written (Permission denied)");
  }
  auto db = Open(file_);
  ASSERT_TRUE(db.ok()) << db.errorText();
  db_ = db.value;
}

// The file alone, copied without its write-ahead log, holds every save made before a
// checkpoint.
TEST_F(ReadTest, CheckpointLeavesEverySaveInTheFileAlone) {
  // Copies only the main file and counts the "saved" rows in it, opened read-only; -1 means the
  // copy could not be opened or queried.
  auto copyAlone = [this](const std::string& name) {
    std::string copy = dir_.path() + "/" + name;
    std::filesystem::copy_file(file_, copy);
    sqlite3* c = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(copy.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(c, "select count(*) from current where x1 like 'saved%'", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        n = sqlite3_column_int64(s, 0);
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return n;
  };
  for (int i = 0; i < 5; ++i) AddNode(Record({{"x1", "saved"}}));
  EXPECT_EQ(copyAlone("before.db"), 0);  // the saves are in the log

  Status done = db_->Checkpoint();
  ASSERT_TRUE(done.ok()) << done.errorText();
  // After Checkpoint the -wal file is truncated to zero bytes.
  EXPECT_EQ(std::filesystem::file_size(file_ + "-wal"), 0u);
  EXPECT_EQ(copyAlone("after.db"), 5);
  ASSERT_TRUE(db_->Close().ok());
  // Checkpoint on a closed store must fail.
  EXPECT_FALSE(db_->Checkpoint().ok());
}

TEST_F(ReadTest, GetIdGetUidGetCode) {
  Graph g = Record({{"x0", "pump"}, {"x1", "Pump"}});
  std::string id = AddNode(g);
  // GetId and GetCode both give the node id as this; AddNode has left the new uid in g, and the
  // record GetUid reads holds the id in its id field.
  Graph byId = recordView().GetId(id);
  EXPECT_EQ(byId.ThisString(), id);
  EXPECT_EQ(byId.Node("x1").String(), "Pump");
  Graph byCode = recordView().GetCode("pump");
  EXPECT_EQ(byCode.ThisString(), id);
  Graph byUid = recordView().GetUid(g.Node("uid").String());
  EXPECT_EQ(byUid.Node("id").String(), id);

  LogCapture log;
  struct Case {
    const char* name;
    Graph got;
  } missing[] = {
      {.name = "empty id", .got = recordView().GetId("")},
      {"unknown id", recordView().GetId("nope")},
      {"unknown uid", recordView().GetUid("nope")},
      {"empty code", recordView().GetCode("")},
      {"unknown code", recordView().GetCode("nope")},
      {"quote in id", recordView().GetId("' or '1'='1")},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.name);
    // Each missing case gives a null graph, the quoted id included; only the unknown id is checked
    // for its log line.
    EXPECT_TRUE(c.got.isNull());
  }
  EXPECT_TRUE(log.contains("GetId nope no rows in result set"));
}

// Texts of revisions read before never stand for a later one: each read, whichever way it
// takes to the text, gives the live revision.
TEST_F(ReadTest, GetIdGivesTheLiveRevisionAfterEachSave) {
  Graph first = Record({{"x1", "v1"}});
  std::string id = AddNode(first);
  const std::string firstUid = first.Node("uid").String();
  ASSERT_FALSE(firstUid.empty());
  for (const char* title : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(title);
    if (std::string(title) != "v1")
      ASSERT_TRUE(db_->Update(Record({{"id", id.c_str()}, {"x1", title}})).ok());
    // Forty reads after each save must all give the new title, whatever earlier reads left behind.
    for (int i = 0; i < 40; ++i) {
      Graph got = recordView().GetId(id);
      ASSERT_EQ(got.ThisString(), id);
      ASSERT_EQ(got.Node("x1").String(), title);
    }
  }
  // A revision's uid still reads that revision.
  Graph old = recordView().GetId(firstUid);
  EXPECT_EQ(old.ThisString(), firstUid);
  EXPECT_EQ(old.Node("x1").String(), "v1");
}

TEST_F(ReadTest, QueryAttachesColumnsAndBindsValues) {
  std::string parent = AddNode(Record({{"x1", "Parent"}}));
  std::string child = AddNode(Record({{"x1", "Child"}}));
  std::string link = AddNode(Record({{"y", "∋"}, {"in", parent.c_str()}, {"out", child.c_str()}}));

  // Link rows are turned into their out nodes: out as id picks the record, _linkId and _none ride
  // along as extra columns, and the null column arrives as a field that is present but empty.
  Graph list = recordView().Query(
      "select out as id, id as _linkId, 'other' as x1, null as _none from current "
      "where \"in\" = ?1 and y = ?2",
      {{parent, "∋"}});
  ASSERT_EQ(list.ThisString(), "_");
  ASSERT_EQ(list.Len(), 1);
  Graph r = list.GetAt(0);
  EXPECT_EQ(r.ThisString(), child);
  EXPECT_EQ(r.Node("_linkId").String(), link);
  EXPECT_EQ(r.Node("x1").String(), "Child");  // the record's own field wins
  EXPECT_TRUE(r.Node("_none"));
  EXPECT_EQ(r.Node("_none").String(), "");

  // A row whose id has no record gives an entry without fields.
  Graph ghosts = recordView().Query("select 'ghost' as id, 'x' as extra", {});
  ASSERT_EQ(ghosts.Len(), 1);
  EXPECT_TRUE(ghosts.GetAt(0).Out().empty());

  // Each bad query gives an empty list and logs its cause; the injected text binds as a plain
  // value, matches nothing and logs nothing, and an empty expected text matches any log.
  LogCapture log;
  struct Case {
    const char* name;
    const char* sql;
    std::vector<std::string> values;
    const char* logged;
  } empty[] = {
      {.name = "no id column", .sql = "select x1 from current", .values = {},
       .logged = "Query returns no id's: select x1 from current"},
      {"rejected text", "FIND items WHERE x", {}, "syntax error"},
      {"too few values", "select id from current where x0 = ?1", {}, "expected 1 arguments, got 0"},
      {"too many values", "select id from current", {"a"}, "expected 0 arguments, got 1"},
      {"a value is only a value", "select id from current where x0 = ?1", {"' or 1=1 --"}, ""},
  };
  for (const Case& c : empty) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordView().Query(c.sql, {c.values}).Len(), 0);
    EXPECT_TRUE(log.contains(c.logged));
  }
}

TEST_F(ReadTest, QueryRunsOnlyStatementsThatRead) {
  std::string id = AddNode(Record({{"x1", "old"}}));
  const std::string attached = dir_.path() + "/attached.db";
  // The revision count is taken before the attempts, so the check afterwards shows that no save
  // ran.
  const int64_t revisions = Count("select count(*) from id");
  LogCapture log;
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> values;
  } cases[] = {
      {.name = "update returning", .sql = "update current set x1 = ?1 where id = ?2 returning id",
       .values = {"new", id}},
      {"delete returning", "delete from current where id = ?1 returning id", {id}},
      {"insert returning", "insert into users(user) values(?1) returning user as id", {"eve"}},
      {"with delete", "with t as (select 1) delete from log returning uid as id", {}},
      {"replace", "replace into current(id, x1) values(?1, 'x')", {id}},
      {"begin", "begin immediate", {}},
      {"attach", "attach '" + attached + "' as x", {}},
      {"schema", "drop table current", {}},
      {"pragma", "pragma journal_mode = delete", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recordView().Query(c.sql, {c.values}).Len(), 0);
    // Each write is refused before it runs, and logged with its full text.
    EXPECT_TRUE(log.contains("Query runs only statements that read rows: " + c.sql));
  }
  // The checks afterwards: the title is still old, the row still exists, no user eve was made, the
  // revision count is unchanged, the journal is still WAL and no attached file was created.
  EXPECT_EQ(Text("select x1 from current where id = '" + id + "'"), "old");
  EXPECT_EQ(Count("select count(*) from current where id = '" + id + "'"), 1);
  EXPECT_EQ(Count("select count(*) from users where user = 'eve'"), 0);
  EXPECT_EQ(Count("select count(*) from id"), revisions);
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
  EXPECT_FALSE(std::filesystem::exists(attached));
  // The reads still work, on the same pooled connections.
  EXPECT_EQ(recordView().Query("select id from current where id = ?1", {{id}}).Len(), 1);
  EXPECT_EQ(recordView().Query("with t(id) as (select ?1) select id from t", {{id}}).Len(), 1);
}

TEST_F(ReadTest, RevisionsNewestFirstWithTiesByCounter) {
  // Times: v1 and v2 at 1000, v3 at 2000, the deletion at 3000.
  UseTimes({1000, 1000, 2000, 3000});
  Graph g = Record({{"x1", "v1"}});
  std::string id = AddNode(g);
  for (const char* title : {"v2", "v3"}) ASSERT_TRUE(db_->Update(Record({{"id", id.c_str()}, {"x1", title}})).ok());
  ASSERT_TRUE(db_->DeleteId(id).ok());

  Graph revs = recordView().Revisions(id);
  ASSERT_EQ(revs.Len(), 4);
  EXPECT_TRUE(revs.GetAt(0).Node("_DELETED"));
  EXPECT_EQ(revs.GetAt(1).Node("x1").String(), "v3");
  EXPECT_EQ(revs.GetAt(2).Node("x1").String(), "v2");  // same time as v1, saved later
  EXPECT_EQ(revs.GetAt(3).Node("x1").String(), "v1");

  struct Case {
    const char* t;
    const char* x1;  // null: no revision
  } cases[] = {{.t = "999", .x1 = nullptr}, {"1000", "v2"}, {"1500", "v2"}, {"2000", "v3"}, {"abc", nullptr}};
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    Graph r = recordView().GetIdAtTime(id, c.t);
    if (c.x1) {
      EXPECT_EQ(r.Node("x1").String(), c.x1);
    } else {
      EXPECT_TRUE(r.isNull());
    }
  }
  EXPECT_TRUE(recordView().GetIdAtTime(id, "3000").Node("_DELETED"));
}

TEST_F(ReadTest, CleanAndCleanIdRemoveHistory) {
  // a and b each end with three revisions; gone is saved once and then deleted.
  std::string a = AddNode(Record({{"x1", "a1"}}));
  std::string b = AddNode(Record({{"x1", "b1"}}));
  std::string gone = AddNode(Record({{"x1", "gone"}}));
  for (const std::string& id : {a, b}) {
    ASSERT_TRUE(db_->Update(Record({{"id", id.c_str()}, {"x1", "2"}})).ok());
    ASSERT_TRUE(db_->Update(Record({{"id", id.c_str()}, {"x1", "3"}})).ok());
  }
  ASSERT_TRUE(db_->DeleteId(gone).ok());

  // CleanId on a leaves a one revision and keeps all three of b's.
  ASSERT_TRUE(db_->CleanId(a, "admin").ok());
  EXPECT_EQ(recordView().Revisions(a).Len(), 1);
  EXPECT_EQ(recordView().Revisions(b).Len(), 3);
  EXPECT_EQ(recordView().GetId(a).Node("x1").String(), "3");
  ASSERT_TRUE(db_->CleanId(gone, "admin").ok());  // a deleted node loses every revision, its tombstone too
  EXPECT_EQ(recordView().Revisions(gone).Len(), 0);

  ASSERT_TRUE(db_->Update(Record({{"id", a.c_str()}, {"x1", "4"}})).ok());
  // After one more save on a, Clean leaves one id row and one log row per current node; the ids
  // "1" and "3", which this test never saved, keep one revision each too.
  ASSERT_TRUE(db_->Clean("admin").ok());
  EXPECT_EQ(Count("select count(*) from id"), Count("select count(*) from current"));
  EXPECT_EQ(Count("select count(*) from log"), Count("select count(*) from current"));
  for (const std::string& id : {a, b, std::string("1"), std::string("3")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(recordView().Revisions(id).Len(), 1);
  }
  EXPECT_EQ(recordView().GetId(a).Node("x1").String(), "4");
}

TEST_F(ReadTest, DebugOrphansDropsLinksToMissingNodesOnly) {
  std::string a = AddNode(Record({{"x1", "a"}}));
  std::string signedUid = recordView().GetId(a).Node("uid").String();
  std::string ok = AddNode(Record({{"y", "∋"}, {"in", "1"}, {"out", a.c_str()}}));
  // The out of this link names an id that no node has, so the link must go.
  std::string dangling =
      AddNode(Record({{"y", "∋"}, {"in", "1"}, {"out", "0123456789abcdef0123456789abcdef"}}));
  std::string orphan = AddNode(Record({{"x1", "orphan"}, {"in", "fedcba9876543210fedcba9876543210"}}));
  // The in names a's uid, which is in the log, so the signature stays.
  std::string signature = AddNode(Record({{"y", "✓"}, {"in", signedUid.c_str()}}));

  db_->DebugOrphans();
  struct Case {
    const std::string& id;
    int64_t live;
  } cases[] = {{.id = a, .live = 1}, {ok, 1}, {dangling, 0}, {orphan, 0}, {signature, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Count("select count(*) from current where id = '" + c.id + "'"), c.live);
  }
}

}  // namespace
}  // namespace divore2
