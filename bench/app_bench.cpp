// The application's pages on loopback as qdserver serves them (app_server.h): every client
// logged in with a session of its own (one request of a session runs at a time) and kept
// alive. Pages: the root page, and the document view of an item whose document holds 50 KB
// of text, each beside the minimal reply of http_bench with as many clients. Item pages
// (comps, events, dashboard) of an item with 1,000 or 10,000 components and four events per
// component: server time per page at one client (mean_ms) and the rate at 8 clients.
#include <benchmark/benchmark.h>

#include <string>

#include "app_server.h"
#include "qarn/logging.h"

namespace {

using bench::app;
using bench::pages;

void BM_RootPage(benchmark::State& state) { pages(state, "/", 1000); }
BENCHMARK(BM_RootPage)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DocumentView(benchmark::State& state) { pages(state, app().docPath, 50 * 1024); }
BENCHMARK(BM_DocumentView)->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The item pages of a product: server time at one client (mean_ms) and the rate at 8.
void itemPage(benchmark::State& state, const std::string& page, int requests) {
  const int items = static_cast<int>(state.range(1));
  pages(state, app().itemPage(items, page), 1000, requests);
}
void itemArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"clients", "items"});
  for (int items : {1000, 10000}) b->Args({1, items})->Args({8, items});
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void BM_ItemComps(benchmark::State& state) { itemPage(state, "comps", 10); }
BENCHMARK(BM_ItemComps)->Apply(itemArgs);
void BM_ItemEvents(benchmark::State& state) { itemPage(state, "events", 10); }
BENCHMARK(BM_ItemEvents)->Apply(itemArgs);
void BM_ItemDashboard(benchmark::State& state) { itemPage(state, "dashboard", 3); }
BENCHMARK(BM_ItemDashboard)->Apply(itemArgs);

}  // namespace

int main(int argc, char** argv) {
  qarn::logging::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
