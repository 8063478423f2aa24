// qdserver: the console program that serves the application over HTTP.
//
//   qdserver [flags]                 serve (flags: see the usage listing, -h)
//   qdserver createdb <file.db>      make an empty store file with the account "admin"; the
//                                    password is QD_ADMIN_PASSWORD, else a random one that
//                                    is printed once
//
// The home directory is the working directory (after -x, the program's directory); qd.ini,
// cookie.key, data/ and, in secure mode, the certificates' acme/ lie in it; the server serves
// from its directory "app".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qarn/budget.h"
#include "qarn/logging.h"
#include "tessim/acme/acme.h"
#include "vantor/divore2/db.h"
#include "vantor/tessim/assembly/assembly.h"
#include "vantor/tessim/flags.h"
#include "vantor/tessim/settings.h"
#include "vantor/tessim/tessim.h"

namespace {

namespace fs = std::filesystem;
using vantor::tessim::Settings;

Settings config;
constexpr int64_t kMaxTimeout = 24 * 3600;

// Reads qd.ini of the working directory into config and starts the risk engine.
void cfg() {
  config = vantor::tessim::LoadSettings("qd.ini");
  if (!config.found) return;
  if (!config.logging) qarn::logging::SetEnabled(false);
  vantor::tessim::StartRisk(config.risk);
  qarn::SetRenderLimits(config.render);
}

// Makes the store file at path, which must not exist yet: the store's creation makes
// "empty.db" in a fresh folder beside it, which then takes the name.
int createDb(const std::string& path) {
  if (!path.ends_with(".db")) {
    std::fprintf(stderr, "createdb: the file name must end in .db: %s\n", path.c_str());
    return 2;
  }
  std::error_code ec;
  fs::path target = fs::absolute(path, ec);
  fs::path dir = target.parent_path();
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "createdb: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  if (fs::exists(target, ec)) {
    std::fprintf(stderr, "createdb: %s exists already\n", target.c_str());
    return 1;
  }

  const char* given = std::getenv("QD_ADMIN_PASSWORD");
  std::string password = given && *given ? given : vantor::assembly::NewAdminPassword();
  if (password.empty()) {
    std::fprintf(stderr, "createdb: no random bytes for a password\n");
    return 1;
  }

  std::string scratch = (dir / ".createdb-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    std::fprintf(stderr, "createdb: cannot make a folder in %s\n", dir.c_str());
    return 1;
  }
  std::string message = divore2::CreateDb(scratch, password);
  std::string made = scratch + "/empty.db";
  int status = 0;
  // link fails when the name has been taken meanwhile: an existing store is never replaced.
  if (!fs::exists(made, ec) || ::link(made.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "createdb: %s\n", message.c_str());
    status = 1;
  }
  fs::remove_all(scratch, ec);
  if (status != 0) return status;
  ::chmod(target.c_str(), 0600);
  std::printf("Empty database %s created\n", target.c_str());
  if (given && *given) {
    std::printf("Administrator: admin, password from QD_ADMIN_PASSWORD\n");
  } else {
    std::printf("Administrator: admin, password %s (shown only now)\n", password.c_str());
  }
  return 0;
}

