/*
 * Builds and runs the server. `New` reads the config and context files of a page tree and passes
 * them to `NewWithConfig`, which compiles the templates, binds remote functions into the context
 * and sets up plain session cookies. `Serve` wraps the router in the same-origin check, then
 * either hands it to the process-wide `SecureServing` hooks or starts a plain `HttpServer`. `mu_`
 * guards `server_` and `shutdown_`, so `Shutdown` may come before or during `Serve`.
 * `BodyLimitsFor` decides per request whether the sender counts as a user.
 */
#include "tessim/server.h"

#include <filesystem>

#include "qarn/logging.h"
#include "qarn/qarnrf/qarnrf.h"
#include "qarn/template.h"
#include "qarn/text.h"
#include "tessim/origin.h"
#include "tessim/page.h"
#include "tessim/user_cookie.h"

namespace tessim {

namespace {

// Guards the process-wide secure-serving hooks, which are shared by every Server.
std::mutex secureMu;
SecureServing secureServing;

// Returns a copy, so callers invoke the hooks without holding `secureMu`.
SecureServing secure() {
  std::lock_guard lock(secureMu);
  return secureServing;
}

std::shared_ptr<session::CookieManager> newSessions(bool secure) {
  // A line per session made or ended: per request under load, so only when verbose.
  session::InMemStoreOptions o;
  o.Logger = [](std::string_view line) {
    if (qarn::logging::Verbose()) QLOG(line);
  };
  // Session cookie "sessid" on path "/" with max age 7776000 seconds (90 days).
  return std::make_shared<session::CookieManager>(session::NewInMemStoreOptions(o), "sessid", secure, 7776000,
                                                  "/");
}

}  // namespace

void SetSecureServing(SecureServing serving) {
  std::lock_guard lock(secureMu);
  secureServing = std::move(serving);
}

bool SecureServingAvailable() { return static_cast<bool>(secure().serve); }

Server::~Server() { Shutdown(); }

qarn::Result<std::shared_ptr<Server>> NewWithConfig(std::string host, qarn::Graph config,
                                                    qarn::Graph context) {
  auto s = std::make_shared<Server>();
  s->Host = std::move(host);
  s->Config = config;
  s->Context = context;
  // Each child of `templates` is compiled under its node name; a later duplicate name replaces the
  // earlier one.
  for (const qarn::Graph& t : config.Node("templates").Out()) {
    s->Templates.insert_or_assign(t.ThisString(), qarn::NewTemplate(t.String()));
  }
  for (const qarn::Graph& f : config.Node("qarnrf").Out()) {
    std::string name = f.ThisString();
    std::string fnHost = f.Node("host").String();
    // The protocol defaults to 2 when the node gives none.
    int64_t protocol = f.Node("protocol").Int64(2);
    QLOG("remote function registered:", name, fnHost, protocol);
    auto client = std::make_shared<qarn::qarnrf::Client>(fnHost, static_cast<int>(protocol), 1);
    context.NodeSet(name, qarn::qarnrf::BindCall(name, client));
  }
  // Secure mode serves `Hosts`, which starts with the plain host.
  s->Hosts.push_back(s->Host);
  s->Sessions = newSessions(false);
  s->MaxSessions = 10000;
  return s;
}

Paths AppPaths(const std::string& app) {
  Paths p;
  p.app = app;
  p.tmp = app + "/.tmp";
  p.files = app + "/file";
  return p;
}

Paths PathsBelow(const std::string& home) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(home, ec);
  if (ec) base = home;
  // For example, "/srv/qd/" normalises to "/srv/qd", giving app "/srv/qd/app" and tmp
  // "/srv/qd/app/.tmp".
  std::string h = base.lexically_normal().string();
  if (h.size() > 1 && h.back() == '/') h.pop_back();
  // For the root home, `below` is empty, so the app folder is "/app" rather than "//app".
  const std::string below = h == "/" ? "" : h;
  Paths p = AppPaths(below + "/app");
  p.home = h;
  p.data = below + "/data";
  return p;
}

