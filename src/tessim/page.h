// The page request: finding or making the visitor's session and its template context,
// building the request node R, resolving the URL path in the page tree and rendering it.
//
// The session's context (one graph per session, its attribute "context") holds `user`, `R`
// (rebuilt by every request: url, home, the form values, method ("GET", "POST": operations
// that change data run only when it is "POST"), urlbase, the path parameters and files after
// an upload), `path.content` and `path.data` of the last rendered node, and
// `mime` and `content`, which a template file may set to replace its reply, `nonce`, the
// answer's script nonce (`<script nonce="$nonce">`; documents cannot read it), and
// `staticURL`, the versioned link of a static file (Server::StaticURL).
//
// R lives for one request: it is emptied when the Request ends, so what a request posted is
// not kept in the session (nothing reads it before the next request refills it).
//
// Sessions: a visitor's first request makes a session, which is stored (and its cookie set)
// only when the request is served; a visitor redirected to the login leaves none behind. At
// the session limit the session idle the longest among those without a user is evicted, so
// anonymous requests never lock out logins; with only logged-in sessions, new ones are
// refused.
//
// Thread safety: every request of a session empties and refills the same R and renders
// against the same context, so a Request holds the session's request lock from the moment
// its session is found until the Request is destroyed. Whoever made one must destroy it
// before the next handler of the chain makes its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qarn/graph.h"
#include "session/session.h"
#include "tessim/http.h"
#include "tessim/server.h"
#include "vantor/fn/fn.h"

namespace tessim {

// A visitor's session with its context, its request lock held.
struct SessionContext {
  session::SessionPtr session;
  std::unique_lock<std::mutex> lock;
  qarn::Graph context;
  bool stored = true;  // false: made for this request and not yet in the store
  size_t rootBefore = 0;  // children of the context's root before this request

  // The context's user, also kept as the session's attribute "user" for the eviction.
  void SetUser(const std::string& user);
  // Files a session made for this request in the store and sets its cookie on the reply;
  // false when the session limit leaves no room.
  bool Keep(Server& server, HttpResponse& reply);
};

// A fresh nonce for one answer: 128 random bits in hex; empty when the random source fails
// (the policy then allows no inline script at all).
std::string ScriptNonce();

// The user a session was last served for (its attribute "user"); empty when none.
std::string SessionUser(const session::Session& s);

// The most nodes the form values of one request may add to R (index steps such as x[5000]
// count the gap they fill).
inline constexpr size_t kMaxFormNodes = 50000;
// The nodes the form would add to R, counted up to just past kMaxFormNodes.
size_t FormNodes(const FormValues& form);

struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();

  tessim::HttpRequest* HttpRequest = nullptr;
  std::string User;      // the session's user
  qarn::Graph Context;   // the session's template context
  std::string Path;      // the URL path; in multi-host mode host + "/" + URL path
  vantor::fn::FNode File;
  std::string Mime;      // the reply's content type
  bool RawAllowed = true;  // the form field m=raw may send a file's bytes (template source)
  bool Rendered = false;   // a template ran without failure: its output is the reply, even empty
  bool Stopped = false;    // a template's render failed: the reply holds its error text
  SessionContext session;

  // Resolves the path in File and completes R (urlbase, path parameters).
  std::optional<qarn::Error> Get();
  // Renders the node into File.Content and sets Mime.
  std::optional<qarn::Error> Process(Server& server);
};

// None when the session limit refuses a new session. A new session is stored at once unless
// keep is false (the caller then calls session.Keep when the request is served, and the
// limit is checked there).
std::unique_ptr<Request> ConvertRequest(HttpRequest& request, HttpResponse& reply, bool multi,
                                        Server& server, bool keep = true);
std::optional<SessionContext> getSession(HttpRequest& request, HttpResponse& reply, bool multi,
                                         Server& server, bool keep = true);
// "/login?redirect=" and the path as a query value: where a visitor without a user goes.
std::string LoginRedirect(std::string_view path);
// May the path be shown to a visitor without a user? An `allowed` prefix matches whole path
// segments only ("/login" allows "/login" and "/login/x", not "/loginX"); a `protected`
// prefix protects every path that begins with it.
bool checkPath(std::string_view path, const qarn::Graph& config);

// Stores the request's uploaded files in filesDir (the server's Paths.files) under their MD5
// digest and extension; the list has one child "-" per stored file (path "file/<name>" as the
// pages name it, name, fullname). Files without an extension are skipped; files that could
// not be stored are logged and left out, and the first such failure is the error.
qarn::Result<qarn::Graph> fileUpload(HttpRequest& request, const std::string& filesDir);

}  // namespace tessim
