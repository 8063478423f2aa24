// "sqlite": the connection text is the database file name (or a "file:" URI); the file is
// created when missing. REAL values are written in their shortest exact form.
#include <sqlite3.h>

#include "qarn/value.h"
#include "vantor/sqlobj/internal/drivers.h"

namespace vantor::sqlobj::internal {

namespace {

constexpr int kBusyMillis = 5000;

qarn::Error sqliteError(sqlite3* db) { return qarn::Error{sqlite3_errmsg(db)}; }

class SqliteCursor final : public Cursor {
 public:
  SqliteCursor(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {
    int n = sqlite3_column_count(st_);
    columns_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st_, i);
      columns_.emplace_back(name ? name : "");
    }
  }
  ~SqliteCursor() override { sqlite3_finalize(st_); }

  qarn::Result<bool> Next(std::vector<Field>& row) override {
    if (done_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return sqliteError(db_);
    }
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      int c = static_cast<int>(i);
      switch (sqlite3_column_type(st_, c)) {
        case SQLITE_NULL: row[i].reset(); break;
        case SQLITE_FLOAT: row[i] = qarn::FormatFloat(sqlite3_column_double(st_, c)); break;
        default: {
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
          row[i].emplace(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, c)));
        }
      }
    }
    return true;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  bool done_ = false;
};

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {}
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      return sqliteError(db_);
    }
    if (!st) return std::unique_ptr<Cursor>(new EmptyCursor());  // only blanks or comments
    return std::unique_ptr<Cursor>(new SqliteCursor(db_, st));
  }

  std::optional<qarn::Error> Exec(const std::string& sql,
                                  const std::vector<Param>& args) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) !=
        SQLITE_OK) {
      return sqliteError(db_);
    }
    if (!st) return std::nullopt;
    if (sqlite3_bind_parameter_count(st) != static_cast<int>(args.size())) {
      sqlite3_finalize(st);
      return qarn::Error{"sql: expected " + std::to_string(sqlite3_bind_parameter_count(st)) +
                         " arguments, got " + std::to_string(args.size())};
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int pos = static_cast<int>(i) + 1;
      int rc;
      if (auto n = std::get_if<int64_t>(&args[i])) {
        rc = sqlite3_bind_int64(st, pos, *n);
      } else {
        const auto& s = std::get<std::string>(args[i]);
        rc = sqlite3_bind_text64(st, pos, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) {
        auto e = sqliteError(db_);
        sqlite3_finalize(st);
        return e;
      }
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    std::optional<qarn::Error> err;
    if (rc != SQLITE_DONE) err = sqliteError(db_);
    sqlite3_finalize(st);
    return err;
  }

 private:
  sqlite3* db_;
};

class SqliteDriver final : public Driver {
 public:
  std::string_view name() const override { return "sqlite"; }
  qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const override {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(
        connection.c_str(), &db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) {
      qarn::Error e{db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
      sqlite3_close_v2(db);
      return e;
    }
    sqlite3_busy_timeout(db, kBusyMillis);
    return std::unique_ptr<Conn>(new SqliteConn(db));
  }
};

}  // namespace

const Driver& SqliteDriverInstance() {
  static const SqliteDriver d;
  return d;
}

}  // namespace vantor::sqlobj::internal
