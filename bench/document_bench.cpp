// Document parse and render on a synthetic engineering document of about 50 KB with 200
// headers, tables, lists, code and inline markup. Goal: parse and render under 2 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "main.h"
#include "qarn/text.h"
#include "vantor/document/document.h"

namespace {

std::string engineeringDocument() {
  std::string t = ".nh\n#! Design Failure Analysis\n";
  for (int i = 0; t.size() < 50 * 1024 || i < 200; ++i) {
    int level = 1 + i % 3;
    t += std::string(static_cast<size_t>(level), '#') + " Section " + std::to_string(i) + " Überblick";
    if (i % 10 == 0) t += " {!requirement}";
    t += "\n";
    t += "The pump housing seal must withstand the *rated pressure* of the system; see "
         "[the test report](/file/report-" + std::to_string(i) + ".pdf) and **record** deviations.\n"
         "A second line of the paragraph continues the explanation with some words.\n\n";
    if (i % 4 == 0) {
      t += "| Parameter | Value | Unit |\n|---|---|---|\n| pressure | 10 | bar |\n| temperature | 80 | °C |\n\n";
    }
    if (i % 4 == 1) t += "- first point\n  - [/] checked detail\n  - [ ] open detail\n- second point\n\n";
    if (i % 8 == 2) t += "```\nlimit = 10 * factor\n```\n";
  }
  return t;
}

void BM_ParseAndRender(benchmark::State& state) {
  std::string text = engineeringDocument();
  long before = bench::allocations.load();
  for (auto _ : state) {
    vantor::document::Document d = vantor::document::New(text);
    benchmark::DoNotOptimize(vantor::document::Html(d));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["allocs/doc"] =
      static_cast<double>(bench::allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
  std::string text = engineeringDocument();
  for (auto _ : state) benchmark::DoNotOptimize(vantor::document::New(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

void BM_Render(benchmark::State& state) {
  vantor::document::Document d = vantor::document::New(engineeringDocument());
  for (auto _ : state) benchmark::DoNotOptimize(vantor::document::Html(d));
}
BENCHMARK(BM_Render)->Unit(benchmark::kMicrosecond);

void BM_Data(benchmark::State& state) {
  vantor::document::Document d = vantor::document::New(engineeringDocument());
  for (auto _ : state) benchmark::DoNotOptimize(vantor::document::Data(d));
}
BENCHMARK(BM_Data)->Unit(benchmark::kMicrosecond);

// A page of 20 ".var" lines against a session-sized context: the document context is made
// once per render and shares the caller's nodes.
void BM_RenderWithVar(benchmark::State& state) {
  std::string text = "# Values\n";
  for (int i = 0; i < 20; ++i) text += ".var R.id + " + std::to_string(i) + "\n.var n" + std::to_string(i) + " = R.f\n";
  vantor::document::Document d = vantor::document::New(text);
  d.Context = qarn::FromString("R\n  id 42\n  f edit\n");
  for (int i = 0; i < 30; ++i) d.Context.Add("entry" + std::to_string(i)).Add(std::string(200, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(vantor::document::Html(d));
}
BENCHMARK(BM_RenderWithVar)->Unit(benchmark::kMicrosecond);

// Baseline in the same run: one copy of the text.
void BM_CopyBaseline(benchmark::State& state) {
  std::string text = engineeringDocument();
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

// As qdserver runs (vantor::assembly::Prepare): with glibc's default thresholds every
// document's free shrank the heap and the next one faulted it back in, a fifth of the
// time in the kernel's address-cache flushes, and the figure tracked the machine's load
// more than the code. And as its handler threads do: on a thread of its own.
QD_BENCH_MAIN(.serverHeap = true, .ownThread = true)
