#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace bench {

// A server (a tessim::Server or tessim::HttpServer) serving on a thread of its own, from the
// moment it listens until the object goes; `serve` blocks while it serves.
template <class Server>
class Serving {
 public:
  Serving(std::shared_ptr<Server> s, std::function<void(Server&)> serve) : server(std::move(s)) {
    thread_ = std::thread([this, serve = std::move(serve)] { serve(*server); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (server->Port() == 0) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Serving() {
    server->Shutdown();
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  uint16_t port() const { return server->Port(); }

  std::shared_ptr<Server> server;

 private:
  std::thread thread_;
};

}  // namespace bench
