// ODBC through unixODBC, and "mssql"/"sqlserver" on it with FreeTDS. Every value is read as
// character data (SQL_C_CHAR), so DECIMAL and fractional DATETIME2 values keep their digits.
#include <sql.h>
#include <sqlext.h>

#include <charconv>
#include <mutex>

#include "qarn/format.h"
#include "vantor/sqlobj/internal/drivers.h"

#ifndef QD_FREETDS_DRIVER
#define QD_FREETDS_DRIVER "libtdsodbc.so"
#endif

namespace vantor::sqlobj::internal {

namespace {

constexpr SQLULEN kLoginTimeoutSeconds = 10;

// The diagnostic records of a handle: "[state] message; [state] message".
qarn::Error odbcError(SQLSMALLINT type, SQLHANDLE h, std::string_view what) {
  std::string text;
  SQLCHAR state[6];
  SQLCHAR message[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; i <= 8; ++i) {
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, message, sizeof message, &len))) {
      break;
    }
    if (!text.empty()) text += "; ";
    text += "[";
    text += reinterpret_cast<char*>(state);
    text += "] ";
    text += reinterpret_cast<char*>(message);
  }
  if (text.empty()) text = std::string(what) + " failed";
  return qarn::Error{text};
}

SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV e = SQL_NULL_HENV;
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e))) {
      SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    return e;
  }();
  return env;
}

// Link failures (SQLSTATE class 08) make the connection unusable.
bool linkLost(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  SQLCHAR message[8];
  SQLRETURN rc = SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &len);
  return (SQL_SUCCEEDED(rc) || rc == SQL_SUCCESS_WITH_INFO) && state[0] == '0' && state[1] == '8';
}

class OdbcCursor final : public Cursor {
 public:
  explicit OdbcCursor(SQLHSTMT st) : st_(st) {}
  ~OdbcCursor() override {
    SQLCloseCursor(st_);
    SQLFreeHandle(SQL_HANDLE_STMT, st_);
  }

  std::optional<qarn::Error> describe() {
    SQLSMALLINT n = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(st_, &n))) {
      return odbcError(SQL_HANDLE_STMT, st_, "SQLNumResultCols");
    }
    columns_.reserve(n);
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(n); ++i) {
      SQLCHAR name[512];
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeCol(st_, i, name, sizeof name, &len, &type, &size, &digits,
                                        &nullable))) {
        return odbcError(SQL_HANDLE_STMT, st_, "SQLDescribeCol");
      }
      columns_.emplace_back(reinterpret_cast<char*>(name),
                            std::min<size_t>(len, sizeof name - 1));
    }
    return std::nullopt;
  }

  qarn::Result<bool> Next(std::vector<Field>& row) override {
    if (columns_.empty()) return false;
    SQLRETURN rc = SQLFetch(st_);
    if (rc == SQL_NO_DATA) return false;
    if (!SQL_SUCCEEDED(rc)) return odbcError(SQL_HANDLE_STMT, st_, "SQLFetch");
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      auto e = readColumn(static_cast<SQLUSMALLINT>(i + 1), row[i]);
      if (e) return *e;
    }
    return true;
  }

 private:
  // Character data comes in pieces; each piece but the last fills the buffer and its
  // terminating zero.
  std::optional<qarn::Error> readColumn(SQLUSMALLINT col, Field& out) {
    char buf[4096];
    SQLLEN ind = 0;
    std::string value;
    for (;;) {
      SQLRETURN rc = SQLGetData(st_, col, SQL_C_CHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return odbcError(SQL_HANDLE_STMT, st_, "SQLGetData");
      if (ind == SQL_NULL_DATA) {
        out.reset();
        return std::nullopt;
      }
      bool more = rc == SQL_SUCCESS_WITH_INFO &&
                  (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf));
      size_t got = more ? sizeof buf - 1 : static_cast<size_t>(ind);
      value.append(buf, got);
      if (!more) break;
    }
    out = std::move(value);
    return std::nullopt;
  }

  SQLHSTMT st_;
};

