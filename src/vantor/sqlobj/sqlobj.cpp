#include "vantor/sqlobj/sqlobj.h"

#include <exception>

#include "qarn/logging.h"
#include "vantor/sqlobj/handle.h"
#include "vantor/sqlobj/internal/statement.h"

namespace vantor::sqlobj {

namespace {

const qarn::Error kNoHandle{"sql: no database open"};

// The text of an exception a driver let through; the call then fails with it.
std::string exceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("sql: ") + e.what();
  } catch (...) {
    return "sql: unknown failure";
  }
}

// Runs a query and hands each row to `row`; the error of the query or of the result set.
template <class Columns, class Row>
std::optional<qarn::Error> eachRow(Handle& h, const std::string& q, Columns&& columns, Row&& row) {
  auto cursor = h.Query(q);
  if (!cursor.ok()) return cursor.error;
  columns(cursor.value->columns());
  std::vector<Field> fields;
  for (;;) {
    auto next = cursor.value->Next(fields);
    if (!next.ok()) return next.error;
    if (!next.value) return std::nullopt;
    if (!row(fields)) return std::nullopt;
  }
}

}  // namespace

Db::Db() = default;
Db::~Db() {
  if (handle_) handle_->Close();
}

const qarn::MethodTable& Db::methods() const {
  using qarn::Bind;
  using qarn::kNotFromDocuments;
  static const qarn::MethodTable t{{
      Bind<&Db::Open>("Open", kNotFromDocuments),
      Bind<&Db::Close>("Close", kNotFromDocuments),
      Bind<&Db::Exec>("Exec", kNotFromDocuments),
      Bind<&Db::Query>("Query", kNotFromDocuments),
      Bind<&Db::Query2>("Query2", kNotFromDocuments),
      Bind<&Db::queryToListRows>("QueryToList", kNotFromDocuments),
      Bind<&Db::query1ToMapValue>("Query1ToMap", kNotFromDocuments),
  }};
  return t;
}

std::shared_ptr<Handle> Db::current() {
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(mu_);
    h = handle_;
  }
  lockNanos_.fetch_add((std::chrono::steady_clock::now() - start).count(),
                       std::memory_order_relaxed);
  return h;
}

std::shared_ptr<Handle> Db::exchange(std::shared_ptr<Handle> h) {
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    handle_.swap(h);
  }
  lockNanos_.fetch_add((std::chrono::steady_clock::now() - start).count(),
                       std::memory_order_relaxed);
  return h;
}

std::optional<qarn::Error> Db::Open(const std::string& driver, const std::string& connection) {
  const Driver* d = FindDriver(driver);
  if (!d) {
    Close();
    return qarn::Error{"sql: unknown driver \"" + driver + "\" (forgotten import?)"};
  }
  return OpenWith(*d, connection);
}

std::optional<qarn::Error> Db::OpenWith(const Driver& driver, const std::string& connection) {
  try {
    // The old handle is closed before the new one opens; neither is opened or closed under
    // the lock, so a slow server stops no other session's statements on the old handle.
    Close();
    auto h = Handle::Open(driver, connection);
    if (!h.ok()) return h.error;
    if (auto replaced = exchange(std::move(h.value))) replaced->Close();
    return std::nullopt;
  } catch (...) {
    return qarn::Error{exceptionText()};
  }
}

void Db::Close() {
  try {
    if (auto h = exchange(nullptr)) h->Close();
  } catch (...) {
    QLOG(exceptionText());
  }
}

std::optional<qarn::Error> Db::Exec(qarn::Graph g) {
  try {
    if (!IsStatementKind(g.Node("f").String())) return std::nullopt;
    auto h = current();
    if (!h) return kNoHandle;
    auto st = internal::BuildStatement(g, h->driver());
    if (!st.ok()) return st.error;
    QLOGF("sqlobj.Exec: %s\n", st.value.text);
    return h->Exec(st.value.text, st.value.args);
  } catch (...) {
    return qarn::Error{exceptionText()};
  }
}

qarn::Graph Db::query(const std::string& q, bool named) {
  try {
    auto h = current();
    if (!h) return {};
    qarn::Graph result = qarn::Graph::New();
    qarn::Graph columns = result.Add("columns");
    qarn::Graph rows = result.Add("rows");
    std::vector<std::string> names;
    auto err = eachRow(
        *h, q,
        [&](const std::vector<std::string>& c) {
          names = c;
          for (const auto& n : names) columns.Add(n);
        },
        [&](std::vector<Field>& fields) {
          qarn::Graph row = rows.Add("-");
          for (size_t i = 0; i < fields.size(); ++i) {
            std::string v = fields[i] ? std::move(*fields[i]) : std::string();
            if (named) {
              row.Add(names[i]).Add(std::move(v));
            } else {
              row.Add(std::move(v));
            }
          }
          return true;
        });
    if (err) {
      QLOG("Error reading rows: " + err->text);
      return {};
    }
    return result;
  } catch (...) {
    QLOG("Error reading rows: " + exceptionText());
    return {};
  }
}

qarn::Graph Db::Query(const std::string& q) { return query(q, false); }
qarn::Graph Db::Query2(const std::string& q) { return query(q, true); }

Db::List Db::QueryToList(const std::string& q) {
  try {
    auto h = current();
    if (!h) return {};
    List list;
    auto err = eachRow(
        *h, q, [&](const std::vector<std::string>& c) { list.columns = c; },
        [&](std::vector<Field>& fields) {
          auto& row = list.rows.rows.emplace_back();
          row.reserve(fields.size());
          for (auto& f : fields) row.push_back(f ? std::move(*f) : std::string());
          return true;
        });
    if (err) return {};
    return list;
  } catch (...) {
    QLOG(exceptionText());
    return {};
  }
}

std::optional<std::map<std::string, std::string>> Db::Query1ToMap(const std::string& q) {
  try {
    auto h = current();
    if (!h) return std::nullopt;
    std::vector<std::string> names;
    std::optional<std::map<std::string, std::string>> first;
    auto err = eachRow(
        *h, q, [&](const std::vector<std::string>& c) { names = c; },
        [&](std::vector<Field>& fields) {
          first.emplace();
          for (size_t i = 0; i < fields.size(); ++i) {
            (*first)[names[i]] = fields[i] ? std::move(*fields[i]) : std::string();
          }
          return false;
        });
    if (err) {
      QLOG(err->text);
      return std::nullopt;
    }
    return first;
  } catch (...) {
    QLOG(exceptionText());
    return std::nullopt;
  }
}

qarn::Table Db::queryToListRows(const std::string& q) { return QueryToList(q).rows; }

qarn::Value Db::query1ToMapValue(const std::string& q) {
  auto m = Query1ToMap(q);
  if (!m) return {};
  qarn::Table t;
  for (auto& [k, v] : *m) t.rows.push_back({k, v});
  return t;
}

}  // namespace vantor::sqlobj
