// The one main of the benchmarks: QD_BENCH_MAIN(settings) at the end of a benchmark's file,
// with the settings it runs under, e.g. QD_BENCH_MAIN(.log = bench::Log::kOff).
#pragma once

namespace bench {

enum class Log {
  kShown,    // lines written as by default
  kDropped,  // lines formatted, as the server formats them, then dropped
  kOff,      // no lines made at all
};

struct Settings {
  Log log = Log::kShown;
  // The server's allocator settings (qarn::SetServerHeap), for the server's own work.
  bool serverHeap = false;
  // On a thread of its own, as handler threads render: its allocations come from an arena
  // of their own, not the main heap.
  bool ownThread = false;
  // At least this many open files (both ends of many connections are in the process).
  unsigned openFiles = 0;
};

int Main(int argc, char** argv, const Settings& settings);

}  // namespace bench

#define QD_BENCH_MAIN(...) \
  int main(int argc, char** argv) { return bench::Main(argc, argv, bench::Settings{__VA_ARGS__}); }
