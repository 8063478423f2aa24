// Graph store at 1k, 10k and 100k nodes: saves (median, p99), GetId, Query of 1,000 ids,
// and the SQL statements each operation runs. Baseline: the same read by id through the
// bare sqlite3 API, without the store's wrapper and record parsing, on a connection set as
// the store's readers are (page cache and memory map); GetId reports its ratio to it, by the
// index GetId reads and as SQLite plans the statement without one named.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>

#include "main.h"
#include "qarn/logging.h"
#include "ratio.h"
#include "temp_dir.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/sqlite.h"
#include "vantor/divore2/views.h"

namespace {

using divore2::internal::StatementsRun;

struct Fixture {
  bench::TempDir dir{"store-bench"};
  std::string file;
  std::shared_ptr<divore2::Db> db;
  std::vector<std::string> ids;
  // The store goes with the run: closed, then its folder removed.
  ~Fixture() {
    if (db) (void)db->Close();
    db.reset();
  }
};

qarn::Graph item(int n) {
  qarn::Graph g = qarn::Graph::New();
  std::string title = "Pump housing seal " + std::to_string(n);
  const char* fields[][2] = {{"x1", title.c_str()}, {"y", "m"},        {"in", "1"},
                             {"u", "admin"},        {"severity", "8"}, {"prob", "3"},
                             {"detection", "4"},    {"doc", "A short note on the item.\n"}};
  for (auto& f : fields) g.Add(f[0]).Add(f[1]);
  g.Add("tags").Add("safety");
  return g;
}

// One store per size, filled once and kept for the whole run.
Fixture& store(int64_t nodes) {
  static std::map<int64_t, std::unique_ptr<Fixture>> stores;
  auto& f = stores[nodes];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->file = f->dir.path + "/empty.db";
  divore2::CreateDb(f->dir.path, "");
  f->db = divore2::Open(f->file).value;
  for (int64_t i = 0; i < nodes; ++i) {
    qarn::Graph g = item(static_cast<int>(i));
    if (qarn::Status e = f->db->Add(g); !e.ok()) QLOG("store_bench: not saved:", e.errorText());
    f->ids.push_back(g.Node("id").String());
  }
  return *f;
}

void statementsPerOp(benchmark::State& state, uint64_t before) {
  state.counters["stmts/op"] =
      static_cast<double>(StatementsRun() - before) / static_cast<double>(state.iterations());
}

// Times each save alone, so the record is made outside the clock; reports median and p99.
template <class Make, class Save>
void timeSaves(benchmark::State& state, Make make, Save save) {
  std::vector<double> us;
  us.reserve(1 << 16);
  uint64_t before = StatementsRun();
  for (auto _ : state) {
    qarn::Graph g = make();
    auto t0 = std::chrono::steady_clock::now();
    auto e = save(g);
    auto t1 = std::chrono::steady_clock::now();
    if (!e.ok()) state.SkipWithError(e.errorText().c_str());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  statementsPerOp(state, before);
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_Save(benchmark::State& state) {
  Fixture& f = store(state.range(0));
  int n = 0;
  timeSaves(state, [&] { return item(n++); }, [&](qarn::Graph& g) { return f.db->Add(g); });
}

void BM_Update(benchmark::State& state) {
  Fixture& f = store(state.range(0));
  std::mt19937 rng(2);
  auto make = [&] {
    qarn::Graph g = qarn::Graph::New();
    g.Add("id").Add(f.ids[rng() % f.ids.size()]);
    g.Add("x1").Add("changed");
    return g;
  };
  timeSaves(state, make, [&](qarn::Graph& g) { return f.db->Update(g); });
}

// The live record's text by id through the bare API (no parse), on a connection set as the
// store's readers are.
struct RawLookup {
  sqlite3* c = nullptr;
  sqlite3_stmt* s = nullptr;
  RawLookup(const std::string& file, const char* sql) {
    sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(c, "PRAGMA cache_size = -16384; PRAGMA mmap_size = 1073741824;", nullptr,
                 nullptr, nullptr);
    sqlite3_prepare_v2(c, sql, -1, &s, nullptr);
  }
  ~RawLookup() {
    sqlite3_finalize(s);
    sqlite3_close(c);
  }
  void operator()(const std::string& id) {
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    if (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
    sqlite3_reset(s);
  }
};

// By the covering index GetId reads: the floor.
constexpr const char* kByGetIdsIndex =
    "select log.data from current indexed by current_id join log on log.uid = current.uid "
    "where current.id = ?1";
// The same statement as SQLite plans it: the primary key, then the table's row.
constexpr const char* kAsPlanned =
    "select log.data from current join log on log.uid = current.uid where current.id = ?1";

// GetId's time over the bare lookup's, of other random ids, in the same loop.
void getIdAgainst(benchmark::State& state, const char* counter, const char* sql) {
  Fixture& f = store(state.range(0));
  RawLookup raw(f.file, sql);
  std::mt19937 rng(3), rawRng(5);
  uint64_t before = StatementsRun();
  bench::timeAgainst(
      state, counter,
      [&] { benchmark::DoNotOptimize(divore2::RecordView(*f.db).GetId(f.ids[rng() % f.ids.size()])); },
      [&] { raw(f.ids[rawRng() % f.ids.size()]); });
  statementsPerOp(state, before);
}

void BM_GetId(benchmark::State& state) { getIdAgainst(state, "vs_raw", kByGetIdsIndex); }
void BM_GetIdVsPlanned(benchmark::State& state) { getIdAgainst(state, "vs_planned", kAsPlanned); }

void BM_Query1000(benchmark::State& state) {
  Fixture& f = store(state.range(0));
  uint64_t before = StatementsRun();
  for (auto _ : state) {
    qarn::Graph list =
        divore2::RecordView(*f.db).Query("select id, id as _linkId from current where \"in\" = ?1 limit 1000", {{"1"}});
    if (list.Len() != 1000) state.SkipWithError("not 1000 records");
  }
  statementsPerOp(state, before);
}

// Baseline: the bare lookup alone.
void BM_RawLookupBaseline(benchmark::State& state) {
  Fixture& f = store(state.range(0));
  RawLookup raw(f.file, kByGetIdsIndex);
  std::mt19937 rng(3);
  for (auto _ : state) raw(f.ids[rng() % f.ids.size()]);
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Arg(100000); }

BENCHMARK(BM_Save)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Update)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetId)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetIdVsPlanned)->Apply(sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query1000)->Apply(sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLookupBaseline)->Apply(sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kOff)
