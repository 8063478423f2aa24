#include "vantor/sqlobj/internal/drivers.h"

#include "qarn/format.h"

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

namespace internal {

std::string PercentDecoded(std::string_view s, bool plusAsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int b = s[i] == '%' ? qarn::PercentByte(s, i) : -1;
    if (b >= 0) {
      out.push_back(static_cast<char>(b));
      i += 2;
    } else {
      out.push_back(plusAsBlank && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

}  // namespace internal
}  // namespace vantor::sqlobj
