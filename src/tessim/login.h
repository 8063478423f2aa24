// The login middleware: in front of the page handler it handles any request whose form
// (query or posted) carries a non-empty `Logout` or `Login` field; others pass unchanged.
//
//   Logout: the request's session is removed, the `userid` cookie deleted, and the page is
//           served to a visitor without either (so the page and the next request are
//           "nobody", or the default user).
//   Login:  `User` and `Password` are checked against the user source. Refused: the session
//           is removed, `userid` deleted, and the visitor redirected to
//           "/login?redirect=" and the path. Accepted: the visitor gets a new session (a new
//           id), its context's `user` and the `userid` cookie name the user, the form field
//           `user` holds the name; then a redirect to the field `redirect` when it is a local
//           path, else the page is served in that same session.
// A request with both fields only logs out.
//
// Thread safety: the handler may serve many requests at once; the session's context is
// written under the session's request lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qarn/graph.h"
#include "session/session.h"
#include "tessim/http.h"
#include "tessim/users.h"

namespace tessim {

// A request's session as the page handler finds or makes it.
struct SessionContext {
  session::SessionPtr session;  // null: the session limit leaves no room
  qarn::Graph context;          // the session's template context
};

struct LoginSettings {
  std::shared_ptr<session::Manager> sessions;
  std::string sessionCookie = "sessid";
  std::shared_ptr<UserSource> users;
  // Finds or makes the request's session (the page handler's own look-up, so both agree).
  std::function<SessionContext(Request&, Response&)> convertRequest;
  bool secure = false;  // cookies marked Secure
};

Handler LoginAdapter(LoginSettings settings, Handler next);

// True when the value of the field `redirect` may be followed: a path on this server,
// beginning with one "/" not followed by "/" or "\", without blanks or control bytes.
bool IsLocalRedirect(std::string_view target);

}  // namespace tessim
