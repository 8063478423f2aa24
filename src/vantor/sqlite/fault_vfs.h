// For tests: a file layer below SQLite that fails writes and syncs of chosen files at a
// chosen point, or cuts a write short, or ends the process there (a crash).
//
// Install() registers it once per process as SQLite's default file layer, wrapping the
// one that was the default (unix); connections opened afterwards go through it. Until a
// test arms it, it only passes every call on. Armed with a folder, it counts the writes and
// syncs of the files whose paths begin with a prefix (a folder and "/", or a file's path),
// by kind of file, and applies the fault when its point is reached: Arm(prefix) alone
// counts (a dry run tells how many points a step has), Arm(prefix, point) also injects.
//
// Thread safety: the counters are guarded by a lock; Arm and Disarm may be called from any
// thread, but a test arms and disarms around steps it runs itself.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::sqlite::testing {

enum class FileKind { kDatabase, kWal, kJournal, kOther };
enum class FileOp { kWrite, kSync };
enum class Fault {
  kFail,   // the call fails (SQLITE_IOERR), nothing is written or synced
  kShort,  // a write puts the first half of its bytes and then fails as a full disk does
  kExit,   // the process ends before the call, as in a crash (status kFaultExitStatus)
};
inline constexpr int kFaultExitStatus = 86;

struct FaultPoint {
  FileKind kind = FileKind::kDatabase;
  FileOp op = FileOp::kWrite;
  int nth = 1;          // the n-th such call after Arm, from 1
  Fault fault = Fault::kFail;
  bool sticky = false;  // every later such call fails too (a disk that stays full)
};

inline const char* KindName(FileKind k) {
  switch (k) {
    case FileKind::kDatabase: return "database";
    case FileKind::kWal: return "wal";
    case FileKind::kJournal: return "journal";
    case FileKind::kOther: return "other";
  }
  return "?";
}
inline const char* OpName(FileOp op) { return op == FileOp::kWrite ? "write" : "sync"; }
inline const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kFail: return "fail";
    case Fault::kShort: return "short";
    case Fault::kExit: return "exit";
  }
  return "?";
}

class FaultVfs {
 public:
  static FaultVfs& Install() {
    static FaultVfs* vfs = new FaultVfs();  // lives as long as SQLite may call it
    return *vfs;
  }

  // Counts the calls on files whose absolute paths begin with prefix from now on; with a
  // point, applies its fault there.
  void Arm(const std::string& prefix, std::optional<FaultPoint> point = std::nullopt) {
    std::lock_guard lock(mu_);
    prefix_ = prefix;
    point_ = point;
    counts_ = {};
    fired_ = false;
    armed_.store(true);
  }
  void Disarm() {
    std::lock_guard lock(mu_);
    armed_.store(false);
    point_.reset();
  }
  // Calls counted since Arm.
  int Count(FileKind kind, FileOp op) const {
    std::lock_guard lock(mu_);
    return counts_[index(kind, op)];
  }
  // Syncs that meet no fault return at once without reaching the disk: the tests simulate
  // failing calls and crashes of the process, not of the machine, so the data need not be
  // on the platter, and a loaded machine's syncs would take most of their time.
  void SkipSyncs(bool skip) { skipSyncs_.store(skip); }
  // The fault has been applied since Arm.
  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  struct File {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* real;
    std::string* path;
    FileKind kind;
  };

  FaultVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "qd-faults";
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FaultVfs::open;
    vfs_.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) {
      return self()->real_->xDelete(self()->real_, name, syncDir);
    };
    vfs_.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
      return self()->real_->xAccess(self()->real_, name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
      return self()->real_->xFullPathname(self()->real_, name, n, out);
    };
    vfs_.xRandomness = [](sqlite3_vfs*, int n, char* out) {
      return self()->real_->xRandomness(self()->real_, n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs*, int us) { return self()->real_->xSleep(self()->real_, us); };
    vfs_.xCurrentTime = [](sqlite3_vfs*, double* t) {
      return self()->real_->xCurrentTime(self()->real_, t);
    };
    vfs_.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
      return self()->real_->xGetLastError(self()->real_, n, out);
    };
    if (real_->iVersion >= 2 && real_->xCurrentTimeInt64) {
      vfs_.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* t) {
        return self()->real_->xCurrentTimeInt64(self()->real_, t);
      };
    }
    // The loadable-extension and system-call hooks of the real layer ignore their first
    // argument, so they stay as copied.
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = &FaultVfs::close;
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    methods_.xWrite = &FaultVfs::write;
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = &FaultVfs::sync;
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), region, size, extend, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
      return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), o, n, p);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }

  static FaultVfs* self() { return &Install(); }
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f)->real; }
  static size_t index(FileKind kind, FileOp op) {
    return static_cast<size_t>(kind) * 2 + static_cast<size_t>(op);
  }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    FaultVfs* v = self();
    File* shim = file(f);
    shim->base.pMethods = nullptr;
    shim->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
    std::memset(shim->real, 0, static_cast<size_t>(v->real_->szOsFile));
    int rc = v->real_->xOpen(v->real_, name, shim->real, flags, outFlags);
    if (rc != SQLITE_OK || !shim->real->pMethods) {
      // SQLite closes a file whose methods are set even when the open failed.
      if (shim->real->pMethods) shim->real->pMethods->xClose(shim->real);
      return rc;
    }
    shim->kind = (flags & SQLITE_OPEN_MAIN_DB)        ? FileKind::kDatabase
                 : (flags & SQLITE_OPEN_WAL)          ? FileKind::kWal
                 : (flags & SQLITE_OPEN_MAIN_JOURNAL) ? FileKind::kJournal
                                                      : FileKind::kOther;
    shim->path = new std::string(name ? name : "");
    shim->base.pMethods = &v->methods_;
    return SQLITE_OK;
  }

  static int close(sqlite3_file* f) {
    int rc = real(f)->pMethods->xClose(real(f));
    delete file(f)->path;
    return rc;
  }

  enum class Verdict { kPass, kFail, kShort };

  // Counts a call and tells what to do with it.
  Verdict judge(File* f, FileOp op) {
    if (!armed_.load()) return Verdict::kPass;
    std::lock_guard lock(mu_);
    if (!armed_.load() || !std::string_view(*f->path).starts_with(prefix_)) return Verdict::kPass;
    int n = ++counts_[index(f->kind, op)];
    if (!point_ || point_->kind != f->kind || point_->op != op) return Verdict::kPass;
    if (n < point_->nth || (n > point_->nth && !point_->sticky)) return Verdict::kPass;
    fired_ = true;
    if (point_->fault == Fault::kExit) ::_exit(kFaultExitStatus);
    return point_->fault == Fault::kShort && n == point_->nth ? Verdict::kShort : Verdict::kFail;
  }

  static int write(sqlite3_file* f, const void* buffer, int n, sqlite3_int64 offset) {
    switch (self()->judge(file(f), FileOp::kWrite)) {
      case Verdict::kPass: break;
      case Verdict::kFail: return SQLITE_IOERR_WRITE;
      case Verdict::kShort:
        real(f)->pMethods->xWrite(real(f), buffer, n / 2, offset);
        return SQLITE_FULL;
    }
    return real(f)->pMethods->xWrite(real(f), buffer, n, offset);
  }

  static int sync(sqlite3_file* f, int flags) {
    if (self()->judge(file(f), FileOp::kSync) != Verdict::kPass) return SQLITE_IOERR_FSYNC;
    if (self()->skipSyncs_.load()) return SQLITE_OK;
    return real(f)->pMethods->xSync(real(f), flags);
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<bool> armed_{false};
  std::atomic<bool> skipSyncs_{false};
  mutable std::mutex mu_;
  std::string prefix_;
  std::optional<FaultPoint> point_;
  std::array<int, 8> counts_{};
  bool fired_ = false;
};

}  // namespace vantor::sqlite::testing
