// HTTP layer on loopback: a trivial handler under 1, 8 and 64 concurrent keep-alive clients,
// and 64 clients again while 1,000 idle keep-alive connections are open, or 1,000
// connections that send a request body a byte at a time (baseline: the same 64 clients
// without them, measured in the same run). Clients are blocking sockets of our own, one
// thread each; every client sends a bounded number of requests per iteration.
//
// The rendered item page of a real store (app_server.h: qdserver's pages, an item with 20
// components and 80 events with their actions, logged-in keep-alive clients) under 1, 8
// and 64 clients, each round followed by the trivial reply with as many clients: `ratio`
// is the page's request rate over the trivial reply's in the same run.
//
// The login check: a wrong password against an unknown user (ratio near 1: the time tells
// no one which names exist).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <atomic>

#include "app_server.h"
#include "http_server.h"
#include "main.h"
#include "tessim/testing.h"
#include "tessim/users.h"
#include "vantor/divore2/password.h"

namespace {

using namespace std::chrono;
using tessim::testing::Client;

constexpr int kRequestsPerClient = 500;

bench::HttpServer& server() { return bench::minimal(); }

// Connections that began a request body of a megabyte and add a byte now and then, as a
// slow attacker does; closed when the object goes.
class SlowBodies {
 public:
  SlowBodies(uint16_t port, int n) {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<Client>(port));
      conns_.back()->Send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    }
    if (n > 0) {
      trickle_ = std::thread([this] {
        while (!stop_) {
          for (auto& c : conns_) c->Send("a");
          std::this_thread::sleep_for(milliseconds(200));
        }
      });
    }
  }
  ~SlowBodies() {
    stop_ = true;
    if (trickle_.joinable()) trickle_.join();
  }

 private:
  std::vector<std::unique_ptr<Client>> conns_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

void run(benchmark::State& state, int clients, int idle, int slow = 0) {
  uint16_t port = server().port();
  std::vector<std::unique_ptr<Client>> idlers;
  for (int i = 0; i < idle; ++i) {
    idlers.push_back(std::make_unique<Client>(port));
    if (!idlers.back()->Request("GET", "/warm")) state.SkipWithError("idle connection failed");
  }
  SlowBodies slowBodies(port, slow);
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

void BM_KeepAliveWithSlowBodies(benchmark::State& state) { run(state, 64, 0, static_cast<int>(state.range(0))); }
BENCHMARK(BM_KeepAliveWithSlowBodies)->Arg(0)->Arg(1000)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The item's own page (its document, side bar and tabs).
void BM_ItemPage(benchmark::State& state) { bench::pages(state, bench::app().itemPage(20, ""), 1000); }
BENCHMARK(BM_ItemPage)->Arg(1)->Arg(8)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

class OneAccount : public tessim::UserTable {
 public:
  OneAccount() : hash_(divore2::HashPassword("right")) {}
  std::optional<std::string> Passwd(std::string_view user) override {
    if (user == "ann") return hash_;
    return std::nullopt;
  }

 private:
  std::string hash_;
};

// Arg 0: a known user with a wrong password; 1: an unknown user.
void BM_LoginCheck(benchmark::State& state) {
  tessim::UserSourceSettings settings;
  settings.userDb = std::make_shared<tessim::UserDb>();
  settings.userDb->Set(std::make_shared<OneAccount>());
  auto source = tessim::NewUserSource("sql", settings);
  std::string user = state.range(0) ? "carol" : "ann";
  for (auto _ : state) benchmark::DoNotOptimize(source->Check(user, "wrong"));
}
BENCHMARK(BM_LoginCheck)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// 1,000 idle or slow connections need both ends in this process.
QD_BENCH_MAIN(.log = bench::Log::kDropped, .openFiles = 4096)
