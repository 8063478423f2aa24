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
