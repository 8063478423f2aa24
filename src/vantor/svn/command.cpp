/*
 * Starts a tool with posix_spawnp, with its standard output and error on close-on-exec pipes. It
 * reads both with poll until they close or until a deadline or the output bound is passed, kills
 * the tool's process group if needed, reaps it and turns the outcome into an Output. One child
 * environment is built on first use and shared by all calls, and a counter of started processes is
 * the only other shared state. The parent must close the pipes' write ends before it reads, or the
 * pipes never reach end of file.
 */
#include "vantor/svn/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>


extern char** environ;

namespace vantor::svn {

namespace {

using Clock = std::chrono::steady_clock;

// Incremented only after a successful spawn; relaxed ordering is enough for a plain tally.
std::atomic<int64_t> started{0};

// The child's environment: the search path and home (the tools' configuration) of this
// process, and a UTF-8 locale; nothing else of the server's environment is handed on.
class ChildEnvironment {
 public:
  ChildEnvironment() {
    vars_.emplace_back("LC_ALL=C.UTF-8");
    for (const char* name : {"PATH", "HOME"}) {
      if (const char* v = std::getenv(name)) vars_.emplace_back(std::string(name) + "=" + v);
    }
    // Pointers are taken only after vars_ is complete, since growing the vector could move its
    // strings' characters.
    for (std::string& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() const { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

const ChildEnvironment& childEnvironment() {
  // A function-local static: built once, on the first call, with PATH and HOME as they were then.
  static const ChildEnvironment env;
  return env;
}

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { closeBoth(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeBoth() {
    for (int& f : fd) {
      if (f >= 0) ::close(f);
      f = -1;
    }
  }
};

// Reads what is there into out, up to cap bytes kept; false at end of file or error.
bool drain(int fd, std::string& out, size_t cap, bool* over) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // For example, with cap 4096, 4000 bytes kept and 200 read, room is 96, so 96 bytes are kept and
  // over is set.
  size_t room = out.size() < cap ? cap - out.size() : 0;
  out.append(buf, std::min(room, static_cast<size_t>(n)));
  // Standard error passes no flag, so cutting it never stops the run.
  if (static_cast<size_t>(n) > room && over) *over = true;
  return true;
}

}  // namespace

int64_t ProcessesStarted() { return started.load(std::memory_order_relaxed); }

Output Run(const std::string& program, const std::vector<std::string>& args, const Limits& limits) {
  Output o;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    o.error = qarn::Error{"cannot start " + program + ": " + std::strerror(errno)};
    return o;
  }
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, which must stay unchanged until the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  // The server's signal mask and ignored signals (SIGPIPE) are not the tool's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so that ending it also ends what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // Without these flags, the mask, default signals and group set above are not applied.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(),
                        childEnvironment().get());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) {
    o.error = qarn::Error{"cannot start " + program + ": " + std::strerror(rc)};
    return o;
  }
  started.fetch_add(1, std::memory_order_relaxed);
  ::close(out.fd[1]);
  ::close(err.fd[1]);
  // Setting -1 keeps the Pipe destructors from closing these again.
  out.fd[1] = err.fd[1] = -1;

  Clock::time_point deadline = Clock::now() + limits.time;
  bool outOpen = true, errOpen = true, tooLarge = false, late = false;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? out.fd[0] : -1, POLLIN, 0}, {errOpen ? err.fd[0] : -1, POLLIN, 0}};
    // Each wait lasts at most one second, so the deadline is checked again.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // A poll error leaves the pipes marked open, so the tool is killed with "reading its output
    // failed".
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents) outOpen = drain(out.fd[0], o.out, limits.output, &tooLarge);
    if (fds[1].revents) errOpen = drain(err.fd[0], o.err, kMaxStderr, nullptr);
    if (tooLarge) break;
  }
  // A pipe still open means the loop was left before both outputs ended.
  bool killed = late || tooLarge || outOpen || errOpen;
  // The negative pid names the group that setpgroup made, so processes the tool started are killed
  // too.
  if (killed) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    std::string why = late       ? "no answer within " + std::to_string(limits.time.count()) + " ms"
                      : tooLarge ? "output over " + std::to_string(limits.output) + " bytes"
                                 : "reading its output failed";
    o.error = qarn::Error{program + ": " + why};
    return o;
  }
  if (WIFEXITED(status)) {
    o.status = WEXITSTATUS(status);
    if (o.status != 0) o.error = qarn::Error{program + ": exit status " + std::to_string(o.status)};
  } else {
    o.error = qarn::Error{program + ": ended by signal " + std::to_string(WTERMSIG(status))};
  }
  return o;
}

}  // namespace vantor::svn
