// "mysql" on MariaDB Connector/C. Queries use the text protocol (every value arrives as the
// server's own text, NULL as a null pointer); statements with arguments are prepared on the
// server and their arguments bound there.
#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <mutex>

#include "qarn/format.h"
#include "vantor/sqlobj/internal/drivers.h"

namespace vantor::sqlobj::internal {

namespace {

qarn::Error mysqlError(unsigned code, const char* state, const char* message) {
  return qarn::Error{"Error " + std::to_string(code) + " (" + (state ? state : "") +
                     "): " + (message ? message : "")};
}
qarn::Error connError(MYSQL* m) { return mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
qarn::Error stmtError(MYSQL_STMT* s) {
  return mysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}
// Client-side codes (2000 and up) mean the link itself failed.
bool linkLost(unsigned code) { return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST; }

class MysqlCursor final : public Cursor {
 public:
  MysqlCursor(MYSQL* m, MYSQL_RES* res) : m_(m), res_(res) {
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* f = mysql_fetch_fields(res_);
    columns_.reserve(n);
    for (unsigned i = 0; i < n; ++i) columns_.emplace_back(f[i].name, f[i].name_length);
  }
  ~MysqlCursor() override { mysql_free_result(res_); }

  qarn::Result<bool> Next(std::vector<Field>& row) override {
    MYSQL_ROW r = mysql_fetch_row(res_);
    if (!r) {
      if (mysql_errno(m_)) return connError(m_);
      return false;
    }
    unsigned long* len = mysql_fetch_lengths(res_);
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (r[i]) {
        row[i].emplace(r[i], len[i]);
      } else {
        row[i].reset();
      }
    }
    return true;
  }

 private:
  MYSQL* m_;
  MYSQL_RES* res_;
};

class MysqlConn final : public Conn {
 public:
  explicit MysqlConn(MYSQL* m) : m_(m) {}
  ~MysqlConn() override { mysql_close(m_); }

  qarn::Result<std::unique_ptr<Cursor>> Query(const std::string& sql) override {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return failed();
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) return failed();
      return std::unique_ptr<Cursor>(new EmptyCursor());
    }
    return std::unique_ptr<Cursor>(new MysqlCursor(m_, res));
  }

  std::optional<qarn::Error> Exec(const std::string& sql,
                                  const std::vector<Param>& args) override {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) return failed().error;
    struct Close {
      MYSQL_STMT* s;
      ~Close() { mysql_stmt_close(s); }
    } close{st};
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return stmtFailed(st);
    if (mysql_stmt_param_count(st) != args.size()) {
      return qarn::Error{"sql: expected " + std::to_string(mysql_stmt_param_count(st)) +
                         " arguments, got " + std::to_string(args.size())};
    }
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<unsigned long> lengths(args.size());
    std::vector<long long> ints(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      if (auto n = std::get_if<int64_t>(&args[i])) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else {
        const auto& s = std::get<std::string>(args[i]);
        lengths[i] = s.size();
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        b.length = &lengths[i];
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data())) return stmtFailed(st);
    if (mysql_stmt_execute(st) != 0) return stmtFailed(st);
    return std::nullopt;
  }

  bool Usable() const override { return usable_; }

 private:
  qarn::Result<std::unique_ptr<Cursor>> failed() {
    if (linkLost(mysql_errno(m_))) usable_ = false;
    return connError(m_);
  }
  qarn::Error stmtFailed(MYSQL_STMT* st) {
    if (linkLost(mysql_stmt_errno(st))) usable_ = false;
    return stmtError(st);
  }

  MYSQL* m_;
  bool usable_ = true;
};