class OdbcConn final : public Conn {
 public:
  explicit OdbcConn(SQLHDBC dbc) : dbc_(dbc) {}
  ~OdbcConn() override {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql) override {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return failed(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle");
    }
    auto cursor = std::make_unique<OdbcCursor>(st);
    SQLRETURN rc = SQLExecDirect(st, sqlText(sql), static_cast<SQLINTEGER>(sql.size()));
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return failed(SQL_HANDLE_STMT, st, "SQLExecDirect");
    if (auto e = cursor->describe()) return *e;
    return std::unique_ptr<Cursor>(std::move(cursor));
  }

  std::optional<qarn::Error> Exec(const std::string& sql,
                                  const std::vector<Param>& args) override {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return failed(SQL_HANDLE_DBC, dbc_, "SQLAllocHandle").error;
    }
    struct Free {
      SQLHSTMT s;
      ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, s); }
    } free{st};
    if (!SQL_SUCCEEDED(SQLPrepare(st, sqlText(sql), static_cast<SQLINTEGER>(sql.size())))) {
      return failed(SQL_HANDLE_STMT, st, "SQLPrepare").error;
    }
    std::vector<SQLLEN> lengths(args.size());
    std::vector<SQLBIGINT> ints(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      auto pos = static_cast<SQLUSMALLINT>(i + 1);
      SQLRETURN rc;
      if (auto n = std::get_if<int64_t>(&args[i])) {
        ints[i] = *n;
        rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i],
                              0, nullptr);
      } else {
        const auto& s = std::get<std::string>(args[i]);
        lengths[i] = static_cast<SQLLEN>(s.size());
        rc = SQLBindParameter(st, pos, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                              std::max<SQLULEN>(s.size(), 1), 0,
                              const_cast<char*>(s.data()), lengths[i], &lengths[i]);
      }
      if (!SQL_SUCCEEDED(rc)) return failed(SQL_HANDLE_STMT, st, "SQLBindParameter").error;
    }
    SQLRETURN rc = SQLExecute(st);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return failed(SQL_HANDLE_STMT, st, "SQLExecute").error;
    return std::nullopt;
  }

  bool Usable() const override { return usable_; }

 private:
  static SQLCHAR* sqlText(const std::string& s) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.data()));
  }
  qarn::Result<std::unique_ptr<Cursor>> failed(SQLSMALLINT type, SQLHANDLE h, std::string_view what) {
    if (linkLost(type, h)) usable_ = false;
    return odbcError(type, h, what);
  }

  SQLHDBC dbc_;
  bool usable_ = true;
};

}  // namespace

qarn::Result<std::unique_ptr<Conn>> OdbcDriver::Connect(const std::string& connection) const {
  SQLHENV env = environment();
  if (env == SQL_NULL_HENV) return qarn::Error{"sql: cannot start the ODBC driver manager"};
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    return odbcError(SQL_HANDLE_ENV, env, "SQLAllocHandle");
  }
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds),
                    0);
  SQLRETURN rc = SQLDriverConnect(
      dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection.c_str())),
      static_cast<SQLSMALLINT>(connection.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    auto e = odbcError(SQL_HANDLE_DBC, dbc, "SQLDriverConnect");
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return e;
  }
  return std::unique_ptr<Conn>(new OdbcConn(dbc));
}

std::string OdbcDriver::QuoteName(std::string_view name) const {
  if (!bracketNames_) return Driver::QuoteName(name);
  std::string q = "[";
  for (char c : name) {
    if (c == ']') q.push_back(']');
    q.push_back(c);
  }
  q.push_back(']');
  return q;
}

std::string OdbcBraced(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    if (c == '}') out.push_back('}');
    out.push_back(c);
  }
  out.push_back('}');
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}


struct SqlServerTarget {
  std::string host, instance, port, user, password, database, encryption;
};

// One setting of either form; false for a key the driver does not know.
bool setting(SqlServerTarget& t, const std::string& key, std::string value) {
  if (key == "server" || key == "data source" || key == "address") {
    if (size_t comma = value.find(','); comma != std::string::npos) {
      t.port = value.substr(comma + 1);
      value.resize(comma);
    }
    if (size_t bs = value.find('\\'); bs != std::string::npos) {
      t.instance = value.substr(bs + 1);
      value.resize(bs);
    }
    t.host = value;
  } else if (key == "port") {
    t.port = value;
  } else if (key == "user id" || key == "uid" || key == "user") {
    t.user = value;
  } else if (key == "password" || key == "pwd") {
    t.password = value;
  } else if (key == "database" || key == "initial catalog") {
    t.database = value;
  } else if (key == "encrypt") {
    std::string v = lower(value);
    if (v == "true" || v == "yes") {
      t.encryption = "require";
    } else if (v == "false" || v == "no" || v == "disable") {
      t.encryption = "off";
    } else {
      return false;
    }
  } else {
    return false;
  }
  return true;
}