qarn::Result<std::shared_ptr<Server>> New(std::string host, const std::string& app) {
  // An empty app reads ".conf/" relative to the working directory and keeps the default relative
  // Paths.
  std::string conf = app.empty() ? ".conf/" : app + "/.conf/";
  qarn::Graph config = qarn::FromFile(conf + "config.qarn");
  if (config.isNull()) return qarn::Error{"missing .conf/config.qarn file"};
  qarn::Graph context = qarn::FromFile(conf + "context.qarn");
  if (context.isNull()) return qarn::Error{"missing .conf/context.qarn file"};
  auto made = NewWithConfig(std::move(host), config, context);
  if (made.ok() && !app.empty()) made.value->Paths = AppPaths(app);
  return made;
}

std::optional<qarn::Error> Server::Serve(bool secureMode, int timeout, Handler router, const std::string& email) {
  // Every route, plain or secure: a form operation, upload, import or logout from another
  // site's page changes nothing.
  router = SameOriginOnly(std::move(router));
  if (secureMode) {
    // Cookies of a secure server are marked Secure; no request has been served yet.
    Secure = true;
    Sessions = newSessions(true);
    SecureServing s = secure();
    if (!s.serve) {
      QLOG("secure serving is not available");
      return qarn::Error{"secure serving is not available"};
    }
    std::vector<std::string> names;
    // The port is stripped: "example.org:443" becomes "example.org". A name without ':' stays
    // whole, since rfind gives npos.
    for (const std::string& h : Hosts) names.push_back(h.substr(0, h.rfind(':')));
    auto err = s.serve(names, std::move(router), email, [this](const HttpRequest& r) { return BodyLimitsFor(r); });
    if (err) QLOG(err->text);
    return err;
  }

  if (Host.empty()) Host = ":80";
  ServerOptions o;
  // Zero means 30 seconds for the header, read and write time-outs.
  auto t = std::chrono::seconds(timeout == 0 ? 30 : timeout);
  o.headerTimeout = o.readTimeout = o.writeTimeout = t;
  o.idleTimeout = std::chrono::seconds(30);
  o.bodyLimits = [this](const HttpRequest& r) { return BodyLimitsFor(r); };
  o.uploadDir = Paths.tmp;
  auto http = std::make_unique<HttpServer>(std::move(router), o);
  QLOG("starting non-SSL, host:", Host);
  if (auto err = http->Listen(Host)) {
    QLOG(err->text);
    return err;
  }
  // Keeps the host part up to ':' and appends the port actually bound, which matters when Host
  // asks for port 0.
  QLOG("listening on", Host.substr(0, Host.rfind(':') + 1) + std::to_string(http->Port()));
  HttpServer* running;
  {
    std::lock_guard lock(mu_);
    // If `Shutdown` already ran, the listener is dropped and nothing is served.
    if (shutdown_) return std::nullopt;
    server_ = std::move(http);
    running = server_.get();
  }
  // Runs outside `mu_`, so `Shutdown` can take the lock and stop this server from another thread.
  running->Serve();
  return std::nullopt;
}

BodyLimits Server::BodyLimitsFor(const HttpRequest& request) {
  // "-" is the value of a deleted `userid` cookie.
  auto isUser = [](const std::string& u) { return !noUser(u) && u != "-"; };
  BodyLimits visitor{kAnonymousBodyBytes, kAnonymousBodyBytes, false};
  // A request that will be refused for its origin gets no more than a visitor, and no file.
  if (ChangesState(request) && !SameOrigin(request)) return visitor;
  // A default user, or a real user in the `userid` cookie, gets the default BodyLimits without a
  // session lookup.
  if (!DefaultUser.empty() || isUser(UserCookieValue(request))) return BodyLimits{};
  if (session::SessionPtr s = Sessions->Get(request); s && isUser(SessionUser(*s))) return BodyLimits{};
  return visitor;
}

int64_t Server::EndSessionsOf(std::string_view user) {
  // A name that counts as no user ends nothing.
  if (noUser(user)) return 0;
  return Sessions->RemoveIf([user](const session::Session& s) { return SessionUser(s) == user; });
}

uint16_t Server::Port() {
  std::lock_guard lock(mu_);
  return server_ ? server_->Port() : 0;
}

void Server::Shutdown() {
  HttpServer* running = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!shutdown_) QLOG("Shutting down server");
    shutdown_ = true;
    running = server_.get();
  }
  // Both the plain server and any secure hook are stopped outside `mu_`; without a running server
  // only the hook is called.
  if (running) running->Shutdown();
  if (SecureServing s = secure(); s.shutdown) s.shutdown();
}

}  // namespace tessim
