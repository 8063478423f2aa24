// The HTTP server the loopback benchmarks start: the server's HTTP layer with a handler of
// the benchmark's, listening on a free port of 127.0.0.1 and serving on a thread of its own
// until the object goes; idle kept-alive connections stay open for the whole run. And the
// minimal reply (http_bench's trivial handler) that the other layers are measured against.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "tessim/http.h"

namespace bench {

// "hello" as text/plain: the least a handler answers.
inline void HelloReply(tessim::HttpRequest&, tessim::HttpResponse& w) {
  w.SetHeader("Content-Type", "text/plain");
  w.body = "hello";
}

class HttpServer {
 public:
  explicit HttpServer(tessim::Handler handler, tessim::ServerOptions options = {}) {
    options.idleTimeout = std::chrono::seconds(120);
    http_ = std::make_unique<tessim::HttpServer>(std::move(handler), std::move(options));
    // A benchmark without its server measures nothing.
    if (http_->Listen("127.0.0.1:0")) std::abort();
    thread_ = std::thread([this] { http_->Serve(); });
  }
  ~HttpServer() {
    http_->Shutdown();
    thread_.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return http_->Port(); }

 private:
  std::unique_ptr<tessim::HttpServer> http_;
  std::thread thread_;
};

}  // namespace bench
