// Helpers of the older store's tests: a temporary folder, records from field lists, and
// the titles of a result.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "qarn/graph.h"

namespace divore::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "divore-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A record with one value per field, in order.
inline qarn::Graph Record(std::initializer_list<std::pair<const char*, const char*>> fields) {
  qarn::Graph g = qarn::Graph::New();
  for (auto& [name, value] : fields) g.Add(name).Add(value);
  return g;
}

// The titles (x1) of the children, blank-separated.
inline std::string Titles(const qarn::Graph& list) {
  std::string s;
  for (const qarn::Graph& r : list.Out()) {
    if (!s.empty()) s.push_back(' ');
    s += r.Node("x1").String();
  }
  return s;
}

}  // namespace divore::testing
