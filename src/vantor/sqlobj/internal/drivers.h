// The drivers behind FindDriver, and the pieces of their connection texts that tests check.
#pragma once

#include <string>
#include <string_view>

#include "vantor/sqlobj/driver.h"

namespace vantor::sqlobj::internal {

// The cursor of a statement without a result set.
class EmptyCursor final : public Cursor {
 public:
  qarn::Result<bool> Next(std::vector<Field>&) override { return false; }
};

const Driver& SqliteDriverInstance();
const Driver& MysqlDriverInstance();
// "mssql" and "sqlserver": FreeTDS through unixODBC.
const Driver& MssqlDriverInstance(std::string_view name);

// A MySQL connection text "[user[:password]@][tcp(host[:port])|unix(socket)]/[database]
// [?charset=name&timeout=seconds]".
struct MysqlTarget {
  std::string user, password, host, socket, database;
  unsigned port = 3306;
  std::string charset = "utf8mb4";
  unsigned timeoutSeconds = 10;
};
qarn::Result<MysqlTarget> ParseMysqlConnection(std::string_view text);

// Any ODBC driver: the connection text is an ODBC connection string handed to unixODBC.
// Field names are quoted with brackets when `bracketNames` is set.
class OdbcDriver final : public Driver {
 public:
  OdbcDriver(std::string name, bool bracketNames)
      : name_(std::move(name)), bracketNames_(bracketNames) {}
  std::string_view name() const override { return name_; }
  qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const override;
  std::string QuoteName(std::string_view name) const override;

 private:
  std::string name_;
  bool bracketNames_;
};

// The ODBC connection string for FreeTDS from a SQL Server connection text, in either form
// "sqlserver://user:password@host[:port][/instance]?database=name" or
// "server=host[\instance][,port];user id=...;password=...;database=...;port=...".
// `driverPath` names the FreeTDS ODBC library. Every value is braced, so no value can add
// a keyword of its own.
qarn::Result<std::string> FreeTdsConnectionText(std::string_view text,
                                                std::string_view driverPath);

// An ODBC connection string value between braces, a closing brace doubled.
std::string OdbcBraced(std::string_view value);

}  // namespace vantor::sqlobj::internal
