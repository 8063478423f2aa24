// The SQL object's own small driver interface: a driver opens connections from a connection
// text in its own form; a connection runs one statement at a time and reads every value as
// text (NULL as no value), so DECIMAL and fractional DATETIME values come back exactly as the
// database writes them. Statement arguments are always bound, never written into the text;
// the placeholder is "?" for every driver.
//
// Thread safety: a Driver is stateless and shared; a Conn and its Cursor are used by one
// thread at a time (the pool in handle.h hands each connection to one statement).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qarn/value.h"

namespace vantor::sqlobj {

// A bound statement argument: text or a 64-bit integer.
using Param = std::variant<std::string, int64_t>;
// One column value; no value for SQL NULL.
using Field = std::optional<std::string>;

// The rows of one query, read forward once.
class Cursor {
 public:
  virtual ~Cursor() = default;
  const std::vector<std::string>& columns() const { return columns_; }
  // Reads the next row (one field per column): true with a row, false at the end, an error
  // when the result set ends with a failure.
  virtual qarn::Result<bool> Next(std::vector<Field>& row) = 0;

 protected:
  std::vector<std::string> columns_;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement without arguments and reads its rows through the cursor, which must be
  // destroyed before the connection is used again. A statement without a result set gives a
  // cursor without columns or rows.
  virtual qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql) = 0;
  // Runs a statement with "?" placeholders bound to the arguments in order.
  virtual std::optional<qarn::Error> Exec(const std::string& sql,
                                          const std::vector<Param>& args) = 0;
  // False once the link to the server is lost: the pool drops the connection.
  virtual bool Usable() const { return true; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string_view name() const = 0;
  // Opens one connection. The connection text holds secrets: no error or log line quotes it.
  virtual qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const = 0;
  // A field name as the statement builder writes it: between backquotes, a backquote doubled.
  virtual std::string QuoteName(std::string_view name) const;
};

// The driver of a name: "sqlite", "mysql", "mssql" or "sqlserver"; null for any other.
const Driver* FindDriver(std::string_view name);

}  // namespace vantor::sqlobj
