// Live and peak heap bytes of the whole program (C++ allocations), for benchmarks.
// Replaces operator new and delete: include it in one file of a program.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free; GCC 12 warns on the inlined pair anyway.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> liveBytes{0};
std::atomic<long> peakBytes{0};

void noteAlloc(void* p) {
  long now = liveBytes.fetch_add(static_cast<long>(malloc_usable_size(p))) +
             static_cast<long>(malloc_usable_size(p));
  long peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) liveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }


namespace bench {

// Peak heap bytes above the level before the loop, as the counter peak_heap_kB.
struct HeapMeter {
  explicit HeapMeter(benchmark::State& s) : state(s), base(liveBytes.load()) {
    peakBytes.store(base);
  }
  ~HeapMeter() {
    state.counters["peak_heap_kB"] = static_cast<double>(peakBytes.load() - base) / 1024.0;
  }
  benchmark::State& state;
  long base;
};

}  // namespace bench
