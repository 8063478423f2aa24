// Where a render found the names it looks up in its context. A page's context holds some 70
// names (the request's values, fragments, page objects) before the page's own variables,
// and a worksheet row looks up its loop variables and page objects several times: each look
// walked the names from the first, one node in memory each, about a tenth of the page.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/graph.h"

namespace qarn::internal {

// How many values of nodes this thread has replaced (Graph::SetThis, Substitute): a
// position noted before may name another child since.
uint64_t renames();
void noteRename();

class ContextNames {
 public:
  explicit ContextNames(const Graph& context) : context_(context) {}

  // The first child of `of` named `name`, as a walk of its children finds it. A position
  // noted before is taken while the children up to it are the same nodes as when it was
  // noted and no node was renamed since; the nodes compared are held, so that none of them
  // is freed and another made in its place. A place is noted only where none of the children
  // up to it takes its name from a node reference.
  const Graph* find(const Graph& of, std::string_view name);

  // Lists shorter than this are walked: comparing would cost as much.
  static constexpr size_t kMinChildren = 16;

 private:
  static constexpr size_t kSlots = 64;
  static constexpr uint32_t kUnknown = UINT32_MAX;
  struct Entry {
    std::string name;
    uint32_t at = kUnknown;
    bool used = false;
  };

  Entry* entry(std::string_view name);
  // The children compared are those of now: positions from the first that changed are
  // forgotten.
  void follow(const ChildList& now);
  static bool namedByText(const ChildList& now, size_t at);

  Graph context_;
  std::vector<Graph> seen_;
  uint64_t renames_ = renames();
  std::array<Entry, kSlots> entries_{};
  size_t used_ = 0;
};

}  // namespace qarn::internal
