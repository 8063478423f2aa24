// The item page in Chromium (the browser tests' driver, vantor/zarvoqd1/browser.h) with a warm
// cache: the time from the start of a navigation to the load event, on the item page of a
// failure analysis of 1,000 items (app_server.h) served as qdserver serves it, beside a
// static file shown as a page by the same server (/static/img/logo.svg) in the same rounds.
// Counters: item_p50_ms, item_p90_ms, baseline_p50_ms, item_minus_baseline_ms, and the item
// page's answer received (item_answer_p50_ms) and DOMContentLoaded (item_dom_p50_ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_server.h"
#include "main.h"
#include "vantor/zarvoqd1/browser.h"

namespace {

using json = nlohmann::json;

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void BM_ItemPageLoad(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  bench::App& a = bench::analysisApp(items);
  vantor::zarvoqd1::testing::Browser browser(a.home + "/browser.log");
  if (!browser.hello().value("ready", false)) {
    state.SkipWithError(("no browser: " + browser.hello().dump()).c_str());
    return;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(a.server->Port());
  const std::string item = "/item/" + a.analysisTop, baseline = "/static/img/logo.svg";
  std::vector<double> itemMs, baselineMs, answerMs, domMs;
  for (auto _ : state) {
    json answer = browser.Run("pageLoads", base,
                              {{"user", "admin"}, {"password", bench::kPassword},
                               {"pages", {item, baseline}}, {"rounds", 30}},
                              std::chrono::seconds(600));
    if (!answer.value("ok", false) || !answer.value("problems", json::array()).empty()) {
      state.SkipWithError(answer.dump().substr(0, 2000).c_str());
      return;
    }
    const json& v = answer["values"];
    for (const json& m : v["ms"][0]) itemMs.push_back(m.get<double>());
    for (const json& m : v["ms"][1]) baselineMs.push_back(m.get<double>());
    for (const json& m : v["answer"][0]) answerMs.push_back(m.get<double>());
    for (const json& m : v["dom"][0]) domMs.push_back(m.get<double>());
  }
  state.counters["item_answer_p50_ms"] = percentile(answerMs, 0.5);
  state.counters["item_dom_p50_ms"] = percentile(domMs, 0.5);
  state.counters["item_p50_ms"] = percentile(itemMs, 0.5);
  state.counters["item_p90_ms"] = percentile(itemMs, 0.9);
  state.counters["baseline_p50_ms"] = percentile(baselineMs, 0.5);
  state.counters["item_minus_baseline_ms"] = percentile(itemMs, 0.5) - percentile(baselineMs, 0.5);
}
BENCHMARK(BM_ItemPageLoad)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kDropped)
