/*
 * Reads the launcher's settings into a Config and runs one in-process server at a time over a
 * database file of the home's "data" folder. cfg reads qd.ini and applies its logging, risk and
 * render settings. The Launcher then lists the databases, and onStart opens the selected store and
 * hands the new server to serve on a thread of its own. serve clears the shared state when its
 * server ends, while onStop, dbchange and exit end a server through Shutdown and join. stopped_,
 * server_, address_ and task_ are shared between the window's thread and the server thread and are
 * only touched under mu_.
 */
#include "vantor/tessim/cmd/launcher/launcher.h"

#include <algorithm>
#include <filesystem>

#include "qarn/logging.h"
#include "tessim/server.h"
#include "vantor/divore2/db.h"
#include "vantor/ini/ini.h"
#include "vantor/tessim/assembly/assembly.h"
#include "vantor/tessim/settings.h"
#include "vantor/tessim/tessim.h"

namespace vantor::launcher {

namespace {

constexpr int64_t kMaxTimeout = 24 * 3600;

// Gives value when it lies within low..high (both ends included), else logs the key and gives
// fallback; e.g. a port of 70000 against 0..65535 gives 80.
int inRange(int64_t value, int64_t low, int64_t high, int64_t fallback, const char* key) {
  if (value >= low && value <= high) return static_cast<int>(value);
  QLOGF("%s: %d is outside %d to %d, using %d", key, value, low, high, fallback);
  return static_cast<int>(fallback);
}

}  // namespace

qarn::Result<Config> ReadConfig(const std::string& path) {
  qarn::Result<qarn::Graph> ini = vantor::ini::Load(path);
  if (!ini.ok()) return qarn::Error{"Fail to read file: " + ini.errorText()};
  vantor::tessim::Settings s = vantor::tessim::SettingsFrom(ini.value);
  Config c;
  c.port = inRange(s.port, 0, 65535, 80, "server.port");
  c.timeout = inRange(s.httpTimeout, 0, kMaxTimeout, 30, "server.timeout");
  c.browser = s.browser;
  c.userSource = s.userdb;
  c.autoLoginUser = s.user;
  c.database = s.database;
  // The admin password is read straight from the parsed file, not from Settings; a missing key
  // leaves it empty, which createdb takes as "generate one".
  c.adminPassword = ini.value.Get("users.admin_password").String();
  c.logging = s.logging;
  c.risk = s.risk;
  c.render = s.render;
  return c;
}

std::optional<Config> cfg(const std::string& home) {
  qarn::Result<Config> c = ReadConfig(home + "/qd.ini");
  if (!c.ok()) {
    QLOG(c.errorText());
    return std::nullopt;
  }
  // Logging is only ever switched off here, never on, so a true setting leaves the library's
  // current state as it is.
  if (!c.value.logging) qarn::logging::SetEnabled(false);
  vantor::tessim::StartRisk(c.value.risk);
  qarn::SetRenderLimits(c.value.render);
  return c.value;
}

Launcher::Launcher(std::string home, Config config)
    : home_(std::move(home)),
      paths_(::tessim::PathsBelow(home_)),
      config_(std::move(config)),
      message_("Home directory is " + home_ + "\n") {
  // A config database that is not in the folder leaves selectedDb_ at 0, the first listed file.
  dblist(config_.database);
}

Launcher::~Launcher() { exit(); }

bool Launcher::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::string Launcher::address() const {
  std::lock_guard lock(mu_);
  return stopped_ ? std::string() : address_;
}

int Launcher::dblist(const std::string& name) {
  std::error_code ec;
  std::vector<std::string> names;
  // A missing or unreadable "data" folder sets ec and ends the loop, so the list simply stays
  // empty.
  for (std::filesystem::directory_iterator it(home_ + "/data", ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Names are sorted before the ".db" filter. For b.db, a.db, notes.txt, c.db-wal and c.db, the
  // list becomes a.db, b.db, c.db, and c.db gets index 2.
  std::sort(names.begin(), names.end());
  int appended = 0;
  for (const std::string& n : names) {
    if (!n.ends_with(".db")) continue;
    // The index is the position in the whole dbList_, which this method appends to without
    // clearing; createdb clears it first.
    if (n == name) selectedDb_ = static_cast<int>(dbList_.size());
    dbList_.push_back(n);
    ++appended;
  }
  return appended;
}

void Launcher::join() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    // The thread is taken out under the lock but joined outside it, because serve takes mu_ before
    // it ends; joining while holding mu_ would deadlock.
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

void Launcher::onStart() {
  if (!stopped()) return;
  // Guards both the empty list and a selection that a rescan left past its end.
  if (dbList_.empty() || selectedDb_ < 0 || selectedDb_ >= static_cast<int>(dbList_.size())) {
    QLOG("No database to serve in", home_ + "/data");
    return;
  }
  // The server of an earlier start has been told to stop; it must have ended first.
  join();
  std::string database = home_ + "/data/" + dbList_[selectedDb_];
  // A store that cannot be opened is refused here, where the message box can say why.
  auto store = divore2::Open(database);
  if (!store.ok()) {
    message_ += "Cannot start the server: " +
                vantor::tessim::StoreOpenFailure(database, store.errorText()) + "\n";
    return;
  }
  vantor::tessim::CompiledIn files = vantor::assembly::CompiledIn();
  vantor::tessim::NewTessimResult made =
      vantor::tessim::NewTessim("", config_.port, true, files, paths_);
  // A server that could not be made leaves the launcher stopped and the message unchanged.
  if (!made.server) return;
  std::lock_guard lock(mu_);
  // server_ is set before the thread starts, so an onStop right after this call already reaches
  // the new server.
  stopped_ = false;
  server_ = made.server;
  address_ = made.address;
  task_ = std::thread(&Launcher::serve, this, made.server, made.address, std::move(database),
                      std::move(store.value));
}

void Launcher::serve(std::shared_ptr<::tessim::Server> server, std::string address,
                     std::string database, std::shared_ptr<divore2::Db> store) {
  vantor::tessim::StartOptions o = vantor::assembly::Options();
  o.paths = paths_;
  o.address = std::move(address);
  o.database = std::move(database);
  o.store = std::move(store);
  o.userSource = config_.userSource;
  o.autoLoginUser = config_.autoLoginUser;
  o.browser = config_.browser;
  o.embedded = true;
  o.timeout = config_.timeout;
  if (auto err = vantor::tessim::StartTessim(*server, o)) QLOG("Server:", err->text);
  {
    // A server that ended by itself (it could not listen) leaves Start enabled again.
    std::lock_guard lock(mu_);
    // State is cleared only if server_ is still this start's server, so an ended server never
    // marks a newer one as stopped.
    if (server_ == server) {
      stopped_ = true;
      server_.reset();
    }
  }
  // Called outside the lock, so the callback may call stopped() or address() without deadlocking.
  if (changed_) changed_();
}

void Launcher::onStop() {
  std::shared_ptr<::tessim::Server> server;
  {
    std::lock_guard lock(mu_);
    // stopped_ is set even when no server runs, which lets dbchange's following onStart go ahead.
    stopped_ = true;
    server = server_;
  }
  // Shutdown runs outside the lock; serve takes mu_ when the server ends.
  if (server) server->Shutdown();
}

void Launcher::dbchange(int index) {
  if (index < 0 || index >= static_cast<int>(dbList_.size())) return;
  selectedDb_ = index;
  onStop();
  join();
  // onStop has just set stopped_, so this start happens whether or not a server ran before the
  // change.
  onStart();
}

void Launcher::createdb() {
  std::string password = config_.adminPassword;
  bool generated = password.empty();
  if (generated) password = vantor::assembly::NewAdminPassword();
  if (password.empty()) {
    message_ = "Cannot create a database: no random bytes for a password\n";
    return;
  }
  std::string result = divore2::CreateDb(home_ + "/data", password);
  // Replaces the message box text rather than appending to it, so the home line is gone after a
  // creation.
  message_ = result + "\n";
  // The generated password is shown only when creation reported success; a configured one is never
  // shown.
  if (generated && result.starts_with("Empty database ")) {
    message_ += "Administrator: admin, password " + password + " (shown only now)\n";
  }
  dbList_.clear();
  // An empty name matches no ".db" file, so the rescan leaves selectedDb_ unchanged and the next
  // line clamps it.
  dblist("");
  // Keeps the old index when still valid, else the last entry; e.g. index 10 over a one-entry list
  // becomes 0, and an empty list gives 0.
  if (selectedDb_ >= static_cast<int>(dbList_.size())) selectedDb_ = dbList_.empty() ? 0 : static_cast<int>(dbList_.size()) - 1;
}

void Launcher::exit() {
  onStop();
  join();
}

}  // namespace vantor::launcher
