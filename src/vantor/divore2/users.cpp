// The users table of the store file.
#include <cctype>

#include "qarn/logging.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/internal/users.h"
#include "vantor/divore2/password.h"

namespace divore2 {

using internal::Connection;
using qarn::Graph;

namespace {

// The refusal text needAdmin returns; the tests compare it word for word, so changing it changes
// what pages see.
constexpr const char* kNotAdmin = "only an administrator can do this";

// Run by Users only after a read has failed; "if not exists" keeps it harmless when the table is
// there and the read failed for another reason.
constexpr const char* kCreateUsers =
    "create table if not exists users (user text primary key, passwd text, name text, "
    "email text, acl text)";

// Row nodes "-", one field per column (a repeated column name gives one field).
qarn::Result<Graph> rowNodes(Connection& c, std::string_view sql,
                             const std::vector<std::string_view>& params) {
  auto rows = internal::selectTexts(c, sql, params);
  if (!rows.ok()) return *rows.error;
  QLOG("cols", static_cast<int64_t>(rows.value.columns.size()));
  Graph list = internal::emptyList();
  for (const auto& row : rows.value.rows) {
    Graph r = list.Add("-");
    // Fields are keyed by column name, so with "select *" each row node carries user, passwd,
    // name, email and acl as text.
    for (size_t i = 0; i < row.size(); ++i) r.NodeSet(rows.value.columns[i], row[i]);
  }
  return list;
}

// These two turn an error text from the store into the failed result type that read and write
// expect back.
qarn::Result<Graph> failedGraph(const std::string& e) { return qarn::Error{e}; }

Status failedStatus(const std::string& e) { return qarn::Error{e}; }

}  // namespace

Graph internal::UserView::Users() {
  auto read = [&] {
    return s_->read([&](Connection& c) { return rowNodes(c, "select * from users", {}); },
                    failedGraph);
  };
  // A failed first read is taken to mean the table is missing: create it, log a failed creation,
  // and read once more.
  auto users = read();
  if (!users.ok()) {
    Status created = s_->write([&](Connection& c) { return internal::execute(c, kCreateUsers, {}); },
                               failedStatus);
    if (!created.ok()) QLOG("cannot create table users:", created.errorText());
    users = read();
  }
  if (!users.ok()) {
    QLOG("cannot create / read from table users");
    // A second failure gives an empty Graph rather than an error, so callers only see that there
    // are no users.
    return {};
  }
  return users.value;
}

Graph internal::UserView::GetUser(std::string_view user) {
  auto rows = s_->read(
      [&](Connection& c) { return rowNodes(c, "select * from users where user = ?1", {user}); },
      failedGraph);
  if (!rows.ok()) return {};
  // With no matching row the list is empty and GetAt(0) gives a node that tests false, as the
  // tests check after a deletion.
  return rows.value.GetAt(0);
}

Status internal::UserView::needAdmin(std::string_view user) {
  // Success is an empty Status; an empty user is logged as "no user" so the log line is never
  // blank.
  if (IsAdmin(user)) return std::nullopt;
  QLOG("refused, not an administrator:", user.empty() ? std::string_view("no user") : user);
  return qarn::Error{kNotAdmin};
}

Status internal::UserView::DelUser(std::string_view name, std::string_view user) {
  if (qarn::Status e = needAdmin(user); !e.ok()) return e;
  // An empty name is a success that writes nothing and announces nothing.
  if (name.empty()) return std::nullopt;
  Status e = s_->write(
      [&](Connection& c) {
        return internal::execute(c, "delete from users where user = ?1", {name});
      },
      failedStatus);
  // The change callback runs once the write has run, before its Status is returned.
  if (userChanged_) userChanged_(name, UserChange::kDeleted);
  return e;
}

Status internal::UserView::AddUser(const Graph& record, std::string_view by) {
  if (qarn::Status e = needAdmin(by); !e.ok()) return e;
  std::string user = record.Node("user").String();
  if (user.empty()) return std::nullopt;
  std::string password = record.Node("password").String();
  std::string name = record.Node("name").String();
  std::string email = record.Node("email").String();
  std::string acl = record.Node("acl").String();
  // With a password the whole row is replaced, so name, email and acl come from this record even
  // when they are empty.
  if (!password.empty()) {
    std::string hash = HashPassword(password);
    if (hash.empty()) {
      // Never store the password itself.
      QLOG("AddUser", user, "cannot hash the password");
      return qarn::Error{"cannot hash the password"};
    }
    Status e = s_->write(
        [&](Connection& c) {
          return internal::execute(c,
                                   "replace into users(user, passwd, name, email, acl) "
                                   "values(?1, ?2, ?3, ?4, ?5)",
                                   {user, hash, name, email, acl});
        },
        failedStatus);
    // Every stored new password is announced; the empty-password path below never is.
    if (userChanged_) userChanged_(user, UserChange::kNewPassword);
    return e;
  }
  // Without a password the stored passwd must survive: in one transaction an existing row gets
  // every other column overwritten, and a new row gets a null passwd.
  return s_->write(
      [&](Connection& c) -> Status {
        internal::Transaction tx(c);
        if (tx.beginError()) return tx.beginError();
        // A successful select is taken as the row existing.
        auto have = internal::selectText(c, "select user from users where user = ?1", user);
        Status e;
        if (have.ok()) {
          e = internal::execute(c,
                                "update users set name = ?2, email = ?3, acl = ?4 where user = ?1",
                                {user, name, email, acl});
        } else {
          e = internal::execute(c,
                                "insert into users(user, passwd, name, email, acl) "
                                "values(?1, null, ?2, ?3, ?4)",
                                {user, name, email, acl});
        }
        if (!e.ok()) return e;
        return tx.commit();
      },
      failedStatus);
}

bool internal::UserView::IsAdmin(std::string_view user) {
  // The literal account "admin" passes without a table lookup.
  if (user == "admin") return true;
  if (user.empty()) return false;
  Graph row = GetUser(user);
  std::string acl = row.Node("acl").String();
  // The word "admin" among the acl's words.
  size_t pos = 0;
  // Only a whole word counts, with letters, digits and "_" as word characters. For "read,admin"
  // the match at 5 follows a comma and ends at 10, the string's length, so it passes; in
  // "administrator admins" the match at 0 is followed by "i" and the one at 14 by "s", so neither
  // does.
  while ((pos = acl.find("admin", pos)) != std::string::npos) {
    auto wordChar = [&](size_t i) {
      unsigned char ch = static_cast<unsigned char>(acl[i]);
      return std::isalnum(ch) || ch == '_';
    };
    bool start = pos == 0 || !wordChar(pos - 1);
    bool end = pos + 5 == acl.size() || !wordChar(pos + 5);
    if (start && end) return true;
    pos += 5;
  }
  return false;
}

// Each Db call builds a short-lived UserView over the same store and change callback, so UserView
// holds no state between calls.
Graph Db::Users() { return internal::UserView(s_.get(), userChanged_).Users(); }

Graph Db::GetUser(std::string_view user) {
  return internal::UserView(s_.get(), userChanged_).GetUser(user);
}

Status Db::needAdmin(std::string_view user) {
  return internal::UserView(s_.get(), userChanged_).needAdmin(user);
}

Status Db::DelUser(std::string_view name, std::string_view user) {
  return internal::UserView(s_.get(), userChanged_).DelUser(name, user);
}

Status Db::AddUser(const Graph& record, std::string_view by) {
  return internal::UserView(s_.get(), userChanged_).AddUser(record, by);
}

bool Db::IsAdmin(std::string_view user) {
  return internal::UserView(s_.get(), userChanged_).IsAdmin(user);
}

}  // namespace divore2
