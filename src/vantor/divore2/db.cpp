#include "vantor/divore2/db.h"

#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "qarn/logging.h"
#include "vantor/divore2/internal/store.h"
#include "vantor/divore2/views.h"
#include "vantor/id/id.h"

namespace divore2 {

namespace {

// Navigation and code look-ups filter current by these columns, revisions by id(id).
// current_id holds what a look-up by id reads (the revision, kind and title), so neither
// GetId nor a navigation step reads the table row; it replaces current_id_uid. A step over
// links reads what it needs of each link (relation, the node at the other end, the link's
// id) from current_in_step or current_out_step, not from its table row: a seek less for each
// neighbour, which were four. They hold the links alone, and only a statement that states
// their condition (relatedStatement) uses them: other look-ups by "in" or out keep
// current_in and current_out and the order of saving these give rows of equal value.
constexpr const char* kIndexes[] = {
    "create index if not exists current_in on current(\"in\");",
    "create index if not exists current_out on current(out);",
    "create index if not exists current_in_step on current(\"in\", y, out, id) where \"in\" > '';",
    "create index if not exists current_out_step on current(out, y, \"in\", id) where out > '';",
    "create index if not exists current_x0 on current(x0);",
    "create index if not exists current_y on current(y);",
    "create index if not exists id_id on id(id);",
    "create index if not exists current_id on current(id, uid, y, x1);",
    "drop index if exists current_id_uid;",
};

// The write-ahead log is restarted once it holds this much, and cut back to it.
constexpr int64_t kLogBytes = int64_t{16} << 20;
// How long a save waits for readers of old frames before it leaves the restart to the next.
constexpr int kLogRestartWaitMs = 100;

}  // namespace

std::string hexUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return "";
  return vantor::id::Hex(b, sizeof b);
}

