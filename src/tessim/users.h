// User sources of the login, chosen by method name:
//   "sql"       the `users` table of the server's users connection (the store's, once a store
//               is open); without one every login is refused;
//   "sqlite"    the same; without one the users file ("users.db" of the server's home,
//               Paths.home; "../users.db" without a home) is opened at the first login and
//               kept;
//   "htaccess"  the password file ("htpasswd" of the home; "../htpasswd" without one), read
//               anew at every login;
//   "ldap"      the directory of the `ldap` node of the server configuration (`server`
//               "host:port", `user` and `password` of the service account, `basedn`).
// Any other name refuses every login.
//
// Users table: `passwd` is checked by the store's password scheme (a bcrypt hash, or in older
// files the password as plain text); a null or empty `passwd` refuses.
//
// Password file: one "user:hash" a line; lines beginning with "#" are comments; blanks at the
// start of a field are dropped. Hash forms, by prefix only: "{SHA}" Base64 SHA-1, bcrypt,
// "$1$" and "$apr1$" MD5-crypt; any other stored text never matches.
//
// No password is ever logged. Thread safety: sources, UserDb and the tables may be used by
// many request threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qarn/graph.h"

namespace tessim {

// A `users` table that the table check reads.
class UserTable {
 public:
  virtual ~UserTable() = default;
  // The `passwd` of the row whose `user` is the name; none when there is no such row, the
  // value is null or the read fails.
  virtual std::optional<std::string> Passwd(std::string_view user) = 0;
};

// The `users` table of an SQLite file of its own; a missing file is an error, never created.
qarn::Result<std::shared_ptr<UserTable>> OpenUsersFile(const std::string& path);

// The server's users connection (`UserDb`): the store's table, set before serving, or the
// users file that the first "sqlite" login without a store opens.
class UserDb {
 public:
  void Set(std::shared_ptr<UserTable> table);
  std::shared_ptr<UserTable> Get() const;
  // The table; when there is none, opens the users file at path under the lock that
  // concurrent logins wait on. A failed opening is not kept, so a later login tries again.
  qarn::Result<std::shared_ptr<UserTable>> GetOrOpen(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<UserTable> table_;
};

class UserSource {
 public:
  virtual ~UserSource() = default;
  // None when the user may log in with the password; otherwise why not (for the log).
  virtual std::optional<qarn::Error> Check(std::string_view user, std::string_view password) = 0;
};

struct UserSourceSettings {
  std::shared_ptr<UserDb> userDb;  // "sql" and "sqlite"; none: every login is refused
  qarn::Graph config;              // the server configuration ("ldap")
  std::string usersFile = "../users.db";
  std::string htpasswdFile = "../htpasswd";
};

std::unique_ptr<UserSource> NewUserSource(std::string_view method, UserSourceSettings settings);

// The password checks of the users table and of the password file.
bool TablePasswordMatches(std::string_view stored, std::string_view password);
bool HtpasswdMatches(std::string_view stored, std::string_view password);

// A value for an LDAP search filter, escaped by RFC 4515.
std::string EscapeFilterValue(std::string_view value);

}  // namespace tessim
