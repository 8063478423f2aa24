#include "vantor/tessim/tessim.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "qarn/logging.h"
#include "qarn/text.h"
#include "tessim/user_cookie.h"
#include "tessim/users.h"
#include "vantor/divore2/db.h"
#include "vantor/fa/fa.h"
#include "vantor/tessim/backup.h"
#include "vantor/tessim/signal_stop.h"

extern char** environ;

namespace vantor::tessim {

namespace {

// How long a signalled stop lets running requests finish.
constexpr std::chrono::seconds kStopGrace{10};

// Listens on the port on every interface (IPv6 with IPv4 mapped, else IPv4), as the HTTP
// server will, and closes the socket again.
bool listenOn(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ok = ok && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// The port of "host:port"; 80 when the text after the first ":" is not a decimal number.
int portOf(std::string_view text) {
  int64_t p = 0;
  return qarn::ParseInt64(text, &p) && p >= INT_MIN && p <= INT_MAX ? static_cast<int>(p) : 80;
}

qarn::Graph compiledInFile(const vantor::fn::FileTree& tree, std::string_view path) {
  const vantor::fn::FileTree::Entry* e = tree.Find(path);
  if (!e || e->dir || e->data.empty()) return {};
  return qarn::FromBytes(e->data);
}

// Uploads pass through here: private to the server.
void makeUploadFolder(const Paths& paths) { ::mkdir(paths.tmp.c_str(), 0700); }

}  // namespace

int NextPort(int port) { return port == 90 ? 1025 : port + 1; }

bool CanListen(int port) {
  if (port < 0 || port > 65535) return false;
  return listenOn(AF_INET6, port) || listenOn(AF_INET, port);
}

std::optional<int> FindFreePort(int port) {
  // Ports below 0 cannot be listened on; the search ends after 65535.
  for (int p = port < 0 ? 0 : port; p <= 65535; p = NextPort(p)) {
    if (CanListen(p)) return p;
  }
  return std::nullopt;
}

qarn::Result<std::string> PageTreeFolder(const Paths& paths) {
  namespace fs = std::filesystem;
  const std::string app = paths.app.empty() ? "." : paths.app;
  std::error_code ec;
  fs::path real = fs::canonical(app, ec);
  if (!ec && !fs::is_directory(real, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return qarn::Error{"cannot read the page tree " + app + ": " + ec.message()};
  return real.string();
}

NewTessimResult NewTessim(const std::string& host, int port, bool embedded, const CompiledIn& files,
                          const Paths& paths) {
  std::string name = host;
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    name = host.substr(0, colon);
    port = portOf(std::string_view(host).substr(colon + 1));
  }
  makeUploadFolder(paths);

  std::optional<int> free = FindFreePort(port);
  if (!free) {
    QLOGF("no free port from %d on", port);
    return {};
  }
  std::string address = name + ":" + std::to_string(*free);
  QLOG("Host:", address);

  qarn::Result<std::shared_ptr<::tessim::Server>> made;
  if (embedded) {
    if (!files.statics || !files.pages) {
      QLOG("no compiled-in files in this program");
      return {};
    }
    qarn::Graph config = compiledInFile(*files.statics, ".conf/config.qarn");
    if (!config) {
      QLOG("missing compiled-in .conf/config.qarn file");
      return {};
    }
    qarn::Graph context = compiledInFile(*files.statics, ".conf/context.qarn");
    if (!context) {
      QLOG("missing compiled-in .conf/context.qarn file");
      return {};
    }
    made = ::tessim::NewWithConfig(address, config, context);
  } else {
    made = ::tessim::New(address, paths.app);
  }
  if (!made.ok()) {
    QLOG(made.errorText());
    return {};
  }
  made.value->Paths = paths;
  return {made.value, address};
}

std::optional<qarn::Error> StartTessim(::tessim::Server& server, const StartOptions& o) {
  // Without its page tree the server would serve nothing of its own: it does not start.
  qarn::Result<std::string> app = PageTreeFolder(o.paths);
  if (!app.ok()) {
    QLOG(app.errorText());
    return app.error;
  }
  server.Paths = o.paths;
  makeUploadFolder(o.paths);
  server.MaxSessions = 1000;
  if (o.sessionTimeout > 0) server.SessionTimeout = std::chrono::minutes(o.sessionTimeout);
  if (!o.autoLoginUser.empty()) {
    server.Context.NodeSet("user", o.autoLoginUser);
    server.DefaultUser = o.autoLoginUser;
    QLOG("Auto-login user:", o.autoLoginUser);
    // Every visitor is that user, so only this machine may reach the server.
    std::string port = server.Host.substr(server.Host.rfind(':') + 1);
    server.Host = "127.0.0.1:" + port;
    QLOG("Auto-login: listening on", server.Host, "only");
  } else {
    server.Context.NodeSet("user", "nobody");
  }
  QLOGF("Defaut user: %s\n", server.Context.Node("user").String());

  server.ContextService = o.contextService ? o.contextService : std::make_shared<NoContextService>();
  server.ContextService->GlobalContext(server);

  std::error_code ec;
  std::string database = o.database;
  if (auto abs = std::filesystem::absolute(database, ec); !ec) database = abs.string();
  std::shared_ptr<divore2::Db> db = o.store;
  if (!db && database.size() > 2 && database.ends_with(".db")) {
    // A server without its store would refuse every login without saying why.
    auto opened = divore2::Open(database);
    if (!opened.ok()) {
      qarn::Error e{StoreOpenFailure(database, opened.errorText())};
      QLOG(e.text);
      return e;
    }
    db = opened.value;
  }
  if (db) {
    if (!o.paths.app.empty()) db->SetAttachDir(o.paths.app);
    QLOG("Database: ", database);
    server.Context.NodeSet("db", qarn::ObjectPtr(db));
    // A new password or a deleted account ends the logins made before, the user's cookies
    // and sessions alike: a session would otherwise keep the user logged in.
    db->SetUserChanged([&server](std::string_view user, divore2::UserChange) {
      ::tessim::RevokeUserCookies(user);
      server.EndSessionsOf(user);
    });
    if (!server.UserDb) server.UserDb = std::make_shared<::tessim::UserDb>();
    server.UserDb->Set(StoreUsers(db));
  }

  vantor::fa::SetConf(server.Config);

  ::tessim::Handler router = NewRouter(server, o, db);
  QLOG("qdserver starting, ", static_cast<int64_t>(std::thread::hardware_concurrency()), "procs");

  server.Root = vantor::fn::FNode{};
  server.Root.Root = app.value;

  if (o.browser) OpenBrowser(BrowserURL(o.address));

  // Asked for secure serving, a program without it must not serve plain HTTP instead.
  if (o.secure && !::tessim::SecureServingAvailable()) {
    QLOG("secure serving is not available in this program");
    return qarn::Error{"secure serving is not available in this program"};
  }
  std::optional<qarn::Error> served;
  {
    std::optional<SignalStop> signals;
    if (o.stopOnSignals) signals.emplace(server, db, kStopGrace);
    Cron backups(database, o.backups);
    served = server.Serve(o.secure, o.timeout, std::move(router), "");
  }
  // Serve returns once every request has ended, and the backups have stopped: nothing
  // reads or writes the store any more.
  if (db) CloseStore(*db);
  return served;
}

std::string StoreOpenFailure(const std::string& file, const std::string& cause) {
  return "cannot open the store " + file + ": " + cause;
}

std::string BrowserURL(const std::string& address) {
  size_t colon = address.find(':');
  std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  return port.empty() ? "http://127.0.0.1" : "http://127.0.0.1:" + port;
}

void OpenBrowser(const std::string& url) {
  // The URL is one argument of its own: no shell ever reads it.
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    QLOG("cannot open the browser:", std::strerror(rc));
    return;
  }
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace vantor::tessim