namespace {

// Each statement names the columns the store reads and writes; preparing it fails on a file
// that is not a store (or not a database at all).
constexpr const char* kStoreTables[] = {
    "select uid, data from log",
    "select oid, id, uid, time from id",
    "select id, uid, y, tags, x0, x1, \"in\", out from current",
};

// The first column of the statement's first row. The statement runs to its end: a pragma
// that changes the file (the journal mode) commits that change after its row, and a failed
// commit must fail the pragma.
qarn::Result<std::string> pragmaText(internal::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  if (!st.ok()) return *st.error;
  int rc = st.value.step();
  if (rc != SQLITE_ROW) return qarn::Error{rc == SQLITE_DONE ? "no result" : st.value.errorText()};
  std::string first(st.value.columnText(0));
  while ((rc = st.value.step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return qarn::Error{st.value.errorText()};
  return first;
}

// Why a store that SQLite opened read-only, or could not open its log beside, cannot be
// written: the file system, the file or its folder.
std::string readOnlyCause(const std::string& file) {
  if (::access(file.c_str(), W_OK) != 0) {
    if (errno == EROFS) return "read-only: the file system is mounted read-only";
    return std::string("read-only: the file cannot be written (") + std::strerror(errno) + ")";
  }
  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    if (errno == EROFS) return "read-only: the file system is mounted read-only";
    return "read-only: its folder " + dir + " cannot be written (" + std::strerror(errno) +
           "), so the write-ahead log cannot be made";
  }
  return "read-only";
}

// The cause of a failed first read: a file that is no database, a damaged one, one that
// cannot be written, or one without the store's tables.
std::string readFailure(internal::Connection& c, const std::string& file, const std::string& text) {
  switch (sqlite3_errcode(c.handle())) {
    case SQLITE_CORRUPT: return "damaged: " + text;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM: return readOnlyCause(file);
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL: return text;
    default: return "not a store file: " + text;
  }
}

// SQLite's quick check reads every page of the file: a damaged page is found at start, not
// by the first page that reads it.
std::optional<qarn::Error> quickCheck(internal::Connection& c, const std::string& file) {
  auto st = c.prepare("PRAGMA quick_check(5);");
  if (!st.ok()) return qarn::Error{readFailure(c, file, st.errorText())};
  std::string problems;
  int rc;
  while ((rc = st.value.step()) == SQLITE_ROW) {
    std::string_view line = st.value.columnText(0);
    if (line == "ok") continue;
    if (!problems.empty()) problems += "; ";
    problems += line;
  }
  if (rc != SQLITE_DONE) return qarn::Error{readFailure(c, file, st.value.errorText())};
  if (!problems.empty()) return qarn::Error{"damaged: " + problems};
  return std::nullopt;
}

// Opens the writer and checks what the store relies on: a file that can be written, a sound
// store file, WAL, NORMAL syncing.
qarn::Result<std::unique_ptr<internal::Connection>> openWriter(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return qarn::Error{errno == ENOENT ? "no such file" : std::strerror(errno)};
  }
  if (!S_ISREG(info.st_mode)) return qarn::Error{"not a regular file"};
  auto c = internal::Connection::Open(file, false);
  if (!c.ok()) return *c.error;
  internal::Connection& w = *c.value;
  // SQLite falls back to reading only when it cannot write; the store would then fail
  // every save.
  if (sqlite3_db_readonly(w.handle(), "main") == 1) return qarn::Error{readOnlyCause(file)};
  for (const char* sql : kStoreTables) {
    auto st = w.prepare(sql);
    if (!st.ok()) return qarn::Error{readFailure(w, file, st.errorText())};
  }
  if (auto e = quickCheck(w, file)) return *e;
  // WAL with synchronous NORMAL keeps the file sound on a crash and commits without an
  // fsync; the busy time-out lets other connections wait instead of failing.
  auto mode = pragmaText(w, "PRAGMA journal_mode = WAL;");
  if (!mode.ok()) return qarn::Error{readFailure(w, file, mode.errorText())};
  if (mode.value != "wal")
    return qarn::Error{"cannot use the write-ahead log (journal mode " + mode.value + ")"};
  w.exec("PRAGMA synchronous = NORMAL;");
  auto sync = pragmaText(w, "PRAGMA synchronous;");
  if (!sync.ok()) return *sync.error;
  if (sync.value != "1") return qarn::Error{"cannot set synchronous = NORMAL"};
  const std::string busy = "PRAGMA busy_timeout = " + std::to_string(internal::kBusyTimeoutMs) + ";";
  if (auto e = w.exec(busy.c_str())) return *e;
  // Readers that never stop would let the log grow without end (247 MB beside a 73 MB file
  // in 20 s, saves five times slower): restart it past kLogBytes and cut it back to that.
  const std::string limit = "PRAGMA journal_size_limit = " + std::to_string(kLogBytes) + ";";
  if (auto e = w.exec(limit.c_str())) return *e;
  auto pageSize = pragmaText(w, "PRAGMA page_size;");
  if (!pageSize.ok()) return *pageSize.error;
  int64_t page = 0;
  if (!qarn::ParseInt64(pageSize.value, &page) || page < 512) page = 4096;
  w.boundLog(static_cast<int>(kLogBytes / page), kLogRestartWaitMs);
  for (const char* sql : kIndexes) {
    if (auto e = w.exec(sql)) return qarn::Error{readFailure(w, file, e->text)};
  }
  if (qarn::Status e = internal::makeTagWords(w); !e.ok()) return *e.error();
  return c;
}

}  // namespace

qarn::Result<std::shared_ptr<Db>> Open(const std::string& file) {
  auto c = openWriter(file);
  if (!c.ok()) {
    QLOG("Open", file, "failed:", c.errorText());
    return *c.error;
  }
  auto store = std::make_unique<internal::Store>(file, std::move(c.value));
  return std::shared_ptr<Db>(new Db(std::move(store)));
}

Db::Db(std::unique_ptr<internal::Store> s) : s_(std::move(s)) {}

Db::~Db() = default;

Status Db::Close() {
  s_->close();
  return std::nullopt;
}

Status Db::Checkpoint() {
  return s_->write(
      [](internal::Connection& c) -> Status {
        // Waits for readers through the busy handler, as long as any other lock.
        if (sqlite3_wal_checkpoint_v2(c.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
          return qarn::Error{"checkpoint: " + c.errorText()};
        }
        return std::nullopt;
      },
      [](const std::string& error) -> Status { return qarn::Error{"checkpoint: " + error}; });
}

const std::string& Db::File() const { return s_->file(); }

void Db::SetClock(std::function<int64_t()> nowMs) { s_->setClock(std::move(nowMs)); }

View::View(Db& db) : db_(db), s_(db.s_.get()) {}

}  // namespace divore2
