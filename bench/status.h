// Benchmarks measure saves that succeed: a failed one ends the program with its error.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "qarn/value.h"

namespace bench {
inline void ok(const qarn::Status& s) {
  if (s.ok()) return;
  std::fprintf(stderr, "bench: %s\n", s.errorText().c_str());
  std::exit(1);
}
}  // namespace bench
