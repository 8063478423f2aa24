// Helpers for tests of the SQL object and its users.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/testing.h"
#include "qarn/logging.h"

namespace vantor::sqlobj::testing {

// Captures the log lines while alive; safe from many threads.
class LogCapture {
 public:
  LogCapture() {
    qarn::logging::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { qarn::logging::SetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using TempDir = qarn::testing::TempDir;

}  // namespace vantor::sqlobj::testing
