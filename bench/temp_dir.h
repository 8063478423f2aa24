// Folders of the benchmarks' stores and sites below the temporary directory, each new
// ("qd-<name>-XXXXXX"): a TempDir removes its folder with all it holds when it goes, a
// TempFolder is removed at exit, after the stores in it (which are made later).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    path = (std::filesystem::temp_directory_path() / ("qd-" + name + "-XXXXXX")).string();
    // A benchmark without its folder measures nothing.
    if (!::mkdtemp(path.data())) std::abort();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path;
};

inline std::vector<std::unique_ptr<TempDir>> atExit;
inline std::string TempFolder(const std::string& name) {
  atExit.push_back(std::make_unique<TempDir>(name));
  return atExit.back()->path;
}

}  // namespace bench
