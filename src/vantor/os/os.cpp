/*
 * CopyFile stats both ends, refuses anything but regular files and skips a destination that is the
 * source's own inode. Otherwise it streams the bytes in 64 KiB reads through a write loop, then
 * syncs and closes. PathBelowWorkingDir first refuses paths by their text, then resolves them
 * through links against the given folder and checks that the result is still inside. Failures
 * carry the operation, the path and the system's error text.
 */
#include "vantor/os/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qarn/format.h"

namespace vantor::os {

namespace {

qarn::Error sysError(std::string_view op, const std::string& name, int err) {
  return qarn::Error{std::string(op) + " " + name + ": " + std::strerror(err)};
}

std::optional<qarn::Error> writeAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    // write may take fewer bytes than asked; the loop advances by what was written and retries
    // after a signal interrupt.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", name, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

std::optional<qarn::Error> copyContents(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", source, errno);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // errno is saved first because close could change it.
    int err = errno;
    ::close(in);
    return sysError("open", destination, err);
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::optional<qarn::Error> err;
    if (n < 0) err = sysError("read", source, errno);
    if (n > 0) err = writeAll(out, buf, static_cast<size_t>(n), destination);
    if (err) {
      ::close(out);
      ::close(in);
      return err;
    }
    if (n == 0) break;
  }
  std::optional<qarn::Error> result;
  if (::fsync(out) != 0) result = sysError("sync", destination, errno);
  // A sync error takes precedence over a close error, and close still runs after a failed sync.
  if (::close(out) != 0 && !result) result = sysError("close", destination, errno);
  ::close(in);
  return result;
}

}  // namespace

std::string ModeString(unsigned mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFBLK: s[0] = 'b'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 's'; break;
    default: break;
  }
  static const char kBits[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // The mask 0400 shifted right by i walks from owner read to others execute, in step with
    // "rwxrwxrwx".
    if (mode & (0400u >> i)) s[1 + i] = kBits[i];
  }
  // A special bit replaces the execute letter: lower case when execute is set, upper case when
  // not, so setgid with 0640 gives "-rw-r-S---".
  auto special = [&](unsigned bit, int at, char withX, char withoutX) {
    if (mode & bit) s[at] = s[at] == 'x' ? withX : withoutX;
  };
  special(S_ISUID, 3, 's', 'S');
  special(S_ISGID, 6, 's', 'S');
  special(S_ISVTX, 9, 't', 'T');
  return s;
}

std::optional<qarn::Error> CopyFile(const std::string& source, const std::string& destination) {
  struct stat from;
  if (::stat(source.c_str(), &from) != 0) return sysError("stat", source, errno);
  if (!S_ISREG(from.st_mode)) {
    return qarn::Error{qarn::Sprintf("CopyFile: non-regular source file %s (%q)", source,
                                     ModeString(from.st_mode))};
  }
  struct stat to;
  if (::stat(destination.c_str(), &to) != 0) {
    // Only a missing destination leads to a fresh copy; other stat failures, such as "Not a
    // directory", are returned.
    if (errno != ENOENT) return sysError("stat", destination, errno);
    return copyContents(source, destination);
  }
  if (!S_ISREG(to.st_mode)) {
    return qarn::Error{qarn::Sprintf("CopyFile: non-regular destination file %s (%q)",
                                     destination, ModeString(to.st_mode))};
  }
  // Truncating the destination would empty the source.
  if (from.st_dev == to.st_dev && from.st_ino == to.st_ino) return std::nullopt;
  return copyContents(source, destination);
}

qarn::Result<std::string> PathBelowWorkingDir(const std::string& workingDir,
                                              const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return qarn::Error{"empty path"};
  // The file system would see only the part before a zero byte.
  if (path.find('\0') != std::string::npos) return qarn::Error{"path with a zero byte refused"};
  fs::path p(path);
  if (p.is_absolute()) return qarn::Error{"absolute path refused: " + path};
  for (const fs::path& step : p) {
    if (step == "..") return qarn::Error{"\"..\" in path refused: " + path};
  }
  std::error_code ec;
  // canonical resolves symbolic links and fails on a missing file; a relative workingDir is taken
  // against the process's current directory.
  fs::path base = fs::canonical(workingDir, ec);
  if (ec) return qarn::Error{"working directory: " + ec.message()};
  fs::path real = fs::canonical(base / p, ec);
  if (ec) return qarn::Error{path + ": " + ec.message()};
  auto rel = real.lexically_relative(base);
  // lexically_relative is empty when no relative path exists, starts with ".." when real lies
  // outside base, and is "." when the path names base itself.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") {
    return qarn::Error{"path leads out of the working directory: " + path};
  }
  return real.string();
}

}  // namespace vantor::os
