// Subtree packages and imports: Pack and Unpack of a 5,000-node component tree (with its
// 4,999 links) whose documents show 100 attachments of 64 KiB, and the CSV import of
// 10,000 rows. Counters: records or rows per operation and the peak of heap bytes (C++
// allocations; the libraries' own buffers are fixed and small) an operation adds. Baselines in the same run: gzip of the
// package's own bytes (Pack), the same records saved with Add (Unpack), and the same nodes
// and links saved with Add (CSV import).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>

#include "main.h"
#include "status.h"
#include "qarn/binary.h"
#include "temp_dir.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/internal/archive.h"
#include "vantor/divore2/views.h"

namespace heap {
std::atomic<int64_t> current{0};
std::atomic<int64_t> peak{0};
void add(int64_t n) {
  int64_t now = current.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}
}  // namespace heap

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap::add(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::add(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using qarn::Graph;

constexpr int kNodes = 5000;
constexpr int kFanOut = 10;
constexpr int kFiles = 100;
constexpr size_t kFileBytes = 64 * 1024;
constexpr int kCsvRows = 10000;

Graph record(std::initializer_list<std::pair<const char*, std::string>> fields) {
  Graph g = Graph::New();
  for (auto& [name, value] : fields) g.Add(name).Add(qarn::Value(value));
  return g;
}

// The peak of heap bytes added while f runs, in MB.
template <class F>
double peakMb(F&& f) {
  int64_t before = heap::current.load();
  heap::peak.store(before);
  f();
  return static_cast<double>(heap::peak.load() - before) / (1 << 20);
}

struct Fixture {
  bench::TempDir dir{"pack-bench"};
  std::shared_ptr<divore2::Db> db;
  std::string start;
  std::string package;
  std::vector<Graph> records;  // of the package's tree
  std::string contents;        // tree and files, as Pack reads them
  // The stores go with the run: closed, then the folder removed.
  ~Fixture() {
    if (db) (void)db->Close();
    db.reset();
  }
};

std::shared_ptr<divore2::Db> newStore(const std::string& dir) {
  fs::create_directories(dir + "/app/file");
  divore2::CreateDb(dir, "");
  auto db = divore2::Open(dir + "/empty.db").value;
  db->SetAttachDir(dir + "/app");
  return db;
}

Fixture& fixture() {
  static std::unique_ptr<Fixture> f;
  if (f) return *f;
  f = std::make_unique<Fixture>();
  f->db = newStore(f->dir.path + "/a");
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int i = 0; i < kNodes; ++i) {
    std::string doc = "A short note on part " + std::to_string(i) + ".\n";
    if (i % (kNodes / kFiles) == 0) {
      std::string name = "f" + std::to_string(i) + ".bin";
      std::string bytes(kFileBytes, '\0');
      for (char& c : bytes) c = static_cast<char>(rng() % 64);  // compresses a little
      std::ofstream(f->dir.path + "/a/app/file/" + name, std::ios::binary) << bytes;
      f->contents += bytes;
      doc += "![drawing](/file/" + name + ")\n";
    }
    Graph g = record({{"x1", "Part " + std::to_string(i)}, {"y", "m"}, {"doc", doc},
                      {"severity", "5"}, {"prob", "3"}, {"detection", "4"}});
    bench::ok(f->db->Add(g));
    ids.push_back(g.Node("id").String());
    if (i > 0) bench::ok(f->db->Add(record({{"y", "∋"}, {"in", ids[(i - 1) / kFanOut]}, {"out", ids.back()}})));
  }
  f->start = ids[0];
  f->package = divore2::PackageView(*f->db).Pack(f->start).data;
  for (divore2::internal::TarReader r(f->package, {}); ;) {
    divore2::internal::TarEntry e;
    auto more = r.next(&e);
    if (!more.ok() || !more.value) break;
    if (e.name != "tree") continue;
    std::string tree = r.data().value;
    f->contents += tree;
    qarn::BufferedReader in(tree);
    qarn::binParser p(in);
    while (Graph g = p.parse()) f->records.push_back(g);
  }
  return *f;
}

void BM_Pack(benchmark::State& state) {
  Fixture& f = fixture();
  double peak = 0;
  size_t bytes = 0;
  for (auto _ : state) peak = std::max(peak, peakMb([&] { bytes = divore2::PackageView(*f.db).Pack(f.start).data.size(); }));
  state.counters["records"] = static_cast<double>(f.records.size());
  state.counters["package_MB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["peak_MB"] = peak;
}

// Baseline: gzip of the same bytes, without collecting or archiving.
void BM_GzipBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(divore2::internal::gzipWithHeader(f.contents, "x.gz", "c", 0));
}

void BM_Unpack(benchmark::State& state) {
  Fixture& f = fixture();
  auto db = newStore(f.dir.path + "/unpack");
  double peak = 0;
  for (auto _ : state) peak = std::max(peak, peakMb([&] { divore2::PackageView(*db).Unpack(f.package); }));
  state.counters["records"] = static_cast<double>(f.records.size());
  state.counters["peak_MB"] = peak;
  bench::ok(db->Close());
}

// Baseline: the package's records saved one by one.
void BM_SaveRecordsBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  auto db = newStore(f.dir.path + "/saves");
  for (auto _ : state)
    for (const Graph& r : f.records) bench::ok(db->Add(r.Clone()));
  bench::ok(db->Close());
}

std::string csvRows() {
  std::string csv = "title,code,class,owner,text\n";
  for (int i = 0; i < kCsvRows; ++i)
    csv += "Event " + std::to_string(i) + ",E-" + std::to_string(i) + ",e,Bob,\"A cause, and more\"\n";
  return csv;
}

void BM_ImportCsv(benchmark::State& state) {
  Fixture& f = fixture();
  auto db = newStore(f.dir.path + "/csv");
  const std::string csv = csvRows();
  double peak = 0;
  for (auto _ : state) {
    Graph item = record({{"x1", "Import target"}, {"y", "i"}});
    bench::ok(db->Add(item));
    peak = std::max(peak, peakMb([&] { divore2::PackageView(*db).Import(item.Node("id").String(), ".csv", "[", "", csv); }));
  }
  state.counters["rows"] = kCsvRows;
  state.counters["peak_MB"] = peak;
  bench::ok(db->Close());
}

// Baseline: the same nodes and links saved with Add, without reading the CSV.
void BM_SaveRowsBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  auto db = newStore(f.dir.path + "/rows");
  for (auto _ : state) {
    Graph item = record({{"x1", "Import target"}, {"y", "i"}});
    bench::ok(db->Add(item));
    std::string upper = item.Node("id").String();
    for (int i = 0; i < kCsvRows; ++i) {
      Graph g = Graph::New();
      g.Add("y").Add("e");
      Graph data = g.Add("data");
      data.Add("class").Add("e");
      data.Add("owner").Add("Bob");
      g.Add("x0").Add(qarn::Value("E-" + std::to_string(i)));
      g.Add("doc").Add("A cause, and more");
      g.Add("x1").Add(qarn::Value("Event " + std::to_string(i)));
      bench::ok(db->Add(g));
      bench::ok(db->Add(record({{"y", "["}, {"in", upper}, {"out", g.Node("id").String()}})));
    }
  }
  bench::ok(db->Close());
}

BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GzipBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveRecordsBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveRowsBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kOff)
