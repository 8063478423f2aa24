// HTTP layer on loopback: a trivial handler under 1, 8 and 64 concurrent keep-alive clients,
// and 64 clients again while 1,000 idle keep-alive connections are open (baseline: the same
// 64 clients without them, measured in the same run). Clients are blocking sockets of our
// own, one thread each; every client sends a bounded number of requests per iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "qarn/logging.h"
#include "tessim/http.h"
#include "tessim/testing.h"

namespace {

using namespace std::chrono;
using tessim::testing::Client;

constexpr int kRequestsPerClient = 500;

struct Server {
  Server() {
    tessim::ServerOptions o;
    o.idleTimeout = seconds(120);
    http = std::make_unique<tessim::HttpServer>(
        [](tessim::HttpRequest&, tessim::HttpResponse& w) {
          w.SetHeader("Content-Type", "text/plain");
          w.body = "hello";
        },
        o);
    if (auto err = http->Listen("127.0.0.1:0")) std::abort();
    thread = std::thread([this] { http->Serve(); });
  }
  ~Server() {
    http->Shutdown();
    thread.join();
  }
  std::unique_ptr<tessim::HttpServer> http;
  std::thread thread;
};

Server& server() {
  static Server s;
  return s;
}

void run(benchmark::State& state, int clients, int idle) {
  uint16_t port = server().http->Port();
  std::vector<std::unique_ptr<Client>> idlers;
  for (int i = 0; i < idle; ++i) {
    idlers.push_back(std::make_unique<Client>(port));
    if (!idlers.back()->Request("GET", "/warm")) state.SkipWithError("idle connection failed");
  }
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<Client>(port));

  std::vector<double> latencies;
  int64_t requests = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = per[static_cast<size_t>(c)];
        mine.reserve(kRequestsPerClient);
        for (int i = 0; i < kRequestsPerClient; ++i) {
          auto t0 = steady_clock::now();
          auto r = conns[static_cast<size_t>(c)]->Request("GET", "/bench");
          if (!r || r->status != 200) return;
          mine.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& p : per) {
      requests += static_cast<int64_t>(p.size());
      latencies.insert(latencies.end(), p.begin(), p.end());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(q * latencies.size()))];
  };
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  for (auto& i : idlers) {
    if (!i->Request("GET", "/still-open")) state.SkipWithError("an idle connection was dropped");
  }
}

void BM_KeepAlive(benchmark::State& state) { run(state, static_cast<int>(state.range(0)), 0); }
BENCHMARK(BM_KeepAlive)->Arg(1)->Arg(8)->Arg(64)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KeepAliveWithIdle(benchmark::State& state) { run(state, 64, static_cast<int>(state.range(0))); }
BENCHMARK(BM_KeepAliveWithIdle)->Arg(0)->Arg(1000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // 1,000 idle connections need both ends in this process.
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 4096) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  qarn::logging::SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
