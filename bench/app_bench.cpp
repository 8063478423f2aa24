// The application's pages on loopback as qdserver serves them (app_server.h): every client
// logged in with a session of its own (one request of a session runs at a time) and kept
// alive. Pages: the root page, and the document view of an item whose document holds 50 KB
// of text, each beside the minimal reply of http_bench with as many clients. Item pages
// (comps, events, dashboard) of an item with 1,000 or 10,000 components and four events per
// component: server time per page at one client (mean_ms) and the rate at 8 clients.
//
// The pages of a failure analysis of 1,000 and 10,000 items (app_server.h, analysis(): 4
// components, 2 events and 4 actions per item, 20 types), each store served by a server of
// its own: the item page at 1 and 64 clients, the worksheet, dashboard, fault tree, component
// tree and a title search at one client. Each page is followed by the minimal server
// answering as many bytes with as many clients (ratio). The server's memory under heavy
// pages is server_memory_bench's: here the server shares its process with the clients.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app_server.h"
#include "main.h"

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

// The failure analysis pages: "" is the item page. Each is asked for before the clock by as
// many clients as the round has, and so is the minimal server, as a serving server has been:
// its first heavy page takes all its memory from the kernel (at 10,000 items the median of two
// requests would be that one), and its first round of many clients starts their handler
// threads and opens the store's readers, once in the server's life.
void analysisPage(benchmark::State& state, const std::string& page, int requests) {
  const int items = static_cast<int>(state.range(1));
  const size_t clients = static_cast<size_t>(state.range(0));
  bench::App& a = bench::analysisApp(items);
  const std::string path = a.analysisTop.empty() ? "" : "/item/" + a.analysisTop + (page.empty() ? "" : "/" + page);
  std::vector<bench::Connection> warm = a.users(static_cast<int>(clients)), plain;
  if (warm.size() != clients || bench::round(warm, path, 1000, 1).latencies.size() != clients) {
    state.SkipWithError("the page failed before the clock");
    return;
  }
  for (size_t i = 0; i < clients; ++i)
    plain.push_back({std::make_unique<bench::Client>(bench::sameBytes().port()), ""});
  bench::round(plain, "/bytes/1000", 1, 1);
  pages(state, path, 1000, requests, &a);
}
void analysisArgs(benchmark::internal::Benchmark* b, std::initializer_list<int> clients) {
  b->ArgNames({"clients", "items"});
  for (int items : {1000, 10000})
    for (int c : clients) b->Args({c, items});
  b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void BM_AnalysisItemPage(benchmark::State& state) {
  analysisPage(state, "", state.range(0) == 1 ? 200 : 20);
}
BENCHMARK(BM_AnalysisItemPage)->Apply([](auto* b) { analysisArgs(b, {1, 64}); });
void BM_AnalysisWorksheet(benchmark::State& state) { analysisPage(state, "fa", state.range(1) > 1000 ? 2 : 5); }
BENCHMARK(BM_AnalysisWorksheet)->Apply([](auto* b) { analysisArgs(b, {1}); });
void BM_AnalysisDashboard(benchmark::State& state) { analysisPage(state, "dashboard", state.range(1) > 1000 ? 2 : 5); }
BENCHMARK(BM_AnalysisDashboard)->Apply([](auto* b) { analysisArgs(b, {1}); });
void BM_AnalysisFaultTree(benchmark::State& state) { analysisPage(state, "ft", state.range(1) > 1000 ? 2 : 5); }
BENCHMARK(BM_AnalysisFaultTree)->Apply([](auto* b) { analysisArgs(b, {1}); });
void BM_AnalysisComponentTree(benchmark::State& state) { analysisPage(state, "ct", 10); }
BENCHMARK(BM_AnalysisComponentTree)->Apply([](auto* b) { analysisArgs(b, {1}); });
void BM_AnalysisSearch(benchmark::State& state) {
  const int items = static_cast<int>(state.range(1));
  bench::App& a = bench::analysisApp(items);
  pages(state, "/search?q=generic+type+1", 1000, 10, &a);
}
BENCHMARK(BM_AnalysisSearch)->Apply([](auto* b) { analysisArgs(b, {1}); });

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kDropped)
