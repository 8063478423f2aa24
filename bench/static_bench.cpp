// Static files of the compiled-in tree on loopback: bootstrap.min.css (230 KB) and MathJax's
// tex-svg.js (2 MB) under 64 keep-alive clients, through the server's static handler, against
// the same bytes answered by the minimal handler of http_bench (the body copied into the reply,
// and the reply pointing at the bytes), measured in the same run. Counters: requests/s and MB/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "main.h"
#include "qarn/text.h"
#include "site.h"
#include "tessim/server.h"
#include "tessim/testing.h"
#include "vantor/zarvoqd1/assets.h"

namespace {

using tessim::testing::Client;

constexpr int kClients = 64;
const char* const kFiles[] = {"static/bs5/bootstrap.min.css", "static/mathjax/tex-svg.js"};

std::string_view fileBytes(int file) { return vantor::zarvoqd1::StaticTree()->Find(kFiles[file])->data; }

// The static handler of the application's server over the compiled-in tree.
bench::Serving<tessim::Server>& staticServer() {
  static bench::Serving<tessim::Server> serving(
      tessim::NewWithConfig("127.0.0.1:0", qarn::FromString("templates"), qarn::FromString("user nobody")).value,
      [](tessim::Server& s) {
        vantor::fn::FNode root;
        root.RootFs = vantor::zarvoqd1::StaticTree();
        (void)s.Serve(false, 30, s.StaticFileHandlerFn(false, root), "");
      });
  return serving;
}

// The minimal reply: the requested file's bytes, copied into the body or pointed at.
tessim::Handler minimalReply(bool shared) {
  return [shared](tessim::HttpRequest& r, tessim::HttpResponse& w) {
    std::string_view bytes = fileBytes(r.path.ends_with(".js") ? 1 : 0);
    w.SetHeader("Content-Type", "text/plain");
    if (shared) {
      w.sharedBody = bytes;
    } else {
      w.body.assign(bytes);
    }
  };
}

bench::HttpServer& minimal(bool shared) {
  static bench::HttpServer copied(minimalReply(false)), pointed(minimalReply(true));
  return shared ? pointed : copied;
}

void run(benchmark::State& state, uint16_t port) {
  int file = static_cast<int>(state.range(0));
  std::string target = std::string("/") + kFiles[file];
  size_t size = fileBytes(file).size();
  int perClient = file == 0 ? 40 : 6;
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < kClients; ++i) conns.push_back(std::make_unique<Client>(port));
  int64_t requests = 0;
  for (auto _ : state) {
    std::vector<int> done(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          auto r = conns[static_cast<size_t>(c)]->Request("GET", target);
          if (!r || r->status != 200 || r->body.size() != size) return;
          ++done[static_cast<size_t>(c)];
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int d : done) requests += d;
  }
  if (requests == 0) state.SkipWithError("no reply");
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(requests) * static_cast<double>(size) / 1e6,
                                              benchmark::Counter::kIsRate);
}

// Arg 0: bootstrap.min.css, 1: tex-svg.js.
void BM_StaticHandler(benchmark::State& state) { run(state, staticServer().port()); }
void BM_MinimalReplyCopied(benchmark::State& state) { run(state, minimal(false).port()); }
void BM_MinimalReplyShared(benchmark::State& state) { run(state, minimal(true).port()); }
BENCHMARK(BM_MinimalReplyCopied)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalReplyShared)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StaticHandler)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

QD_BENCH_MAIN(.log = bench::Log::kDropped)
