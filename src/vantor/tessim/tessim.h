// The application's server: the web framework (package tessim) assembled with this system's
// configuration, store, handlers and route table.
//
//   NewTessim    makes the upload folder Paths.tmp (mode 0700), finds a free port from the
//                given one on (after 90 comes 1025) and builds the server with
//                ".conf/config.qarn" and ".conf/context.qarn", from the compiled-in static
//                tree or from the page tree Paths.app on disk.
//   StartTessim  checks that the page tree Paths.app is a folder that can be read, gives the
//                server the folders of its options (and makes Paths.tmp), completes
//                the global context (user, the page objects through the context
//                service, db when a store file ending in ".db" opens), hands the server
//                configuration to the page object fa, builds the handlers
//                and the route table, opens the browser on request, starts the backup task
//                and serves until the server is shut down.
//
// Routes, first match wins: "/favicon.ico", "/.well-known/*", "/static/*" (static files),
// "/file/*" (uploaded files, on disk, for visitors with a user), "/import", "/import/*",
// "/export/*", and every other path through the login to the page tree.
//
// An auto-login user makes the server listen on the loopback address only: every visitor
// would otherwise be that user.
//
// Thread safety: both functions run on the caller's thread; the server's fields and the
// global context are complete before the first request is served and only read afterwards.
// Shutdown of the server may come from any other thread and makes StartTessim return.
//
// Server assembly: `NewTessim(host, port, embedded, files)` and `StartTessim(server,
// StartOptions)`; the route table is `tessim::Router` (exact and catch-all patterns, first match
// wins). The port search ends after 65535 (no server); an auto-login user narrows the listen
// address to 127.0.0.1; `-S` without secure serving in the program, a listen that fails, or a
// failing `-x` end qdserver with status 1 (it never serves plain HTTP in place of secure);
// "listening on <address>" is logged once the server listens, and `scripts/run` waits for a
// connection; `/import` answers 401 "Need to log in to access this content" to a visitor without a
// user (the `userid` cookie) unless there is a default user, and imports nothing; a page tree that
// cannot be read makes `StartTessim` return an error (qdserver ends with status 1, as it does when
// `NewTessim` fails). The page objects fill the global context through
// `StartOptions::contextService` (a no-op by default). Stopping: `HttpServer::Serve` returns only
// once every connection is destroyed (their sockets and timers belong to its io_context);
// `StartTessim` then writes the store's log into its file (`Db::Checkpoint`, TRUNCATE) and closes
// it. qdserver sets `StartOptions::stopOnSignals`: SIGTERM and SIGINT stop accepting, let running
// requests finish, close the store so and end with status 0; requests still running after 10 s are
// left (the store is written and closed all the same, status 0). Compiled page templates are cached
// by tree and path, an entry used only for the exact bytes it was compiled from
// (`tessim/internal/template_cache.h`). A page whose template ran and wrote nothing is a 200 reply
// with an empty body (`Request::Rendered`); 500 "Empty content" is for pages where nothing ran (no
// template for the type, an empty file).
//
// `qdserver createdb <file.db>` makes a store with the store's `CreateDb` and never replaces a
// file; the password of "admin" is `QD_ADMIN_PASSWORD`, else a random one printed once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qarn/value.h"
#include "tessim/router.h"
#include "tessim/server.h"
#include "tessim/users.h"
#include "vantor/fn/tree.h"

namespace divore2 {
class Db;
}

