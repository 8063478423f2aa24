// The HTTP server the loopback benchmarks start: the server's HTTP layer with a handler of
// the benchmark's, listening on a free port of 127.0.0.1 and serving on a thread of its own
// until the object goes; idle kept-alive connections stay open for the whole run. And the
// minimal reply (http_bench's trivial handler) that the other layers are measured against.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "serving.h"
#include "tessim/http.h"

namespace bench {

// "hello" as text/plain: the least a handler answers.
inline void HelloReply(tessim::HttpRequest&, tessim::HttpResponse& w) {
  w.SetHeader("Content-Type", "text/plain");
  w.body = "hello";
}

class HttpServer {
 public:
  explicit HttpServer(tessim::Handler handler, tessim::ServerOptions options = {})
      : serving_(listening(std::move(handler), std::move(options)), [](tessim::HttpServer& s) { s.Serve(); }) {}

  uint16_t port() const { return serving_.port(); }

 private:
  static std::shared_ptr<tessim::HttpServer> listening(tessim::Handler handler, tessim::ServerOptions options) {
    options.idleTimeout = std::chrono::seconds(120);
    auto http = std::make_shared<tessim::HttpServer>(std::move(handler), std::move(options));
    // A benchmark without its server measures nothing.
    if (http->Listen("127.0.0.1:0")) std::abort();
    return http;
  }

  Serving<tessim::HttpServer> serving_;
};

}  // namespace bench
