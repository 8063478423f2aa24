#include "vantor/tessim/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "qarn/logging.h"
#include "vantor/sqlite/sqlite.h"

namespace vantor::tessim {

namespace {

using vantor::sqlite::Connection;

qarn::Result<std::unique_ptr<Connection>> openDb(const std::string& path, bool create) {
  auto db = Connection::Open(path, create);
  if (!db.ok()) return qarn::Error{path + ": " + db.errorText()};
  db.value->busyTimeout(vantor::sqlite::kBusyTimeoutMs);
  return db;
}

std::optional<qarn::Error> copyDatabase(const std::string& source,
                                        const std::string& destination) {
  // Read-write without create: a missing source is an error, not a new empty database.
  auto from = openDb(source, false);
  if (!from.ok()) return from.error;
  auto to = openDb(destination, true);
  if (!to.ok()) return to.error;
  sqlite3_backup* backup = sqlite3_backup_init(to.value->handle(), "main", from.value->handle(), "main");
  if (!backup) return qarn::Error{destination + ": " + to.value->errorText()};
  // One step copies a single snapshot; in WAL mode saves go on meanwhile.
  int rc;
  for (int busy = 0;;) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || ++busy > 100) break;
    sqlite3_sleep(50);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return qarn::Error{source + ": backup: " + sqlite3_errstr(rc)};
  if (to.value->close()) {
    return qarn::Error{destination + ": cannot close the copy"};
  }
  return std::nullopt;
}

// Flushes the file's bytes to stable storage.
std::optional<qarn::Error> syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qarn::Error{path + ": " + std::strerror(errno)};
  std::optional<qarn::Error> err;
  if (::fsync(fd) != 0) err = qarn::Error{path + ": sync: " + std::strerror(errno)};
  ::close(fd);
  return err;
}

// Flushes the folder of path, so that a rename into it is on disk.
std::optional<qarn::Error> syncFolder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return syncFile(dir.empty() ? "." : dir);
}

}  // namespace

std::string BackupName(std::string_view dbPath, const std::tm& local) {
  size_t slash = dbPath.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(dbPath.substr(0, slash));
  std::string_view base = slash == std::string_view::npos ? dbPath : dbPath.substr(slash + 1);
  std::string_view ext;
  size_t dot = base.rfind('.');
  size_t backslash = base.rfind('\\');
  if (dot != std::string_view::npos && (backslash == std::string_view::npos || dot > backslash)) {
    ext = base.substr(dot);
    base = base.substr(0, dot);
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return dir + "/" + std::string(base) + "-" + stamp + std::string(ext);
}

std::optional<qarn::Error> BackupDatabase(const std::string& source,
                                          const std::string& destination) {
  // The copy is written under a name of its own beside the destination and takes the
  // backup's name only once it is complete and on disk: a copy cut off (a crash, a full
  // disk) never leaves a file with a backup's name. It holds the password hashes of the
  // store, so only the owner may read it (mkstemp makes it 0600).
  std::string temp = destination + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return qarn::Error{destination + ": " + std::strerror(errno)};
  ::close(fd);
  auto err = copyDatabase(source, temp);
  if (!err) err = syncFile(temp);
  bool renamed = false;
  if (!err) {
    renamed = ::rename(temp.c_str(), destination.c_str()) == 0;
    if (!renamed) err = qarn::Error{destination + ": " + std::strerror(errno)};
  }
  if (!err) err = syncFolder(destination);
  if (err) {
    std::error_code ignored;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::filesystem::remove(temp + suffix, ignored);
    }
    // Renamed but its folder not synced: the name may not survive a crash, so it is no
    // backup either.
    if (renamed) std::filesystem::remove(destination, ignored);
  }
  return err;
}

Cron::Cron(std::string dbPath, bool backups, CronOptions options)
    : dbPath_(std::move(dbPath)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (backups) thread_ = std::thread([this] { run(); });
}

Cron::~Cron() { Stop(); }

void Cron::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Cron::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    lock.unlock();
    std::time_t t = std::chrono::system_clock::to_time_t(options_.now());
    std::tm local{};
    localtime_r(&t, &local);
    std::string name = BackupName(dbPath_, local);
    if (auto err = BackupDatabase(dbPath_, name)) {
      QLOGF("Cron job: db backup failed: %s: %s", name, err->text);
    } else {
      QLOGF("Cron job: db backed up: %s\n", name);
    }
    lock.lock();
    wake_.wait_for(lock, options_.period, [this] { return stopped_; });
  }
}

}  // namespace vantor::tessim
