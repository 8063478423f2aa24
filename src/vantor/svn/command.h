// Running a command-line tool: an argument vector (never a shell), its standard output read
// through a pipe, standard error kept for the log, a time limit and a bound on the output.
//
// Thread safety: Run may be called from any number of threads at once; each call owns its
// process and pipes (opened close-on-exec, so a concurrent start inherits none of them).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qarn/value.h"

namespace vantor::svn {

struct Limits {
  std::chrono::milliseconds time{20000};  // then the process is killed
  size_t output = size_t{64} << 20;       // bytes of standard output; beyond, killed
};

struct Output {
  std::string out;  // standard output
  std::string err;  // the first kMaxStderr bytes of standard error
  int status = -1;  // exit status; -1 when not started or killed
  // Start failure, non-zero exit, time limit or output bound.
  std::optional<qarn::Error> error;
};

inline constexpr size_t kMaxStderr = 16 << 10;

// Runs program (looked up on PATH unless it holds a "/") with args, standard input from
// /dev/null and the locale C.UTF-8, so that the tools read and write names in UTF-8.
Output Run(const std::string& program, const std::vector<std::string>& args, const Limits& limits);

// Processes started by Run since the program began (benchmarks count them per request).
int64_t ProcessesStarted();

}  // namespace vantor::svn
