// Risk of many events, the tree drawing of a large tree and the schedule of a dense plan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "main.h"
#include "qarn/logging.h"
#include "qarn/text.h"
#include "vantor/graphs/plan.h"
#include "vantor/graphs/tree.h"
#include "vantor/risk/risk.h"

namespace {

namespace graphs = vantor::graphs;
namespace risk = vantor::risk;

// A tree of n nodes, four children per node, breadth first.
graphs::TreeNode tree(int n) {
  // Builds the tree breadth first: `level` holds pointers to the nodes made in the last pass, and
  // each pass gives every one of them up to four children until exactly n nodes exist. With n = 6,
  // the root gets nodes 1 to 4, then node 1 gets node 5, and the loop stops.
  graphs::TreeNode root("Product 0 with a title of ordinary length", "id0", "m");
  std::vector<graphs::TreeNode*> level{&root};
  int made = 1;
  while (made < n) {
    std::vector<graphs::TreeNode*> next;
    for (graphs::TreeNode* p : level) {
      p->Out.reserve(4);
      // Checking `made < n` inside the inner loop lets the last parent get fewer than four
      // children. This is how the count lands exactly on n.
      for (int k = 0; k < 4 && made < n; ++k, ++made) {
        const char* kinds[] = {"m", "e", "a", "m_c"};
        // Every node takes its kind from `made % 4`, and every seventh node gets the fourth
        // argument set to true. Every fifth node also gets an "instance" note.
        p->Out.emplace_back("Component " + std::to_string(made) + " & its failure mode",
                            "id" + std::to_string(made), kinds[made % 4], made % 7 == 0);
        if (made % 5 == 0) p->Out.back().Notes.emplace_back("instance", "x", "");
      }
      // The pointers are taken only after this parent's children are all in place. Nothing is
      // added to `Out` afterwards, so the addresses stay valid for the next pass.
      for (auto& c : p->Out) next.push_back(&c);
    }
    level = std::move(next);
  }
  return root;
}

void BM_TreeLayout(benchmark::State& state) {
  graphs::TreeNode root = tree(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    // `bytes` keeps the size of the last drawing. Below, it is multiplied by the iteration count
    // to give the bytes processed.
    std::string svg = graphs::TreeLayout(root, false, true);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TreeLayout)->Arg(10000)->Unit(benchmark::kMillisecond);

// Baseline: copying a drawing of the same size.
void BM_CopyDrawingBaseline(benchmark::State& state) {
  graphs::TreeNode root = tree(static_cast<int>(state.range(0)));
  // The drawing is made once, outside the loop, so each iteration is timed on the copy alone.
  std::string svg = graphs::TreeLayout(root, false, true);
  for (auto _ : state) benchmark::DoNotOptimize(std::string(svg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * svg.size()));
}
BENCHMARK(BM_CopyDrawingBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);

// n actions under one parent, in shuffled order, each preceded by every action before it
// in the plan's own order: n (n - 1) / 2 links.
graphs::ActionList densePlan(int n) {
  graphs::ActionList top;
  auto parent = std::make_unique<graphs::Action>();
  parent->Id = "p";
  std::vector<graphs::Action*> chain;
  for (int i = 0; i < n; ++i) {
    auto a = std::make_unique<graphs::Action>();
    a->Id = std::to_string(i);
    a->Name = "Action " + a->Id;
    a->Link = "/item/" + a->Id;
    a->Duration = 3600 * (1 + i % 5);
    // `Prev` takes a copy of every action made so far, so action i has i predecessors. With n = 4
    // that is 0 + 1 + 2 + 3 = 6 links, which is n (n - 1) / 2.
    a->Prev = chain;
    chain.push_back(a.get());
    parent->Actions.push_back(std::move(a));
  }
  // Shuffling moves only the `unique_ptr`s and not the actions they point to, so the pointers in
  // `Prev` stay valid. The fixed seed makes the order repeatable from run to run.
  std::shuffle(parent->Actions.begin(), parent->Actions.end(), std::mt19937(7));
  top.push_back(std::move(parent));
  return top;
}

void BM_GanttDense(benchmark::State& state) {
  qarn::logging::SetSink([](std::string_view) {});  // one "actions length" line per call
  graphs::ActionList plan = densePlan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The shuffle runs inside the timed loop, so its cost is part of the measurement. A fresh
    // generator with seed 7 applies the same permutation each time, to whatever order the previous
    // iteration left.
    std::shuffle(plan[0]->Actions.begin(), plan[0]->Actions.end(), std::mt19937(7));
    benchmark::DoNotOptimize(graphs::Gantt(plan, 0));
  }
}
BENCHMARK(BM_GanttDense)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_XMLDense(benchmark::State& state) {
  graphs::ActionList plan = densePlan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::shuffle(plan[0]->Actions.begin(), plan[0]->Actions.end(), std::mt19937(7));
    benchmark::DoNotOptimize(graphs::ActionsToXML(plan, 0));
  }
}
BENCHMARK(BM_XMLDense)->Arg(1000)->Unit(benchmark::kMillisecond);

