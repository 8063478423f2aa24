// Store navigation: one RelatedDown step at 1k and 100k nodes (it must not grow with the
// store; BM_RelatedDownStepVs1k runs both in one loop for their ratio), EventList over 1,000 and 10,000 events with their risk, ChecklistAll at 1,000 and
// 10,000 items.
// Counters: SQL statements per operation, and the peak heap (operator new) and SQLite memory above
// the level before the operation. Baseline: GetId of one record in the same store, the
// cheapest read there is.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "main.h"
#include "ratio.h"
#include "status.h"
#include "vantor/divore2/db.h"
#include "store_meter.h"
#include "vantor/divore2/views.h"

namespace {

using qarn::Graph;
using namespace bench;

struct Store {
  std::string dir;
  std::shared_ptr<divore2::Db> db;
  std::vector<std::string> parents;  // nodes that have components
  std::string top;
};

// The parents a step starts from: as many in every store size, spread through the store, so
// that a larger store is the only difference (not a hundred times more records visited).
std::vector<std::string> visited(const Store& s) {
  constexpr size_t kVisited = 100;
  std::vector<std::string> v;
  for (size_t i = 0; i < kVisited && i < s.parents.size(); ++i)
    v.push_back(s.parents[i * s.parents.size() / kVisited]);
  return v;
}

std::string item(divore2::Db& db, const std::string& title, const char* kind = "m",
                 const char* tag = "") {
  Graph g = Graph::New();
  g.Add("x1").Add(title);
  g.Add("y").Add(kind);
  g.Add("u").Add("admin");
  g.Add("doc").Add("A short note on " + title + ".\n");
  if (*tag) g.Add("tags").Add(tag);
  bench::ok(db.Add(g));
  return g.Node("id").String();
}

// A component tree of `nodes` nodes, ten components per node.
Store& tree(int64_t nodes) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& s = stores[nodes];
  if (s) return *s;
  s = std::make_unique<Store>();
  s->db = newStore(s->dir, "nav-bench");
  std::vector<std::string> ids{item(*s->db, "top")};
  s->top = ids[0];
  for (int64_t i = 1; i < nodes; ++i) {
    const std::string parent = ids[static_cast<size_t>((i - 1) / 10)];
    std::string id = item(*s->db, "part " + std::to_string(nodes - i));
    link(*s->db, parent, "∋", id);
    ids.push_back(id);
    if ((i - 1) % 10 == 0) s->parents.push_back(parent);
  }
  return *s;
}

// `items` components below one item that instantiates a type: each component an instance
// of one of 100 type components with two actions each, one action of its own that
// instantiates the first of them, every third one also an event with an action.
Store& checklistStore(int64_t items) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& s = stores[items];
  if (s) return *s;
  s = std::make_unique<Store>();
  s->db = newStore(s->dir, "nav-bench");
  divore2::Db& db = *s->db;
  std::string type = item(db, "pump type");
  link(db, type, "*", item(db, "type check", "a"));
  std::vector<std::string> typeComps, typeActions;
  for (int k = 0; k < 100; ++k) {
    std::string c = item(db, "type part " + std::to_string(k));
    link(db, type, "∋", c);
    for (int a = 0; a < 2; ++a) {
      std::string act = item(db, "check " + std::to_string(k) + "." + std::to_string(a), "a");
      link(db, c, "*", act);
      if (a == 0) typeActions.push_back(act);
    }
    typeComps.push_back(c);
  }
  s->top = item(db, "pump");
  link(db, type, "⊃", s->top);
  std::vector<std::string> ids{s->top};
  for (int64_t i = 1; i < items; ++i) {
    const std::string parent = ids[static_cast<size_t>((i - 1) / 10)];
    std::string id = item(db, "part " + std::to_string(i));
    link(db, parent, "∋", id);
    size_t k = static_cast<size_t>(i) % typeComps.size();
    link(db, typeComps[k], "⊃", id);
    std::string act = item(db, "done " + std::to_string(i), "a", i % 2 ? "done" : "");
    link(db, id, "*", act);
    link(db, typeActions[k], "⊃", act);
    if (i % 3 == 0) {
      std::string ev = item(db, "leak " + std::to_string(i), "e");
      link(db, id, "[", ev);
      link(db, ev, "*", item(db, "fix " + std::to_string(i), "a"));
    }
    ids.push_back(id);
  }
  return *s;
}