namespace vantor::tessim {

// The two compiled-in trees: static files (with ".conf/", "favicon.ico" and "static/") and
// the pages. Either may be missing; serving compiled-in files then fails at NewTessim.
struct CompiledIn {
  std::shared_ptr<const vantor::fn::FileTree> statics;
  std::shared_ptr<const vantor::fn::FileTree> pages;
};

// Fills nothing: the global context keeps what the configuration gave it.
class NoContextService final : public ::tessim::contextService {
 public:
  void GlobalContext(::tessim::Server&) override {}
};

// The port tried after `port`.
int NextPort(int port);
// Whether a TCP listener can be opened on the port on every interface (opened and closed).
bool CanListen(int port);
// The first port from `port` on that can be listened on; none when no port up to 65535 can.
std::optional<int> FindFreePort(int port);

struct NewTessimResult {
  std::shared_ptr<::tessim::Server> server;  // none: the reason is logged
  std::string address;                        // "host:port"
};

// The folders of one server (tessim/server.h): several servers in one process each have
// their own.
using ::tessim::AppPaths;
using ::tessim::Paths;
using ::tessim::PathsBelow;

// The page tree's folder as the pages see it (R.home): the real path of Paths.app (a default
// Paths names the process's working directory); "cannot read the page tree <folder>:
// <error>" when it is no folder that can be read.
qarn::Result<std::string> PageTreeFolder(const Paths& paths);

NewTessimResult NewTessim(const std::string& host, int port, bool embedded,
                          const CompiledIn& files = {}, const Paths& paths = {});

struct StartOptions {
  Paths paths;                   // the defaults: the process's working directory's folders
  std::string address;           // as NewTessim gave it
  std::string database;          // the store file; one not ending in ".db" runs without a store
  std::shared_ptr<divore2::Db> store;  // the store of `database`, opened already; none: opened here
  std::string userSource = "sqlite";  // "sql", "sqlite", "htaccess" or "ldap"
  std::string autoLoginUser;     // empty: none
  bool secure = false;
  bool multiHost = false;
  bool browser = false;
  bool embedded = false;
  bool backups = false;
  int timeout = 10;              // HTTP time-out in seconds; 0 means 30
  int sessionTimeout = 30;       // idle minutes after which a session ends
  CompiledIn files;
  std::shared_ptr<::tessim::contextService> contextService;  // none: NoContextService
  // SIGTERM and SIGINT stop the server in order (vantor/tessim/signal_stop.h): for a
  // program that serves one server, as qdserver.
  bool stopOnSignals = false;
};

// Returns when serving has stopped, its requests have ended and the store has written its
// log into its file and closed; an error when the page tree cannot be read ("cannot read
// the page tree <folder>: <error>"), the store cannot be opened (StoreOpenFailure), the
// server cannot listen, or secure serving is asked for and not in this program.
std::optional<qarn::Error> StartTessim(::tessim::Server& server, const StartOptions& options);

// The handlers of the route table.
struct RouteHandlers {
  ::tessim::Handler statics;           // "/favicon.ico", "/.well-known/*", "/static/*"
  ::tessim::Handler protectedStatics;  // "/file/*"
  ::tessim::Handler imports;           // "/import", "/import/*"
  ::tessim::Handler exports;           // "/export/*"
  ::tessim::Handler pages;             // every other path: login, then the page tree
};
::tessim::Router Routes(RouteHandlers handlers);

// The route table of a server whose fields are complete.
::tessim::Handler NewRouter(::tessim::Server& server, const StartOptions& options,
                            std::shared_ptr<divore2::Db> db);

// "cannot open the store <file>: <cause>", the cause as the store's Open gives it.
std::string StoreOpenFailure(const std::string& file, const std::string& cause);

// The browser's address for the listen address: the loopback address with its port.
std::string BrowserURL(const std::string& address);
// Opens the URL in the desktop's default browser (xdg-open); failures are only logged.
void OpenBrowser(const std::string& url);

// The imports of rows below an item ("/import"): the posted files of a visitor with a user
// go to the store's Import, then the browser is sent to the item's page.
::tessim::Handler ImportHandler(::tessim::Server& server, std::shared_ptr<divore2::Db> db);
// The import step: every posted file with an extension, in order; fields id, link and y.
// (Its log texts keep the name "fileUpload"; the page handler's upload has that name.)
std::optional<qarn::Error> ImportUploads(::tessim::HttpRequest& request, divore2::Db* db);
// "/export/*": an empty download.
::tessim::Handler ExportHandler();

// The `users` table of the open store, for the login's table check (Server::UserDb).
std::shared_ptr<::tessim::UserTable> StoreUsers(std::shared_ptr<divore2::Db> db);

}  // namespace vantor::tessim
