// Opening the store as a server start does: Open of a store of 10,000 items (each with its
// link below the root and a document of 1 KB), whose checks read every page of the file once
// (SQLite's quick check), then Close. The goal is a start well under 2 s. Baseline in the same
// run: a plain SQLite connection that reads every record of the log once.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "main.h"
#include "ratio.h"
#include "status.h"
#include "qarn/graph.h"
#include "qarn/logging.h"
#include "temp_dir.h"
#include "vantor/divore2/db.h"

namespace {

constexpr int kItems = 10000;

struct Store {
  bench::TempDir dir{"store-open-bench"};
  std::string file = dir.path + "/empty.db";
  Store() {
    divore2::CreateDb(dir.path, "");
    auto db = divore2::Open(file);
    if (!db.ok()) {
      std::fprintf(stderr, "bench: %s\n", db.errorText().c_str());
      std::exit(1);
    }
    const std::string doc(1000, 'd');
    for (int i = 0; i < kItems; ++i) {
      qarn::Graph g = qarn::Graph::New();
      g.Add("x1").Add("item " + std::to_string(i));
      g.Add("y").Add("m");
      g.Add("in").Add("1");
      g.Add("_rel_y").Add("∋");
      g.Add("doc").Add(doc);
      bench::ok(db.value->Add(g));
    }
    bench::ok(db.value->Close());
  }
};

const Store& store() {
  static Store s;
  return s;
}

void readAll(const std::string& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select sum(length(data)) from log", -1, &st, nullptr);
  sqlite3_step(st);
  benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void BM_OpenAndClose(benchmark::State& state) {
  const std::string& file = store().file;
  qarn::logging::SetEnabled(false);
  bench::timeAgainst(
      state, "vs_read_all",
      [&] {
        auto db = divore2::Open(file);
        if (!db.ok()) {
          state.SkipWithError(db.errorText().c_str());
          return;
        }
        bench::ok(db.value->Close());
      },
      [&] { readAll(file); }, 4);
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMillisecond)->Iterations(16);

}  // namespace

QD_BENCH_MAIN()
