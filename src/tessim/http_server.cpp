/*
 * Runs the HTTP server: Listen or ListenOn opens the acceptor, Serve runs an Asio io_context on
 * several threads, and Shutdown stops it. Serve posts the accept loop, which hands each accepted
 * socket to the TLS acceptor or to a plain Connection, or answers 503 once the open count reaches
 * maxOpen. A work guard keeps run() going until Shutdown drops it, after posting the acceptor's
 * close and closing idle connections. Serve then waits for the remaining connections and clears
 * serving. Shutdown waits for that under mu, so it may be called before, during or after Serve.
 */
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <thread>

#include "tessim/http.h"
#include "tessim/internal/connection.h"
#include "tessim/internal/tls_server.h"
#include "tessim/tls.h"

namespace tessim {

namespace {

using namespace internal;
using tcp = net::ip::tcp;

std::string endpointText(const tcp::endpoint& e) {
  std::string addr = e.address().to_string();
  if (e.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(e.port());
}

// The most connections the process's descriptor limit leaves room for, beside the files,
// store connections and uploads the server also needs.
size_t descriptorRoom() {
  rlimit rl{};
  // If getrlimit fails or there is no limit, maxConnections alone caps connections.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t n = static_cast<size_t>(rl.rlim_cur);
  // Above 256 descriptors, 128 are kept aside; at or below 256, half are. A limit of 1024 gives
  // 896, and a limit of 200 gives 100.
  return n > 256 ? n - 128 : n / 2;
}

// A connection past the cap gets this much and is closed; written without waiting, so a
// flood of them costs no more than the accept.
void refuse(tcp::socket& s) {
  // Content-Length 21 counts "too many connections\n"; Retry-After asks the client to wait one
  // second.
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 21\r\nRetry-After: 1\r\nConnection: close\r\n\r\ntoo many connections\n";
  beast::error_code ignored;
  s.non_blocking(true, ignored);
  (void)::send(s.native_handle(), kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace

// Combines ServerCore with the Asio objects and the state that Serve and Shutdown share under mu.
struct HttpServer::Impl : ServerCore {
  Impl(Handler h, ServerOptions o) : ServerCore(std::move(h), std::move(o)) {
    // TLS is used only when certificates are configured; otherwise connections are plain TCP.
    if (options.certificates) tls = std::make_unique<TlsAcceptor>(options.certificates);
  }

  void accept() {
    // Each accepted socket gets a new strand of its own.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      // If Shutdown's close cancelled the accept, or the acceptor is already closed, the loop ends
      // without re-arming.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        QLOG("http: accept failed:", ec.message());
        // The accept is retried 50 ms later; Shutdown cancels the timer, which then completes with
        // an error and does not call accept.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      // While stopping, a new socket is neither refused nor served; it is closed when s is
      // destroyed at the end of this handler.
      if (!stopping && open.load() >= maxOpen) {
        // Logged once per run of refusals; the next accepted connection re-arms the message.
        if (!capLogged.exchange(true)) QLOG("http: connection limit reached:", static_cast<int64_t>(maxOpen));
        refuse(s);
      } else if (!stopping) {
        capLogged = false;
        beast::error_code ignored;
        // no_delay turns off Nagle's algorithm, so small replies are not held back.
        s.set_option(tcp::no_delay(true), ignored);
        std::string remote = endpointText(s.remote_endpoint(ignored));
        if (tls) {
          tls->start(std::move(s), *this, std::move(remote));
        } else {
          std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(s)), *this, std::move(remote))
              ->start();
        }
      }
      // Re-armed after every socket, refused or served, so accepting continues.
      accept();
    });
  }