class MysqlDriver final : public Driver {
 public:
  std::string_view name() const override { return "mysql"; }
  qarn::Result<std::unique_ptr<Conn>> Connect(const std::string& connection) const override {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    auto t = ParseMysqlConnection(connection);
    if (!t.ok()) return *t.error;
    MYSQL* m = mysql_init(nullptr);
    if (!m) return qarn::Error{"sql: out of memory"};
    unsigned timeout = t.value.timeoutSeconds;
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, t.value.charset.c_str());
    unsigned protocol = t.value.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    const MysqlTarget& v = t.value;
    if (!mysql_real_connect(m, v.socket.empty() ? v.host.c_str() : nullptr, v.user.c_str(),
                            v.password.c_str(), v.database.empty() ? nullptr : v.database.c_str(),
                            v.port, v.socket.empty() ? nullptr : v.socket.c_str(), 0)) {
      auto e = connError(m);
      mysql_close(m);
      return e;
    }
    return std::unique_ptr<Conn>(new MysqlConn(m));
  }
};

// Seconds of a duration such as "10s", "500ms", "2m" (rounded up), or of a plain number.
std::optional<unsigned> durationSeconds(std::string_view d) {
  unsigned long n = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc() || end == d.data() || n > 86400) return std::nullopt;
  std::string_view unit(end, d.data() + d.size() - end);
  if (unit == "ms") return static_cast<unsigned>((n + 999) / 1000);
  if (unit == "s" || unit.empty()) return static_cast<unsigned>(n);
  if (unit == "m") return static_cast<unsigned>(n * 60);
  return std::nullopt;
}


}  // namespace

const Driver& MysqlDriverInstance() {
  static const MysqlDriver d;
  return d;
}

qarn::Result<MysqlTarget> ParseMysqlConnection(std::string_view text) {
  MysqlTarget t;
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return qarn::Error{"sql: invalid mysql connection text: no \"/\" before the database name"};
  }
  std::string_view head = text.substr(0, slash), tail = text.substr(slash + 1);
  size_t q = tail.find('?');
  t.database = tail.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view params = tail.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view p = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      if (p.empty()) continue;
      size_t eq = p.find('=');
      std::string_view key = p.substr(0, eq);
      std::string value = eq == std::string_view::npos ? "" : qarn::PercentDecode(p.substr(eq + 1), true);
      if (key == "charset") {
        t.charset = value.substr(0, value.find(','));
      } else if (key == "timeout") {
        auto s = durationSeconds(value);
        if (!s) return qarn::Error{"sql: invalid mysql connection text: bad timeout"};
        t.timeoutSeconds = *s;
      } else {
        return qarn::Error{"sql: invalid mysql connection text: unknown parameter " +
                           std::string(key)};
      }
    }
  }
  size_t at = head.rfind('@');
  std::string_view address = head;
  if (at != std::string_view::npos) {
    std::string_view cred = head.substr(0, at);
    address = head.substr(at + 1);
    size_t colon = cred.find(':');
    t.user = cred.substr(0, colon);
    if (colon != std::string_view::npos) t.password = cred.substr(colon + 1);
  }
  std::string_view net = address, addr;
  if (size_t open = address.find('('); open != std::string_view::npos) {
    if (address.back() != ')') {
      return qarn::Error{"sql: invalid mysql connection text: address without \")\""};
    }
    net = address.substr(0, open);
    addr = address.substr(open + 1, address.size() - open - 2);
  }
  if (net.empty() || net == "tcp") {
    if (addr.empty()) addr = "127.0.0.1:3306";
    std::string_view port;
    if (addr.front() == '[') {  // [v6]:port
      size_t close = addr.find(']');
      if (close == std::string_view::npos) {
        return qarn::Error{"sql: invalid mysql connection text: bad address"};
      }
      t.host = addr.substr(1, close - 1);
      if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
    } else {
      size_t colon = addr.rfind(':');
      t.host = addr.substr(0, colon);
      if (colon != std::string_view::npos) port = addr.substr(colon + 1);
    }
    if (!port.empty()) {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
      if (ec != std::errc() || end != port.data() + port.size() || t.port == 0 ||
          t.port > 65535) {
        return qarn::Error{"sql: invalid mysql connection text: bad port"};
      }
    }
  } else if (net == "unix") {
    t.socket = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
  } else {
    return qarn::Error{"sql: invalid mysql connection text: unknown network " +
                       std::string(net)};
  }
  return t;
}

}  // namespace vantor::sqlobj::internal