qarn::Error unknownSetting(const std::string& key) {
  return qarn::Error{"sql: invalid sqlserver connection text: unknown setting " + key};
}

}  // namespace

qarn::Result<std::string> FreeTdsConnectionText(std::string_view text,
                                                std::string_view driverPath) {
  SqlServerTarget t;
  constexpr std::string_view kScheme = "sqlserver://";
  if (lower(text.substr(0, kScheme.size())) == kScheme) {
    std::string_view rest = text.substr(kScheme.size());
    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
      std::string_view cred = rest.substr(0, at);
      rest = rest.substr(at + 1);
      size_t colon = cred.find(':');
      t.user = qarn::PercentDecode(cred.substr(0, colon));
      if (colon != std::string_view::npos) t.password = qarn::PercentDecode(cred.substr(colon + 1));
    }
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      t.instance = qarn::PercentDecode(rest.substr(slash + 1));
      rest = rest.substr(0, slash);
    }
    if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
      t.port = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    t.host = qarn::PercentDecode(rest);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view p = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      std::string key = lower(qarn::PercentDecode(p.substr(0, eq)));
      std::string value = eq == std::string_view::npos ? "" : qarn::PercentDecode(p.substr(eq + 1));
      if (!setting(t, key, std::move(value))) return unknownSetting(key);
    }
  } else {
    while (!text.empty()) {
      size_t semi = text.find(';');
      std::string_view p = text.substr(0, semi);
      text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
      size_t eq = p.find('=');
      std::string key = lower(p.substr(0, eq));
      while (!key.empty() && key.back() == ' ') key.pop_back();
      while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      if (key.empty() && eq == std::string_view::npos) continue;
      std::string value(eq == std::string_view::npos ? std::string_view() : p.substr(eq + 1));
      if (!setting(t, key, std::move(value))) return unknownSetting(key);
    }
  }
  if (t.host.empty()) return qarn::Error{"sql: invalid sqlserver connection text: no server"};
  if (!t.port.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
    if (ec != std::errc() || end != t.port.data() + t.port.size() || port == 0 || port > 65535) {
      return qarn::Error{"sql: invalid sqlserver connection text: bad port"};
    }
  }
  std::string server = t.instance.empty() ? t.host : t.host + "\\" + t.instance;
  std::string out = "DRIVER=" + OdbcBraced(driverPath) + ";SERVER=" + OdbcBraced(server);
  if (!t.port.empty()) out += ";PORT=" + OdbcBraced(t.port);
  if (!t.user.empty()) out += ";UID=" + OdbcBraced(t.user);
  if (!t.password.empty()) out += ";PWD=" + OdbcBraced(t.password);
  if (!t.database.empty()) out += ";DATABASE=" + OdbcBraced(t.database);
  if (!t.encryption.empty()) out += ";Encryption=" + OdbcBraced(t.encryption);
  out += ";ClientCharset=UTF-8";  // FreeTDS takes this one unbraced only
  return out;
}

namespace {

class MssqlDriver final : public Driver {
 public:
  explicit MssqlDriver(std::string name) : odbc_(std::move(name), true) {}
  std::string_view name() const override { return odbc_.name(); }
  qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const override {
    auto odbc = FreeTdsConnectionText(connection, QD_FREETDS_DRIVER);
    if (!odbc.ok()) return *odbc.error;
    return odbc_.Connect(odbc.value);
  }
  std::string QuoteName(std::string_view name) const override { return odbc_.QuoteName(name); }

 private:
  OdbcDriver odbc_;
};

}  // namespace

const Driver& MssqlDriverInstance(std::string_view name) {
  static const MssqlDriver mssql("mssql"), sqlserver("sqlserver");
  return name == "mssql" ? mssql : sqlserver;
}

}  // namespace vantor::sqlobj::internal
