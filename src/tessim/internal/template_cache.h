// Compiled page templates by file, so that a page of the tree is compiled once and not at
// every request. An entry serves only the exact bytes it was compiled from: a file changed
// on disk (whatever its time stamp says) is compiled anew and replaces the entry.
//
// Bounded by a number of entries and by the bytes of their sources; the entry used least
// recently goes first. A capacity of 0 entries caches nothing.
//
// Thread safety: all methods may be called by many request threads at once. A compiled
// template is only read while rendering, so one is shared by every request that renders it.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qarn/graph.h"

namespace tessim::internal {

class TemplateCache {
 public:
  explicit TemplateCache(size_t maxEntries = 512, size_t maxBytes = size_t{64} << 20);

  // The compiled template of source, the bytes of the file at path in tree (null: on disk).
  qarn::Graph Get(const void* tree, std::string_view path, std::string_view source);

  void SetCapacity(size_t maxEntries, size_t maxBytes);
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::string source;
    qarn::Graph compiled;
  };
  void evict();  // with mu_ held

  mutable std::mutex mu_;
  size_t maxEntries_, maxBytes_;
  size_t bytes_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> byKey_;
};

// The page handler's cache, shared by every server of the process.
TemplateCache& PageTemplates();

}  // namespace tessim::internal
