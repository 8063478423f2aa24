// A posted form through the page handler: the urlencoded body parsed into the request's form
// values, R filled from them, a one-line page rendered. Posts of 10,000 and of 1,000 distinct
// field names (and 10,000 values of 100 names, 100 dotted below one node) run in alternating
// batches; the counter per_field_x1k is the time per field over that of the 1,000-field post
// in the same run (1 when the cost grows linearly).
#include <benchmark/benchmark.h>

#include <string>

#include "main.h"
#include "ratio.h"
#include "site.h"

namespace {

struct Site {
  bench::TempDir dir{"form-bench"};
  bench::PageSite pages{bench::withFiles(dir.path, {{"form.htm", "<p>$R.f0 ${R.url}</p>\n"}}), qarn::Graph::New(),
                        qarn::Graph::New(), "/form.htm"};
};

Site& site() {
  static Site s;
  return s;
}

// "f0=v0&f1=v1&..." with `fields` values: distinct names, or `names` names repeated, each
// below `prefix` ("obj." makes them children of one node of R).
std::string body(int fields, int names, const std::string& prefix) {
  std::string b;
  for (int i = 0; i < fields; ++i) {
    if (i) b += '&';
    b += prefix + "f" + std::to_string(i % names) + "=v" + std::to_string(i);
  }
  return b;
}

void form(benchmark::State& state, const std::string& measured, double fields) {
  const std::string baseline = body(1000, 1000, "");
  bench::PageSite& pages = site().pages;
  auto post = [&](const std::string& body) { return pages.post("/form.htm", body).status; };
  if (post(measured) != 200 || post(baseline) != 200) state.SkipWithError("form not served");
  bench::timeAgainst(
      state, "x1k", [&] { benchmark::DoNotOptimize(post(measured)); },
      [&] { benchmark::DoNotOptimize(post(baseline)); }, 1);
  state.counters["per_field_x1k"] = state.counters["x1k"] / (fields / 1000.0);
}

void BM_Form10kDistinct(benchmark::State& state) { form(state, body(10000, 10000, ""), 10000); }
BENCHMARK(BM_Form10kDistinct)->Unit(benchmark::kMillisecond);
void BM_Form10kBelowOneNode(benchmark::State& state) { form(state, body(10000, 10000, "obj."), 10000); }
BENCHMARK(BM_Form10kBelowOneNode)->Unit(benchmark::kMillisecond);
void BM_Form10kRepeated(benchmark::State& state) { form(state, body(10000, 100, ""), 10000); }
BENCHMARK(BM_Form10kRepeated)->Unit(benchmark::kMillisecond);
void BM_Form1k(benchmark::State& state) { form(state, body(1000, 1000, ""), 1000); }
BENCHMARK(BM_Form1k)->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kDropped)