  std::unique_ptr<TlsAcceptor> tls;
  // ioc must be declared before acceptor and retry, which are built from its executor in
  // declaration order.
  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer retry{acceptor.get_executor()};
  // Keeps run() from returning while no work is queued; Shutdown resets it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::mutex mu;
  std::condition_variable cv;
  // True from the start of Serve until it has waited for connections; Shutdown waits for it to
  // become false.
  bool serving = false;
  bool shutdown = false;
  // Set by Serve to the smaller of maxConnections and descriptorRoom().
  size_t maxOpen = SIZE_MAX;
  std::atomic<bool> capLogged{false};
};

HttpServer::HttpServer(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  Shutdown();
  beast::error_code ec;
  // Shutdown's posted close runs only if the io_context runs again, so the acceptor is also closed
  // here directly.
  impl_->acceptor.close(ec);
}

std::optional<qarn::Error> HttpServer::Listen(std::string_view address) {
  auto failed = [&](std::string_view why) {
    return qarn::Error{"listen tcp " + std::string(address) + ": " + std::string(why)};
  };
  // Splits at the last colon, so "[::1]:80" keeps the colons of its address; the brackets are then
  // removed.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failed("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // An empty host, as in ":8080", means every address: a dual-stack IPv6 socket is tried first,
  // then IPv4.
  if (host.empty()) {
    int64_t p = 0;
    if (!qarn::ParseInt64(port, &p) || p < 0 || p > 65535) return failed("invalid port");
    endpoints.emplace_back(tcp::v6(), static_cast<uint16_t>(p));
    endpoints.emplace_back(tcp::v4(), static_cast<uint16_t>(p));
  } else {
    tcp::resolver resolver(impl_->ioc);
    // numeric_service requires a port number, not a service name.
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return failed(ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::string why = "no address";
  // Endpoints are tried in order, with the acceptor closed before each, and the first that binds
  // and listens wins; why holds the last error.
  for (const tcp::endpoint& e : endpoints) {
    tcp::acceptor& a = impl_->acceptor;
    beast::error_code err;
    a.close(err);
    a.open(e.protocol(), err);
    if (!err && e.address().is_v6() && host.empty()) a.set_option(net::ip::v6_only(false), err);
    if (!err) a.set_option(net::socket_base::reuse_address(true), err);
    if (!err) a.bind(e, err);
    if (!err) a.listen(net::socket_base::max_listen_connections, err);
    if (!err) return std::nullopt;
    why = err.message();
    a.close(err);
  }
  return failed(why);
}

std::optional<qarn::Error> HttpServer::ListenOn(int listeningSocket) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(listeningSocket, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    return qarn::Error{std::string("listen: not a socket: ") + std::strerror(errno)};
  }
  // F_DUPFD_CLOEXEC gives the server a descriptor of its own that child processes do not inherit,
  // leaving the caller's socket untouched.
  int copy = ::fcntl(listeningSocket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return qarn::Error{std::string("listen: ") + std::strerror(errno)};
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // The socket's family is read from its bound address.
  impl_->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
  if (ec) {
    ::close(copy);
    return qarn::Error{"listen: " + ec.message()};
  }
  return std::nullopt;
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  auto e = impl_->acceptor.local_endpoint(ec);
  // Returns 0 when nothing is bound.
  return ec ? 0 : e.port();
}

void HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Returns at once after Shutdown, or when no acceptor is listening.
    if (s.shutdown || !s.acceptor.is_open()) return;
    s.serving = true;
    s.guard.emplace(s.ioc.get_executor());
    // maxOpen is fixed for this run of Serve.
    s.maxOpen = std::min(s.options.maxConnections, descriptorRoom());
  }
  // Posted so that the first accept runs on the acceptor's strand.
  net::post(s.acceptor.get_executor(), [&s] { s.accept(); });
  // A positive threads option sets the count; otherwise it is at least 4. This thread also runs
  // the context, so only n - 1 threads are started.
  int n = s.options.threads > 0 ? s.options.threads
                                : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([&s] { s.ioc.run(); });
  s.ioc.run();
  for (std::thread& t : threads) t.join();
  // Their sockets and timers belong to the io_context: none may outlive this server.
  s.waitForConnections();
  {
    std::lock_guard lock(s.mu);
    s.serving = false;
  }
  // Wakes any Shutdown that is waiting for serving to become false.
  s.cv.notify_all();
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  // Only the first call starts the stop; later calls go straight to the wait.
  if (!s.shutdown) {
    s.shutdown = true;
    s.stopping = true;
    // The acceptor and timer are touched on their strand, so this cannot race a running accept
    // handler.
    net::post(s.acceptor.get_executor(), [&s] {
      beast::error_code ec;
      s.acceptor.close(ec);
      s.retry.cancel();
    });
    s.closeIdle();
    // With the guard gone, run() returns on each thread once the remaining work is done, and that
    // ends Serve.
    s.guard.reset();
  }
  // Waits until Serve has finished, unless inHandler is set; if Serve never ran, serving is
  // already false and the wait returns at once.
  if (!inHandler) s.cv.wait(lock, [&s] { return !s.serving; });
}

}  // namespace tessim
