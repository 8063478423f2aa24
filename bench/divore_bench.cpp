// The older store: opening a record log (the index rebuilt from every record) against
// reading the same log with the record reader alone, and a query at 1k and 100k records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "main.h"
#include "qarn/binary.h"
#include "qarn/log.h"
#include "qarn/text.h"
#include "temp_dir.h"
#include "vantor/divore/db.h"

namespace {

struct Fixture {
  std::string file;
  std::string system;  // an item with components
};

// A log of n records written without the store (no flush per record): a third items, the
// rest links, every tenth item saved again and every fiftieth deleted.
Fixture makeLog(int n) {
  static std::map<int, Fixture> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  static std::string dir = bench::TempFolder("divore-bench");
  Fixture f{dir + "/" + std::to_string(n) + ".log", ""};
  qarn::Log log;
  std::vector<std::string> items;
  const char* kinds[] = {"a", "e", "m", "c"};
  const char* rels[] = {"∋", "→", "*", "[", "⊃"};
  int64_t time = 1734250000;
  for (int i = 0; static_cast<int64_t>(items.size()) * 3 < n && i < n; ++i) {
    qarn::Graph r = qarn::Graph::New();
    items.push_back(divore::hexUUID());
    r.Add("id").Add(items.back());
    r.Add("uid").Add(divore::hexUUID());
    r.Add("time").Add(std::to_string(time++));
    r.Add("x0").Add(std::to_string(100000 + i));
    r.Add("x1").Add("Pump housing seal " + std::to_string(i));
    r.Add("y").Add(kinds[i % 4]);
    r.Add("tags").Add(i % 3 ? "safety critical" : "done");
    r.Add("doc").Add("A line of the document with some words, numbers 42 and (notes).");
    log.Add(r);
    if (i % 10 == 0) {
      r.Node("uid").Clear();
      r.Node("uid").Add(divore::hexUUID());
      r.Node("x1").Clear();
      r.Node("x1").Add("Renamed " + std::to_string(i));
      log.Add(r);
    }
  }
  f.system = items[0];
  int links = 0;
  for (size_t i = 0; log.bytes().size() > 0 && static_cast<int>(items.size()) + links < n; ++i) {
    qarn::Graph l = qarn::Graph::New();
    l.Add("id").Add(divore::hexUUID());
    l.Add("uid").Add(divore::hexUUID());
    l.Add("time").Add(std::to_string(time++));
    l.Add("y").Add(rels[i % 5]);
    // Ten components under every item, the first item included.
    l.Add("in").Add(items[(i / 10) % items.size()]);
    l.Add("out").Add(items[(i * 7 + 1) % items.size()]);
    log.Add(l);
    ++links;
  }
  for (size_t i = 5; i < items.size(); i += 50) {
    qarn::Graph t = qarn::Graph::New();
    t.Add("id").Add(items[i]);
    t.Add("_DELETED");
    t.Add("time").Add(std::to_string(time++));
    log.Add(t);
  }
  std::ofstream(f.file, std::ios::binary) << log.bytes();
  made[n] = f;
  return f;
}

size_t fileSize(const std::string& file) { return std::filesystem::file_size(file); }

// Baseline: the file read and every record parsed by the record reader.
void BM_ReadLog(benchmark::State& state) {
  Fixture f = makeLog(static_cast<int>(state.range(0)));
  int64_t records = 0;
  for (auto _ : state) {
    std::string bytes;
    qarn::ReadFile(f.file, &bytes);
    qarn::BufferedReader r{std::string_view(bytes)};
    qarn::binParser p(r);
    records = 0;
    while (qarn::Graph g = p.parse()) {
      benchmark::DoNotOptimize(g);
      ++records;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize(f.file)));
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ReadLog)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same walk record by record through the log's own Get.
void BM_LogGet(benchmark::State& state) {
  Fixture f = makeLog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto log = qarn::OpenLog(f.file);
    int64_t pos = 0;
    while (pos >= 0) {
      qarn::Log::Record r = log.value.Get(pos);
      if (!r.graph) break;
      pos = r.next;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize(f.file)));
}
BENCHMARK(BM_LogGet)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  Fixture f = makeLog(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto db = divore::Open(f.file);
    if (!db.ok()) state.SkipWithError(db.errorText().c_str());
    benchmark::DoNotOptimize(db);
    // Freeing the index is not part of opening.
    state.PauseTiming();
    db.value.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileSize(f.file)));
}
BENCHMARK(BM_Open)->Arg(100000)->Unit(benchmark::kMillisecond);

// The components of one item, ordered by title.
void BM_QueryComponents(benchmark::State& state) {
  Fixture f = makeLog(static_cast<int>(state.range(0)));
  auto db = divore::Open(f.file);
  std::string q = "select * from links.out where y=='∋' && in=='" + f.system + "' order x1";
  int64_t n = 0;
  for (auto _ : state) n = db.value->Query(q).Len();
  state.counters["results"] = static_cast<double>(n);
}
BENCHMARK(BM_QueryComponents)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A broad condition: every action not tagged done.
void BM_QueryActions(benchmark::State& state) {
  Fixture f = makeLog(static_cast<int>(state.range(0)));
  auto db = divore::Open(f.file);
  int64_t n = 0;
  for (auto _ : state) n = db.value->Query("select * where tags!='done' && y=='a'").Len();
  state.counters["results"] = static_cast<double>(n);
  state.counters["us/result"] = benchmark::Counter(
      static_cast<double>(n) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_QueryActions)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN()
