/*
 * Implements the file-backed and in-memory Log. OpenLog and OpenLogReadOnly wrap a descriptor. Add
 * appends a checked binary record at the file's end, or to the buffer when there is no file, and
 * cuts back a partial write. Get seeks to an offset and parses one record through a buffered
 * reader over the descriptor. Moves hand the descriptor over and leave -1 behind, so only one Log
 * closes it.
 */
#include "qarn/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "qarn/binary.h"
#include "qarn/logging.h"

namespace qarn {

namespace {

std::string errnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

class FileReader : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  // Retries when a signal interrupts the read. A result of 0 is passed on as the end of the file.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error{std::string("read: ") + std::strerror(errno)};
    }
  }

 private:
  int fd_;
};

// Writes all of data; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  // A write may take fewer bytes than asked, so the written prefix is dropped and the loop goes on
  // until nothing is left.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<Log> OpenLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Error{errnoText("open", path, errno)};
  Log log;
  log.f_ = fd;
  log.autoSync_ = true;
  log.path_ = path;
  return log;
}

Result<Log> OpenLogReadOnly(const std::string& path, bool noFollow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return Error{errnoText("open", path, errno)};
  Log log;
  log.f_ = fd;
  log.path_ = path;
  return log;
}

Log::~Log() { Close(); }

Log::Log(Log&& o) noexcept
    : f_(std::exchange(o.f_, -1)),
      autoSync_(o.autoSync_),
      b_(std::move(o.b_)),
      path_(std::move(o.path_)) {}

Log& Log::operator=(Log&& o) noexcept {
  if (this != &o) {
    // Closes this log's own descriptor first, so it is not leaked when o's descriptor replaces it.
    Close();
    f_ = std::exchange(o.f_, -1);
    autoSync_ = o.autoSync_;
    b_ = std::move(o.b_);
    path_ = std::move(o.path_);
  }
  return *this;
}

void Log::Close() {
  if (f_ >= 0) ::close(f_);
  f_ = -1;
}

int64_t Log::Add(const Graph& g) {
  // A record the reader would not give back exactly is not written.
  Result<std::string> checked = g.CheckedBinary();
  if (!checked.ok()) {
    QLOG("log", path_, "record not written:", checked.errorText());
    return -1;
  }
  std::string record = std::move(checked.value);
  if (record.empty()) return 0;
  // With no file, the offset is the buffer length before the append: a 10-byte buffer gives offset
  // 10.
  if (f_ < 0) {
    auto offset = static_cast<int64_t>(b_.size());
    b_ += record;
    return offset;
  }
  // Seeking to the end each time gives both the new record's offset and its write position.
  off_t end = ::lseek(f_, 0, SEEK_END);
  if (end < 0) {
    // Writing at an unknown position could overwrite records.
    QLOG("log", path_, "seek failed, record not written:", std::strerror(errno));
    return -1;
  }
  if (!writeAll(f_, record)) {
    // Kept because ftruncate and the logging below may overwrite errno.
    int err = errno;
    // A partial record would make every later record unreadable.
    if (::ftruncate(f_, end) != 0) {
      QLOG("log", path_, "write failed:", std::strerror(err), "and cannot be cut back:",
           std::strerror(errno));
    } else {
      QLOG("log", path_, "write failed, record not written:", std::strerror(err));
    }
    // Not the end offset: the next record will be written there.
    return -1;
  }
  if (autoSync_ && ::fdatasync(f_) != 0)
    QLOG("log", path_, "flush to disk failed:", std::strerror(errno));
  return static_cast<int64_t>(end);
}

Log::Record Log::Get(int64_t offset) {
  Record rec;
  if (f_ < 0) {
    rec.error = Error{"seek: log has no file"};
    return rec;
  }
  if (::lseek(f_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    rec.error = Error{errnoText("seek", path_, errno)};
    return rec;
  }
  // Reads from the descriptor's current position, which the seek above set.
  FileReader file(f_);
  BufferedReader r(file);
  binParser p(r);
  Graph g = p.parse();
  // A count of 0 means nothing was read, so next stays -1. Otherwise a 12-byte record at offset 40
  // gives next 52.
  if (p.n() == 0) return rec;
  rec.graph = g;
  rec.next = offset + p.n();
  return rec;
}

}  // namespace qarn
