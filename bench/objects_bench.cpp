// Page objects against baselines measured in the same run:
//   toExcel of 20,000 rows x 4 styled cells and of 5,000 coloured cells, against the bare
//     writer writing the same texts with one style into a file (goal: under 300 ms);
//   fa.Gantt of a plan of 1,000 actions over 3 levels (and 100, for the statements), with
//     the store statements per call, against drawing the same plan already in memory
//     (goal: under 50 ms, statements independent of the number of actions);
//   T of a header fragment the first time (compiled) and cached, against rendering the
//     compiled template directly.
#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main.h"
#include "qarn/template.h"
#include "store_meter.h"
#include "vantor/divore2/db.h"
#include "vantor/divore2/views.h"
#include "vantor/fa/fa.h"
#include "vantor/graphs/plan.h"
#include "vantor/spreadsheet/spreadsheet.h"
#include "vantor/tessim/context/context.h"

namespace {

using qarn::Graph;

std::string tempDir() { return bench::TempFolder("objects-bench"); }

std::vector<std::vector<std::string>> styledRows() {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(20000);
  for (int r = 0; r < 20000; ++r)
    rows.push_back({"%30**Item " + std::to_string(r), "__event text of row " + std::to_string(r),
                    "--an action of some length", "_*" + std::to_string(r * 7)});
  return rows;
}

std::vector<std::vector<std::string>> colouredRows() {
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < 1250; ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < 4; ++c) {
      char colour[8];
      std::snprintf(colour, sizeof colour, "#%02x%02x%02x", r % 256, c * 60, (r * 7) % 256);
      row.push_back(std::string(colour) + "cell " + std::to_string(r));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The bare writer: the same texts, their codes stripped, one style, into a file.
void bareWriter(benchmark::State& state, const std::vector<std::vector<std::string>>& rows,
                size_t codeLength) {
  std::string dir = tempDir();
  std::string file = dir + "/bare.xlsx";
  for (auto _ : state) {
    lxw_workbook* wb = workbook_new(file.c_str());
    lxw_format* f = workbook_add_format(wb);
    format_set_text_wrap(f);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "s1");
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t c = 0; c < rows[r].size(); ++c)
        worksheet_write_string(ws, lxw_row_t(r), lxw_col_t(c), rows[r][c].c_str() + codeLength, f);
    workbook_close(wb);
    benchmark::DoNotOptimize(std::filesystem::file_size(file));
  }
}

void BM_ToExcel_Styled(benchmark::State& state) {
  auto rows = styledRows();
  std::string dir = tempDir();
  for (auto _ : state) benchmark::DoNotOptimize(vantor::spreadsheet::ToExcel({{"s1", rows}}, dir).first);
}
BENCHMARK(BM_ToExcel_Styled)->Unit(benchmark::kMillisecond);

void BM_ToExcel_Styled_Baseline_BareWriter(benchmark::State& state) { bareWriter(state, styledRows(), 2); }
BENCHMARK(BM_ToExcel_Styled_Baseline_BareWriter)->Unit(benchmark::kMillisecond);

void BM_ToExcel_Coloured5000(benchmark::State& state) {
  auto rows = colouredRows();
  std::string dir = tempDir();
  for (auto _ : state) benchmark::DoNotOptimize(vantor::spreadsheet::ToExcel({{"s1", rows}}, dir).first);
}
BENCHMARK(BM_ToExcel_Coloured5000)->Unit(benchmark::kMillisecond);

void BM_ToExcel_Coloured5000_Baseline_BareWriter(benchmark::State& state) {
  bareWriter(state, colouredRows(), 7);
}
BENCHMARK(BM_ToExcel_Coloured5000_Baseline_BareWriter)->Unit(benchmark::kMillisecond);

// A plan below one item: `n` actions over 3 levels (10 % at the top, 30 % below them, the
// rest below those), with a precedence link between neighbours of each list.
struct PlanStore {
  std::string dir;
  std::shared_ptr<divore2::Db> db;
  std::string item;
  Graph holder = Graph::New();

  explicit PlanStore(int n) {
    db = bench::newStore(dir, "qd-objbench-plan");
    item = bench::add(*db, {{"x1", "pump"}, {"y", "m"}});
    std::vector<std::string> level1, level2;
    auto action = [&](int i) {
      return bench::add(*db, {{"x1", "action " + std::to_string(i)}, {"y", "a"},
                              {"td", std::to_string(1 + i % 5) + "d"}, {"progress", "50"}});
    };
    int i = 0;
    for (; i < n / 10; ++i) {
      level1.push_back(action(i));
      bench::link(*db, item, "∋", level1.back());
      if (level1.size() > 1) bench::link(*db, level1[level1.size() - 2], "≺", level1.back());
    }
    for (; i < n * 4 / 10; ++i) {
      level2.push_back(action(i));
      bench::link(*db, level1[i % level1.size()], "∋", level2.back());
    }
    for (std::string prev; i < n; ++i) {
      std::string a = action(i);
      bench::link(*db, level2[i % level2.size()], "∋", a);
      if (!prev.empty() && i % level2.size() == (i - 1) % level2.size()) bench::link(*db, prev, "≺", a);
      prev = a;
    }
    holder.Add(qarn::ObjectPtr(db));
  }
};