// chdir with its failure logged: a server must not go on serving the wrong folder.
bool changeDirectory(const std::string& dir) {
  if (::chdir(dir.c_str()) == 0) return true;
  QLOG("cannot change the working directory to", dir + ":", std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "createdb") {
    if (args.size() != 2) {
      std::fprintf(stderr, "usage: qdserver createdb <file.db>\n");
      return 2;
    }
    return createDb(args[1]);
  }

  vantor::tessim::FlagSet flags("qdserver");
  bool* logging = flags.Bool("log", true, "turn logging ON/off");
  bool* backups = flags.Bool("bu", false, "make DB backups");
  bool* browser = flags.Bool("br", false, "span browser on/OFF");
  bool* embed = flags.Bool("embed", false, "Use embedded files ystems");
  bool* verbose = flags.Bool("v", false, "turn periodic status message on/OFF");
  bool* multi = flags.Bool("m", false, "enable multiple hosts (paths on disk are affected");
  std::string* hostFlag = flags.String("H", ":80", "set host:port");
  bool* fromExe = flags.Bool("x", false, "run from exe location");
  std::string* secureHost = flags.String("S", "", "set secure_host:port");
  int64_t* timeout = flags.Int("t", 10, "set http(s) timeout (seconds)");
  int64_t* sessionTimeout = flags.Int("ts", 30, "set session timeout (minutes)");
  std::string* dbFlag = flags.String("db", "", "specify a DIvore (path to a *.gb file)");
  std::string* userdb = flags.String("userdb", "sqlite", "user db: sqlite | sql | htaccess");
  if (auto err = flags.Parse(args)) {
    bool help = err->text == "help requested";
    if (!help) std::fprintf(stderr, "%s\n", err->text.c_str());
    std::fputs(flags.Usage().c_str(), stderr);
    return help ? 0 : 2;
  }

  if (*timeout < 0 || *timeout > kMaxTimeout) {
    std::fprintf(stderr, "invalid value %lld for flag -t: seconds from 0 to %lld\n",
                 static_cast<long long>(*timeout), static_cast<long long>(kMaxTimeout));
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }

  if (*sessionTimeout < 1 || *sessionTimeout > kMaxTimeout / 60) {
    std::fprintf(stderr, "invalid value %lld for flag -ts: minutes from 1 to %lld\n",
                 static_cast<long long>(*sessionTimeout), static_cast<long long>(kMaxTimeout / 60));
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }
  if (!*logging) qarn::logging::SetEnabled(false);
  qarn::logging::SetVerbose(*verbose);

  bool secure = !secureHost->empty();
  std::string host = secure ? *secureHost : *hostFlag;

  if (*fromExe) {
    qarn::Result<std::string> dir = vantor::assembly::OwnDirectory();
    if (!dir.ok()) {
      QLOG(dir.errorText());
      return 1;
    }
    QLOG("Setting working directory to exe location", dir.value);
    if (!changeDirectory(dir.value)) return 1;
  }

  std::error_code ec;
  std::string home = fs::current_path(ec).string();
  if (ec) {
    QLOG("cannot read the working directory:", ec.message());
    return 1;
  }
  QLOGF("Home directory: %s\n", home);
  cfg();

  const vantor::tessim::Paths paths = vantor::tessim::PathsBelow(home);
  std::string database = dbFlag->empty() ? paths.data + "/" + config.database : *dbFlag;
  if (auto abs = fs::absolute(database, ec); !ec) database = abs.string();
  std::string method = userdb->empty() ? config.userdb : *userdb;
  bool embedded = *embed || config.embed;

  vantor::assembly::Prepare(paths.home);
  if (secure) {
    tessim::acme::Settings acme;
    if (!config.acmeDirectory.empty()) acme.directory = config.acmeDirectory;
    // Relative to the home directory, as the database.
    if (!config.acmeCa.empty()) acme.caBundle = (fs::path(paths.home) / config.acmeCa).string();
    acme.storage = paths.home + "/acme";
    acme.httpPort = static_cast<int>(config.acmeHttpPort);
    acme.httpsPort = static_cast<int>(config.acmeHttpsPort);
    tessim::acme::Register(acme);
  }
  // The server's own upload code still resolves ".tmp" and "file/" against it.
  if (!changeDirectory(paths.app)) return 1;

  vantor::tessim::StartOptions o = vantor::assembly::Options();
  vantor::tessim::NewTessimResult made = vantor::tessim::NewTessim(host, 80, embedded, o.files);
  if (!made.server) return 1;

  o.address = made.address;
  o.paths = paths;
  o.database = database;
  o.userSource = method;
  o.secure = secure;
  o.multiHost = *multi;
  o.browser = *browser;
  o.embedded = embedded;
  o.backups = *backups;
  o.timeout = static_cast<int>(*timeout);
  o.sessionTimeout = static_cast<int>(*sessionTimeout);
  o.stopOnSignals = true;
  if (auto err = vantor::tessim::StartTessim(*made.server, o)) {
    // The log holds the reason; with logging off it still reaches the terminal.
    if (!*logging || (config.found && !config.logging)) {
      std::fprintf(stderr, "qdserver: %s\n", err->text.c_str());
    }
    return 1;
  }
  return 0;
}
