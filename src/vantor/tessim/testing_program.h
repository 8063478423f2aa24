// qdserver as a program in the tests: started in a home folder of its own, stopped by its pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/paths.h"
#include "testing/wait.h"
#include "vantor/tessim/testing.h"

namespace vantor::tessim::testing {

inline const std::string kProgram = testing_paths::Binary("src/vantor/tessim/qdserver/qdserver");

// The sockets that listen on the port, as the links of a process's descriptors name them.
inline std::vector<std::string> listeningSockets(uint16_t port) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) out.push_back("socket:[" + inode + "]");
    }
  }
  return out;
}

// True when the process holds a socket that listens on the port.
inline bool listens(pid_t pid, uint16_t port) {
  std::vector<std::string> sockets = listeningSockets(port);
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) return true;
  }
  return false;
}

// One run of the program (qdserver unless named) in the home folder, its output in the files
// stdout.txt and stderr.txt there; killed by its pid when it has not ended.
class Program {
 public:
  Program(const std::string& home, std::vector<std::string> args, std::vector<std::string> env = {},
          const std::string& program = kProgram)
      : home_(home) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, (home + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (home + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { kill(); }

  // The exit status once the program has ended by itself; -1 when it still runs at the
  // deadline.
  int wait(std::chrono::steady_clock::duration deadline = testing_wait::kPatience) {
    int result = -1;
    testing_wait::Until(
        [&] {
          int status = 0;
          if (pid_ <= 0) return true;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        deadline);
    return result;
  }
  // True once the program itself listens on the port. An answer on the port is not enough:
  // with many tests side by side it can come from another test's server that took the port
  // first, or from a connection to itself while nothing listens yet.
  bool serving(uint16_t port) {
    return testing_wait::Until([&] {
      if (pid_ <= 0) return true;
      if (listens(pid_, port)) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      return false;
    }) && pid_ > 0;
  }
  // Sends the signal while the program runs.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string log() const { return read(home_ + "/stderr.txt"); }
  std::string out() const { return read(home_ + "/stdout.txt"); }

 private:
  std::string home_;
  pid_t pid_ = -1;
};

}  // namespace vantor::tessim::testing
