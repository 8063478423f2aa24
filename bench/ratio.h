// A time ratio against a baseline taken in the same loop: the measured operation runs as the
// benchmark's iterations, and after every batch of them the baseline runs as many times
// with the clock paused, so that both see the same load of a busy machine.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace bench {

template <class Measured, class Baseline>
void timeAgainst(benchmark::State& state, const std::string& counter, Measured measured,
                 Baseline baseline, int batch = 64) {
  using Clock = std::chrono::steady_clock;
  double measuredNs = 0, baselineNs = 0;
  int inBatch = 0;
  Clock::time_point start = Clock::now();
  for (auto _ : state) {
    measured();
    if (++inBatch < batch) continue;
    Clock::time_point end = Clock::now();
    measuredNs += std::chrono::duration<double, std::nano>(end - start).count();
    state.PauseTiming();
    Clock::time_point b0 = Clock::now();
    for (int i = 0; i < inBatch; ++i) baseline();
    baselineNs += std::chrono::duration<double, std::nano>(Clock::now() - b0).count();
    inBatch = 0;
    state.ResumeTiming();
    start = Clock::now();
  }
  if (baselineNs > 0) state.counters[counter] = measuredNs / baselineNs;
}

}  // namespace bench
