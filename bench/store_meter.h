// Helpers of the store benchmarks: stores in temporary folders removed at exit, records
// from field lists, a risk context, and a meter of SQL statements and peak memory per
// operation. Replaces operator new and delete (heap_meter.h): include it in one file of a
// program.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "status.h"
#include "temp_dir.h"
#include "qarn/graph.h"
#include "qarn/text.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/risk/risk.h"

#include "heap_meter.h"

namespace bench {

using divore2::internal::StatementsRun;
using qarn::Graph;

// A new store (CreateDb) in a new folder named after `prefix`, removed at exit.
inline std::shared_ptr<divore2::Db> newStore(std::string& dir, const std::string& prefix) {
  dir = TempFolder(prefix);
  divore2::CreateDb(dir, "");
  return divore2::Open(dir + "/empty.db").value;
}

inline std::string add(divore2::Db& db,
                       std::initializer_list<std::pair<const char*, std::string>> f) {
  Graph g = Graph::New();
  for (auto& [name, value] : f) g.Add(name).Add(value);
  bench::ok(db.Add(g));
  return g.Node("id").String();
}

inline void link(divore2::Db& db, const std::string& in, const char* y, const std::string& out) {
  add(db, {{"y", y}, {"in", in}, {"out", out}});
}

// A risk context with severities 1 to 10, probabilities 1 to 7 (1e-7 to 1) and detections 1
// to 5; classes by the thresholds 0.3, 0.5, 0.7.
inline void useRisk() {
  std::string config =
      "scale s\npmin 1e-9\nrmin 1e-7\nlabels\n  1 low\n  2 mid\n  3 high\n"
      "method\n  basic\n  0.3\n  0.5\n  0.7\nseverity\n";
  for (int i = 1; i <= 10; ++i)
    config += "  " + std::to_string(i) + " " + std::to_string(i / 10.0) + "\n";
  config += "probability\n";
  for (int i = 1; i <= 7; ++i)
    config += "  " + std::to_string(i) + " 1e-" + std::to_string(8 - i) + "\n";
  config += "detection\n";
  for (int i = 1; i <= 5; ++i)
    config += "  " + std::to_string(i) + " " + std::to_string(i / 5.0) + "\n";
  vantor::risk::SetCtx(vantor::risk::NewContext(qarn::FromString(config)));
}

// Statements and peak memory above the level before the loop, per iteration.
struct Meter {
  explicit Meter(benchmark::State& s) : state(s) {
    sqlite3_memory_highwater(1);
    sqliteBase = sqlite3_memory_used();
    heapBase = liveBytes.load();
    peakBytes.store(heapBase);
    stmts = StatementsRun();
  }
  ~Meter() {
    double n = static_cast<double>(state.iterations());
    state.counters["stmts/op"] = static_cast<double>(StatementsRun() - stmts) / n;
    state.counters["peak_heap_kB"] = static_cast<double>(peakBytes.load() - heapBase) / 1024.0;
    state.counters["peak_sqlite_kB"] =
        static_cast<double>(sqlite3_memory_highwater(0) - sqliteBase) / 1024.0;
  }
  benchmark::State& state;
  long heapBase;
  int64_t sqliteBase;
  uint64_t stmts;
};

}  // namespace bench
