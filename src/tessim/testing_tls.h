// Test kit for TLS: P-256 certificates made on the spot, and a small blocking TLS client on
// OpenSSL whose versions, suites, curves, offered protocols and trusted roots a test chooses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessim/testing.h"

namespace tessim::testing {

struct Pem {
  std::string chain;  // leaf first
  std::string key;
};

// A self-signed P-256 certificate for the names (its own root), valid for `days` days from
// now and since `daysBefore` days before now.
inline Pem SelfSigned(const std::vector<std::string>& names, int days = 30, long serial = 1, int daysBefore = 0) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -60 - static_cast<long>(daysBefore) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(days) * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names.empty() ? "test" : names[0].c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  std::string san;
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (!san.empty()) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(x, key, EVP_sha256());

  auto text = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  Pem pem;
  pem.chain = text([&](BIO* b) { PEM_write_bio_X509(b, x); });
  pem.key = text([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

struct TlsClientOptions {
  std::string serverName{};    // SNI; empty: none sent
  std::string rootsPem{};      // trusted roots; empty: the peer is not verified
  int minVersion = 0;        // TLS1_2_VERSION, ...; 0: the library's default
  int maxVersion = 0;
  std::string alpn{};          // wire form, e.g. "\x02h2\x08http/1.1"; empty: none offered
  std::string ciphers{};       // TLS 1.2 suites in the client's order; empty: default
  std::string groups{};        // key exchange groups; empty: default
  bool lowSecurity = false;  // security level 0, so that old versions may be offered at all
};

// One TLS connection to 127.0.0.1:port, handshake done in the constructor.
class TlsClient {
 public:
  TlsClient(uint16_t port, const TlsClientOptions& o) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (o.lowSecurity) SSL_CTX_set_security_level(ctx_, 0);
    if (o.minVersion) SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (!o.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, o.ciphers.c_str());
    if (!o.groups.empty()) SSL_CTX_set1_groups_list(ctx_, o.groups.c_str());
    if (!o.alpn.empty()) {
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(o.alpn.data()),
                              static_cast<unsigned>(o.alpn.size()));
    }
    if (!o.rootsPem.empty()) {
      BIO* b = BIO_new_mem_buf(o.rootsPem.data(), static_cast<int>(o.rootsPem.size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
      while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
      BIO_free(b);
      ERR_clear_error();
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};  // generous: a loaded machine only answers later
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "connect failed";
      return;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (!o.serverName.empty()) {
      SSL_set_tlsext_host_name(ssl_, o.serverName.c_str());
      if (!o.rootsPem.empty()) SSL_set1_host(ssl_, o.serverName.c_str());
    }
    if (SSL_connect(ssl_) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      error_ = buf;
      ERR_clear_error();
      return;
    }
    ok_ = true;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string version() const { return SSL_get_version(ssl_); }
  std::string cipher() const { return SSL_get_cipher_name(ssl_); }
  std::string group() const {
    int nid = SSL_get_negotiated_group(ssl_);
    const char* n = nid ? SSL_group_to_name(ssl_, nid) : nullptr;
    return n ? n : "";
  }
  std::string protocol() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  // The serial number of the server's certificate in hex digits.
  std::string serial() const {
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (!x) return "";
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return s;
  }

  // A GET of the target and its reply (a body with Content-Length).
  std::optional<Reply> Get(const std::string& target, const std::string& host = "test") {
    return Request("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  // The request's bytes as given, and the reply.
  std::optional<Reply> Request(const std::string& req) {
    if (!ok_ || SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return std::nullopt;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    r.status = std::stoi(in_.substr(9, 3));
    size_t pos = in_.find("\r\n") + 2;
    while (pos < end) {
      size_t next = in_.find("\r\n", pos);
      std::string line = in_.substr(pos, next - pos);
      size_t colon = line.find(':');
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      pos = next + 2;
    }
    in_.erase(0, end + 4);
    std::string length = r.header("Content-Length");
    size_t want = length.empty() ? 0 : std::stoul(length);
    while (in_.size() < want) {
      if (!fill()) return std::nullopt;
    }
    r.body = in_.substr(0, want);
    in_.erase(0, want);
    return r;
  }

 private:
  bool fill() {
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string error_;
  std::string in_;
};

}  // namespace tessim::testing
