/*
 * Tests of backup naming, of BackupDatabase and of Cron. Copies are checked by opening them with
 * plain SQLite calls through Db, apart from the code under test. The fault tests first run one
 * backup with the fault VFS armed but no fault point, only to count its writes and syncs of each
 * kind. They then back up again once for each counted call, with that call failing, cut short or
 * ending the process. The fixture gives each test process its own folder and collects log lines,
 * which Cron writes from its own thread.
 */
#include "vantor/tessim/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "testing/wait.h"
#include "vantor/divore2/db.h"
#include "vantor/sqlite/fault_vfs.h"

namespace vantor::tessim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantor::sqlite::testing::Fault;
using vantor::sqlite::testing::FaultPoint;
using vantor::sqlite::testing::FaultVfs;
using vantor::sqlite::testing::FileKind;
using vantor::sqlite::testing::FileOp;

// Fills the fields directly, without mktime, so BackupName sees exactly these values: 2025, 1, 31
// gives tm_year 125 and tm_mon 0, which BackupName turns back into "20250131".
std::tm localTm(int year, int mon, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// Only the part after the last slash is searched for an extension, so the dot in "d.x" is ignored.
// In "x.b\\qd" the dot comes before the backslash, so there is no extension. "qd.tar.db" splits at
// the last dot. A path with no slash gets the folder ".".
TEST(BackupName, Forms) {
  struct Case {
    const char* path;
    std::tm at;
    const char* want;
  } cases[] = {
      {.path = "/home/data/qd.db", .at = localTm(2025, 1, 31, 14, 5, 9),
       .want = "/home/data/qd-20250131T140509.db"},
      {"/home/data/qd", localTm(2025, 1, 31, 14, 5, 9), "/home/data/qd-20250131T140509"},
      {"/home/d.x/qd", localTm(2024, 3, 4, 0, 0, 7), "/home/d.x/qd-20240304T000007"},
      {"/a/qd.tar.db", localTm(2024, 12, 1, 23, 59, 59), "/a/qd.tar-20241201T235959.db"},
      {"/a/x.b\\qd", localTm(2024, 12, 1, 23, 59, 59), "/a/x.b\\qd-20241201T235959"},
      {"qd.db", localTm(2025, 1, 31, 14, 5, 9), "./qd-20250131T140509.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BackupName(c.path, c.at), c.want);
  }
}

// A raw connection whose 5000 ms busy timeout lets test reads wait out the writer's locks.
// Failures are EXPECTs, so the test goes on after one.
struct Db {
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  // Returns the first column of the first row, or "error: " and the message when the statement
  // fails to prepare or yields no row. count parses that text with std::stoll, which throws on an
  // error text or on the empty text of a NULL.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t count(const std::string& sql) { return std::stoll(text(sql)); }
  sqlite3* db = nullptr;
};

class BackupTest : public ::testing::Test {
 protected:
  // The folder carries the process id so that test processes running at once use separate folders;
  // removing it first clears what an earlier run left. Log lines are appended under mu_ because
  // Cron logs from its own thread.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("backup_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    qarn::logging::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
  }
  // The sink captures this, so it is cleared before the fixture goes away.
  void TearDown() override {
    qarn::logging::SetSink({});
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Sorted, so lists of files compare equal whatever order the directory yields.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Each insert runs as its own transaction, in WAL mode.
  void makeDb(const std::string& name, int rows) {
    Db db(path(name));
    db.exec("pragma journal_mode = wal; create table t(id integer primary key, v text)");
    for (int i = 0; i < rows; ++i) db.exec("insert into t(v) values ('row')");
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// Each transaction adds one row to a and one to b; a consistent copy holds the same ids in both.
TEST_F(BackupTest, CopyIsConsistentWhileSavesRun) {
  std::string src = path("qd.db");
  {
    Db db(src);
    db.exec("pragma journal_mode = wal; pragma synchronous = normal;"
            "create table a(id integer primary key, pad blob);"
            "create table b(id integer primary key, pad blob)");
  }
  std::atomic<int64_t> committed{0};
  std::atomic<bool> stop{false};
  // Each transaction gives a and b the same id. committed is stored only after the commit, so one
  // more commit may already be in the database than committed shows.
  std::thread writer([&] {
    Db db(src);
    for (int64_t i = 1; !stop; ++i) {
      db.exec("begin; insert into a values (" + std::to_string(i) +
              ", randomblob(3000)); insert into b values (" + std::to_string(i) +
              ", randomblob(3000)); commit");
      committed = i;
    }
  });
  // Waits for 200 commits so the source has pages to copy while writes go on.
  EXPECT_TRUE(testing_wait::Until([&] { return committed >= 200; }));

  for (int n = 0; n < 5; ++n) {
    SCOPED_TRACE(n);
    int64_t before = committed;
    std::string copy = path("copy" + std::to_string(n) + ".db");
    ASSERT_EQ(BackupDatabase(src, copy), std::nullopt);
    int64_t after = committed;
    Db db(copy);
    EXPECT_EQ(db.text("pragma integrity_check"), "ok");
    int64_t rows = db.count("select count(*) from a");
    EXPECT_GE(rows, before);
    // rows at least before means every commit seen before the backup is in the copy. The +1 allows
    // for the commit not yet counted when after was read.
    EXPECT_LE(rows, after + 1);
    EXPECT_EQ(db.count("select count(*) from b"), rows);
    // A maximum id equal to the count means the ids run 1..rows with no gap.
    EXPECT_EQ(db.count("select max(id) from a"), rows);
    EXPECT_EQ(db.count("select count(*) from a join b using (id)"), rows);
  }
  stop = true;
  writer.join();
}

TEST_F(BackupTest, FailedCopyLeavesNothing) {
  // The cases are a missing source (opened without create), a file that is no database, and a
  // destination folder that does not exist, so mkstemp fails. Each must leave only the two source
  // files, with no temporary or journal beside them.
  std::ofstream(path("text.db")) << "this is not a database, only some text of no use";
  makeDb("qd.db", 1);
  struct Case {
    const char* source;
    const char* destination;
  } cases[] = {
      {.source = "missing.db", .destination = "copy.db"},
      {"text.db", "copy.db"},
      {"qd.db", "nodir/copy.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto err = BackupDatabase(path(c.source), path(c.destination));
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(err->text.empty());
    EXPECT_EQ(files(), (std::vector<std::string>{"qd.db", "text.db"}));
  }
}

// The copy holds the password hashes of the store: only its owner may read it, whatever the
// umask.
TEST_F(BackupTest, CopyIsPrivate) {
  makeDb("qd.db", 1);
  // With umask 0 only the mode set by mkstemp limits access. The umask is restored before any
  // assertion, so a failure cannot leave it changed.
  mode_t old = ::umask(0);
  auto err = BackupDatabase(path("qd.db"), path("copy.db"));
  ::umask(old);
  ASSERT_EQ(err, std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(path("copy.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The kinds of file a backup writes (the copy and its rollback journal) and the calls on them.
struct CopyCall {
  FileKind kind;
  FileOp op;
};
// The (kind, op) pairs the copy's faults are aimed at; how many calls each makes comes from the
// counting run.
constexpr CopyCall kCopyCalls[] = {
    {.kind = FileKind::kDatabase, .op = FileOp::kWrite},
    {FileKind::kDatabase, FileOp::kSync},
    {FileKind::kJournal, FileOp::kWrite},
    {FileKind::kJournal, FileOp::kSync},
};

// A backup cut off at any write or sync of the copy, as by a crash of the process, leaves no
// file with the backup's name (it would open as an empty or partial store).
TEST_F(BackupTest, CopyCutOffLeavesNoBackupName) {
  // 300 rows make the copy take several writes.
  makeDb("qd.db", 300);
  FaultVfs& vfs = FaultVfs::Install();
  vfs.Arm(path("copy.db"));
  ASSERT_EQ(BackupDatabase(path("qd.db"), path("copy.db")), std::nullopt);
  vfs.Disarm();
  fs::remove(path("copy.db"));
  for (const CopyCall& call : kCopyCalls) {
    int calls = vfs.Count(call.kind, call.op);
    for (int nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(KindName(call.kind)) + " " + OpName(call.op) + " " + std::to_string(nth));
      // Flushes stdio before fork so buffered output is not written twice, once by each process.
      std::fflush(nullptr);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // _exit(0) is reached only if BackupDatabase returns, and the parent expects
        // kFaultExitStatus instead.
        vfs.Arm(path("copy.db"), FaultPoint{call.kind, call.op, nth, Fault::kExit});
        BackupDatabase(path("qd.db"), path("copy.db"));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), vantor::sqlite::testing::kFaultExitStatus);
      EXPECT_FALSE(fs::exists(path("copy.db")));
      // A process that ended mid-copy cannot remove its temporary, so the parent does, and each
      // round starts from the same folder.
      for (const std::string& f : files()) {
        if (f != "qd.db" && f.find(".tmp-") != std::string::npos) fs::remove(path(f));
      }
      Db db(path("qd.db"));
      EXPECT_EQ(db.count("select count(*) from t"), 300);
    }
  }
}

// Every failing write or sync of the copy, and every write cut short, fails the backup and
// leaves only the source, whole.
TEST_F(BackupTest, FailingWritesAndSyncsFailTheCopy) {
  makeDb("qd.db", 300);
  FaultVfs& vfs = FaultVfs::Install();
  vfs.Arm(path("copy.db"));
  ASSERT_EQ(BackupDatabase(path("qd.db"), path("copy.db")), std::nullopt);
  vfs.Disarm();
  fs::remove(path("copy.db"));
  int points = 0;
  for (const CopyCall& call : kCopyCalls) {
    int calls = vfs.Count(call.kind, call.op);
    for (int nth = 1; nth <= calls; ++nth) {
      for (Fault fault : {Fault::kFail, Fault::kShort}) {
        // A sync has no length to cut short, so only kFail applies to it. Each fault is tried with
        // sticky off and on.
        if (fault == Fault::kShort && call.op == FileOp::kSync) continue;
        for (bool sticky : {false, true}) {
          SCOPED_TRACE(std::string(KindName(call.kind)) + " " + OpName(call.op) + " " +
                       std::to_string(nth) + " " + FaultName(fault) + (sticky ? " sticky" : ""));
          ++points;
          vfs.Arm(path("copy.db"), FaultPoint{call.kind, call.op, nth, fault, sticky});
          auto err = BackupDatabase(path("qd.db"), path("copy.db"));
          bool fired = vfs.Fired();
          vfs.Disarm();
          EXPECT_TRUE(fired);
          EXPECT_TRUE(err.has_value());
          EXPECT_EQ(files(), (std::vector<std::string>{"qd.db"}));
          Db db(path("qd.db"));
          EXPECT_EQ(db.text("pragma integrity_check"), "ok");
          EXPECT_EQ(db.count("select count(*) from t"), 300);
        }
      }
    }
  }
  // Guards against counts of zero, which would leave the loops empty and the test passing with
  // nothing tried.
  EXPECT_GT(points, 8);
}

// The store's backup while its server runs, its latest saves still in the log: a fault at
// any write or sync of the backup (of the store's files or the copy's), failing, cut short or
// lasting, fails the backup and leaves no file with the backup's name; the store keeps every
// acknowledged save, passes the integrity check and saves again. A backup that meets no fault
// holds every acknowledged save.
TEST_F(BackupTest, EveryFaultPointOfAStoreBackupLosesNoSave) {
  // The store is created in a folder of its own and its empty.db moved out, so the test folder
  // holds only the qd.db files.
  divore2::CreateDb(path("made"), "");
  fs::rename(path("made/empty.db"), path("qd.db"));
  fs::remove_all(path("made"));
  auto opened = divore2::Open(path("qd.db"));
  ASSERT_TRUE(opened.ok()) << opened.errorText();
  divore2::Db& store = *opened.value;
  int acknowledged = 0;
  // acknowledged grows only after Add succeeds, so it counts the saves the store reported done.
  auto save = [&] {
    qarn::Graph item = qarn::FromString("y m\nin 1");
    item.Set("x1", "part " + std::to_string(acknowledged));
    item.Set("doc", std::string(1500, 'd'));
    if (!store.Add(item).ok()) return false;
    ++acknowledged;
    return true;
  };
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(save());
  const std::string parts = "select count(*) from current where y = 'm' and x1 like 'part %'";
  FaultVfs& vfs = FaultVfs::Install();
  vfs.SkipSyncs(true);
  // Armed on the folder prefix, so the store's own files count and take faults too, not only the
  // copy's.
  vfs.Arm(dir_.string() + "/");
  ASSERT_EQ(BackupDatabase(path("qd.db"), path("copy.db")), std::nullopt);
  vfs.Disarm();
  EXPECT_EQ(Db(path("copy.db")).count(parts), acknowledged);
  fs::remove(path("copy.db"));
  // Counts for the database, WAL and journal, each for writes and for syncs, from the one clean
  // run.
  const FileKind kinds[] = {FileKind::kDatabase, FileKind::kWal, FileKind::kJournal};
  std::vector<std::pair<CopyCall, int>> counted;
  for (FileKind kind : kinds) {
    for (FileOp op : {FileOp::kWrite, FileOp::kSync}) counted.push_back({CopyCall{kind, op}, vfs.Count(kind, op)});
  }
  int points = 0;
  for (const auto& [call, calls] : counted) {
    for (int nth = 1; nth <= calls; ++nth) {
      for (Fault fault : {Fault::kFail, Fault::kShort}) {
        if (fault == Fault::kShort && call.op == FileOp::kSync) continue;
        for (bool sticky : {false, true}) {
          SCOPED_TRACE(std::string(KindName(call.kind)) + " " + OpName(call.op) + " " +
                       std::to_string(nth) + " " + FaultName(fault) + (sticky ? " sticky" : ""));
          vfs.Arm(dir_.string() + "/", FaultPoint{call.kind, call.op, nth, fault, sticky});
          auto err = BackupDatabase(path("qd.db"), path("copy.db"));
          bool fired = vfs.Fired();
          vfs.Disarm();
          // The counts come from the first run and the store grows by one save per round, so a
          // fault point may not be reached. A run it misses must give a full copy.
          if (fired) {
            ++points;
            EXPECT_TRUE(err.has_value()) << "the caller was told nothing";
            EXPECT_FALSE(fs::exists(path("copy.db")));
          } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_EQ(Db(path("copy.db")).count(parts), acknowledged);
            fs::remove(path("copy.db"));
          }
          // Anything left must begin with "qd.db", the store and its own side files, so no copy or
          // temporary remains.
          for (const std::string& f : files()) EXPECT_TRUE(f.starts_with("qd.db")) << f;
          Db db(path("qd.db"));
          EXPECT_EQ(db.text("pragma integrity_check"), "ok");
          EXPECT_EQ(db.count(parts), acknowledged);
          // Saving after every case shows the store still takes writes; acknowledged rises, and
          // later copies are checked against the new count.
          EXPECT_TRUE(save());
        }
      }
    }
  }
  vfs.SkipSyncs(false);
  EXPECT_GT(points, 8);
  EXPECT_TRUE(store.Close().ok());
}

TEST_F(BackupTest, CronCopiesAtStartAndEveryPeriod) {
  makeDb("qd.db", 3);
  // A clock that moves one hour on every reading.
  auto start = std::chrono::system_clock::now();
  std::atomic<int> calls{0};
  CronOptions options;
  options.period = 10ms;
  // calls++ yields 0, 1, 2..., so the first three copies are named after start, start plus one
  // hour and start plus two hours, the names in want.
  options.now = [&] { return start + std::chrono::hours(calls++); };
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    std::time_t t = std::chrono::system_clock::to_time_t(start + std::chrono::hours(i));
    std::tm local{};
    localtime_r(&t, &local);
    want.push_back(BackupName(path("qd.db"), local));
  }
  {
    // Leaving the scope runs the destructor, which stops and joins the thread.
    Cron cron(path("qd.db"), true, options);
    EXPECT_TRUE(testing_wait::Until([&] { return fs::exists(want[2]); }));
  }
  int made = calls;
  // Three periods without a new clock reading show that no copy started after Stop.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls, made) << "the task goes on after Stop";

  std::vector<std::string> lines = log();
  ASSERT_GE(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i]);
    Db db(want[i]);
    EXPECT_EQ(db.count("select count(*) from t"), 3);
    // The success line's format ends in "\n", so the check includes it; the lines come in the
    // order the copies were made.
    EXPECT_NE(lines[i].find("Cron job: db backed up: " + want[i] + "\n"), std::string::npos)
        << lines[i];
  }
}

TEST_F(BackupTest, CronStopsWhileSleeping) {
  makeDb("qd.db", 1);
  auto began = std::chrono::steady_clock::now();
  {
    // With the default 13-hour period, Stop must wake the wait rather than let it run out.
    Cron cron(path("qd.db"), true);  // 13 hours between copies
    EXPECT_TRUE(testing_wait::Until([&] { return !log().empty(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, testing_wait::kPatience) << "not the 13 hours of its sleep";
  ASSERT_EQ(log().size(), 1u);
  EXPECT_NE(log()[0].find("Cron job: db backed up: " + path("qd-")), std::string::npos);
}

TEST_F(BackupTest, CronOffOrFailing) {
  makeDb("qd.db", 1);
  { Cron off(path("qd.db"), false); }
  EXPECT_TRUE(log().empty());
  EXPECT_EQ(files(), (std::vector<std::string>{"qd.db"}));

  {
    // A missing source logs a failure with the name built from missing.db, and no temporary stays
    // behind.
    Cron failing(path("missing.db"), true);
    EXPECT_TRUE(testing_wait::Until([&] { return !log().empty(); }));
  }
  ASSERT_EQ(log().size(), 1u);
  EXPECT_NE(log()[0].find("Cron job: db backup failed: " + path("missing-")), std::string::npos)
      << log()[0];
  EXPECT_EQ(files(), (std::vector<std::string>{"qd.db"}));
}

}  // namespace
}  // namespace vantor::tessim
