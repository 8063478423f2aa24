// The SQL object `sql`: templates open a database by driver name and connection text, run
// queries whose rows come back as graphs or lists (every value as text, NULL as the empty
// text), and write rows described as a graph through Exec, whose values are always bound.
//
// Thread safety: one object serves every session of a context at once. Its lock guards only
// the handle field: a call takes the current handle under it and runs its statement without
// it, on a connection of the handle's pool, so a slow query holds up no other session.
// Nothing a driver reports or throws leaves a method: the call gives its failure result.
//
// SQL object: `Db` over a driver interface of our own (`driver.h`): "sqlite", "mysql" (MariaDB
// Connector/C; the connection text is `user:password@tcp(host:port)/db?charset=..&timeout=..`,
// other parameters refused) and "mssql"/"sqlserver" (FreeTDS through unixODBC, from
// `sqlserver://user:pw@host:port?database=` or `server=..;user id=..;password=..;database=..`,
// every value braced in the ODBC string). Values are read as text (queries on MySQL use the text
// protocol: DECIMAL and DATETIME(6) exact), statement arguments are always bound ("?"; MySQL
// prepares on the server). A handle is a pool of connections: the object's lock only swaps or
// copies the handle, `Open` connects outside it. A failed `Open` and an unknown driver leave no
// handle; `Open` connects at once, so a bad connection text fails there. Exec: an `ints` value that
// is no decimal integer fails the call; a delete runs without fields; SQL Server names are quoted
// `[name]`, not with backquotes (which T-SQL refuses). A result set that ends with an error gives
// the query's empty result and the "Error reading rows" line. Connection texts are never logged or
// quoted in errors. The MariaDB integration tests use the CTest fixture `mariadb`
// (`testing/mariadb_fixture.sh`; `qd_package(... INTEGRATION_FIXTURES mariadb)`).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qarn/calls.h"
#include "qarn/graph.h"
#include "vantor/sqlobj/driver.h"

namespace vantor::sqlobj {

class Handle;

// Whether Exec runs a statement for this `f`: "delete", "insert", "update", "replace", "add".
bool IsStatementKind(std::string_view f);

class Db final : public qarn::Object {
 public:
  Db();
  ~Db() override;

  std::string_view typeName() const override { return "Db"; }
  const qarn::MethodTable& methods() const override;

  // Closes the handle held before, then opens one with the driver of that name. The
  // connection text is the driver's own form; it is never logged.
  std::optional<qarn::Error> Open(const std::string& driver, const std::string& connection);
  // The same with a driver object (drivers that have no name of their own, in tests).
  std::optional<qarn::Error> OpenWith(const Driver& driver, const std::string& connection);
  void Close();

  // Runs the statement a graph describes: `f` (delete, insert, update, replace, add), `tb`,
  // `ints`, `obj` and `where`. An `f` of another kind runs nothing and is no error.
  std::optional<qarn::Error> Exec(qarn::Graph g);

  // `columns` (the column names) and `rows` ("-" per row, its values in column order);
  // null without a handle or when the query fails.
  qarn::Graph Query(const std::string& q);
  // As Query, each "-" row holding one child per column, named by the column.
  qarn::Graph Query2(const std::string& q);

  struct List {
    qarn::Table rows;
    std::vector<std::string> columns;
  };
  List QueryToList(const std::string& q);
  // The first row as column name to value; none without a handle, rows or on failure.
  std::optional<std::map<std::string, std::string>> Query1ToMap(const std::string& q);

  // How long calls held the object's lock in all (benchmarks).
  std::chrono::nanoseconds LockHeld() const {
    return std::chrono::nanoseconds(lockNanos_.load(std::memory_order_relaxed));
  }

 private:
  std::shared_ptr<Handle> current();
  std::shared_ptr<Handle> exchange(std::shared_ptr<Handle> h);
  qarn::Graph query(const std::string& q, bool named);
  // The bound forms: the rows of QueryToList; Query1ToMap as a table of [name, value] rows
  // in name order, or none.
  qarn::Table queryToListRows(const std::string& q);
  qarn::Value query1ToMapValue(const std::string& q);

  std::mutex mu_;  // guards handle_
  std::shared_ptr<Handle> handle_;
  std::atomic<int64_t> lockNanos_{0};
};

}  // namespace vantor::sqlobj
