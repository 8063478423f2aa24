// Repositories made by the tests and benchmarks: `svnadmin create`, a first revision by
// `svn import` of a folder, later ones by `svnmucc` over file:// (no server, no working copy).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vantor/svn/command.h"
#include "vantor/svn/internal/parse.h"

namespace vantor::svn::testing {

class Repo {
 public:
  // Creates the repository at dir, whose parent must exist.
  explicit Repo(std::string dir) : dir_(std::move(dir)) {
    error_ = Run("svnadmin", {"create", "--", dir_}, {}).error;
  }
  const std::optional<qarn::Error>& error() const { return error_; }
  std::string url() const { return "file://" + internal::EscapeURI(dir_); }

  // Writes the files (path below folder, content) and imports the folder as one revision.
  std::optional<qarn::Error> Import(const std::string& folder,
                                    const std::vector<std::pair<std::string, std::string>>& files,
                                    const std::string& author, const std::string& message) {
    for (const auto& [path, content] : files) write(folder + "/" + path, content);
    return Run("svn", {"import", "--non-interactive", "-q", "--username", author, "-m", message, "--",
                       folder, url()}, {})
        .error;
  }

  // One commit of svnmucc actions; paths are relative to the repository root. A "put" names
  // the content to store instead of a local file.
  std::optional<qarn::Error> Commit(const std::string& author, const std::string& message,
                                    std::vector<std::string> actions) {
    std::vector<std::string> args = {"--non-interactive", "-U", url(), "--username", author, "-m", message};
    for (size_t i = 0; i < actions.size(); ++i) {
      if (actions[i] == "put" && i + 2 < actions.size()) {
        std::string file = dir_ + ".put" + std::to_string(puts_++);
        write(file, actions[i + 1]);
        actions[i + 1] = file;
      }
    }
    args.insert(args.end(), actions.begin(), actions.end());
    return Run("svnmucc", args, {}).error;
  }

 private:
  static void write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string dir_;
  std::optional<qarn::Error> error_;
  int puts_ = 0;
};

}  // namespace vantor::svn::testing