// events/100 events of one item, each with 99 effects, each with a type, every tenth with
// an action.
Store& eventStore(int64_t events) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& s = stores[events];
  if (s) return *s;
  s = std::make_unique<Store>();
  s->db = newStore(s->dir, "nav-bench");
  divore2::Db& db = *s->db;
  s->top = item(db, "pump");
  std::vector<std::string> types;
  for (int t = 0; t < 10; ++t) types.push_back(item(db, "failure mode " + std::to_string(t)));
  int n = 0;
  auto event = [&](const std::string& upper, const char* rel) {
    std::string e = add(db, {{"x1", "event " + std::to_string(n)},
                             {"y", "e"},
                             {"severity", std::to_string(n % 10 + 1)},
                             {"prob", std::to_string(n % 7 + 1)},
                             {"detection", std::to_string(n % 5 + 1)}});
    link(db, upper, rel, e);
    link(db, types[static_cast<size_t>(n) % types.size()], "⊃", e);
    if (n % 10 == 0) link(db, e, "*", item(db, "action " + std::to_string(n), "a"));
    ++n;
    return e;
  };
  for (int64_t i = 0; i < events / 100; ++i) {
    std::string e = event(s->top, "[");
    for (int j = 0; j < 99; ++j) event(e, "→");
  }
  return *s;
}

// One call before the clock, as in the worksheet benchmark: the sizes compare warm readers.
void warm(const Graph& result) { benchmark::DoNotOptimize(result.Len()); }

void BM_GetIdBaseline(benchmark::State& state) {
  Store& s = tree(state.range(0));
  const std::vector<std::string> parents = visited(s);
  std::mt19937 rng(1);
  Meter m(state);
  for (auto _ : state) benchmark::DoNotOptimize(divore2::RecordView(*s.db).GetId(parents[rng() % parents.size()]));
}

void BM_RelatedDownStep(benchmark::State& state) {
  Store& s = tree(state.range(0));
  const std::vector<std::string> parents = visited(s);
  std::mt19937 rng(1);
  Meter m(state);
  for (auto _ : state) {
    Graph list = divore2::NavigationView(*s.db).RelatedDown(parents[rng() % parents.size()], "∋", "", "x1");
    if (list.Len() == 0) state.SkipWithError("no components");
  }
}

// vs_1k: the step at 100,000 nodes over the step at 1,000, in the same loop.
void BM_RelatedDownStepVs1k(benchmark::State& state) {
  Store& large = tree(100000);
  Store& small = tree(1000);
  const std::vector<std::string> largeParents = visited(large), smallParents = visited(small);
  std::mt19937 rng(1), smallRng(1);
  auto step = [](Store& s, const std::string& id) {
    benchmark::DoNotOptimize(divore2::NavigationView(*s.db).RelatedDown(id, "∋", "", "x1").Len());
  };
  bench::timeAgainst(
      state, "vs_1k", [&] { step(large, largeParents[rng() % largeParents.size()]); },
      [&] { step(small, smallParents[smallRng() % smallParents.size()]); });
}

void BM_RecurseDownTwoLevels(benchmark::State& state) {
  Store& s = tree(state.range(0));
  Meter m(state);
  for (auto _ : state) {
    // Ten components and their hundred: the same 110 records in every store size.
    Graph list = divore2::NavigationView(*s.db).RecurseDown(s.parents[1], "∋", 1);
    if (list.Len() != 110) state.SkipWithError("not 110 records");
  }
}

void BM_EventList(benchmark::State& state) {
  Store& s = eventStore(state.range(0));
  useRisk();
  warm(divore2::NavigationView(*s.db).EventList(s.top));
  Meter m(state);
  for (auto _ : state) {
    Graph list = divore2::NavigationView(*s.db).EventList(s.top);
    if (list.Len() != state.range(0)) state.SkipWithError("events missing");
    if (!list.GetAt(0).Node("_risk")) state.SkipWithError("no risk");
  }
}

void BM_ChecklistAll(benchmark::State& state) {
  Store& s = checklistStore(state.range(0));
  warm(divore2::ChecklistView(*s.db).ChecklistAll(s.top, "a"));
  Meter m(state);
  for (auto _ : state) {
    Graph list = divore2::ChecklistView(*s.db).ChecklistAll(s.top, "a");
    if (list.Len() < state.range(0)) state.SkipWithError("entries missing");
  }
}

BENCHMARK(BM_GetIdBaseline)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelatedDownStep)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelatedDownStepVs1k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecurseDownTwoLevels)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChecklistAll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kOff)
