// Helpers of the store's tests: a temporary folder, a store made by CreateDb in it, raw
// counts through a connection of the test's own, and records from field lists.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qarn/graph.h"
#include "qarn/logging.h"
#include "qarn/testing.h"
#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"

namespace divore2::testing {

// A folder of the test's own.
class TempDir : public qarn::testing::TempDir {
 public:
  TempDir() : qarn::testing::TempDir("divore2") {}
};

using qarn::testing::Record;
using qarn::testing::Titles;

// The bytes of a file; empty when it cannot be read.
inline std::string FileBytes(const std::string& path) {
  std::string s;
  qarn::ReadFile(path, &s);
  return s;
}

// The titles (x1) of records, blank-separated.
inline std::string Titles(const std::vector<qarn::Graph>& records) {
  qarn::Graph list = qarn::Graph::New();
  list.MutableOut() = records;
  return Titles(list);
}

// How often `part` occurs in `text` (overlaps counted).
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The field names of a record, blank-separated.
inline std::string FieldNames(const qarn::Graph& g) {
  std::string s;
  for (const qarn::Graph& f : g.Out()) {
    if (!s.empty()) s.push_back(' ');
    s += qarn::_string(f.This());
  }
  return s;
}

// Runs SQL on the store's own writer connection: the faults of a file that cannot be written,
// as SQLite gives them ("PRAGMA query_only = 1": read-only; "PRAGMA max_page_count = <n>":
// full).
struct Writer {
  static bool Exec(Db& db, const std::string& sql) {
    return db.s_->write([&](internal::Connection& c) { return !c.exec(sql.c_str()).has_value(); },
                        [](const std::string&) { return false; });
  }
};

// The store's readers in use now (leased by a read), and those open.
struct Readers {
  static size_t InUse(Db& db) { return db.s_->readersInUse(); }
  static size_t Open(Db& db) { return db.s_->readersOpen(); }
};

// Captures the log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    qarn::logging::SetSink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  ~LogCapture() { qarn::logging::SetSink({}); }
  bool contains(std::string_view text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A new store file (CreateDb, no administrator password) opened as a Db.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string msg = CreateDb(dir_.path(), "");
    file_ = dir_.path() + "/empty.db";
    ASSERT_EQ(msg, "Empty database " + file_ + " created");
    auto db = Open(file_);
    ASSERT_TRUE(db.ok()) << db.errorText();
    db_ = db.value;
  }
  void TearDown() override {
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }

  // The views the tests read through most.
  RecordView recordView() { return RecordView(*db_); }
  NavigationView navigationView() { return NavigationView(*db_); }

  // A number from SQL run on a connection of the test's own.
  int64_t Count(const std::string& sql) {
    sqlite3* c = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return n;
  }
  // A text from SQL run on a connection of the test's own ("<null>" for null).
  std::string Text(const std::string& sql) {
    sqlite3* c = nullptr;
    std::string out = "<no row>";
    if (sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(c, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        out = t ? reinterpret_cast<const char*>(t) : "<null>";
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(c);
    return out;
  }
  // Runs SQL that writes on a connection of the test's own, creating a missing file (what
  // another program or an older writer leaves in a file); false, with the error reported as a
  // test failure, when it fails.
  bool Exec(const std::string& sql) { return ExecOn(file_, sql); }
  static bool ExecOn(const std::string& file, const std::string& sql) {
    sqlite3* c = nullptr;
    char* err = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    bool ok = sqlite3_open_v2(file.c_str(), &c, flags, nullptr) == SQLITE_OK &&
              sqlite3_busy_timeout(c, 5000) == SQLITE_OK &&
              sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << sql << ": " << (err ? err : sqlite3_errmsg(c));
    sqlite3_free(err);
    sqlite3_close(c);
    return ok;
  }
  // Saves a record in add mode and returns its new id.
  std::string AddNode(qarn::Graph g) {
    auto e = db_->Add(g);
    EXPECT_TRUE(e.ok()) << e.errorText();
    return g.Node("id").String();
  }

  // Saves a node with a title and a kind (and optionally tags, one value each).
  std::string AddItem(const std::string& title, const std::string& kind = "m",
                      std::initializer_list<const char*> tags = {}) {
    return AddItemAs("", title, kind, tags);
  }
  // The same with a fixed id (empty: a new one), for results compared with golden files.
  std::string AddItemAs(const std::string& id, const std::string& title,
                        const std::string& kind = "m",
                        std::initializer_list<const char*> tags = {}) {
    qarn::Graph g = Record({{"x1", title.c_str()}, {"y", kind.c_str()}});
    if (!id.empty()) g.NodeSet("id", id);
    if (tags.size()) {
      qarn::Graph t = g.Add("tags");
      for (const char* tag : tags) t.Add(tag);
    }
    return AddNode(g);
  }
  // An action (kind "a") below `upper` by "*"; its id.
  std::string AddAction(const std::string& upper, const std::string& title,
                        std::initializer_list<const char*> tags = {}) {
    std::string a = AddItem(title, "a", tags);
    AddLink(upper, "*", a);
    return a;
  }
  // Saves the link record {y: rel, in: upper, out: lower} and returns its id.
  std::string AddLink(const std::string& upper, const std::string& rel,
                      const std::string& lower) {
    return AddNode(Record({{"y", rel.c_str()}, {"in", upper.c_str()}, {"out", lower.c_str()}}));
  }

  TempDir dir_;
  std::string file_;
  std::shared_ptr<Db> db_;
};

}  // namespace divore2::testing
