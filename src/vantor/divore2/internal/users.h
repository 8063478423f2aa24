// The users table behind Db's users methods: a class over the store, made for one call.
//
// Thread safety: it holds references to the store and the Db's hook and lives for one call.
#pragma once

#include <string_view>

#include "qarn/graph.h"
#include "vantor/divore2/db.h"

namespace divore2::internal {

class Store;

// The users table (users.cpp). Rows "-" with one field per column, or null. The login
// checks passwords against the passwd of GetUser (tessim's table check); the store has no
// password check of its own.
class UserView {
 public:
  UserView(Store* s, const UserChangedHook& userChanged)
      : s_(s), userChanged_(userChanged) {}
  qarn::Graph Users();
  qarn::Graph GetUser(std::string_view user);
  // DelUser and AddUser run only for an administrator (`by` is the session user).
  Status DelUser(std::string_view name, std::string_view by);
  // From the fields user, password, name, email, acl; an empty password keeps the stored
  // one.
  Status AddUser(const qarn::Graph& record, std::string_view by);
  // "admin", or an account whose acl holds the word "admin": the one administrator rule.
  bool IsAdmin(std::string_view user);
  // Fails unless `user` is an administrator.
  Status needAdmin(std::string_view user);

 private:
  Store* s_;
  const UserChangedHook& userChanged_;
};

}  // namespace divore2::internal
