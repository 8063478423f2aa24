// TLS serving on loopback with a P-256 certificate: full handshakes per second (each a new
// connection with one request, 8 client threads; baseline: the same over plain TCP), and
// requests per second over kept-alive connections at 64 clients (baseline: plain HTTP),
// both measured in the same run. The clients run on the same machine and pay their half of
// every handshake.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "qarn/logging.h"
#include "tessim/http.h"
#include "tessim/testing_tls.h"
#include "tessim/tls.h"

namespace {

using namespace std::chrono;
using tessim::testing::Client;
using tessim::testing::TlsClient;

struct Server {
  explicit Server(bool tls) {
    tessim::ServerOptions o;
    o.idleTimeout = seconds(120);
    if (tls) {
      auto pem = tessim::testing::SelfSigned({"bench.test"});
      auto cert = tessim::Certificate::FromPem(pem.chain, pem.key);
      if (!cert.ok()) std::abort();
      o.certificates = std::make_shared<tessim::CertificateStore>();
      o.certificates->Put("bench.test", cert.value);
      o.certificates->SetDefault("bench.test");
    }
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

Server& server(bool tls) {
  static Server plain(false), secure(true);
  return tls ? secure : plain;
}

// One connection, one request, closed.
bool once(bool tls, uint16_t port) {
  if (tls) {
    TlsClient c(port, {.serverName = "bench.test"});
    auto r = c.Get("/", "bench.test");
    return r && r->status == 200;
  }
  Client c(port);
  auto r = c.Request("GET", "/");
  return r && r->status == 200;
}

void BM_Connections(benchmark::State& state) {
  qarn::logging::SetSink([](std::string_view) {});
  bool tls = state.range(0) == 1;
  uint16_t port = server(tls).http->Port();
  constexpr int kThreads = 8, kPerThread = 250;
  int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          if (!once(tls, port)) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("a connection failed");
    done += kThreads * kPerThread;
  }
  state.counters["connections/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.SetLabel(tls ? "TLS 1.3, P-256" : "plain TCP (baseline)");
}
BENCHMARK(BM_Connections)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KeepAlive64(benchmark::State& state) {
  qarn::logging::SetSink([](std::string_view) {});
  bool tls = state.range(0) == 1;
  uint16_t port = server(tls).http->Port();
  constexpr int kClients = 64, kRequests = 500;
  int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
      threads.emplace_back([&] {
        if (tls) {
          TlsClient c(port, {.serverName = "bench.test"});
          for (int i = 0; i < kRequests; ++i) {
            auto r = c.Get("/", "bench.test");
            if (!r || r->status != 200) ++failed;
          }
        } else {
          Client c(port);
          for (int i = 0; i < kRequests; ++i) {
            auto r = c.Request("GET", "/");
            if (!r || r->status != 200) ++failed;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("a request failed");
    done += kClients * kRequests;
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.SetLabel(tls ? "TLS" : "plain HTTP (baseline)");
}
BENCHMARK(BM_KeepAlive64)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
