/*
 * Sends one HTTPS request per call and returns the reply's status, headers and body. parseUrl
 * splits an https URL into host, port and target. Do then chooses a host-name or IP-address check
 * for the peer's certificate and builds the request. It runs resolve, connect, TLS handshake,
 * write and read as a chain of callbacks on an io_context of its own, which ioc.run drives to the
 * end. The trusted roots and the minimum TLS version sit in the Fetcher's context, which the
 * constructor loads once.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tessim/acme/internal/fetch.h"

namespace tessim::acme::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Used as the parser's body limit: 1 << 20 is 1,048,576 bytes, and a longer body makes the read
// fail.
constexpr uint64_t kMaxReply = 1 << 20;  // directories, orders and chains are a few KB

struct Url {
  std::string host, port, target;
};

qarn::Result<Url> parseUrl(std::string_view url) {
  if (!url.starts_with("https://")) return qarn::Error{"not an https URL: " + std::string(url)};
  url.remove_prefix(8);
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Url u;
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon before the last ']' belongs to an IPv6 literal without a port, as in "[::1]", so it is
  // not the port separator.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    u.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  } else {
    u.port = "443";
  }
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']') {
    authority = authority.substr(1, authority.size() - 2);
  }
  u.host = std::string(authority);
  if (u.host.empty() || u.port.empty()) return qarn::Error{"bad URL: https://" + std::string(url)};
  return u;
}

}  // namespace

// Only names of equal length are compared, ignoring case, in received order, so the first match
// wins.
std::string Fetched::header(std::string_view name) const {
  for (auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

struct Fetcher::Impl {
  net::ssl::context ctx{net::ssl::context::tls_client};
  // Set when the roots cannot be loaded, so the constructor itself never fails; Do then refuses
  // every request with this text.
  std::string loadError;
  std::chrono::seconds timeout;
};

Fetcher::Fetcher(const std::string& caBundle, std::chrono::seconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  // TLS 1.0 and 1.1 are refused, and verify_peer makes the handshake fail on a chain that does not
  // verify.
  SSL_CTX_set_min_proto_version(impl_->ctx.native_handle(), TLS1_2_VERSION);
  impl_->ctx.set_verify_mode(net::ssl::verify_peer);
  beast::error_code ec;
  if (caBundle.empty()) {
    impl_->ctx.set_default_verify_paths(ec);
  } else {
    impl_->ctx.load_verify_file(caBundle, ec);
  }
  if (ec) impl_->loadError = "cannot read the CA bundle " + caBundle + ": " + ec.message();
}

Fetcher::~Fetcher() = default;

qarn::Result<Fetched> Fetcher::Do(std::string_view method, std::string_view url, std::string_view body,
                                  std::string_view contentType, std::string_view accept) {
  if (!impl_->loadError.empty()) return qarn::Error{impl_->loadError};
  auto u = parseUrl(url);
  if (!u.ok()) return *u.error;
  const Url& to = u.value;
  http::verb verb = http::string_to_verb(beast::string_view(method.data(), method.size()));
  if (verb == http::verb::unknown) return qarn::Error{"unknown method " + std::string(method)};

  net::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream(ioc, impl_->ctx);
  SSL* ssl = stream.native_handle();
  beast::error_code ec;
  (void)net::ip::make_address(to.host, ec);
  if (ec) {  // a name, not an address
    SSL_set_tlsext_host_name(ssl, to.host.c_str());
    SSL_set1_host(ssl, to.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), to.host.c_str());
  }

  http::request<http::string_body> req{verb, to.target, 11};
  // The default port is left out, so "ca.test:443" goes out as "ca.test" and "ca.test:14000"
  // unchanged.
  req.set(http::field::host, to.port == "443" ? to.host : to.host + ":" + to.port);
  req.set(http::field::user_agent, "qd-acme");
  if (!contentType.empty()) req.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  if (!accept.empty()) req.set(http::field::accept, beast::string_view(accept.data(), accept.size()));
  req.body() = std::string(body);
  req.prepare_payload();

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReply);
  // A reply to HEAD has no body, so the parser must not wait for one.
  parser.skip(verb == http::verb::head);
  std::string failure;
  auto fail = [&](const char* step, beast::error_code e) { failure = std::string(step) + ": " + e.message(); };

  tcp::resolver resolver(ioc);
  // Beast applies one expiry to all later operations on the TCP stream, so connect, handshake,
  // write and read share this single deadline.
  beast::get_lowest_layer(stream).expires_after(impl_->timeout);
  // Each step starts the next from its callback. The first error records its step in failure and
  // ends the chain, so ioc.run returns once no work remains. The by-reference captures hold
  // because run finishes before these locals go away.
  resolver.async_resolve(to.host, to.port, [&](beast::error_code e, tcp::resolver::results_type found) {
    if (e) return fail("resolve", e);
    beast::get_lowest_layer(stream).async_connect(found, [&](beast::error_code e, const tcp::endpoint&) {
      if (e) return fail("connect", e);
      stream.async_handshake(net::ssl::stream_base::client, [&](beast::error_code e) {
        if (e) return fail("tls", e);
        http::async_write(stream, req, [&](beast::error_code e, size_t) {
          if (e) return fail("write", e);
          http::async_read(stream, buffer, parser, [&](beast::error_code e, size_t) {
            if (e) return fail("read", e);
          });
        });
      });
    });
  });
  ioc.run();
  if (!failure.empty()) return qarn::Error{std::string(method) + " " + std::string(url) + ": " + failure};
  // Covers a chain that ended without an error but before the parser had a whole reply.
  if (!parser.is_done()) return qarn::Error{std::string(method) + " " + std::string(url) + ": no complete reply"};

  Fetched f;
  auto& res = parser.get();
  f.status = static_cast<int>(res.result_int());
  // Repeated headers are kept in received order, which header() relies on.
  for (const auto& h : res) f.headers.emplace_back(std::string(h.name_string()), std::string(h.value()));
  f.body = std::move(res.body());
  return f;
}

}  // namespace tessim::acme::internal
