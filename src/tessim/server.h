// The server object: everything a request needs (configuration, the global template context
// that every session copies, the compiled page templates, the page-tree root, the session
// manager, the user settings) and the running HTTP server; and the handlers built on it.
//
// Thread safety: the fields are written during start-up, before Serve, and only read by the
// request threads afterwards. Serve runs on the caller's thread; Shutdown may come from any
// other (also before Serve has started: Serve then returns at once).
//
// Web framework: the HTTP layer's types are `HttpRequest`/`HttpResponse` (`tessim/http.h`, no Beast
// in public headers); `Request` is the page request. Every path is normalised by
// `vantor::fn::NormalizePath` before any handler sees it (".." refused with 400, also
// percent-encoded). Handlers run on a growing handler pool and may block; one that throws or calls
// `Abort` ends only its request (connection closed). Uploads stream into ".tmp" (mode 0700) with
// their MD5; `fileUpload` moves them to "file/" and leaves failed ones out of its list. A page
// `Request` holds its session's request lock until destroyed: a middleware that calls
// `ConvertRequest` destroys its `Request` before calling the next handler. `checkPath`: with
// `allowed` and no `protected`, only the allowed prefixes are shown without a login, on disk and
// compiled in; uploads need a user. Session ids are logged as a short digest. The `userid` key is
// the file "cookie.key" of the home directory (`LoadUserCookieKey`, called by the start-up); secure
// serving plugs in through `SetSecureServing`, Subversion access through
// `vantor::fn::SetSvnResolver`.
//
// Web road under load: the body limit is set after the header (413 beyond; `BodyLimits` per request
// through `ServerOptions::bodyLimits`); a body must arrive within the read time-out plus its bytes
// at `minBodyRate` (4 KiB/s); open connections are capped (`maxConnections`, below the descriptor
// limit; 503 "too many connections"); form fields are capped at 10,000 (413 "too many form fields")
// and the nodes a form adds to `R` at `kMaxFormNodes` (50,000; 413). `R` is filled through
// `qarn::PathWriter`, which finds the children of wide nodes through an index, so a form's cost is
// linear in its fields (`bench/form_bench`). A visitor without a login (no user in `userid` or the
// session, no default user) may post 64 KiB and no file is written. `R` is emptied when the request
// ends. A visitor redirected to the login leaves no session; at the session limit the idlest
// session without a user (or with the default one) is evicted, so 429 comes only when logged-in
// sessions fill the store. `allowed` prefixes match whole segments; `protected` ones stay plain
// prefixes. Static handlers send only the file named (404, never an index page in its place);
// `m=raw` needs a login. Replies carry `Date`; a broken chunked body gets 400, a last coding other
// than chunked 400.
//
// Folders: `tessim::Paths` (home, app, data, tmp, files; `vantor::tessim::Paths` is the same type),
// made once by qdserver with `PathsBelow(home)` and passed through `StartOptions::paths` (the page
// tree's root, the store's `AttachDir`, the store file's folder). `StartTessim` gives them to the
// server (`Server::Paths`): uploads arrive in `Paths.tmp` (made with mode 0700) and are stored in
// `Paths.files`, while the pages still name them "file/<md5><ext>". `NewTessim(..., paths)` and
// `tessim::New(host, app)` read ".conf/" of `paths.app`. The page objects are made per server with
// its folders (`context::BindGlobal(context, paths)`): `files` lists below `paths.app`, `fa` reads
// ".conf/sql.db" and its log tables there (`os::PathBelowWorkingDir(dir, path)`), `toExcel` writes
// through `paths.tmp`; the login's "../users.db" and "../htpasswd" are `users.db` and `htpasswd` of
// `paths.home`. `StartTessim` refuses a page tree that cannot be read (`PageTreeFolder`: "cannot
// read the page tree <dir>: <error>"). A default `Paths` is the working directory's folders by
// relative name, so code that sets none behaves as before. Tests give every server its own folders
// and never change the working directory; several servers run in one process. The launcher never
// changes directory: its servers get `PathsBelow(home)` (with `-x` the home is the program's
// folder), and a home without "app" ends it with status 1. qdserver still changes to `app` (the
// pages' sql objects open relative database names there) and checks every `chdir`: a failure logs
// "cannot change the working directory to <dir>: <error>" and ends with status 1.
//
// Static files: compiled-in files are sent from the program's bytes (`HttpResponse::sharedBody`, no
// copy per request); static replies carry `ETag` ("<mtime>-<size>" in hex) and `Last-Modified`, and
// `If-None-Match` (first) or `If-Modified-Since` give 304 without a body.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/graph.h"
#include "session/session.h"
#include "tessim/http.h"
#include "vantor/fn/fn.h"

