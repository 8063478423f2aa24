// The desktop launcher's state and handlers, apart from the window that shows them: the
// settings of qd.ini, the database files of the home directory's "data", and the server task
// that runs the application's server in this process.
//
// Settings (qd.ini of the home directory): server.port, server.timeout, browser, users.method,
// users.user (the auto-login user; the server then listens on the loopback address only),
// database.file (preselected), logging, the risk settings, and users.admin_password: the
// password of "admin" in a database the launcher creates. Without it every new database gets
// a random password, shown once in the message box.
//
// Thread safety: the handlers and the state run on the window's task; each start runs its
// server on a task of its own. What the two share (whether a server runs, the server of the
// last start, its task) is guarded by the launcher's lock. Stop reaches the server of the last
// start also before its task has begun; a start or a database change first waits until the
// server of the earlier start has ended, so two servers never run at once.
//
// Launcher: state, settings and server task apart from the window, so tests drive them without a
// screen. Both programs serve through `vantor/tessim/assembly` (target `assembly`: `Prepare`,
// `CompiledIn`, `Options`, `OwnDirectory`, `NewAdminPassword`). A start makes its server
// (`NewTessim`) on the window's task and serves it on its own task, so Stop right after Start
// reaches it; a start or a database change waits until the earlier server has ended (never two
// servers); a server that ends by itself enables Start again; closing the window or "Exit" shuts
// the server down before the process ends. An empty list disables Start and shows a hint; the
// selection is kept within the list after a rescan. New databases get `users.admin_password` of
// `qd.ini`, else a random password shown once in the message box. `-x` failing ends with status 1.
// The frame loop draws a few frames after each event and then waits (`glfwWaitEventsTimeout`, 1 s).
// The window test runs its own `Xvfb -displayfd` and skips when it cannot start; click positions
// assume the default font and style.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qarn/budget.h"
#include "qarn/graph.h"
#include "qarn/value.h"
#include "tessim/server.h"

namespace divore2 {
class Db;
}

namespace vantor::launcher {

struct Config {
  int port = 80;
  int timeout = 30;  // HTTP time-out in seconds
  bool browser = false;
  std::string userSource = "sqlite";
  std::string autoLoginUser;
  std::string database = "qd.db";  // the file of "data" selected at first
  std::string adminPassword;       // empty: a random one for each new database
  bool logging = true;
  qarn::Graph risk;
  qarn::RenderLimits render;
};

// Reads the settings file; "Fail to read file: <error>" when it cannot be read.
qarn::Result<Config> ReadConfig(const std::string& path);

// cfg: reads qd.ini of the home directory, turns logging off when the settings say so and
// starts the risk engine. None (logged) when the file cannot be read.
std::optional<Config> cfg(const std::string& home);

// The servers a launcher starts work in the folders below its home (PathsBelow), never in
// the process's working directory: launchers over other homes may run in the same process.
class Launcher {
 public:
  // Lists the databases of home + "/data" and selects config.database among them.
  Launcher(std::string home, Config config);
  // Shuts a running server down and waits for its task.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Called on the server's task when a server has ended (to wake the window); set before the
  // first start.
  void setChanged(std::function<void()> changed) { changed_ = std::move(changed); }

  const std::string& homeDir() const { return home_; }
  std::string& messageText() { return message_; }
  const std::vector<std::string>& dbList() const { return dbList_; }
  int selectedDb() const { return selectedDb_; }
  bool stopped() const;
  // The listen address of the running server ("host:port"); empty while none runs.
  std::string address() const;

  // Appends the ".db" files of home + "/data" in name order and selects the one called name;
  // gives the number appended.
  int dblist(const std::string& name);
  // Starts the server on the selected database; nothing when a server runs or the list is
  // empty (logged). A database that cannot be opened is refused: the message box says why.
  void onStart();
  // Shuts the running server down; Shutdown lets running requests finish.
  void onStop();
  // The chooser selected entry index: stops a running server, waits until it has ended and
  // starts the server on the new database.
  void dbchange(int index);
  // Creates an empty database in home + "/data" and lists it; the message box shows the result.
  void createdb();
  // Stops the server and waits until it has ended, so that no save of a running request is
  // cut off; the program may end afterwards.
  void exit();

 private:
  void serve(std::shared_ptr<::tessim::Server> server, std::string address, std::string database,
             std::shared_ptr<divore2::Db> store);
  void join();

  const std::string home_;
  const ::tessim::Paths paths_;  // below home_
  const Config config_;
  std::string message_;
  std::vector<std::string> dbList_;
  int selectedDb_ = 0;
  std::function<void()> changed_;

  mutable std::mutex mu_;
  bool stopped_ = true;                      // guarded by mu_
  std::shared_ptr<::tessim::Server> server_;  // guarded by mu_: the server of the last start
  std::string address_;                      // guarded by mu_
  std::thread task_;                         // guarded by mu_: the task of the last start
};

}  // namespace vantor::launcher
