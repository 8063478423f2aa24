#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "vantor/sqlite/sqlite.h"

#include "vantor/sqlite/internal/shared_map.h"

namespace vantor::sqlite {

namespace {

std::atomic<uint64_t> statementsRun{0};

// Page statements are cached too, up to this many per connection; beyond it each use
// prepares a statement of its own.
constexpr size_t kMaxCached = 96;

void count() { statementsRun.fetch_add(1, std::memory_order_relaxed); }

// Statements of this thread left before the injected failures begin; 0: none injected.
thread_local uint64_t failFrom = 0;

// Counts a statement of this thread; true when it is to fail.
bool injectFailure() {
  if (failFrom == 0) return false;
  if (failFrom > 1) {
    --failFrom;
    return false;
  }
  return true;
}

// SQLite counts every allocation of every connection under one process-wide mutex unless told
// not to; the counts are never read here, and at 64 clients that mutex was the page's most
// contended lock. Set before the first connection: SQLite takes it only before it starts.
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

uint64_t StatementsRun() { return statementsRun.load(std::memory_order_relaxed); }

void FailStatementsFrom(uint64_t n) { failFrom = n; }

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_),
      s_(o.s_),
      busy_(o.busy_),
      stepped_(o.stepped_),
      injected_(o.injected_),
      bindError_(std::move(o.bindError_)) {
  o.s_ = nullptr;
  o.busy_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = o.conn_;
    s_ = o.s_;
    busy_ = o.busy_;
    stepped_ = o.stepped_;
    injected_ = o.injected_;
    bindError_ = std::move(o.bindError_);
    o.s_ = nullptr;
    o.busy_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!s_) return;
  if (busy_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    *busy_ = false;
  } else {
    sqlite3_finalize(s_);
  }
  s_ = nullptr;
  busy_ = nullptr;
}

void Stmt::noteBind(int rc) {
  if (rc != SQLITE_OK && !bindError_) bindError_ = conn_ ? conn_->errorText() : "no statement";
}

Stmt& Stmt::bind(int i, std::string_view text) {
  noteBind(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bindUnowned(int i, std::string_view text) {
  // Release clears the bindings, so SQLite never reads the text after this Stmt.
  noteBind(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int i, int64_t v) {
  noteBind(sqlite3_bind_int64(s_, i, v));
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  noteBind(sqlite3_bind_null(s_, i));
  return *this;
}

int Stmt::step() {
  if (!s_) return SQLITE_MISUSE;
  if (!stepped_) {
    stepped_ = true;
    count();
    injected_ = injectFailure();
  }
  if (injected_) {
    conn_->noteFailure(kInjectedFailure);
    return SQLITE_IOERR;
  }
  int rc = sqlite3_step(s_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn_->noteFailure(conn_->errorText());
  return rc;
}

bool Stmt::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE;
}

std::string Stmt::errorText() const {
  if (injected_) return kInjectedFailure;
  return conn_ ? conn_->errorText() : "no statement";
}

int Stmt::columnCount() const { return sqlite3_column_count(s_); }

std::string_view Stmt::columnName(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? std::string_view(n) : std::string_view();
}

std::string_view Stmt::columnText(int i) const {
  const unsigned char* t = sqlite3_column_text(s_, i);
  if (!t) return {};
  return std::string_view(reinterpret_cast<const char*>(t),
                          static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}

bool Stmt::columnIsNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

int Stmt::columnType(int i) const { return sqlite3_column_type(s_, i); }

int64_t Stmt::columnInt64(int i) const { return sqlite3_column_int64(s_, i); }

bool Stmt::readOnly() const { return sqlite3_stmt_readonly(s_) != 0; }

int Stmt::parameterCount() const { return sqlite3_bind_parameter_count(s_); }

bool Stmt::columnIsFloat(int i) const { return sqlite3_column_type(s_, i) == SQLITE_FLOAT; }

double Stmt::columnDouble(int i) const { return sqlite3_column_double(s_, i); }

// ---- Connection

qarn::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, bool create,
                                                          bool uri, bool sharedMap) {
  configureOnce();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0) |
              (uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags,
                           sharedMap ? internal::SharedMapVfs() : nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return qarn::Error{text};
  }
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { (void)close(); }

std::optional<qarn::Error> Connection::close() {
  if (!db_) return std::nullopt;
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  last_ = nullptr;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    qarn::Error e{sqlite3_errmsg(db_)};
    sqlite3_close_v2(db_);  // frees the handle once nothing uses it any more
    db_ = nullptr;
    return e;
  }
  db_ = nullptr;
  return std::nullopt;
}

void Connection::releaseMappedPages() {
  (void)sqlite3_file_control(db_, "main", internal::kReleaseMapOp, nullptr);
}

int64_t Connection::mappedBytes() {
  int64_t bytes = 0;
  if (sqlite3_file_control(db_, "main", internal::kMappedBytesOp, &bytes) != SQLITE_OK) return 0;
  return bytes;
}

void Connection::busyTimeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

qarn::Result<Stmt> Connection::prepare(std::string_view sql) {
  auto* e = last_ && last_->first == sql ? last_ : nullptr;
  if (!e) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) e = &*it;
  }
  if (e && !e->second.busy) {
    e->second.busy = true;
    last_ = e;
    return Stmt(this, e->second.stmt, &e->second.busy);
  }
  auto s = compile(sql, SQLITE_PREPARE_PERSISTENT);
  if (!s.ok()) return *s.error;
  if (!s.value) return qarn::Error{"empty statement"};
  if (e || cache_.size() >= kMaxCached) return Stmt(this, s.value, nullptr);
  last_ = &*cache_.emplace(std::string(sql), Cached{s.value, true}).first;
  return Stmt(this, s.value, &last_->second.busy);
}

