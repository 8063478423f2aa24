/*
 * Applies a benchmark file's settings before Google Benchmark starts: the open-file limit,
 * logging, heap settings, and whether the benchmarks run on a thread of their own.
 */
#include "main.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "qarn/heap.h"
#include "qarn/logging.h"

namespace bench {

int Main(int argc, char** argv, const Settings& settings) {
  if (settings.openFiles > 0) {
    rlimit r;
    // Only raises the soft limit, capped at the hard one: soft 1024, hard 2048 and openFiles 4096
    // give 2048.
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < settings.openFiles) {
      r.rlim_cur = std::min<rlim_t>(r.rlim_max, settings.openFiles);
      setrlimit(RLIMIT_NOFILE, &r);
    }
  }
  if (settings.log == Log::kDropped) qarn::logging::SetSink([](std::string_view) {});
  if (settings.log == Log::kOff) qarn::logging::SetEnabled(false);
  if (settings.serverHeap) qarn::SetServerHeap();
  benchmark::Initialize(&argc, argv);
  if (settings.ownThread) {
    // The join keeps main waiting until every benchmark on that thread has run.
    std::thread([] { benchmark::RunSpecifiedBenchmarks(); }).join();
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
