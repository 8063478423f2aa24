#include "qarn/heap.h"

#include <malloc.h>

namespace qarn {

void SetServerHeap() {
  // Worksheets build and free graphs of a million small nodes; without fast bins glibc frees
  // them in about half the time (measured on the worksheet benchmark), at no cost elsewhere.
  mallopt(M_MXFAST, 0);
  // Pages build and drop buffers of a few hundred KB on every request: from the heap, and
  // kept there, instead of fresh pages from the kernel (an mmap or a trimmed heap) each time.
  // Measured on app_bench: a 100 KB page at 64 clients serves about 1.5 times the requests.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // The free top of each thread's arena is kept up to this size: malloc_trim gives back
  // only the main arena's top, so after a burst of heavy pages 16 arenas kept up to 8 MB
  // each (server_memory_bench: 75 MB settled at 1,000 items, 37 MB with 1 MB here).
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

}  // namespace qarn
