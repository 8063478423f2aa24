// Log: an append-only file, or an in-memory buffer, of Qarn binary records (qarn/binary.h)
// one after another with nothing between them; a record is addressed by the byte offset
// of its header. Readers walk a log from offset 0, calling Get with each returned next
// offset until it returns -1.
//
// Thread safety: none; a Log is used by one thread at a time (its owner's lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qarn/graph.h"

namespace qarn {

class Log {
 public:
  // One record read by Get: the graph (null when the header was wrong or at the end), the
  // offset of the next record (-1 at the end or on failure), and the seek error.
  struct Record {
    Graph graph;
    int64_t next = -1;
    std::optional<Error> error;
  };

  // A log in memory: Add appends to the buffer, Get cannot read it.
  Log() = default;
  ~Log();
  Log(Log&& o) noexcept;
  Log& operator=(Log&& o) noexcept;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends the record of g and returns its offset; a null graph writes nothing and gives
  // 0. In memory the offset is the buffer's length before the write. A failed seek or
  // write is logged and gives -1 (Get(-1) fails); the part written is cut off again so
  // that the log stays readable. A failed flush is logged; the offset stands. A graph the
  // binary form cannot hold (CheckedBinary) is not written: logged, -1.
  int64_t Add(const Graph& g);
  Record Get(int64_t offset);
  // Closes the file when there is one.
  void Close();

  // The in-memory buffer.
  const std::string& bytes() const { return b_; }
  bool autoSync() const { return autoSync_; }

 private:
  friend Result<Log> OpenLog(const std::string& path);
// A log on an existing file, opened for reading only: nothing is created, Add fails.
// `noFollow` refuses a symbolic link as the last step of the path.
Result<Log> OpenLogReadOnly(const std::string& path, bool noFollow = false);
  friend Result<Log> OpenLogReadOnly(const std::string& path, bool noFollow);

  int f_ = -1;
  bool autoSync_ = false;
  std::string b_;
  std::string path_;
};

// A log on the file, opened for reading and writing, created when missing (mode 0666 before
// the umask), flushed to disk after every Add.
Result<Log> OpenLog(const std::string& path);
// A log on an existing file, opened for reading only: nothing is created, Add fails.
// `noFollow` refuses a symbolic link as the last step of the path.
Result<Log> OpenLogReadOnly(const std::string& path, bool noFollow = false);

}  // namespace qarn
