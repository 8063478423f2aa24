// A thin RAII layer over the sqlite3 C API, shared by the store, the users file of logins
// and the backup task.
//
// Values always reach SQLite as bound parameters: the wrapper has no call that pastes a
// value into statement text. Each connection keeps its prepared statements by SQL text, so
// the store's fixed statements are prepared once per connection.
//
// Thread safety: a Connection and its statements belong to one thread at a time (the
// store's pool hands a connection to one caller, the writer is used under the save lock,
// the users file under its own lock).
//
// SQLite: the store, the users file of logins and the backup open their files through one layer;
// values always go in as bound parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qarn/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantor::sqlite {

// Statements executed through this layer since the process started (benchmarks count the
// statements of one store operation with it).
uint64_t StatementsRun();

// Fault injection for tests: the n-th statement that this thread runs from now on (1 for
// the next) fails with kInjectedFailure, and so does every later one until the next call;
// 0 turns it off.
void FailStatementsFrom(uint64_t n);
inline constexpr const char* kInjectedFailure = "injected failure";

class Connection;

// How long a connection waits for a lock that another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

// One use of a prepared statement. Going out of scope resets a cached statement (so it holds
// no read snapshot open) or finalizes an uncached one.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  bool valid() const { return s_ != nullptr; }

  // Parameters count from 1. A failed bind (an index out of range, a text over SQLite's
  // length limit) leaves the parameter as it was; bindError() tells the first one.
  Stmt& bind(int i, std::string_view text);
  // The same without a copy: the text must stay as it is while this Stmt lives.
  Stmt& bindUnowned(int i, std::string_view text);
  Stmt& bind(int i, int64_t v);
  Stmt& bindNull(int i);

  // SQLITE_ROW, SQLITE_DONE, or an error code (errorText() tells it).
  int step();
  // Steps to the end; false on an error.
  bool run();
  std::string errorText() const;

  int columnCount() const;
  std::string_view columnName(int i) const;
  // The column as text; an SQL null reads as the empty text. Valid until the next step.
  std::string_view columnText(int i) const;
  bool columnIsNull(int i) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int columnType(int i) const;
  int64_t columnInt64(int i) const;
  // The statement does not change the database.
  bool readOnly() const;
  int parameterCount() const;
  bool columnIsFloat(int i) const;
  double columnDouble(int i) const;
  // SQLite's text for the first bind that failed on this statement.
  const std::optional<std::string>& bindError() const { return bindError_; }

 private:
  friend class Connection;
  // `busy` is the cache entry's flag, or null for a statement of its own.
  Stmt(Connection* c, sqlite3_stmt* s, bool* busy) : conn_(c), s_(s), busy_(busy) {}
  void release();
  void noteBind(int rc);

  Connection* conn_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  bool* busy_ = nullptr;
  bool stepped_ = false;
  bool injected_ = false;  // failed by FailStatementsFrom
  std::optional<std::string> bindError_;
};

class Connection {
 public:
  // Opens the file read-write; `create` also creates a missing file, `uri` reads a path
  // that starts with "file:" as a URI, `sharedMap` opens it through the file layer that
  // maps a file once for all its connections of the process (internal/shared_map.h; the
  // connection fetches pages from it once "PRAGMA mmap_size" allows). The error is SQLite's
  // text alone: callers name the file.
  static qarn::Result<std::unique_ptr<Connection>> Open(const std::string& path, bool create,
                                                        bool uri = false, bool sharedMap = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The statement for the SQL text, from the cache when it is there and free.
  qarn::Result<Stmt> prepare(std::string_view sql);
  // A statement of its own for SQL text that is not the caller's (its texts are too many
  // to cache), finalized when the Stmt goes; an invalid Stmt when the text holds only
  // blanks or comments.
  qarn::Result<Stmt> prepareOnce(std::string_view sql);
  // Runs SQL text without parameters or results (pragmas, schema, transaction control).
  std::optional<qarn::Error> exec(const char* sql);
  // Runs one statement without parameters or results through the cache.
  std::optional<qarn::Error> run(std::string_view sql);
  std::string errorText() const;
  int64_t lastInsertRowid() const;
  bool inTransaction() const;
  // Waits up to this long for a lock held by another connection.
  void busyTimeout(int milliseconds);
  // The handle, for the parts of the C API this layer does not wrap (online backup).
  sqlite3* handle() const { return db_; }
  // Of a connection opened with `sharedMap`: drops the process's page table entries of the
  // file's map (the pages stay in the kernel's cache of the file and are read from there
  // again when used; a page handed out stays valid), and the bytes of the file mapped now
  // (0 before the first fetch).
  void releaseMappedPages();
  int64_t mappedBytes();
  // Closes the connection now; an error when SQLite could not close the file cleanly.
  std::optional<qarn::Error> close();
  // Keeps the write-ahead log bounded while readers are always active: after a commit that
  // leaves more than `restartFrames` frames in the log, a restart checkpoint (waiting up
  // to `waitMs` for readers of old frames) lets the next commit write it from its start.
  // Smaller logs are checkpointed passively, as SQLite does by default.
  void boundLog(int restartFrames, int waitMs);
  // The first statement failure since the last call (a failed prepare, step or exec), so a
  // read made of many statements can fail as a whole.
  std::optional<qarn::Error> takeFailure();
  bool failed() const { return failure_.has_value(); }

 private:
  friend class Stmt;
  explicit Connection(sqlite3* db) : db_(db) {}

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  void noteFailure(std::string text);
  // The first statement of the text, null for none; an error when it does not compile.
  qarn::Result<sqlite3_stmt*> compile(std::string_view sql, unsigned flags);

  static int onCommit(void* self, sqlite3* db, const char* name, int frames);

  sqlite3* db_ = nullptr;
  std::optional<qarn::Error> failure_;
  int restartFrames_ = 0, waitMs_ = 0;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Entries stay in place (node-based map), so a Stmt may point at its busy flag. Looked up
  // by string_view, so a cache hit builds no key.
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;
  // The entry prepared last: a view runs one statement over many ids, and its text is then
  // matched by its bytes instead of hashed.
  std::pair<const std::string, Cached>* last_ = nullptr;
};

// A transaction on a connection that rolls back unless committed. Inside a transaction of
// the connection it is a savepoint: a compound save (a node and its link, a move, a
// package) commits or rolls back as a whole, each of its saves as a part.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // The error of "begin", if it failed.
  const std::optional<qarn::Error>& beginError() const { return begin_; }
  std::optional<qarn::Error> commit();

 private:
  Connection& c_;
  std::optional<qarn::Error> begin_;
  bool open_ = false;
  bool nested_ = false;  // a savepoint
};

}  // namespace vantor::sqlite
