// The TLS side of HttpServer: an SSL context with the server's settings over a certificate
// store, and connections that speak TLS over accepted sockets. Kept apart so that only
// tls.cpp compiles the SSL templates.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

namespace tessim {
class CertificateStore;
}

namespace tessim::internal {

struct ServerCore;

class TlsAcceptor {
 public:
  explicit TlsAcceptor(std::shared_ptr<CertificateStore> store);
  ~TlsAcceptor();
  // Starts a connection that first completes the handshake.
  void start(boost::asio::ip::tcp::socket socket, ServerCore& core, std::string remote);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessim::internal
