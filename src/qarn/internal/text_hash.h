// The hashes that the template parser and renders key their tables by: of names and short
// texts (FNV-1a, a byte at a time, so that a scanner can take a name up as it reads it), and
// of words (addresses, a text's first bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qarn::internal {

constexpr uint64_t kHashStart = 0xcbf29ce484222325;
inline uint64_t hashStep(uint64_t h, unsigned char c) { return (h ^ c) * 0x100000001b3; }
inline size_t hashEnd(uint64_t h) { return static_cast<size_t>(h ^ (h >> 29)); }

inline size_t textHash(std::string_view text) {
  uint64_t h = kHashStart;
  for (char c : text) h = hashStep(h, static_cast<unsigned char>(c));
  return hashEnd(h);
}

// A word's bits spread over the low ones, which the tables take.
inline uint64_t mixWord(uint64_t h) {
  h *= 0x9e3779b97f4a7c15;
  return h ^ (h >> 32);
}

}  // namespace qarn::internal
