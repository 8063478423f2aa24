// Faults of the file layer below SQLite (writes and syncs that fail, writes cut short) at
// every write and sync of opening the store, of a save and of a checkpoint: the caller gets
// an error, no acknowledged save is lost, and the file passes SQLite's integrity check
// afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vantor/divore2/db.h"
#include "vantor/divore2/testing.h"
#include "vantor/sqlite/fault_vfs.h"

namespace divore2 {
namespace {

namespace fs = std::filesystem;
using qarn::Graph;
using testing::Record;
using vantor::sqlite::testing::Fault;
using vantor::sqlite::testing::FaultPoint;
using vantor::sqlite::testing::FaultVfs;
using vantor::sqlite::testing::FileKind;
using vantor::sqlite::testing::FileOp;

constexpr int kAcknowledged = 20;  // acknowledged saves in the store before each step

// The result of SQLite's integrity check and the titles of the live items, read through a
// connection of the test's own.
struct FileContents {
  std::string integrity;
  std::vector<std::string> titles;
};

FileContents readContents(const std::string& file) {
  FileContents c;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!c.integrity.empty()) c.integrity += "; ";
        c.integrity += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    }
    sqlite3_finalize(st);
    if (sqlite3_prepare_v2(db, "select x1 from current where y = 'm' order by x1", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        c.titles.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return c;
}

// SQL run on a connection of the test's own.
void execRaw(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  char* err = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string itemTitle(int i) {
  char t[16];
  std::snprintf(t, sizeof t, "item %03d", i);
  return t;
}

std::vector<std::string> itemTitles(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(itemTitle(i));
  return out;
}

Status addTitled(Db& db, int i) {
  // Long enough to spread over pages of the log.
  return db.Add(Record({{"x1", itemTitle(i).c_str()}, {"y", "m"}, {"doc", std::string(600, 'd').c_str()}}));
}

// The calls a step makes on the files of the store, by kind of file.
struct FileCall {
  FileKind kind;
  FileOp op;
};
constexpr FileCall kFileCalls[] = {
    {.kind = FileKind::kDatabase, .op = FileOp::kWrite}, {FileKind::kDatabase, FileOp::kSync},
    {FileKind::kWal, FileOp::kWrite},      {FileKind::kWal, FileOp::kSync},
    {FileKind::kJournal, FileOp::kWrite},  {FileKind::kJournal, FileOp::kSync},
};

std::string faultPointName(const char* step, const FileCall& call, int nth, Fault fault, bool sticky) {
  return std::string(step) + ": " + KindName(call.kind) + " " + OpName(call.op) + " " +
         std::to_string(nth) + " " + FaultName(fault) + (sticky ? ", and every later one" : "");
}

// One step of the store under faults, on a fresh copy of its file.
struct FaultStep {
  const char* name;
  // Makes the file the step starts from, from a store with kAcknowledged items.
  std::function<void(const std::string& file)> prepare;
  // Runs the step on the open store; the open step opens it itself.
  std::function<Status(const std::string& file, std::shared_ptr<Db>& db)> run;
  // The step saves the item kAcknowledged when it succeeds.
  bool saves = true;
  // Saves acknowledged on the open store before the step (their frames wait in the log):
  // the items from kAcknowledged on.
  int savedFirst = 0;
  bool opens() const { return std::string(name) == "open"; }
};

constexpr int kLogged = 3;  // saves in the log when a checkpoint starts

// The steps: opening an older file, a save, a save of a node with its link, a checkpoint of
// saves in the log (as a stopping server makes).
std::vector<FaultStep> faultSteps() {
  return {
      // An older file: opening switches it to the write-ahead log and makes the indexes.
      {"open",
       [](const std::string& file) {
         execRaw(file, "PRAGMA journal_mode = DELETE; drop index current_in; drop index current_out; "
                    "drop index current_in_step; drop index current_out_step; "
                    "drop index current_x0; drop index current_y; drop index id_id; "
                    "drop index current_id;");
       },
       [](const std::string& file, std::shared_ptr<Db>& db) -> Status {
         auto opened = Open(file);
         if (!opened.ok()) return qarn::Error{opened.errorText()};
         db = opened.value;
         return std::nullopt;
       },
       false},
      {"save", [](const std::string&) {},
       [](const std::string&, std::shared_ptr<Db>& db) { return addTitled(*db, kAcknowledged); }},
      {"save of a node and its link",
       [](const std::string&) {},
       [](const std::string&, std::shared_ptr<Db>& db) {
         return db->Add(Record({{"x1", itemTitle(kAcknowledged).c_str()},
                                {"y", "m"},
                                {"in", "1"},
                                {"_rel_y", "∋"},
                                {"doc", std::string(2000, 'l').c_str()}}));
       }},
      {"checkpoint", [](const std::string&) {},
       [](const std::string&, std::shared_ptr<Db>& db) { return db->Checkpoint(); }, false, kLogged},
  };
}

class StoreFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    vfs_ = &FaultVfs::Install();
    vfs_->SkipSyncs(true);
    template_ = dir_.path() + "/template.db";
    CreateDb(dir_.path() + "/made", "");
    fs::rename(dir_.path() + "/made/empty.db", template_);
    auto db = Open(template_);
    ASSERT_TRUE(db.ok()) << db.errorText();
    for (int i = 0; i < kAcknowledged; ++i) ASSERT_TRUE(addTitled(*db.value, i).ok());
    ASSERT_TRUE(db.value->Close().ok());
    folder_ = dir_.path() + "/faults";
    file_ = folder_ + "/qd.db";
  }

  void TearDown() override { vfs_->SkipSyncs(false); }

  // A fresh copy of the template, prepared for the step.
  void fresh(const FaultStep& step) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_);
    fs::copy_file(template_, file_);
    step.prepare(file_);
  }

  // Runs the step on a fresh file, the fault layer armed around the step alone. Then, with
  // room on the disk again, the same store saves once more (item 900).
  Status runStep(const FaultStep& step, std::optional<FaultPoint> point) {
    fresh(step);
    std::shared_ptr<Db> db;
    if (!step.opens()) {
      auto opened = Open(file_);
      EXPECT_TRUE(opened.ok()) << opened.errorText();
      if (!opened.ok()) return qarn::Error{"not opened"};
      db = opened.value;
      for (int i = 0; i < step.savedFirst; ++i) {
        Status first = addTitled(*db, kAcknowledged + i);
        EXPECT_TRUE(first.ok()) << first.errorText();
      }
    }
    vfs_->Arm(folder_ + "/", point);
    Status result = step.run(file_, db);

    vfs_->Disarm();
    if (db) {
      Status again = addTitled(*db, 900);
      EXPECT_TRUE(again.ok()) << again.errorText();
      EXPECT_TRUE(db->Close().ok());
    }
    return result;
  }

  // The step's calls without faults, by kind.
  std::vector<std::pair<FileCall, int>> dryRun(const FaultStep& step) {
    Status dry = runStep(step, std::nullopt);
    EXPECT_TRUE(dry.ok()) << step.name << ": " << dry.errorText();
    std::vector<std::pair<FileCall, int>> counted;
    for (const FileCall& call : kFileCalls) counted.emplace_back(call, vfs_->Count(call.kind, call.op));
    return counted;
  }

  testing::TempDir dir_;
  std::string template_, folder_, file_;
  FaultVfs* vfs_ = nullptr;
};

