// Test helpers of the SQLite layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace vantor::sqlite::testing {

// What this process maps of `file` now, from /proc/self/smaps: address space and the part
// of it resident.
struct Mapped {
  int64_t bytes = 0, resident = 0;
};
inline Mapped MappedOf(const std::string& file) {
  Mapped m;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      ours = line.ends_with(" " + file);
      if (ours) m.bytes += static_cast<int64_t>(to - from);
      continue;
    }
    long kb = 0;
    if (ours && std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) m.resident += int64_t{kb} << 10;
  }
  return m;
}

}  // namespace vantor::sqlite::testing