qarn::Result<Stmt> Connection::prepareOnce(std::string_view sql) {
  auto s = compile(sql, 0);
  if (!s.ok()) return *s.error;
  if (!s.value) return Stmt();
  return Stmt(this, s.value, nullptr);
}

qarn::Result<sqlite3_stmt*> Connection::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    noteFailure(errorText());
    return qarn::Error{errorText()};
  }
  return s;
}

std::optional<qarn::Error> Connection::exec(const char* sql) {
  count();
  if (injectFailure()) {
    noteFailure(kInjectedFailure);
    return qarn::Error{kInjectedFailure};
  }
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
  qarn::Error e{err ? err : errorText()};
  sqlite3_free(err);
  noteFailure(e.text);
  return e;
}

void Connection::boundLog(int restartFrames, int waitMs) {
  restartFrames_ = restartFrames;
  waitMs_ = waitMs;
  sqlite3_wal_hook(db_, &Connection::onCommit, this);
}

int Connection::onCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<Connection*>(self);
  // SQLite's own automatic checkpoint, which this hook replaces.
  constexpr int kPassiveFrames = 1000;
  if (frames >= c->restartFrames_) {
    // A short wait: a save must not stall behind a long read, the next commit tries again.
    sqlite3_busy_timeout(db, c->waitMs_);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  } else if (frames >= kPassiveFrames) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void Connection::noteFailure(std::string text) {
  if (!failure_) failure_ = qarn::Error{std::move(text)};
}

std::optional<qarn::Error> Connection::takeFailure() {
  std::optional<qarn::Error> f = std::move(failure_);
  failure_.reset();
  return f;
}

std::optional<qarn::Error> Connection::run(std::string_view sql) {
  auto st = prepare(sql);
  if (!st.ok()) return st.error;
  if (!st.value.run()) return qarn::Error{st.value.errorText()};
  return std::nullopt;
}

std::string Connection::errorText() const { return sqlite3_errmsg(db_); }

int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction

// Immediate: the writer takes the write lock at the start, so a save never fails half way
// because another process holds it (the busy time-out waits for it instead). Nested: a
// savepoint of the enclosing transaction.
Transaction::Transaction(Connection& c) : c_(c) {
  nested_ = c_.inTransaction();
  begin_ = c_.run(nested_ ? "savepoint part;" : "begin immediate transaction;");
  open_ = !begin_;
}

Transaction::~Transaction() {
  if (!open_ || !c_.inTransaction()) return;
  if (nested_) {
    c_.run("rollback to part;");
    c_.run("release part;");
  } else {
    c_.run("rollback;");
  }
}

std::optional<qarn::Error> Transaction::commit() {
  if (!open_) return begin_;
  if (nested_) {
    // The enclosing transaction commits or rolls back the part with the rest.
    if (auto e = c_.run("release part;")) return e;
    open_ = false;
    return std::nullopt;
  }
  open_ = false;
  if (auto e = c_.run("commit;")) {
    if (c_.inTransaction()) c_.run("rollback;");
    return e;
  }
  return std::nullopt;
}

}  // namespace vantor::sqlite
