/*
 * An LRU cache of compiled templates, keyed by tree pointer and path, that returns a hit only
 * while the stored source equals the one given. Otherwise it compiles outside the lock and stores
 * the result. A list keeps the order of use and a map points into it; both the entry count and the
 * total source bytes are bounded, with the oldest dropped first. PageTemplates gives one
 * process-wide cache.
 */
#include "tessim/internal/template_cache.h"

#include <cstdio>

#include "qarn/template.h"

namespace tessim::internal {

namespace {

std::string cacheKey(const void* tree, std::string_view path) {
  char prefix[32];
  // "%p" and a newline keep the null tree apart from each compiled-in tree holding the same path.
  std::snprintf(prefix, sizeof prefix, "%p\n", tree);
  return prefix + std::string(path);
}

}  // namespace

TemplateCache::TemplateCache(size_t maxEntries, size_t maxBytes)
    : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

qarn::Graph TemplateCache::Get(const void* tree, std::string_view path, std::string_view source) {
  std::string key = cacheKey(tree, path);
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end() && it->second->source == source) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->compiled;
    }
  }
  // Compiled outside the lock: other pages are served meanwhile.
  qarn::Graph compiled = qarn::NewTemplate(source);
  std::lock_guard lock(mu_);
  // A zero entry limit or a source larger than the byte limit is compiled but never stored.
  if (maxEntries_ == 0 || source.size() > maxBytes_) return compiled;
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    bytes_ -= it->second->source.size();
    lru_.erase(it->second);
    byKey_.erase(it);
  }
  lru_.push_front(Entry{std::move(key), std::string(source), compiled});
  byKey_.emplace(lru_.front().key, lru_.begin());
  bytes_ += source.size();
  evict();
  return compiled;
}

void TemplateCache::SetCapacity(size_t maxEntries, size_t maxBytes) {
  std::lock_guard lock(mu_);
  maxEntries_ = maxEntries;
  maxBytes_ = maxBytes;
  evict();
}

size_t TemplateCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

void TemplateCache::evict() {
  while (!lru_.empty() && (lru_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    bytes_ -= lru_.back().source.size();
    byKey_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

TemplateCache& PageTemplates() {
  static TemplateCache cache;
  return cache;
}

}  // namespace tessim::internal
