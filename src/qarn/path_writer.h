// Many Set and Get calls below one root, as Graph::Set and Graph::Get make them, with the
// children of wide nodes found through an index instead of a walk of the child list: a form
// of 10,000 fields costs linear time, not quadratic.
//
// While a writer is in use, the nodes below its root change only through it (appending
// children elsewhere is allowed: the index takes them up on its next look-up).
#pragma once

#include <memory>
#include <string_view>

#include "qarn/graph.h"

namespace qarn {

class PathWriter {
 public:
  explicit PathWriter(Graph root);
  ~PathWriter();
  PathWriter(const PathWriter&) = delete;
  PathWriter& operator=(const PathWriter&) = delete;

  // root.Set(path, v)
  Graph Set(std::string_view path, Value v);
  // root.Get(path)
  Graph Get(std::string_view path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qarn
