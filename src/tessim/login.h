// The login middleware: in front of the page handler it handles any request whose form
// (query or posted) carries a non-empty `Logout` or `Login` field; others pass unchanged.
//
//   Logout: the request's session is removed, the `userid` cookie deleted, and the page is
//           served to a visitor without either, so this page and the next request are
//           "nobody" (or the default user).
//   Login:  `User` and `Password` are checked by the user source of the method. Refused: the
//           session is removed, `userid` deleted, and the visitor redirected to
//           "/login?redirect=" and the path. Accepted: the visitor gets a new session (a new
//           id), its context's `user` and the `userid` cookie name the user and the form field
//           `user` holds the name; then a redirect to the field `redirect` when it is a local
//           path, else the page is served in that same session.
// A request with both fields only logs out. Both are accepted only by POST (405 otherwise).
// After 5 failed logins in a row for one name from one address, the next attempt for that name
// from there must wait 1 s, then 2 s, 4 s ... up to 60 s; after 100 failures of an address,
// whatever the names, all its logins wait, at most a hundred failures an hour (429 with
// Retry-After meanwhile; internal/login_throttle.h). A name that is unknown costs the same
// password check as a wrong password.
//
// Thread safety: the handler serves many requests at once; the session's context is written
// under the session's request lock.
//
// Logins: `Login` and `Logout` only by POST (405 with `Allow: POST`); `R.method` is the request's
// method (set after the form fields), and page operations that change data must run only when it is
// "POST". An unknown user costs a bcrypt check like a wrong password; after 5 failures in a row for
// one name (case ignored) from one address, that name waits there 1 s, 2 s, ... 60 s, and an
// address that failed 100 times, whatever the names, waits for all of them, leaking one failure
// every 36 s (429 with `Retry-After`; `tessim/internal/login_throttle.h`), so guesses never lock
// out the other users of an address. The `userid` value (format 2) carries its issue time and a
// lifetime of 24 hours; logout, `Db::AddUser` with a password and `Db::DelUser` (through
// `Db::SetUserChanged`, wired by `StartTessim`) revoke the user's values issued before; the
// revocations live in "cookie.revoked" beside "cookie.key". Values of format 1 are refused.
// `Db::DelUser` and a new password also end every session of that user (`Server::EndSessionsOf`,
// the session store's `RemoveIf`), so that user's browser is anonymous at its next request; a new
// name, e-mail or ACL ends no session.
//
// Login: `LoginAdapter(server, multi, method)` wraps the page handler. Logout drops the request's
// `sessid` and `userid` before the page handler runs, so that page and the next request are
// "nobody" (or the default user). A login removes the old session and hands the new session and the
// new `userid` to the page handler (one new session, a new id, never another user's cookie);
// `redirect` is followed only for local paths without blanks or control bytes. An empty `passwd` is
// refused like a null one. htpasswd: the first entry of a name counts; a line without ":" refuses
// the whole file. LDAP: empty passwords (the user's or the service account's) are refused before
// any bind, referrals are not followed, connecting waits 10 s and each operation 30 s. The start-up
// sets `Server::UserDb` to `vantor::tessim::StoreUsers(db)` when a store is open (the adapter lives
// in the assembly: the web framework does not link the store).
#pragma once

#include <functional>
#include <string_view>

#include "tessim/http.h"
#include "tessim/server.h"

namespace tessim {

// The middleware of the user-source method (users.h) over the server's sessions, user
// settings and configuration: takes the next handler, gives a handler. Makes the server's
// UserDb when it has none, so a "sqlite" login can fill it.
std::function<Handler(Handler)> LoginAdapter(Server& server, bool multi, std::string_view method);

// True when the value of the field `redirect` may be followed: a path on this server,
// beginning with one "/" not followed by "/" or "\", without blanks or control bytes.
bool IsLocalRedirect(std::string_view target);

}  // namespace tessim
