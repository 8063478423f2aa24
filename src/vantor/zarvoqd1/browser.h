// The browser of the browser tests and benchmarks: Debian's Chromium under playwright-core
// (testdata/browser_driver.js), one node process talked to a line at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/paths.h"

namespace vantor::zarvoqd1::testing {

// The node process of the driver; stopped by its pid. Its standard error goes to logFile.
class Browser {
 public:
  using json = nlohmann::json;

  // Starts the driver with its stdin and stdout on two pipes and its stderr on logFile, then waits
  // up to 60 seconds for its first line. If a pipe cannot be made, pid_, to_ and from_ stay -1.
  // Run then returns "the driver is gone", and hello_ stays null.
  explicit Browser(const std::string& logFile) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 copies onto descriptors 0
    // and 1 do not carry the flag, so those two stay open in the driver.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string node = "node", script = testing_paths::Source("src/vantor/zarvoqd1/testdata/browser_driver.js");
    char* argv[] = {node.data(), script.data(), nullptr};
    // Only these three variables reach the child. PATH and HOME fall back to fixed values when
    // unset.
    std::vector<std::string> env = {"QD_NODE_MODULES=" + testing_paths::Source("node_modules"),
                                    std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
                                    std::string("HOME=") + (getenv("HOME") ? getenv("HOME") : "/tmp")};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // If the spawn fails, pid_ is -1 and the write end is closed just below. readLine then returns
    // an error without waiting out the minute.
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    hello_ = readLine(std::chrono::seconds(60));
  }
  // The driver is killed rather than asked to quit, then reaped so no child process is left
  // behind.
  ~Browser() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first line: {"ready": true, "version": ...} once the browser runs.
  const json& hello() const { return hello_; }

  // Each request is one JSON line holding scenario, base and args, and the answer is the next line
  // the driver writes. Calls therefore must not overlap.
  json Run(const std::string& scenario, const std::string& base, json args = json::object(),
           std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::string line = json{{"scenario", scenario}, {"base", base}, {"args", std::move(args)}}.dump() + "\n";
    // A single write may take only part of a long line, so the loop writes until nothing is left.
    for (std::string_view rest = line; !rest.empty();) {
      ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) return json{{"ok", false}, {"error", "the driver is gone"}};
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return readLine(timeout);
  }

 private:
  // Reads until a newline is buffered, polling with whatever time remains before the deadline.
  // Bytes after the newline stay in buffer_ for the next call. Failures come back as {"ok": false,
  // "error": ...}, never as exceptions.
  json readLine(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t eol;
    while ((eol = buffer_.find('\n')) == std::string::npos) {
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()).count());
      pollfd p{from_, POLLIN, 0};
      if (ms <= 0 || ::poll(&p, 1, ms) <= 0) return json{{"ok", false}, {"error", "no answer from the driver"}};
      char buf[65536];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return json{{"ok", false}, {"error", "the driver ended"}};
      buffer_.append(buf, static_cast<size_t>(n));
    }
    std::string line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 1);
    // With exceptions off, bad input yields a discarded value instead of a throw.
    json answer = json::parse(line, nullptr, false);
    return answer.is_discarded() ? json{{"ok", false}, {"error", "not JSON: " + line}} : answer;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  json hello_;
};

}  // namespace vantor::zarvoqd1::testing
