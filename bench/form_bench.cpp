// A posted form through the page handler: the urlencoded body parsed into the request's form
// values, R filled from them, a one-line page rendered. Posts of 10,000 and of 1,000 distinct
// field names (and 10,000 values of 100 names, 100 dotted below one node) run in alternating
// batches; the counter per_field_x1k is the time per field over that of the 1,000-field post
// in the same run (1 when the cost grows linearly).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "qarn/logging.h"
#include "ratio.h"
#include "tessim/server.h"

namespace {

struct Site {
  Site() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-form-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir + "/form.htm") << "<p>$R.f0 ${R.url}</p>\n";
    server = tessim::NewWithConfig("127.0.0.1:0", qarn::Graph::New(), qarn::Graph::New()).value;
    server->Root.Root = dir;
    handler = server->DynamicHandler(false);
    tessim::HttpRequest first;
    first.path = "/form.htm";
    tessim::HttpResponse w;
    handler(first, w);
    for (const auto& c : w.cookies()) {
      if (c.name == "sessid") cookie = c.value;
    }
  }
  ~Site() { std::filesystem::remove_all(dir); }

  // One post of the body, as the server reads it; the reply's status.
  int post(const std::string& body) {
    tessim::HttpRequest r;
    r.method = "POST";
    r.path = "/form.htm";
    r.cookies.emplace_back("sessid", cookie);
    tessim::ParseQuery(body, r.form);
    tessim::HttpResponse w;
    handler(r, w);
    return w.status;
  }

  std::string dir, cookie;
  std::shared_ptr<tessim::Server> server;
  tessim::Handler handler;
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
  if (site().post(measured) != 200 || site().post(baseline) != 200) state.SkipWithError("form not served");
  bench::timeAgainst(
      state, "x1k", [&] { benchmark::DoNotOptimize(site().post(measured)); },
      [&] { benchmark::DoNotOptimize(site().post(baseline)); }, 1);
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

int main(int argc, char** argv) {
  qarn::logging::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
