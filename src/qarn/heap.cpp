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
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

}  // namespace qarn
