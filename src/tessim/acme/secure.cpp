/*
 * Serves a set of host names over HTTPS with certificates from a shared Manager, plus a plain-HTTP
 * server that answers the Manager's challenges and redirects everything else to HTTPS. Configure
 * or CurrentManager sets up the Manager first, and Register installs HTTPS and Shutdown as
 * tessim's secure-serving hooks. Each HTTPS call blocks while it serves. Calls that run at the
 * same time share one pair of process-wide listeners: the first call opens them, and the Serving
 * counter closes them when the last call leaves. Shutdown stops the latest call's servers and
 * every server recorded in running.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "qarn/logging.h"
#include "tessim/acme/acme.h"
#include "tessim/acme/internal/listen.h"
#include "tessim/server.h"

namespace tessim::acme {

namespace {

using namespace std::chrono_literals;

// settingsMu guards manager. CurrentManager creates a Manager with default Settings when Configure
// has not run yet.
std::mutex settingsMu;
std::shared_ptr<Manager> manager;

// The listeners of port 80 and 443, shared by the HTTPS calls that serve at the same time,
// and the servers of the latest call; guarded by lnMu.
std::mutex lnMu;
int httpLn = -1, httpsLn = -1;
int httpWg = 0;  // HTTPS calls still serving
std::shared_ptr<HttpServer> h1, h2;
// The servers of every call still serving: they share the listeners, so a shutdown that
// stopped only the latest call's would leave the others answering.
std::vector<std::shared_ptr<HttpServer>> running;

std::string addressOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  if (a.ss_family == AF_INET6) return "[::]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port));
  return "0.0.0.0:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port));
}

// Callers hold lnMu. Resetting both descriptors to -1 makes the next HTTPS call open fresh
// listeners.
void closeListeners() {
  if (httpLn >= 0) ::close(httpLn);
  if (httpsLn >= 0) ::close(httpsLn);
  httpLn = httpsLn = -1;
}

// Counts an HTTPS call while it serves; the last one to leave closes the listeners.
struct Serving {
  Serving() {
    std::lock_guard l(lnMu);
    ++httpWg;
  }
  ~Serving() {
    std::lock_guard l(lnMu);
    // Closing runs only when the count reaches 0. On an early error return before any listener
    // opened, both descriptors are still -1, so nothing is closed.
    if (--httpWg == 0) closeListeners();
  }
};

}  // namespace

// Replaces the Manager for later calls only. HTTPS calls already serving keep the shared_ptr they
// took.
void Configure(Settings settings) {
  std::lock_guard l(settingsMu);
  manager = std::make_shared<Manager>(std::move(settings));
}

std::shared_ptr<Manager> CurrentManager() {
  std::lock_guard l(settingsMu);
  if (!manager) manager = std::make_shared<Manager>(Settings{});
  return manager;
}

void httpRedirectHandler(HttpResponse& response, const HttpRequest& request) {
  std::string_view host = request.host;
  // Removes a port but keeps a bracketed IPv6 literal whole: "example.org:8080" gives
  // "example.org", and "[::1]:80" gives "[::1]". A host with two or more colons and no brackets is
  // left unchanged.
  if (host.starts_with("[")) {
    if (size_t end = host.find(']'); end != std::string_view::npos) host = host.substr(0, end + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string_view target = request.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {  // absolute form
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  response.SetHeader("Connection", "close");
  response.Redirect("https://" + std::string(host) + std::string(target), 301);
}

std::optional<qarn::Error> HTTPS(const std::vector<std::string>& names, Handler router,
                                 std::function<BodyLimits(const HttpRequest&)> bodyLimits) {
  // With no router, every HTTPS request gets a 404.
  if (!router) router = [](HttpRequest&, HttpResponse& w) { w.Error(404, "404 page not found"); };
  std::shared_ptr<Manager> m = CurrentManager();
  if (auto err = m->Manage(names)) return err;
  const Settings& s = m->settings();

  // Counted before the listeners are opened, so every return below, including the error returns,
  // decrements httpWg again.
  Serving counted;
  ServerOptions p;
  // The plain server only answers challenges and redirects, so all its deadlines are short.
  p.headerTimeout = p.readTimeout = p.writeTimeout = p.idleTimeout = 5s;
  auto plain = std::make_shared<HttpServer>(
      [m](HttpRequest& r, HttpResponse& w) {
        if (!m->HandleChallenge(r, w)) httpRedirectHandler(w, r);
      },
      p);
  ServerOptions o;
  o.headerTimeout = 10s;
  o.readTimeout = 30s;
  o.writeTimeout = 2min;
  o.idleTimeout = 5min;
  o.bodyLimits = std::move(bodyLimits);
  o.certificates = m->Certificates();
  auto secure = std::make_shared<HttpServer>(std::move(router), o);
  std::string addresses;
  {
    std::lock_guard l(lnMu);
    // Only a call that finds no listener opens them. A later call whose settings name other ports
    // still serves on the ports already open.
    if (httpLn < 0) {
      auto http = internal::ListenAll(s.httpPort);
      if (!http.ok()) return *http.error;
      auto https = internal::ListenAll(s.httpsPort);
      if (!https.ok()) {
        ::close(http.value);
        return *https.error;
      }
      httpLn = http.value;
      httpsLn = https.value;
    }
    if (auto err = plain->ListenOn(httpLn)) return err;
    if (auto err = secure->ListenOn(httpsLn)) return err;
    addresses = addressOf(httpLn) + " and " + addressOf(httpsLn);
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : " ") + n;
  QLOG("[" + list + "] Serving HTTP->HTTPS on " + addresses);
  {
    std::lock_guard l(lnMu);
    // h1 and h2 point to the latest call's servers only. running keeps every call's servers until
    // that call ends.
    h1 = plain;
    h2 = secure;
    running.push_back(plain);
    running.push_back(secure);
  }
  // The redirect server runs on its own thread. When the secure server's Serve returns after a
  // Shutdown, the plain one is stopped and joined before both are removed from running.
  std::thread redirects([plain] { plain->Serve(); });
  secure->Serve();
  plain->Shutdown();
  redirects.join();
  // This lock is declared after counted, so it is released before ~Serving takes lnMu again.
  // Swapping the two would lock the same std::mutex twice.
  std::lock_guard l(lnMu);
  std::erase(running, plain);
  std::erase(running, secure);
  return std::nullopt;
}

// Copies the servers under lnMu and stops them after releasing it. HttpServer::Shutdown waits for
// Serve to end, and the ending HTTPS call then needs lnMu for its own cleanup.
void Shutdown() {
  std::shared_ptr<HttpServer> plain, secure;
  std::vector<std::shared_ptr<HttpServer>> others;
  {
    std::lock_guard l(lnMu);
    plain = h1;
    secure = h2;
    others = running;
  }
  if (plain) {
    QLOG("Shutting down server h1");
    plain->Shutdown();
  }
  if (secure) {
    QLOG("Shutting down server h2");
    secure->Shutdown();
  }
  for (auto& s : others) s->Shutdown();
}

// The string argument of the installed serving function is not used.
void Register(Settings settings) {
  Configure(settings);
  ::tessim::SetSecureServing({
      [](const std::vector<std::string>& hosts, Handler router, const std::string&,
         std::function<BodyLimits(const HttpRequest&)> limits) { return HTTPS(hosts, std::move(router), std::move(limits)); },
      [] { Shutdown(); },
  });
}

}  // namespace tessim::acme
