// Qarn text parse and write on synthetic store records. Baselines in the same run: copying
// the text once, and RapidJSON's DOM parse of the same record as a JSON object of texts
// (counter x_rapidjson: the parse's time over RapidJSON's, in alternating batches).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "alloc_counter.h"
#include "main.h"
#include "qarn/text.h"
#include "ratio.h"

namespace {

// Builds a record named "_" with 24 fixed text fields plus a doc field, so only doc changes
// between sizes.
qarn::Graph record(size_t docBytes) {
  qarn::Graph r = qarn::Graph::New("_");
  const char* fields[][2] = {
      {"id", "9f2c4e1a7b3d4c5e8f6a0b1c2d3e4f50"}, {"uid", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
      {"time", "1734250000123"},  {"x0", "100042"},          {"x1", "Pump housing seal"},
      {"y", "m"},                 {"in", "1"},               {"out", "5d41402abc4b2a76b9719d911017c592"},
      {"tags", "safety critical"}, {"u", "admin"},           {"y2", "component"},
      {"version", "3"},           {"severity", "8"},         {"prob", "3"},
      {"detection", "4"},         {"t0", "2026-01-05"},      {"t1", "2026-02-01"},
      {"td", "20"},               {"progress", "40"},        {"data", "rev B"},
      {"owner", "j.doe"},         {"status", "open"},        {"review", "2026-03-01"},
      {"class", "A"},
  };
  for (auto& f : fields) r.Add(f[0]).Add(f[1]);
  // doc grows by whole lines until it holds at least docBytes, so it can overshoot by up to one
  // line; with docBytes 0 it stays empty.
  std::string doc;
  while (doc.size() < docBytes) doc += "A line of the document with some words, numbers 42 and (notes).\n";
  r.Add("doc").Add(doc);
  return r;
}

// Each benchmark runs at a doc of 0, 5 KiB and 100 KiB.
void args(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(5 * 1024)->Arg(100 * 1024);
}

// The record as JSON: {"field": "value", ...}.
std::string recordJson(size_t docBytes) {
  // Keys are the names of the record's out-nodes and values their texts, in record order, so the
  // JSON holds the same 25 fields as the Qarn text.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  qarn::Graph r = record(docBytes);
  w.StartObject();
  for (const qarn::Graph& f : r.Out()) {
    w.Key(f.ThisString().c_str());
    w.String(f.String().c_str());
  }
  w.EndObject();
  return buffer.GetString();
}

void parseJson(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.data(), json.size());
  // Reading the member count uses the parse result, so the parse cannot be optimized away.
  benchmark::DoNotOptimize(d.MemberCount());
}

void BM_FromString(benchmark::State& state) {
  std::string text = record(static_cast<size_t>(state.range(0))).Text();
  std::string json = recordJson(static_cast<size_t>(state.range(0)));
  long before = bench::allocations.load();
  long baselineAllocs = 0;
  // The Qarn parse runs as timed iterations; after each batch of 64 the RapidJSON parse runs as
  // many times with the clock paused, and x_rapidjson gets the ratio of their times.
  bench::timeAgainst(
      state, "x_rapidjson", [&] { benchmark::DoNotOptimize(qarn::FromString(text)); },
      [&] {
        // The baseline counts its own allocations so they can be taken out of the shared counter.
        long a = bench::allocations.load();
        parseJson(json);
        baselineAllocs += bench::allocations.load() - a;
      });
  // If the counter runs from 1,000 to 8,000 and the baseline made 1,500 of those, before becomes
  // 2,500 and only 5,500 are charged to the Qarn parses.
  before += baselineAllocs;
  state.counters["record_bytes"] = static_cast<double>(text.size());
  // Throughput is reckoned on the Qarn text's size, not the JSON's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["allocs/record"] =
      static_cast<double>(bench::allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FromString)->Apply(args);

void BM_Text(benchmark::State& state) {
  qarn::Graph g = record(static_cast<size_t>(state.range(0)));
  // The size is taken once, outside the loop, so every allocation in the loop comes from Text and
  // counts in allocs/record.
  size_t bytes = g.Text().size();
  long before = bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(g.Text());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["allocs/record"] =
      static_cast<double>(bench::allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Text)->Apply(args);

// Baseline in the same run: copying the text once (memory bandwidth of this machine).
void BM_CopyBaseline(benchmark::State& state) {
  std::string text = record(static_cast<size_t>(state.range(0))).Text();
  // Each iteration allocates a new string and copies the text into it, a reference for one plain
  // pass over the same bytes.
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyBaseline)->Apply(args);

void BM_RapidJsonBaseline(benchmark::State& state) {
  std::string json = recordJson(static_cast<size_t>(state.range(0)));
  for (auto _ : state) parseJson(json);
  // Bytes here are the JSON's, which differ from the Qarn text's, so time per record compares
  // better than bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_RapidJsonBaseline)->Apply(args);

}  // namespace

QD_BENCH_MAIN()