// The titles a step leaves: the acknowledged ones, the step's own item when it succeeded,
// and the item saved after the step (when the store was open).
std::vector<std::string> titlesAfter(const FaultStep& step, bool succeeded) {
  std::vector<std::string> want = itemTitles(kAcknowledged + step.savedFirst);
  if (succeeded && step.saves) want.push_back(itemTitle(kAcknowledged));
  if (succeeded || !step.opens()) want.push_back(itemTitle(900));
  return want;
}

TEST_F(StoreFaults, EveryFaultPointFailsTheCallerAndLosesNothing) {
  int points = 0;
  for (const FaultStep& step : faultSteps()) {
    int stepPoints = 0;
    for (const auto& [call, calls] : dryRun(step)) {
      // Saves of new ids touch a varying number of pages: points past the end of a run
      // meet no call and must leave a successful step.
      for (int nth = 1; nth <= calls; ++nth) {
        for (Fault fault : {Fault::kFail, Fault::kShort}) {
          if (fault == Fault::kShort && call.op == FileOp::kSync) continue;
          for (bool sticky : {false, true}) {
            SCOPED_TRACE(faultPointName(step.name, call, nth, fault, sticky));
            testing::LogCapture quiet;
            Status result = runStep(step, FaultPoint{call.kind, call.op, nth, fault, sticky});
            bool fired = vfs_->Fired();
            if (fired) {
              ++stepPoints;
              EXPECT_FALSE(result.ok()) << "the caller was told nothing";
            } else {
              EXPECT_TRUE(result.ok()) << result.errorText();
            }
            FileContents after = readContents(file_);
            EXPECT_EQ(after.integrity, "ok");
            // Every acknowledged save is there, none of a failed step, and the save made
            // once the disk had room again.
            EXPECT_EQ(after.titles, titlesAfter(step, !fired));
          }
        }
      }
    }
    EXPECT_GT(stepPoints, 0) << step.name;
    points += stepPoints;
  }
  EXPECT_GT(points, 50);
}

// The process ends (a crash) before any one write or sync of a step: the file passes the
// integrity check, holds every acknowledged save, and the store opens and saves again.
TEST_F(StoreFaults, ACrashAtEveryPointLosesNoAcknowledgedSave) {
  int points = 0;
  for (const FaultStep& step : faultSteps()) {
    for (const auto& [call, calls] : dryRun(step)) {
      for (int nth = 1; nth <= calls; ++nth) {
        SCOPED_TRACE(faultPointName(step.name, call, nth, Fault::kExit, false));
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          (void)runStep(step, FaultPoint{call.kind, call.op, nth, Fault::kExit});
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        bool crashed = WEXITSTATUS(status) == vantor::sqlite::testing::kFaultExitStatus;
        if (!crashed) EXPECT_EQ(WEXITSTATUS(status), 0);  // a run with fewer calls
        points += crashed;
        FileContents after = readContents(file_);
        EXPECT_EQ(after.integrity, "ok");
        if (crashed) {
          // The step's own item was never acknowledged: there or not.
          std::vector<std::string> got = after.titles;
          if (step.saves) std::erase(got, itemTitle(kAcknowledged));
          EXPECT_EQ(got, itemTitles(kAcknowledged + step.savedFirst));
        } else {
          EXPECT_EQ(after.titles, titlesAfter(step, true));
        }
        auto db = Open(file_);
        ASSERT_TRUE(db.ok()) << db.errorText();
        EXPECT_TRUE(addTitled(*db.value, 901).ok());
        EXPECT_TRUE(db.value->Close().ok());
      }
    }
  }
  EXPECT_GT(points, 5);
}

}  // namespace
}  // namespace divore2