// Baseline: visiting every precedence link once.
void BM_VisitLinksBaseline(benchmark::State& state) {
  graphs::ActionList plan = densePlan(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t sum = 0;
    // At n = 1000 this visits 499,500 links.
    for (const auto& a : plan[0]->Actions)
      for (const graphs::Action* p : a->Prev) sum += p->Duration;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_VisitLinksBaseline)->Arg(1000)->Unit(benchmark::kMillisecond);

std::shared_ptr<const risk::Context> context() {
  qarn::logging::SetSink([](std::string_view) {});
  std::string config = "scale simple\npmin 1e-9\nrmin 1e-7\nlabels\n  1 low\n  2 medium\n"
                       "  3 high\n  4 critical\nmethod\n  basic\n  0.3\n  0.5\n  0.7\nseverity\n";
  // Severity i maps to `std::to_string(i / 10.0)`; for example, i = 3 gives the line "  3/10
  // 0.300000".
  for (int i = 1; i <= 10; ++i) config += "  " + std::to_string(i) + "/10 " + std::to_string(i / 10.0) + "\n";
  config += "probability\n";
  // P1 is given 1e-9 and P10 is given 1e-0.
  for (int i = 1; i <= 10; ++i) config += "  P" + std::to_string(i) + " 1e-" + std::to_string(10 - i) + "\n";
  config += "detection\n";
  // D3 is given "30%" and D10 is given "100%".
  for (int i = 1; i <= 10; ++i) config += "  D" + std::to_string(i) + " " + std::to_string(i) + "0%\n";
  return risk::NewContext(qarn::FromString(config));
}

qarn::Graph item(int events) {
  qarn::Graph item = qarn::Graph::New("item");
  qarn::Graph list = item.Add("EVENTS");
  for (int i = 0; i < events; ++i) {
    qarn::Graph e = list.Add("e" + std::to_string(i));
    e.Add("severity").Add(std::to_string(1 + i % 10) + "/10");
    // When i is a multiple of 3, the event's probability is the literal "0.5%" instead of a P
    // level.
    e.Add("prob").Add(i % 3 ? "P" + std::to_string(1 + i % 10) : std::string("0.5%"));
    e.Add("detection").Add("D" + std::to_string(1 + i % 10));
    // Every fourth event gets one action that is done and has probability P1, so 10,000 events
    // carry 2,500 actions.
    if (i % 4 == 0) {
      qarn::Graph a = e.Add("ACTIONS").Add("a" + std::to_string(i));
      a.Add("prob").Add("P1");
      a.Add("tags").Add("done");
    }
  }
  return item;
}

void BM_Risk(benchmark::State& state) {
  auto ctx = context();
  qarn::Graph g = item(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Each iteration computes the risk of every event, then the remaining risk of the whole item.
    // The items processed counter counts events only.
    for (const qarn::Graph& e : g.Node("EVENTS").Out()) ctx->Risk(e);
    ctx->RiskRemaining(g);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Risk)->Arg(10000)->Unit(benchmark::kMillisecond);

// Baseline: copying the events' graph once.
void BM_CloneEventsBaseline(benchmark::State& state) {
  qarn::Graph g = item(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g.Clone());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CloneEventsBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN()
