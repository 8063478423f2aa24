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

#include "http_server.h"
#include "main.h"
#include "qarn/logging.h"
#include "tessim/testing_tls.h"
#include "tessim/tls.h"

namespace {

using tessim::testing::Client;
using tessim::testing::TlsClient;

// TLS with a self-signed P-256 certificate for "bench.test", or plain TCP.
tessim::ServerOptions options(bool tls) {
  tessim::ServerOptions o;
  if (!tls) return o;
  auto pem = tessim::testing::SelfSigned({"bench.test"});
  auto cert = tessim::Certificate::FromPem(pem.chain, pem.key);
  if (!cert.ok()) std::abort();
  o.certificates = std::make_shared<tessim::CertificateStore>();
  o.certificates->Put("bench.test", cert.value);
  o.certificates->SetDefault("bench.test");
  return o;
}

// The minimal reply over either.
bench::HttpServer& server(bool tls) {
  static bench::HttpServer plain(bench::HelloReply, options(false)),
      secure(bench::HelloReply, options(true));
  return tls ? secure : plain;
}

// A client connection of either kind; requests go to "/" and must answer 200.
class Connection {
 public:
  Connection(bool tls, uint16_t port) {
    if (tls) {
      tls_ = std::make_unique<TlsClient>(port, tessim::testing::TlsClientOptions{.serverName = "bench.test"});
    } else {
      plain_ = std::make_unique<Client>(port);
    }
  }
  bool get() {
    auto r = tls_ ? tls_->Get("/", "bench.test") : plain_->Request("GET", "/");
    return r && r->status == 200;
  }

 private:
  std::unique_ptr<TlsClient> tls_;
  std::unique_ptr<Client> plain_;
};

// Every iteration: `perThread` requests on each of `threads` threads at once, over one
// kept-alive connection per thread or a new connection per request; state.range(0) 1 is
// TLS, 0 plain. Reports `counter` per second.
void measure(benchmark::State& state, int threads, int perThread, bool keepAlive,
             const char* counter, const char* tlsLabel, const char* plainLabel) {
  qarn::logging::SetSink([](std::string_view) {});
  const bool tls = state.range(0) == 1;
  const uint16_t port = server(tls).port();
  int64_t done = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        std::unique_ptr<Connection> kept = keepAlive ? std::make_unique<Connection>(tls, port) : nullptr;
        for (int i = 0; i < perThread; ++i) {
          if (!(kept ? kept->get() : Connection(tls, port).get())) ++failed;
        }
      });
    }
    for (auto& t : running) t.join();
    if (failed) state.SkipWithError("a request failed");
    done += threads * perThread;
  }
  state.counters[counter] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.SetLabel(tls ? tlsLabel : plainLabel);
}

void BM_Connections(benchmark::State& state) {
  measure(state, 8, 250, false, "connections/s", "TLS 1.3, P-256", "plain TCP (baseline)");
}
BENCHMARK(BM_Connections)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_KeepAlive64(benchmark::State& state) {
  measure(state, 64, 500, true, "requests/s", "TLS", "plain HTTP (baseline)");
}
BENCHMARK(BM_KeepAlive64)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN()
