// The allocator settings of the server programs. Benchmarks take the same call, so that
// they measure the heap the server runs with rather than a copy of its settings.
#pragma once

namespace qarn {

// Process-wide; call once at start, before the threads that serve.
void SetServerHeap();

}  // namespace qarn
