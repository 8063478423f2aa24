// The item pages that grow with a product: the worksheet page and its spreadsheet, the item
// fault tree and the Gantt chart, each against the store read it is built on (ratio
// counters), at two sizes to show the growth.
//
// Product: a component tree with four components per item, filled level by level; every item
// with four events (the second an effect of the first, the fourth a cause of the third), each
// with one action, risk inputs on every event. 1,000 items give 4,000 events; a fault tree of
// 2,000 items draws 10,000 nodes. Plan: actions below one item by containment, every tenth
// at the top (each after the one before) with the nine after it as its sub-plan, each after
// its left sibling.
// The worksheet page is its template (the shipped file) over the store, as the page handler
// renders it; the page head, navigation bar and end are fragments of the session context and
// are left out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "main.h"
#include "qarn/template.h"
#include "store_meter.h"
#include "testing/paths.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/fa/fa.h"
#include "vantor/html/html.h"
#include "vantor/spreadsheet/spreadsheet.h"

namespace {

using qarn::Graph;
using namespace bench;

struct Product {
  std::string dir;
  std::shared_ptr<divore2::Db> db;
  std::string top;
};

Product& product(int64_t items) {
  static std::map<int64_t, std::unique_ptr<Product>> products;
  auto& p = products[items];
  if (p) return *p;
  p = std::make_unique<Product>();
  p->db = newStore(p->dir, "item-pages-bench");
  divore2::Db& db = *p->db;
  std::vector<std::string> level;
  ok(db.Together([&] {
    for (int64_t i = 0; i < items; ++i) {
      std::string title = "part " + std::to_string(i);
      std::string item = add(db, {{"x1", title}, {"y", "m"}});
      std::string events[4];
      for (int e = 0; e < 4; ++e) {
        events[e] = add(db, {{"x1", title + " failure " + std::to_string(e)},
                             {"y", "e"},
                             {"severity", std::to_string((i + e) % 10 + 1)},
                             {"prob", std::to_string((i + e) % 7 + 1)}});
        link(db, item, "[", events[e]);
        link(db, events[e], "*", add(db, {{"x1", title + " action " + std::to_string(e)}, {"y", "a"}, {"prob", "1"}}));
      }
      link(db, events[0], "→", events[1]);
      link(db, events[3], "→", events[2]);
      if (i == 0) {
        p->top = item;
      } else {
        link(db, level[static_cast<size_t>((i - 1) / 4)], "∋", item);
      }
      level.push_back(item);
    }
    return qarn::Status();
  }));
  return *p;
}

Product& plan(int64_t actions) {
  static std::map<int64_t, std::unique_ptr<Product>> plans;
  auto& p = plans[actions];
  if (p) return *p;
  p = std::make_unique<Product>();
  p->db = newStore(p->dir, "plan-bench");
  divore2::Db& db = *p->db;
  ok(db.Together([&] {
    p->top = add(db, {{"x1", "project"}, {"y", "m"}});
    std::string head, previousHead, previous;
    for (int64_t i = 0; i < actions; ++i) {
      std::string a = add(db, {{"x1", "step " + std::to_string(i)}, {"y", "a"}, {"td", std::to_string(i % 5 + 1) + "d"}});
      if (i % 10 == 0) {
        link(db, p->top, "∋", a);
        if (!head.empty()) link(db, head, "≺", a);
        head = a;
      } else {
        link(db, head, "∋", a);
        if (i % 10 > 1) link(db, previous, "≺", a);
      }
      previous = a;
    }
    return qarn::Status();
  }));
  return *p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The session context a page renders against, with the objects the worksheet page calls.
Graph pageContext(const Product& p) {
  Graph ctx = Graph::New();
  ctx.Add("db").Add(qarn::ObjectPtr(p.db));
  ctx.Add("fa").Add(qarn::ObjectPtr(std::make_shared<vantor::fa::FA>()));
  ctx.Add("html").Add(qarn::ObjectPtr(std::make_shared<vantor::html::Html>()));
  Graph r = ctx.Add("R");
  r.Add("id").Add(p.top);
  ctx.Add("rid").Add(p.top);
  return ctx;
}

Graph dbHolder(const Product& p) {
  Graph h = Graph::New("db");
  h.Add(qarn::ObjectPtr(p.db));
  return h;
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each iteration runs the operation and then, with the clock stopped, its baseline, so that
// the ratio compares runs under the same load.
template <class Measured, class Baseline>
void against(benchmark::State& state, const char* counter, Measured measured, Baseline baseline) {
  double measuredMs = 0, baselineMs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    measured();
    measuredMs += ms(std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    auto b0 = std::chrono::steady_clock::now();
    baseline();
    baselineMs += ms(std::chrono::steady_clock::now() - b0);
    state.ResumeTiming();
  }
  if (baselineMs > 0) state.counters[counter] = measuredMs / baselineMs;
}

void BM_ItemFA(benchmark::State& state) {
  Product& p = product(state.range(0));
  useRisk();
  int64_t events = 0;
  for (auto _ : state) {
    Graph fa = divore2::WorksheetView(*p.db).ItemFA(p.top);
    events = 0;
    for (const Graph& e : fa.Out()) events += e.Node("EVENTS").Len();
  }
  state.counters["events"] = static_cast<double>(events);
}

void BM_WorksheetPage(benchmark::State& state) {
  Product& p = product(state.range(0));
  useRisk();
  Graph tmpl = qarn::NewTemplate(readFile(testing_paths::Source("src/vantor/zarvoqd1/assets/pages/item/_id/fa.htm")));
  Graph ctx = pageContext(p);
  size_t bytes = 0;
  against(
      state, "to_itemfa",
      [&] {
        qarn::Result<std::string> out = qarn::Process(tmpl, ctx);
        if (!out.ok()) state.SkipWithError(out.errorText().c_str());
        bytes = out.value.size();
      },
      [&] { benchmark::DoNotOptimize(divore2::WorksheetView(*p.db).ItemFA(p.top)); });
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_WorksheetXlsx(benchmark::State& state) {
  Product& p = product(state.range(0));
  useRisk();
  vantor::fa::FA fa;
  Graph holder = dbHolder(p);
  std::string tmp = p.dir + "/.tmp";
  size_t bytes = 0;
  against(
      state, "to_itemfa",
      [&] {
        qarn::Table rows = fa.WorksheetRows(holder, p.top, "", "true");
        auto [xlsx, err] = vantor::spreadsheet::ToExcel({{"s1", rows.rows}}, tmp);
        if (err) state.SkipWithError(err->text.c_str());
        bytes = xlsx.data.size();
      },
      [&] { benchmark::DoNotOptimize(divore2::WorksheetView(*p.db).ItemFA(p.top)); });
  state.counters["xlsx_bytes"] = static_cast<double>(bytes);
}

void BM_FaultTree(benchmark::State& state) {
  Product& p = product(state.range(0));
  size_t bytes = 0;
  against(
      state, "to_itemfa",
      [&] { bytes = divore2::TreeView(*p.db).ItemFTree(p.top, "", true, 0).size(); },
      [&] { benchmark::DoNotOptimize(divore2::WorksheetView(*p.db).ItemFA(p.top)); });
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}

void BM_Gantt(benchmark::State& state) {
  Product& p = plan(state.range(0));
  vantor::fa::FA fa;
  Graph holder = dbHolder(p);
  size_t bytes = 0;
  against(
      state, "to_plan_read",
      [&] { bytes = fa.Gantt(holder, p.top, "", 0).size(); },
      [&] { benchmark::DoNotOptimize(divore2::PlanView(*p.db).ActionPlan(p.top, "")); });
  state.counters["svg_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_ItemFA)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorksheetPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorksheetXlsx)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaultTree)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Gantt)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// As qdserver runs: its heap settings, and the Gantt chart's log line left out.
QD_BENCH_MAIN(.log = bench::Log::kOff, .serverHeap = true)