void BM_FaGantt(benchmark::State& state) {
  PlanStore store(static_cast<int>(state.range(0)));
  vantor::fa::FA fa;
  bench::Meter meter(state);
  for (auto _ : state) benchmark::DoNotOptimize(fa.Gantt(store.holder, store.item, "", 0));
  state.counters["actions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FaGantt)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_FaGantt_Baseline_PlanInMemory(benchmark::State& state) {
  PlanStore store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    vantor::graphs::ActionList plan = divore2::PlanView(*store.db).ActionPlan(store.item, "");
    state.ResumeTiming();
    benchmark::DoNotOptimize(vantor::graphs::Gantt(plan, 0));
  }
}
BENCHMARK(BM_FaGantt_Baseline_PlanInMemory)->Arg(1000)->Unit(benchmark::kMillisecond);

// A page head of the kind the pages include with T: links, a menu loop, method calls.
std::string headerText() {
  std::string t =
      "<!doctype html><html data-bs-theme='$theme'><head><meta charset='utf-8'>"
      "<title>$title</title><link rel='stylesheet' href='/static/bs5/bootstrap.min.css'>"
      "<link rel='stylesheet' href='/static/style.css'></head><body>\n"
      "<nav class='navbar navbar-expand-lg fixed-top'><a class='navbar-brand' href='/'>QD</a><ul>";
  t += "$for(m,menu)<li class='nav-item'><a class='nav-link' href='/item/$m.id'>$m.x1</a></li>$end";
  t += "</ul><a href='/edit/$R.id/$fa.TypeTitle2(ritem.y)'>$fa.TypeIcon(ritem.y)</a>";
  t += "$if(user==\"nobody\")<a class='login or' href='/login'>login</a>$else<a class='login gr' "
       "href='/login'>$user</a>$end</nav>\n";
  for (int i = 0; i < 20; ++i)
    t += "<div class='row'><div class='col'>$html.Escape(R.q) $title</div></div>\n";
  return t;
}

Graph headerContext() {
  Graph c = Graph::New();
  c.NodeSet("theme", "dark");
  c.NodeSet("title", "Pump");
  c.NodeSet("user", "ann");
  c.NodeSet("R", "").Add("id").Add("42");
  c.Node("R").Add("q").Add("<search>");
  c.NodeSet("ritem", "").Add("y").Add("a");
  c.NodeSet("menu", "");
  for (int i = 0; i < 8; ++i) {
    Graph m = c.Node("menu").Add("-");
    m.Add("id").Add(std::to_string(i));
    m.Add("x1").Add("menu " + std::to_string(i));
  }
  vantor::context::BindGlobal(c, {});
  return c;
}

void BM_T_Header_FirstCall(benchmark::State& state) {
  Graph c = headerContext();
  const std::string text = headerText();
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A text not seen before: the cache misses and compiles it.
    c.NodeSet("header", text + "<!-- " + std::to_string(n++) + " -->");
    Graph page = qarn::NewTemplate("$T(_this, header)");
    state.ResumeTiming();
    benchmark::DoNotOptimize(qarn::Process(page, c));
  }
}
BENCHMARK(BM_T_Header_FirstCall)->Unit(benchmark::kMicrosecond);

void BM_T_Header_Cached(benchmark::State& state) {
  Graph c = headerContext();
  c.NodeSet("header", headerText());
  Graph page = qarn::NewTemplate("$T(_this, header)");
  for (auto _ : state) benchmark::DoNotOptimize(qarn::Process(page, c));
}
BENCHMARK(BM_T_Header_Cached)->Unit(benchmark::kMicrosecond);

void BM_T_Header_Baseline_CompiledRender(benchmark::State& state) {
  Graph c = headerContext();
  Graph header = qarn::NewTemplate(headerText());
  for (auto _ : state) benchmark::DoNotOptimize(qarn::Process(header, c));
}
BENCHMARK(BM_T_Header_Baseline_CompiledRender)->Unit(benchmark::kMicrosecond);

}  // namespace

// The plan drawer logs a line per drawing.
QD_BENCH_MAIN(.log = bench::Log::kOff)