namespace tessim {

// Page-tree files with these endings are templates of their own (first match in this order).
inline constexpr std::array<std::string_view, 9> TplExtensions = {
    ".htm", ".txt", ".csv", ".json", ".g", ".qarn", ".xml", ".xlsx", ".svg"};
// Of these, the templates of downloads that are no markup: their values are written as they
// are (qarn::EvalOptions::textOutput). Every other page escapes what it prints.
inline constexpr std::array<std::string_view, 6> TextTplExtensions = {
    ".txt", ".csv", ".json", ".g", ".qarn", ".xlsx"};

class Server;

// What a visitor without a login may post: a login form, not an upload.
inline constexpr int64_t kAnonymousBodyBytes = 64 << 10;
class UserDb;  // the users connection of the login (users.h)

// The folders of one server, made once at start-up and passed down: the working directory is
// no configuration of its own. The defaults are the working directory's folders, as relative
// names; AppPaths and PathsBelow give absolute ones.
struct Paths {
  std::string home;            // qd.ini, the cookie key and revocations
  std::string app;             // the page tree on disk, attachments below it; empty: "."
  std::string data;            // the store file
  std::string tmp = ".tmp";    // uploads on their way (app/.tmp)
  std::string files = "file";  // uploaded and attached files (app/file)
};
// The folders of a page tree (no home, no data folder).
Paths AppPaths(const std::string& app);
// The folders below a home: app, data, and those of app. Made absolute; the home as given
// when that fails.
Paths PathsBelow(const std::string& home);

// Fills the global context (the page objects' registry implements it).
class contextService {
 public:
  virtual ~contextService() = default;
  virtual void GlobalContext(Server& server) = 0;
};

// Secure serving with automatic certificates plugs in here; without it, secure mode logs
// that it is not available and Serve returns.
struct SecureServing {
  // Serves the host names (without ports) until shut down, with the body limits per request.
  std::function<std::optional<qarn::Error>(const std::vector<std::string>& hosts, Handler router,
                                           const std::string& email,
                                           std::function<BodyLimits(const HttpRequest&)> bodyLimits)>
      serve;
  std::function<void()> shutdown;
};
void SetSecureServing(SecureServing serving);
bool SecureServingAvailable();

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::string Host;                // "host:port"; empty means ":80"
  std::vector<std::string> Hosts;  // served in secure mode
  qarn::Graph Config;              // templates, qarnrf, allowed, protected, ldap
  std::map<std::string, qarn::Graph, std::less<>> HostContexts;  // per host, multi-host mode
  qarn::Graph Context;             // the global template context
  vantor::fn::FNode Root;          // disk root: Paths.app
  tessim::Paths Paths;             // uploads go to Paths.tmp, then Paths.files
  std::shared_ptr<session::CookieManager> Sessions;
  std::string DefaultUser;         // the auto-login user
  std::shared_ptr<tessim::UserDb> UserDb;
  int64_t MaxSessions = 10000;
  std::chrono::minutes SessionTimeout{30};  // idle time after which a session ends
  std::shared_ptr<contextService> ContextService;
  std::map<std::string, qarn::Graph, std::less<>> Templates;
  bool Secure = false;             // secure mode: the cookies are marked Secure

  // Blocks while serving; a request that changes state from another origin is answered 403
  // (origin.h) before the router sees it. Plain mode listens on Host with read, write and header time-outs
  // of `timeout` seconds (30 when 0) and an idle time-out of 30 seconds, and logs
  // "listening on <host:port>" once it listens. An error when it cannot listen, or secure
  // serving is asked for and not available or fails.
  std::optional<qarn::Error> Serve(bool secure, int timeout, Handler router, const std::string& email);
  // Stops accepting and waits until running requests have ended.
  void Shutdown();
  // The port plain serving listens on; 0 before it listens.
  uint16_t Port();
  // The body limits of a request: small ones, with files never stored, for a visitor
  // without a login (no user in the `userid` cookie or the session, no default user) and for
  // a request that changes state from another origin.
  BodyLimits BodyLimitsFor(const HttpRequest& request);
  // Ends every session served for the user (the next request of such a browser has no
  // login unless its cookie still counts); how many ended.
  int64_t EndSessionsOf(std::string_view user);

  // The page handler over the page tree on disk (Root) or over a compiled-in tree.
  Handler DynamicHandler(bool multi);
  Handler DynamicHandlerFn(bool multi, vantor::fn::FNode root);
  // Static files on disk (Root), optionally only for visitors with a user; and compiled in.
  // Files that compress are sent in gzip form to a client that accepts it (Vary:
  // Accept-Encoding); an answer whose query field v is the file's version (StaticURL) may be
  // kept for good (immutable), any other is revalidated.
  Handler StaticFileHandler(bool multi, bool protect);
  Handler StaticFileHandlerFn(bool multi, vantor::fn::FNode root);
  // The URL of a file below /static/ with its content's version as the query field v, as the
  // pages print it (`staticURL` of the templates): a new version is a new URL. The path as it
  // is for a file the static handler would not send, and in multi-host mode.
  std::string StaticURL(std::string_view path);

 private:
  Handler dynamic(bool multi, std::optional<vantor::fn::FNode> compiledIn);
  Handler staticFiles(bool multi, bool protect, std::optional<vantor::fn::FNode> compiledIn);

  // The files the static handler of /static/ serves, and their gzip forms and versions.
  struct StaticSource;
  std::shared_ptr<StaticSource> statics_;

  std::mutex mu_;
  std::unique_ptr<HttpServer> server_;
  bool shutdown_ = false;
};

// A server over a configuration and a global context; never fails.
qarn::Result<std::shared_ptr<Server>> NewWithConfig(std::string host, qarn::Graph config,
                                                    qarn::Graph context);
// The same with ".conf/config.qarn" and ".conf/context.qarn" of the page tree `app` (empty:
// the working directory), whose folders the server then has.
qarn::Result<std::shared_ptr<Server>> New(std::string host, const std::string& app = {});

}  // namespace tessim
