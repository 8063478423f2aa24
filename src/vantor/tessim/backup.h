// Timestamped backup copies of the database file, kept beside it while the server runs.
//
// A copy is named "<dir>/<base>-YYYYMMDDTHHMMSS<ext>" after the local time it was made (qd.db
// copied on 31 January 2025 at 14:05:09 becomes qd-20250131T140509.db) and is made with
// SQLite's online backup, so it is a consistent database even while saves go on.
//
// Thread safety: a Cron runs its own thread; Stop and the destructor may be called from any
// other thread.
//
// Backups: `Cron` copies with SQLite's online backup into "<backup name>.tmp-XXXXXX" (`mkstemp`, so
// 0600: it holds password hashes) in the same folder, syncs it, renames it to the backup name and
// syncs the folder: a copy cut off never leaves a file with a backup's name. A failed copy leaves
// no file and logs "Cron job: db backup failed: <name>: <error>" instead of the success line;
// destroying the `Cron` stops the task. The backup tests run the file layer's faults and crashes at
// every write and sync of the copy. `vantor::os::CopyFile` is the plain file copy.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "qarn/value.h"

namespace vantor::tessim {

// The backup name of the database file path for the local time.
std::string BackupName(std::string_view dbPath, const std::tm& local);

// Copies the SQLite database source to destination with the online backup. The copy is
// written under a temporary name in the destination's folder, synced, and renamed when it
// is complete; a failed copy leaves no file behind, an interrupted one at most that temporary
// (the destination's name, ".tmp-" and six characters), never a file with the destination's
// name. The copy is readable by its owner
// only (0600).
std::optional<qarn::Error> BackupDatabase(const std::string& source,
                                          const std::string& destination);

struct CronOptions {
  std::chrono::milliseconds period = std::chrono::hours(13);
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// The backup task: with backups on, a copy at start and then one every period, until Stop.
// With backups off it does nothing.
class Cron {
 public:
  Cron(std::string dbPath, bool backups, CronOptions options = {});
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Ends the task; a copy under way is finished first.
  void Stop();

 private:
  void run();

  std::string dbPath_;
  CronOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace vantor::tessim
