// Helpers for tests of graphs.
#pragma once

#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "qarn/calls.h"
#include "qarn/format.h"
#include "qarn/graph.h"
#include "qarn/template.h"
#include "qarn/text.h"

namespace qarn::testing {

// Tells whether a node was freed: by a mark put below it, which goes with it.
class FreedWatch {
 public:
  explicit FreedWatch(const Graph& g) {
    auto mark = std::make_shared<GraphObject>(Graph());
    mark_ = mark;
    g.Add(Value(ObjectPtr(std::move(mark))));
  }
  bool freed() const { return mark_.expired(); }

 private:
  std::weak_ptr<Object> mark_;
};

// A compact picture of a node's children: "a(b c) d"; names that hold blanks, parentheses
// or quotes are written as %q; a value-less node as "<none>".
inline std::string Dump(const Graph& g) {
  std::string out;
  bool first = true;
  for (const Graph& c : g.Out()) {
    if (!first) out.push_back(' ');
    first = false;
    std::string name = _string(c.This());
    if (c.This().isNone()) {
      name = "<none>";
    } else if (name.empty() || name.find_first_of(" ()\"\t\n\r\\") != std::string::npos) {
      name = Quote(name);
    }
    out += name;
    if (!c.Out().empty()) out += "(" + Dump(c) + ")";
  }
  return out;
}

// Renders a template text against a context (changed by the rendering, as pages do).
inline std::string Render(std::string_view tmpl, const Graph& context) {
  Result<std::string> out = Process(NewTemplate(tmpl), context);
  return out.ok() ? out.value : "<" + out.errorText() + ">";
}

// The same with a context written as Qarn text.
inline std::string Render(std::string_view tmpl, std::string_view context) {
  return Render(tmpl, FromString(context));
}

// Runs fn on a thread with a small stack (128 KiB): a walk that recursed once per level of
// a deep input would overflow it, so a modest depth proves the walk iterative. False when
// no thread could be started.
inline bool RunOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  bool started =
      pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  if (started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return started;
}

// A new folder below the temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qd") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A store record with one value per field, in order.
inline Graph Record(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Graph g = Graph::New();
  for (auto& [name, value] : fields) g.Add(name).Add(value);
  return g;
}

// The titles (x1) of the records of a list, blank-separated.
inline std::string Titles(const Graph& list) {
  std::string s;
  for (const Graph& r : list.Out()) {
    if (!s.empty()) s.push_back(' ');
    s += r.Node("x1").String();
  }
  return s;
}

}  // namespace qarn::testing
