#include "vantor/sqlobj/internal/drivers.h"

namespace vantor::sqlobj {

std::string Driver::QuoteName(std::string_view name) const {
  std::string q = "`";
  for (char c : name) {
    if (c == '`') q.push_back('`');
    q.push_back(c);
  }
  q.push_back('`');
  return q;
}

const Driver* FindDriver(std::string_view name) {
  if (name == "sqlite") return &internal::SqliteDriverInstance();
  if (name == "mysql") return &internal::MysqlDriverInstance();
  if (name == "mssql" || name == "sqlserver") return &internal::MssqlDriverInstance(name);
  return nullptr;
}

}  // namespace vantor::sqlobj
