// The failure-analysis worksheet and the checklist of a generated product, the dashboard's
// read of both, the component tree drawing of its items, how both trees and the dashboard
// grow from 1,000 to 10,000 items, and how a plain walk over the worksheet's result grows.
//
// Product: a component tree with four components per item, filled level by level (1,000
// items reach depth 5, 10,000 depth 7); each item an instance of one of 20 types, each type
// an instance of a type of its own (type chains of 2); every item and type with 2 events
// (the second also an effect of the first), each with 2 actions; the item's first event
// implements its type's first event, whose first action the item's first action implements;
// risk inputs on every event and action, half the item actions done.
// Counters: SQL statements per operation, peak heap (operator new) and SQLite memory above
// the level before the operation. Baseline: GetId of one record in the same store. The
// allocator is set as qdserver sets it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "main.h"
#include "store_meter.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"

namespace {

using qarn::Graph;
using namespace bench;

constexpr int kFanOut = 4;
constexpr int kTypes = 20;

struct Product {
  std::string dir;
  std::shared_ptr<divore2::Db> db;
  std::string top;
  int64_t items = 0;
};

struct Made {
  std::string node;
  std::vector<std::string> events, actions;  // the first event's actions first
};

// An item or type with two events, each with two actions.
Made element(divore2::Db& db, const std::string& title, int n) {
  Made m;
  m.node = add(db, {{"x1", title}, {"y", "m"}, {"u", "admin"}});
  for (int e = 0; e < 2; ++e) {
    std::string ev = add(db, {{"x1", title + " failure " + std::to_string(e)},
                              {"y", "e"},
                              {"severity", std::to_string((n + e) % 10 + 1)},
                              {"prob", std::to_string((n + e) % 7 + 1)},
                              {"detection", std::to_string(n % 5 + 1)}});
    link(db, m.node, "[", ev);
    if (e == 1) link(db, m.events[0], "→", ev);
    m.events.push_back(ev);
    for (int a = 0; a < 2; ++a) {
      std::string act =
          add(db, {{"x1", title + " action " + std::to_string(e) + "." + std::to_string(a)},
                   {"y", "a"},
                   {"prob", std::to_string((n + a) % 3 + 1)},
                   {"tags", (n + a) % 2 ? "done" : "open"}});
      link(db, ev, "*", act);
      m.actions.push_back(act);
    }
  }
  return m;
}

Product& product(int64_t items) {
  static std::map<int64_t, std::unique_ptr<Product>> products;
  auto& p = products[items];
  if (p) return *p;
  p = std::make_unique<Product>();
  p->db = newStore(p->dir, "worksheet-bench");
  divore2::Db& db = *p->db;
  std::vector<Made> types;
  for (int t = 0; t < kTypes; ++t) {
    Made type = element(db, "type " + std::to_string(t), t);
    Made generic = element(db, "generic type " + std::to_string(t), t + 1);
    link(db, generic.node, "⊃", type.node);
    types.push_back(std::move(type));
  }
  std::vector<std::string> level;
  for (int64_t i = 0; i < items; ++i) {
    const Made& type = types[static_cast<size_t>(i % kTypes)];
    Made m = element(db, "part " + std::to_string(i), static_cast<int>(i));
    link(db, type.node, "⊃", m.node);
    link(db, type.events[0], "⊃", m.events[0]);
    link(db, type.actions[0], "⊃", m.actions[0]);
    if (i == 0) {
      p->top = m.node;
    } else {
      link(db, level[static_cast<size_t>((i - 1) / kFanOut)], "∋", m.node);
    }
    level.push_back(m.node);
  }
  p->items = items;
  return *p;
}

// One call before the clock: a large store's single timed iteration would otherwise also
// time filling a fresh reader's page cache and map, which a serving store has done long
// before, and the sizes would not compare.
void warm(const Graph& result) { benchmark::DoNotOptimize(result.Len()); }

void BM_GetIdBaseline(benchmark::State& state) {
  Product& p = product(state.range(0));
  Meter m(state);
  for (auto _ : state) benchmark::DoNotOptimize(divore2::RecordView(*p.db).GetId(p.top));
}

// The time is that of the call and of freeing its result, as a caller pays both; free_ms
// tells the freeing's share.
void BM_ItemFA(benchmark::State& state) {
  Product& p = product(state.range(0));
  useRisk();
  warm(divore2::WorksheetView(*p.db).ItemFA(p.top));
  Meter m(state);
  int64_t events = 0;
  double freeMs = 0;
  for (auto _ : state) {
    Graph fa = divore2::WorksheetView(*p.db).ItemFA(p.top);
    state.PauseTiming();
    if (fa.Len() != p.items) state.SkipWithError("items missing");
    events = 0;
    for (const Graph& e : fa.Out()) events += e.Node("EVENTS").Len();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    fa = Graph();
    freeMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["free_ms"] = freeMs / static_cast<double>(state.iterations());
}

// The checklist of every item of one kind of entry below the product.
void checklist(benchmark::State& state, const char* kind) {
  Product& p = product(state.range(0));
  warm(divore2::ChecklistView(*p.db).ChecklistAll(p.top, kind));
  Meter m(state);
  for (auto _ : state) {
    Graph list = divore2::ChecklistView(*p.db).ChecklistAll(p.top, kind);
    if (list.Len() < p.items) state.SkipWithError("entries missing");
  }
}

void BM_ChecklistAll(benchmark::State& state) { checklist(state, "a"); }

// The dashboard's one read of the worksheet and both checklists, and freeing its result,
// beside the three views apart as the page read them before, each freed before the next
// (free_ms: the share of freeing the dashboard's result).
void dashboard(benchmark::State& state, bool apart) {
  Product& p = product(state.range(0));
  useRisk();
  auto run = [&] {
    if (!apart) return divore2::DashboardView(*p.db).Dashboard(p.top);
    Graph lists = Graph::New();
    lists.Add(divore2::WorksheetView(*p.db).ItemFA(p.top).Len());
    lists.Add(divore2::ChecklistView(*p.db).ChecklistAll(p.top, "a").Len());
    lists.Add(divore2::ChecklistView(*p.db).ChecklistAll(p.top, "q").Len());
    return lists;
  };
  warm(run());
  Meter m(state);
  double freeMs = 0;
  for (auto _ : state) {
    Graph dash = run();
    if (dash.Len() < 2) state.SkipWithError("lists missing");
    auto start = std::chrono::steady_clock::now();
    dash = Graph();
    freeMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["free_ms"] = freeMs / static_cast<double>(state.iterations());
}

void BM_Dashboard(benchmark::State& state) { dashboard(state, false); }
void BM_DashboardViewsApart(benchmark::State& state) { dashboard(state, true); }

void BM_CTree(benchmark::State& state) {
  Product& p = product(state.range(0));
  Meter m(state);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = divore2::TreeView(*p.db).CTree(p.top, false, 0);
    bytes = svg.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The item fault tree of the whole product, as the fault tree page draws it (depth N).
void BM_ItemFTree(benchmark::State& state) {
  Product& p = product(state.range(0));
  (void)divore2::TreeView(*p.db).ItemFTree(p.top, "", true, 0);
  Meter m(state);
  size_t bytes = 0;
  for (auto _ : state) bytes = divore2::TreeView(*p.db).ItemFTree(p.top, "", true, 0).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Calls of the same view on both products, each iteration making each call in turn; each
// counter the fastest time of a call over the same iterations (ms). A figure of 10,000 items
// over that of 1,000 so compares calls of the same minutes on a shared machine.
struct Timed {
  const char* name;
  std::function<void()> call;
  double fastest = 1e300;
};
void inTurn(benchmark::State& state, std::vector<Timed>& calls) {
  for (const Timed& t : calls) t.call();
  for (auto _ : state) {
    for (Timed& t : calls) {
      auto start = std::chrono::steady_clock::now();
      t.call();
      t.fastest = std::min(t.fastest, std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    }
  }
  for (const Timed& t : calls) state.counters[t.name] = t.fastest;
}

// How both trees grow from 1,000 to 10,000 items, in one run: the component tree and the
// item fault tree of both products (the pages' goal is within 11x).
void BM_TreesGrowth(benchmark::State& state) {
  auto draw = [](Product& p, bool faultTree) {
    return [&p, faultTree] {
      divore2::TreeView v(*p.db);
      benchmark::DoNotOptimize(faultTree ? v.ItemFTree(p.top, "", true, 0).size()
                                         : v.CTree(p.top, true, 0).size());
    };
  };
  std::vector<Timed> calls = {{"ct_1k_ms", draw(product(1000), false)},
                              {"ct_10k_ms", draw(product(10000), false)},
                              {"ft_1k_ms", draw(product(1000), true)},
                              {"ft_10k_ms", draw(product(10000), true)}};
  inTurn(state, calls);
  state.counters["ct_10k_over_1k"] = calls[1].fastest / calls[0].fastest;
  state.counters["ft_10k_over_1k"] = calls[3].fastest / calls[2].fastest;
}

// How the dashboard's read grows from 1,000 to 10,000 items, in one run, freeing its result
// as BM_Dashboard does (the page's goal is within 11x).
void BM_DashboardGrowth(benchmark::State& state) {
  useRisk();
  auto read = [](Product& p) {
    return [&p] { benchmark::DoNotOptimize(divore2::DashboardView(*p.db).Dashboard(p.top).Len()); };
  };
  std::vector<Timed> calls = {{"dash_1k_ms", read(product(1000))},
                              {"dash_10k_ms", read(product(10000))}};
  inTurn(state, calls);
  state.counters["dash_10k_over_1k"] = calls[1].fastest / calls[0].fastest;
}

// The machine's share of the growth: on both products in one run, each call of the view
// followed by a walk that reads every node of its result once for each parent that holds
// it, then by freeing the result. The walk is plainly linear work over the memory the view
// left, laid out as the view left it: a walk of 10,000 items over one of 1,000 above 10 is
// what that memory costs the same work, not the view's code. Each counter the fastest
// over the iterations (ms).
size_t readAll(const Graph& g) {
  size_t visits = 0;
  std::vector<const Graph*> stack{&g};
  while (!stack.empty()) {
    const Graph* n = stack.back();
    stack.pop_back();
    ++visits;
    benchmark::DoNotOptimize(n->This().kind());
    for (const Graph& c : n->Out()) stack.push_back(&c);
  }
  return visits;
}

void BM_ResultWalkGrowth(benchmark::State& state) {
  useRisk();
  Product* products[] = {&product(1000), &product(10000)};
  double fastest[2][3];
  for (auto& f : fastest) std::fill(std::begin(f), std::end(f), 1e300);
  size_t visits[2] = {0, 0};
  auto since = [](std::chrono::steady_clock::time_point& t) {
    auto now = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    return ms;
  };
  for (Product* p : products) warm(divore2::WorksheetView(*p->db).ItemFA(p->top));
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      auto t = std::chrono::steady_clock::now();
      Graph fa = divore2::WorksheetView(*products[i]->db).ItemFA(products[i]->top);
      const double view = since(t);
      visits[i] = readAll(fa);
      const double walk = since(t);
      fa = Graph();
      const double freeing = since(t);
      for (int k = 0; k < 3; ++k)
        fastest[i][k] = std::min(fastest[i][k], std::array{view, walk, freeing}[k]);
    }
  }
  const char* names[] = {"fa", "walk", "free"};
  for (int k = 0; k < 3; ++k) {
    state.counters[std::string(names[k]) + "_1k_ms"] = fastest[0][k];
    state.counters[std::string(names[k]) + "_10k_ms"] = fastest[1][k];
    state.counters[std::string(names[k]) + "_10k_over_1k"] = fastest[1][k] / fastest[0][k];
  }
  state.counters["visits_10k_over_1k"] =
      static_cast<double>(visits[1]) / static_cast<double>(visits[0]);
}

void BM_ChecklistOutcomes(benchmark::State& state) { checklist(state, "q"); }

BENCHMARK(BM_GetIdBaseline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ItemFA)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecklistAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecklistOutcomes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardViewsApart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dashboard)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemFTree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CTree)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreesGrowth)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardGrowth)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultWalkGrowth)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

// As qdserver runs: without malloc fast bins, large buffers kept in the heap.
QD_BENCH_MAIN(.log = bench::Log::kOff, .serverHeap = true)
