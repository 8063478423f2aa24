// The nodes on the current path of a depth-first walk. A node's children may lead back to
// the node itself (a reference cycle); walks that write or copy a graph do not enter a node
// that is already on their path, so they end and their output stays bounded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace qarn::internal {

class OnPath {
 public:
  // Pushes the node; false (nothing pushed) when it is on the path already.
  bool enter(const void* node) {
    if (contains(node)) return false;
    path_.push_back(node);
    if (!set_.empty()) {
      set_.insert(node);
    } else if (path_.size() > kScanned) {
      set_.insert(path_.begin(), path_.end());
    }
    return true;
  }
  void leave() {
    if (!set_.empty()) set_.erase(path_.back());
    path_.pop_back();
  }
  bool contains(const void* node) const {
    if (!set_.empty()) return set_.count(node) != 0;
    return std::find(path_.begin(), path_.end(), node) != path_.end();
  }
  size_t depth() const { return path_.size(); }

 private:
  // Ordinary records are a few levels deep: scanning beats hashing there.
  static constexpr size_t kScanned = 32;
  std::vector<const void*> path_;
  std::unordered_set<const void*> set_;
};

}  // namespace qarn::internal
