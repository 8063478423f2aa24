// "sqlite": the connection text is the database file name (or a "file:" URI); the file is
// created when missing. REAL values are written in their shortest exact form.
#include <sqlite3.h>  // the result codes of a step

#include "qarn/value.h"
#include "vantor/sqlite/sqlite.h"
#include "vantor/sqlobj/internal/drivers.h"

namespace vantor::sqlobj::internal {

namespace {

class SqliteCursor final : public Cursor {
 public:
  explicit SqliteCursor(sqlite::Stmt st) : st_(std::move(st)) {
    int n = st_.columnCount();
    columns_.reserve(n);
    for (int i = 0; i < n; ++i) columns_.emplace_back(st_.columnName(i));
  }

  qarn::Result<bool> Next(std::vector<Field>& row) override {
    if (done_) return false;
    int rc = st_.step();
    if (rc == SQLITE_DONE) {
      done_ = true;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return qarn::Error{st_.errorText()};
    }
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      int c = static_cast<int>(i);
      if (st_.columnIsNull(c)) {
        row[i].reset();
      } else if (st_.columnIsFloat(c)) {
        row[i] = qarn::FormatFloat(st_.columnDouble(c));
      } else {
        row[i].emplace(st_.columnText(c));
      }
    }
    return true;
  }

 private:
  sqlite::Stmt st_;
  bool done_ = false;
};

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(std::unique_ptr<sqlite::Connection> c) : c_(std::move(c)) {}

  qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql) override {
    auto st = c_->prepareOnce(sql);
    if (!st.ok()) return *st.error;
    // only blanks or comments
    if (!st.value.valid()) return std::unique_ptr<Cursor>(new EmptyCursor());
    return std::unique_ptr<Cursor>(new SqliteCursor(std::move(st.value)));
  }

  std::optional<qarn::Error> Exec(const std::string& sql,
                                  const std::vector<Param>& args) override {
    auto st = c_->prepareOnce(sql);
    if (!st.ok()) return st.error;
    if (!st.value.valid()) return std::nullopt;
    sqlite::Stmt& s = st.value;
    if (s.parameterCount() != static_cast<int>(args.size())) {
      return qarn::Error{"sql: expected " + std::to_string(s.parameterCount()) +
                         " arguments, got " + std::to_string(args.size())};
    }
    for (size_t i = 0; i < args.size(); ++i) {
      int pos = static_cast<int>(i) + 1;
      if (auto n = std::get_if<int64_t>(&args[i])) {
        s.bind(pos, *n);
      } else {
        s.bind(pos, std::get<std::string>(args[i]));
      }
    }
    if (s.bindError()) return qarn::Error{*s.bindError()};
    if (!s.run()) return qarn::Error{s.errorText()};
    return std::nullopt;
  }

 private:
  std::unique_ptr<sqlite::Connection> c_;
};

class SqliteDriver final : public Driver {
 public:
  std::string_view name() const override { return "sqlite"; }
  qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const override {
    auto c = sqlite::Connection::Open(connection, true, true);
    if (!c.ok()) return *c.error;
    c.value->busyTimeout(sqlite::kBusyTimeoutMs);
    return std::unique_ptr<Conn>(new SqliteConn(std::move(c.value)));
  }
};

}  // namespace

const Driver& SqliteDriverInstance() {
  static const SqliteDriver d;
  return d;
}

}  // namespace vantor::sqlobj::internal
